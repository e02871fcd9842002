#include "sockethub.h"

#include "socketcomponent.h"

#include <QCoreApplication>
#include <QSocketNotifier>

#include <algorithm>
#include <csignal>
#include <fcntl.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

SocketHub *g_hub = nullptr;

std::uint64_t token(int fd, std::uint32_t serial)
{
    return (std::uint64_t(serial) << 32) | std::uint32_t(fd);
}

void eraseOne(std::vector<SocketComponent *> &list, SocketComponent *socket)
{
    list.erase(std::remove(list.begin(), list.end(), socket), list.end());
}

} // namespace

SocketHub *SocketHub::instance()
{
    if (!g_hub)
        g_hub = new SocketHub;
    return g_hub;
}

SocketHub::SocketHub() : QObject(QCoreApplication::instance())
{
    // A peer that has gone must never end the process through a write.
    std::signal(SIGPIPE, SIG_IGN);

    m_epoll = epoll_create1(EPOLL_CLOEXEC);
    m_wakeup = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    m_spare = open("/dev/null", O_RDONLY | O_CLOEXEC);
    epoll_event ev {};
    ev.events = EPOLLIN;
    ev.data.u64 = token(m_wakeup, 0);
    epoll_ctl(m_epoll, EPOLL_CTL_ADD, m_wakeup, &ev);

    m_notifier = new QSocketNotifier(m_epoll, QSocketNotifier::Read, this);
    connect(m_notifier, &QSocketNotifier::activated, this, &SocketHub::dispatch);
}

SocketHub::~SocketHub()
{
    g_hub = nullptr;
    delete m_notifier;
    ::close(m_epoll);
    ::close(m_wakeup);
    if (m_spare >= 0)
        ::close(m_spare);
}

void SocketHub::watch(SocketComponent *socket, int fd, std::uint32_t events)
{
    if (std::size_t(fd) >= m_watched.size())
        m_watched.resize(std::size_t(fd) + 1);
    const std::uint32_t serial = m_nextSerial++;
    m_watched[std::size_t(fd)] = {socket, serial};
    epoll_event ev {};
    ev.events = events;
    ev.data.u64 = token(fd, serial);
    epoll_ctl(m_epoll, EPOLL_CTL_ADD, fd, &ev);
}

void SocketHub::rewatch(int fd, std::uint32_t events)
{
    epoll_event ev {};
    ev.events = events;
    ev.data.u64 = token(fd, m_watched[std::size_t(fd)].serial);
    epoll_ctl(m_epoll, EPOLL_CTL_MOD, fd, &ev);
}

void SocketHub::unwatch(int fd)
{
    epoll_ctl(m_epoll, EPOLL_CTL_DEL, fd, nullptr);
    if (std::size_t(fd) < m_watched.size())
        m_watched[std::size_t(fd)] = {};
}

void SocketHub::setOutputPending(SocketComponent *socket, bool pending)
{
    if (pending)
        m_pendingOutput.push_back(socket);
    else
        eraseOne(m_pendingOutput, socket);
}

void SocketHub::flushPendingOutput()
{
    // flushOutput() takes a socket off the list once its queue is empty or
    // the kernel has no room for more.
    const std::vector<SocketComponent *> pending = m_pendingOutput;
    for (SocketComponent *socket : pending)
        socket->flushOutput();
}

ssize_t SocketHub::sendFrom(int fd, const std::deque<SharedBytes> &queue)
{
    iovec parts[64];
    std::size_t count = 0;
    for (auto it = queue.begin(); it != queue.end() && count < 64; ++it, ++count) {
        parts[count].iov_base = const_cast<char *>(it->data());
        parts[count].iov_len = std::size_t(it->size());
    }
    msghdr message {};
    message.msg_iov = parts;
    message.msg_iovlen = count;
    ++s_sendCalls;
    return ::sendmsg(fd, &message, MSG_NOSIGNAL);
}

void SocketHub::post(SocketComponent *socket)
{
    if (std::find(m_posted.begin(), m_posted.end(), socket) != m_posted.end())
        return;
    m_posted.push_back(socket);
    const std::uint64_t one = 1;
    [[maybe_unused]] const auto written = ::write(m_wakeup, &one, sizeof one);
}

void SocketHub::forget(SocketComponent *socket)
{
    eraseOne(m_pendingOutput, socket);
    const auto posted = std::find(m_posted.begin(), m_posted.end(), socket);
    if (posted != m_posted.end()) {
        if (std::size_t(posted - m_posted.begin()) < m_due)
            --m_due;
        m_posted.erase(posted);
    }
}

bool SocketHub::take(int fd)
{
    const auto it = std::find(m_offered.begin(), m_offered.end(), fd);
    if (it == m_offered.end())
        return false;
    m_offered.erase(it);
    return true;
}

void SocketHub::withdraw(int fd)
{
    if (take(fd))
        ::close(fd);
}

void SocketHub::dropConnectionWithoutDescriptor(int listenFd)
{
    // The classic way out of EMFILE: give up the spare descriptor, take the
    // waiting connection and close it, so that the listen queue moves on
    // instead of waking the loop for ever.
    if (m_spare >= 0)
        ::close(m_spare);
    const int fd = ::accept(listenFd, nullptr, nullptr);
    if (fd >= 0)
        ::close(fd);
    m_spare = open("/dev/null", O_RDONLY | O_CLOEXEC);
}

void SocketHub::dispatch()
{
    // Past the nesting depth no handler runs: input is only read into the
    // sockets' queues, and what was posted waits (its wake-up with it).
    const bool mayRaise = m_depth < MaxDispatchDepth;
    if (!mayRaise) {
        // One such pass per yield is enough; until the next one the notifier
        // rests, so that what waits cannot make a nested event loop spin.
        m_notifier->setEnabled(false);
        m_resting = true;
    }
    ++m_depth;

    epoll_event events[256];
    const int count = epoll_wait(m_epoll, events, 256, 0);
    for (int i = 0; i < count; ++i) {
        const int fd = int(events[i].data.u64 & 0xffffffffu);
        const auto serial = std::uint32_t(events[i].data.u64 >> 32);
        if (fd == m_wakeup) {
            if (mayRaise) {
                std::uint64_t value;
                [[maybe_unused]] const auto got = ::read(m_wakeup, &value, sizeof value);
            }
            continue;
        }
        // A socket closed by an earlier handler of this pass, or its
        // descriptor already reused, is skipped.
        if (std::size_t(fd) >= m_watched.size() || m_watched[std::size_t(fd)].serial != serial)
            continue;
        m_watched[std::size_t(fd)].socket->handleEvents(events[i].events, mayRaise);
    }

    // What was posted before this pass; what handlers post now waits for the
    // next one, so that a socket that posts itself again cannot keep the
    // event loop from every other socket, timer and window.
    m_due = mayRaise ? m_posted.size() : 0;
    while (m_due > 0) {
        --m_due;
        SocketComponent *socket = m_posted.front();
        m_posted.erase(m_posted.begin());
        socket->handlePosted();
    }

    --m_depth;
    if (m_depth < MaxDispatchDepth)
        resumeWatching();
}

void SocketHub::resumeWatching()
{
    if (m_resting) {
        m_resting = false;
        m_notifier->setEnabled(true);
    }
}
