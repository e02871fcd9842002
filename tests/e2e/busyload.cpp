/*
 * Loads a chat server over raw sockets: the constructor connects the idle clients and the named
 * chatters, and a helper thread then keeps one line of each chatter going round. The constructor
 * stops at its first failure, and the reason left in m_failure keeps startChatting() from starting
 * the thread. Once started, the thread alone works the sockets until stopChatting() has joined it,
 * which the destructor does before closing them.
 */
#include "busyload.h"

#include "loadkit.h"

#include <QTest>

#include <sys/epoll.h>
#include <unistd.h>

namespace EndToEnd {

using namespace LoadKit;

namespace {

QByteArray chatterLine(std::size_t chatter, qint64 number)
{
    return "prat " + QByteArray::number(qulonglong(chatter)) + '-' + QByteArray::number(number);
}

} // namespace

BusyLoad::BusyLoad(int port)
{
    for (int i = 0; i < IdleConnections; ++i) {
        const int fd = connectTo(port, 2 + i % 8);
        if (fd < 0) {
            m_failure =
                QStringLiteral("idle connection %1 of %2 failed").arg(i).arg(IdleConnections);
            return;
        }
        m_idle.push_back(fd);
    }
    for (const QByteArray &name : ChatterNames) {
        const int fd = connectTo(port);
        const QByteArray announcement = QByteArray(1, '\x01') + "anv:" + name;
        if (fd < 0 || !sendAll(fd, announcement)) {
            m_failure = QStringLiteral("a chatter could not connect");
            return;
        }
        m_chatters.push_back(fd);
    }
    // The server reads the names apart from the first lines.
    for (const int fd : m_chatters) {
        if (!waitUntilRead(fd, 60000)) {
            m_failure = QStringLiteral("the server did not read a chatter's name");
            return;
        }
    }
}

BusyLoad::~BusyLoad()
{
    stopChatting();
    for (const int fd : m_idle)
        ::close(fd);
    for (const int fd : m_chatters)
        ::close(fd);
}

bool BusyLoad::isChatter(const QByteArray &name)
{
    return name == ChatterNames[0] || name == ChatterNames[1];
}

void BusyLoad::startChatting()
{
    if (m_failure.isEmpty() && !m_thread.joinable())
        m_thread = std::thread([this] { run(); });
}

void BusyLoad::stopChatting()
{
    // Without a running thread there is nothing to join, so the destructor can call this after an
    // earlier stop.
    m_stop = true;
    if (m_thread.joinable())
        m_thread.join();
}

void BusyLoad::run()
{
    const int epoll = epoll_create1(EPOLL_CLOEXEC);
    // data.u64: the descriptor, and 1 + the chatter's number for a chatter.
    auto watch = [&](int fd, quint64 chatter) {
        epoll_event event {};
        event.events = EPOLLIN;
        // The second chatter on descriptor 7 gives 2 in the upper half and 7 in the lower; an idle
        // connection has 0 above.
        event.data.u64 = (chatter << 32) | quint32(fd);
        epoll_ctl(epoll, EPOLL_CTL_ADD, fd, &event);
    };
    for (const int fd : m_idle)
        watch(fd, 0);
    std::vector<FrameSplitter> splitters(m_chatters.size());
    std::vector<qint64> lastSent(m_chatters.size(), 0);
    for (std::size_t c = 0; c < m_chatters.size(); ++c) {
        watch(m_chatters[c], c + 1);
        sendAll(m_chatters[c], chatterLine(c, 0));
    }

    QByteArray bytes;
    epoll_event events[64];
    while (!m_stop) {
        // The timeout lets the loop see m_stop within about 50 ms when nothing arrives.
        const int n = epoll_wait(epoll, events, 64, 50);
        for (int e = 0; e < n; ++e) {
            const int fd = int(events[e].data.u64 & 0xffffffffu);
            const quint64 chatter = events[e].data.u64 >> 32;
            bytes.clear();
            // A descriptor that can no longer be read would otherwise be reported again on every
            // wait.
            if (!readAvailable(fd, bytes))
                epoll_ctl(epoll, EPOLL_CTL_DEL, fd, nullptr);
            if (chatter == 0)
                continue;
            const std::size_t c = std::size_t(chatter - 1);
            bool back = false;
            splitters[c].feed(bytes, [&](const Frame &frame) {
                back = back
                    || (frame.name == ChatterNames[c] && frame.text == chatterLine(c, lastSent[c]));
            });
            if (back) {
                ++m_chatted[c];
                sendAll(m_chatters[c], chatterLine(c, ++lastSent[c]));
            }
        }
    }
    ::close(epoll);
}

} // namespace EndToEnd
