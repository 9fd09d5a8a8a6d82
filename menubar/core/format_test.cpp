/*
 * Table-driven checks of CurrencyFormatter under the default locale and a German-style one, and of
 * the shared Format's lazy default and locale replacement.
 */
#include "menubar/core/format.h"

#include <cstdint>

#include <gtest/gtest.h>

namespace calvex::menubar {
namespace {

// Covers rounding ties, zero without a sign, grouping, per-currency fraction digits, codes outside
// the table, and both int64 extremes, whose magnitudes need the unsigned path.
TEST(FormatTest, CurrencyInEnglishUS) {
  CurrencyFormatter f(CurrencyLocale::enUS());
  struct Case {
    int64_t micros;
    const char* code;
    const char* want;
  } cases[] = {
      {0, "USD", "$0.00"},
      {0, "", "$0.00"},                        // no code is USD
      {1234567, "USD", "$1.23"},               // 1.234567 rounded to cents
      {1234567, "", "$1.23"},
      {1235000, "USD", "$1.24"},               // a tie goes to the even cent
      {1225000, "USD", "$1.22"},
      {5000, "USD", "$0.00"},
      {5001, "USD", "$0.01"},
      {1234567890123, "USD", "$1,234,567.89"},
      {-1234567, "USD", "-$1.23"},
      {-4000, "USD", "$0.00"},                 // no minus on a zero
      {1234567, "EUR", "€1.23"},
      {1234567, "GBP", "£1.23"},
      {1500000, "JPY", "¥2"},                  // no fraction digits
      {2500000, "JPY", "¥2"},
      {1234567, "KWD", "KWD\u00a01.235"},      // three fraction digits
      {1234567, "CHF", "CHF\u00a01.23"},       // unknown symbol: the code
      {INT64_MAX, "USD", "$9,223,372,036,854.78"},
      {INT64_MIN, "USD", "-$9,223,372,036,854.78"},
  };
  // The failure message carries micros and code so a failing row can be told apart.
  for (const auto& c : cases) EXPECT_EQ(f.currency(c.micros, c.code), c.want) << c.micros << " " << c.code;
}

TEST(FormatTest, CurrencyFollowsTheLocale) {
  CurrencyLocale de;
  de.decimalSeparator = ",";
  de.groupSeparator = ".";
  de.symbolFirst = false;
  de.symbolSpacing = "\u00a0";
  de.localSymbols = {{"USD", "$"}};
  CurrencyFormatter f(de);
  // With the symbol after the number, only the locale's own spacing separates them.
  EXPECT_EQ(f.currency(1234567890123, "EUR"), "1.234.567,89\u00a0€");
  EXPECT_EQ(f.currency(0, ""), "0,00\u00a0$");
  // -1.5 JPY is a tie at zero digits with odd q=1, so it rounds to 2 and keeps its minus.
  EXPECT_EQ(f.currency(-1500000, "JPY"), "-2\u00a0¥");
}

TEST(FormatTest, SharedFormatterUsesTheLocaleSetAtStart) {
  EXPECT_EQ(Format::currency(1234567, ""), "$1.23");
  CurrencyLocale loc;
  loc.decimalSeparator = ",";
  Format::setLocale(loc);
  // Only the decimal separator changed; grouping stays ",".
  EXPECT_EQ(Format::currency(1234567, ""), "$1,23");
  // Resets the process-wide formatter so later tests in the same binary see enUS.
  Format::setLocale(CurrencyLocale::enUS());
}

}  // namespace
}  // namespace calvex::menubar
