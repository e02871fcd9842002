#include "yield.h"

#include "sockethub.h"

#include <QAbstractEventDispatcher>
#include <QCoreApplication>

#include <chrono>

namespace {

// A pass of Qt's event loop that has nothing to do still costs a relay a
// few microseconds for every send it yields after. After such a pass, yields
// look at the sockets alone (one look at the hub's epoll) until this long has
// gone by; once a pass has had something to do, every yield is a whole pass
// again.
constexpr std::chrono::microseconds QuietInterval {1000};

std::chrono::steady_clock::time_point g_lastQuietPass;
bool g_quiet = false;

} // namespace

void yieldToEventLoop()
{
    SocketHub *hub = SocketHub::instance();
    hub->flushPendingOutput();
    const SocketHub::YieldTurn turn = hub->beginYield();
    const auto now = std::chrono::steady_clock::now();
    const bool quiet = g_quiet && now - g_lastQuietPass < QuietInterval;
    // The sockets alone: in a quiet stretch, and in a yield that starts no
    // handler, which still reads what has come into the sockets' queues
    // while the event loop does not watch them.
    if (quiet || !hub->startsHandlers())
        hub->pollSockets();
    QAbstractEventDispatcher *dispatcher = QAbstractEventDispatcher::instance();
    if (!quiet && dispatcher) {
        g_quiet = !dispatcher->processEvents(QEventLoop::AllEvents);
        if (g_quiet)
            g_lastQuietPass = now;
    }
    hub->endYield(turn);
}
