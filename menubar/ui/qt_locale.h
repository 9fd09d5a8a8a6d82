// The user's locale as the core's formatting needs it, read from Qt's
// locale data.
#pragma once

#include <QLocale>
#include <string>

#include "menubar/core/format.h"
#include "packages/core/clock.h"

namespace calvex::menubar {

// Separators, grouping and where the currency symbol goes, taken from how
// the locale writes an amount.
CurrencyLocale currencyLocaleFrom(const QLocale& locale);

// The time of day of t in the local zone, the locale's short style.
std::string shortTimeOfDay(WallTime t, const QLocale& locale = QLocale());

}  // namespace calvex::menubar
