// The server's local time and date in the machine's regional formats.
#pragma once

#include <QString>

namespace Clock {

// The long time format of the current locale ("13:05:09" in Swedish).
QString timeText();

// The short date format of the current locale ("2026-12-22" in Swedish).
QString dateText();

} // namespace Clock
