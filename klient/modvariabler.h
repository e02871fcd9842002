// The client's program-wide variables.
#pragma once

#include <QString>
#include <QtGlobal>

namespace klient::ModVariabler {

// Written by the settings dialog's OK, read when connecting.
extern QString UserName;
extern QString ServerIP;
extern QString ServerPort;

// The command dialog's pick for the one showing being dealt with.
inline constexpr qint32 CommandTime = 0;
inline constexpr qint32 CommandDate = 1;
inline constexpr qint32 CommandNone = 2;
extern qint32 PendingCommand;

// True while Shift is held down in the input box, as far as its own key
// events tell.
extern bool ShiftDown;

} // namespace klient::ModVariabler
