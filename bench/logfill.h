// Log entries of the real form for filling a log before a measurement.
#pragma once

#include <QByteArray>

namespace LogFill {

// The names and texts cycle deterministically; an entry averages about 90
// bytes, so 100,000 of them make a log of about 9 MB.
QByteArray name(int i);
QByteArray text(int i);

} // namespace LogFill
