#include "yield.h"

#include "sockethub.h"

#include <QCoreApplication>

void yieldToEventLoop()
{
    SocketHub *hub = SocketHub::instance();
    hub->flushPendingOutput();
    const SocketHub::YieldTurn turn = hub->beginYield();
    QCoreApplication::processEvents();
    hub->endYield(turn);
}
