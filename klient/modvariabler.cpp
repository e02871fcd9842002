/*
 * Defines the shared command variable, which starts with no command chosen.
 */
#include "modvariabler.h"

namespace klient::ModVariabler {

qint32 PendingCommand = CommandNone;

} // namespace klient::ModVariabler
