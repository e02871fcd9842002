// Reading the port that the user typed.
#pragma once

#include <QString>
#include <QtGlobal>

#include <stdexcept>

namespace PortNumber {

// True for a decimal number as a user types one: blanks around it, an
// optional sign, digits, and an optional fraction after '.' or ','.
bool isNumber(const QString &text);

// The number rounded to an integer (halves to even), as a signed 32-bit
// integer. Throws std::invalid_argument for text that is not a number and
// std::out_of_range for a number outside 32 bits.
qint32 toInt32(const QString &text);

} // namespace PortNumber
