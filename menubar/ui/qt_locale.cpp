/*
 * Derives the core's CurrencyLocale from a QLocale by reading its separators, then formatting a
 * sample amount with a placeholder mark to find which side the currency symbol goes and what
 * stands between it and the digits. It also turns a wall-clock time into the locale's short time
 * of day.
 */
#include "menubar/ui/qt_locale.h"

#include <QDateTime>

namespace calvex::menubar {

CurrencyLocale currencyLocaleFrom(const QLocale& locale) {
  CurrencyLocale out;
  out.decimalSeparator = locale.decimalPoint().toStdString();
  out.groupSeparator = locale.groupSeparator().toStdString();
  out.minusSign = locale.negativeSign().toStdString();
  // "¤1,234.50" or "1.234,50 ¤": the symbol's side and what stands between.
  const QString mark = QStringLiteral("\u00a4");
  QString sample = locale.toCurrencyString(1234.5, mark, 2);
  qsizetype at = sample.indexOf(mark);
  // If the locale's format drops the mark, only the separators are filled in and the symbol
  // placement keeps CurrencyLocale's defaults.
  if (at < 0) return out;
  qsizetype firstDigit = -1, lastDigit = -1;
  for (qsizetype i = 0; i < sample.size(); ++i) {
    if (!sample.at(i).isDigit()) continue;
    if (firstDigit < 0) firstDigit = i;
    lastDigit = i;
  }
  if (firstDigit < 0) return out;
  out.symbolFirst = at < firstDigit;
  // For en-US "¤1,234.50" the mark is at 0 and the first digit at 1, so between is empty. For
  // German "1.234,50 ¤" the last digit is at 7 and the mark at 9, so between is the no-break space
  // at 8.
  QString between = out.symbolFirst ? sample.mid(at + mark.size(), firstDigit - at - mark.size())
                                    : sample.mid(lastDigit + 1, at - lastDigit - 1);
  out.symbolSpacing = between.toStdString();
  // The locale's own currency by its local symbol ("$" rather than "CA$").
  QString code = locale.currencySymbol(QLocale::CurrencyIsoCode);
  QString symbol = locale.currencySymbol(QLocale::CurrencySymbol);
  if (!code.isEmpty() && !symbol.isEmpty()) out.localSymbols[code.toStdString()] = symbol.toStdString();
  return out;
}

std::string shortTimeOfDay(WallTime t, const QLocale& locale) {
  // The time is turned into milliseconds since the epoch so that QDateTime can take it and convert
  // it to the local zone.
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
  QDateTime local = QDateTime::fromMSecsSinceEpoch(ms).toLocalTime();
  return locale.toString(local.time(), QLocale::ShortFormat).toStdString();
}

}  // namespace calvex::menubar
