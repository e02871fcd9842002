// The client's program-wide variables.
#pragma once

#include <QString>
#include <QtGlobal>

namespace klient::ModVariabler {

// The command dialog's pick for the one showing being dealt with.
inline constexpr qint32 CommandTime = 0;
inline constexpr qint32 CommandDate = 1;
inline constexpr qint32 CommandNone = 2;
extern qint32 PendingCommand;

} // namespace klient::ModVariabler
