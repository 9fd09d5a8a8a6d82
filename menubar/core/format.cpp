/*
 * Turns an amount in millionths of a currency unit into display text. A fixed table gives each
 * known code its symbol and fraction digits, and the integer micros are rounded half-to-even to
 * those digits. The integer part is then grouped, and the locale's separators, spacing, minus sign
 * and symbol order assemble the string. A function-local optional formatter backs the static
 * Format calls: setLocale replaces it, and the first Format::currency without a locale creates an
 * enUS one.
 */
#include "menubar/core/format.h"

#include <array>
#include <optional>
#include <utility>

namespace calvex::menubar {

namespace {

struct CurrencyInfo {
  std::string_view code;
  std::string_view symbol;  // as English locales write it
  int digits;
};

// The common currencies; any other code is written as the code itself with
// two fraction digits.
constexpr std::array kCurrencies{
    CurrencyInfo{"AUD", "A$", 2},    CurrencyInfo{"BHD", "BHD", 3},  CurrencyInfo{"BRL", "R$", 2},
    CurrencyInfo{"CAD", "CA$", 2},   CurrencyInfo{"CLP", "CLP", 0},  CurrencyInfo{"CNY", "CN¥", 2},
    CurrencyInfo{"EUR", "€", 2},     CurrencyInfo{"GBP", "£", 2},    CurrencyInfo{"HKD", "HK$", 2},
    CurrencyInfo{"ILS", "₪", 2},     CurrencyInfo{"INR", "₹", 2},    CurrencyInfo{"IQD", "IQD", 3},
    CurrencyInfo{"ISK", "ISK", 0},   CurrencyInfo{"JOD", "JOD", 3},  CurrencyInfo{"JPY", "¥", 0},
    CurrencyInfo{"KRW", "₩", 0},     CurrencyInfo{"KWD", "KWD", 3},  CurrencyInfo{"LYD", "LYD", 3},
    CurrencyInfo{"MXN", "MX$", 2},   CurrencyInfo{"NZD", "NZ$", 2},  CurrencyInfo{"OMR", "OMR", 3},
    CurrencyInfo{"PHP", "₱", 2},     CurrencyInfo{"PYG", "PYG", 0},  CurrencyInfo{"TND", "TND", 3},
    CurrencyInfo{"TWD", "NT$", 2},   CurrencyInfo{"UGX", "UGX", 0},  CurrencyInfo{"USD", "$", 2},
    CurrencyInfo{"VND", "₫", 0},     CurrencyInfo{"XAF", "FCFA", 0}, CurrencyInfo{"XOF", "F CFA", 0},
};

// Linear, case-sensitive scan, so "usd" is not found and falls back to the code as symbol with two
// digits.
const CurrencyInfo* findCurrency(std::string_view code) {
  for (const auto& c : kCurrencies) {
    if (c.code == code) return &c;
  }
  return nullptr;
}

// Decides the automatic no-break space: a symbol ending in a letter, such as "CHF", would
// otherwise run into the digits. Bytes of multibyte symbols like "€" are not in these ranges.
bool isAsciiLetter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

// The integer part with group separators.
std::string grouped(uint64_t units, const CurrencyLocale& loc) {
  std::string digits = std::to_string(units);
  if (loc.groupSize <= 0 || loc.groupSeparator.empty()) return digits;
  std::string out;
  size_t n = digits.size();
  for (size_t i = 0; i < n; ++i) {
    // A separator goes before digit i when the digits left from i are a multiple of groupSize;
    // "1234567" (n=7) gets one at i=1 (6 left) and i=4 (3 left), giving "1,234,567".
    if (i > 0 && (n - i) % static_cast<size_t>(loc.groupSize) == 0) out += loc.groupSeparator;
    out += digits[i];
  }
  return out;
}

}  // namespace

CurrencyLocale CurrencyLocale::enUS() { return CurrencyLocale{}; }

int currencyFractionDigits(std::string_view code) {
  const CurrencyInfo* c = findCurrency(code);
  return c ? c->digits : 2;
}

std::string CurrencyFormatter::currency(int64_t micros, std::string_view code) const {
  if (code.empty()) code = "USD";
  const CurrencyInfo* info = findCurrency(code);
  int digits = info ? info->digits : 2;
  std::string symbol(info ? info->symbol : code);
  if (auto it = locale_.localSymbols.find(code); it != locale_.localSymbols.end()) symbol = it->second;

  // Round |micros| to `digits` fraction digits, ties to even.
  bool negative = micros < 0;
  // The magnitude is taken in unsigned arithmetic so INT64_MIN negates without overflow: 0 - 2^63
  // wraps to 2^63.
  uint64_t mag = negative ? uint64_t{0} - static_cast<uint64_t>(micros) : static_cast<uint64_t>(micros);
  uint64_t div = 1;
  // div = 10^(6 - digits): 10000 micros per cent, 1000 for three digits, 1000000 for none.
  for (int i = digits; i < 6; ++i) div *= 10;
  uint64_t q = mag / div, r = mag % div;
  // Example: 1235000 micros in cents gives q=123 and r=5000, an exact tie with odd q, so q becomes
  // 124 ("$1.24"); 1225000 gives even q=122, which stays.
  if (r * 2 > div || (r * 2 == div && (q & 1))) ++q;
  uint64_t scale = 1;
  for (int i = 0; i < digits; ++i) scale *= 10;
  // scale = 10^digits splits the rounded q into whole units and fraction, so q=124 gives 1 and 24.
  uint64_t units = q / scale, fraction = q % scale;
  // An amount that rounds to zero loses its sign, so -4000 micros prints "$0.00" and not "-$0.00".
  if (units == 0 && fraction == 0) negative = false;

  std::string number = grouped(units, locale_);
  if (digits > 0) {
    std::string f = std::to_string(fraction);
    number += locale_.decimalSeparator;
    // Left-pads the fraction to `digits` places; fraction 5 in cents becomes "05".
    number.append(static_cast<size_t>(digits) - f.size(), '0');
    number += f;
  }

  std::string spacing = locale_.symbolSpacing;
  // The automatic space applies only when the symbol leads and the locale gives no spacing of its
  // own.
  if (spacing.empty() && locale_.symbolFirst && !symbol.empty() && isAsciiLetter(symbol.back())) {
    spacing = "\u00a0";
  }
  std::string out = negative ? locale_.minusSign : std::string();
  if (locale_.symbolFirst) {
    out += symbol + spacing + number;
  } else {
    out += number + spacing + symbol;
  }
  return out;
}

namespace {
// Stays empty until setLocale or the first Format::currency fills it; shared by every caller in
// the process.
std::optional<CurrencyFormatter>& sharedFormatter() {
  static std::optional<CurrencyFormatter> f;
  return f;
}
}  // namespace

void Format::setLocale(CurrencyLocale locale) { sharedFormatter().emplace(std::move(locale)); }

std::string Format::currency(int64_t micros, std::string_view code) {
  auto& f = sharedFormatter();
  // Default construction uses CurrencyLocale::enUS().
  if (!f) f.emplace();
  return f->currency(micros, code);
}

}  // namespace calvex::menubar
