#include "yield.h"

#include "sockethub.h"

#include <QCoreApplication>

void yieldToEventLoop()
{
    SocketHub::instance()->flushPendingOutput();
    QCoreApplication::processEvents();
}
