#include "yield.h"

#include "sockethub.h"

#include <QCoreApplication>

void yieldToEventLoop()
{
    SocketHub *hub = SocketHub::instance();
    hub->flushPendingOutput();
    hub->resumeWatching();
    QCoreApplication::processEvents();
}
