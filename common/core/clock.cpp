#include "clock.h"

#include <ctime>

namespace {

// The C library formats for the locale that setlocale() chose at start-up.
QString formatNow(const char *format)
{
    const std::time_t now = std::time(nullptr);
    std::tm local {};
    localtime_r(&now, &local);
    char buffer[128];
    const std::size_t length = std::strftime(buffer, sizeof buffer, format, &local);
    return QString::fromLocal8Bit(buffer, qsizetype(length));
}

} // namespace

namespace Clock {

QString timeText()
{
    return formatNow("%X");
}

QString dateText()
{
    return formatNow("%x");
}

} // namespace Clock
