// Money as the menu shows it: amounts in millionths of a currency unit,
// written in the user's locale with the currency's symbol and its usual
// number of fraction digits.
//
// The locale's conventions come in as data (CurrencyLocale), so the core
// needs no locale library: the Qt layer fills them from the system locale
// once at start, tests use a fixed one. Rounding is to the nearest value,
// ties to even, done on the integer micros so no binary fraction creeps in.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <utility>

namespace calvex::menubar {

// How one locale writes an amount of money.
struct CurrencyLocale {
  std::string decimalSeparator = ".";
  std::string groupSeparator = ",";
  int groupSize = 3;  // digits per group; 0 for no grouping
  bool symbolFirst = true;
  // Between symbol and number; a letter symbol written first gets a
  // no-break space even when this is empty ("CHF 1.00").
  std::string symbolSpacing;
  std::string minusSign = "-";
  // Symbols this locale writes differently from the common table.
  std::map<std::string, std::string, std::less<>> localSymbols;

  // English (United States): "$1,234.57", "-$1.23", "CHF 5.00".
  static CurrencyLocale enUS();
};

class CurrencyFormatter {
 public:
  explicit CurrencyFormatter(CurrencyLocale locale = CurrencyLocale::enUS()) : locale_(std::move(locale)) {}

  // micros / 1,000,000 units of the currency code ("USD" when code is
  // empty), rounded to the currency's fraction digits.
  std::string currency(int64_t micros, std::string_view code) const;

  const CurrencyLocale& locale() const { return locale_; }

 private:
  CurrencyLocale locale_;
};

// The app's one shared formatter. Main-thread only.
class Format {
 public:
  // Sets the locale of the shared formatter; call once at start, before
  // the first currency().
  static void setLocale(CurrencyLocale locale);
  static std::string currency(int64_t micros, std::string_view code);
};

// Fraction digits of an ISO 4217 currency (2 unless known otherwise).
int currencyFractionDigits(std::string_view code);

}  // namespace calvex::menubar
