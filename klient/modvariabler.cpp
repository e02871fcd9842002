#include "modvariabler.h"

namespace klient::ModVariabler {

QString UserName;
QString ServerIP;
QString ServerPort;
qint32 PendingCommand = CommandNone;
bool ShiftDown = false;

} // namespace klient::ModVariabler
