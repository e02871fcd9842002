// Windows-1252, the code page of everything on the wire.
#pragma once

#include <QByteArray>
#include <QString>

namespace Cp1252 {

// Every one of the 256 bytes decodes to one character. The five bytes that
// Windows-1252 leaves undefined (0x81, 0x8D, 0x8F, 0x90, 0x9D) decode to the
// C1 control with the same number, so that they survive a round trip.
QString decode(QByteArrayView bytes);

// The inverse of decode(). A character that the code page cannot hold
// becomes one '?', also when it is a surrogate pair.
QByteArray encode(QStringView text);

} // namespace Cp1252
