#include "sockethub.h"

#include "senderthreads.h"

#include <QCoreApplication>
#include <QSocketNotifier>
#include <QTimer>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <linux/sockios.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

SocketHub *g_hub = nullptr;

std::uint64_t token(int fd, std::uint32_t serial)
{
    return (std::uint64_t(serial) << 32) | std::uint32_t(fd);
}

void eraseOne(std::vector<HubSocket *> &list, HubSocket *socket)
{
    list.erase(std::remove(list.begin(), list.end(), socket), list.end());
}

// How often closed connections are asked whether their peers have
// acknowledged everything: the kernel tells it to no event.
constexpr int ClosingCheckMs = 10;

// Whether the peer has acknowledged everything sent on fd, or nothing more
// can reach it.
bool delivered(int fd)
{
    int unacknowledged = 0;
    if (ioctl(fd, SIOCOUTQ, &unacknowledged) == 0 && unacknowledged == 0)
        return true;
    tcp_info info {};
    socklen_t length = sizeof info;
    return getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &length) != 0
        || info.tcpi_state == TCP_CLOSE;
}

// Reads and drops what has come, a bounded amount at a time; tells whether
// the stream has ended, and returns false once the connection is broken.
bool dropInput(int fd, bool &ended)
{
    char scrap[65536];
    for (int i = 0; i < 16; ++i) {
        const ssize_t n = ::recv(fd, scrap, sizeof scrap, 0);
        if (n > 0)
            continue;
        if (n == 0) {
            ended = true;
            return true;
        }
        if (errno == EINTR)
            continue;
        return errno == EAGAIN || errno == EWOULDBLOCK;
    }
    return true;
}

// Closes with a reset (RST): the kernel drops what it still holds.
void resetAndClose(int fd)
{
    const linger now {1, 0};
    setsockopt(fd, SOL_SOCKET, SO_LINGER, &now, sizeof now);
    ::close(fd);
}

std::uint32_t epollEventsOf(short revents)
{
    std::uint32_t events = 0;
    if (revents & POLLIN)
        events |= EPOLLIN;
    if (revents & POLLOUT)
        events |= EPOLLOUT;
    if (revents & POLLHUP)
        events |= EPOLLHUP;
    if (revents & POLLERR)
        events |= EPOLLERR;
    return events;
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

    m_closingTimer = new QTimer(this);
    m_closingTimer->setInterval(ClosingCheckMs);
    connect(m_closingTimer, &QTimer::timeout, this, &SocketHub::checkClosings);
}

SocketHub::~SocketHub()
{
    g_hub = nullptr;
    m_senders.reset();
    // What the kernel holds of them it still delivers by itself.
    for (const auto &[fd, closing] : m_closings)
        ::close(fd);
    delete m_notifier;
    ::close(m_epoll);
    ::close(m_wakeup);
    if (m_spare >= 0)
        ::close(m_spare);
}

void SocketHub::watch(HubSocket *socket, int fd, std::uint32_t events)
{
    if (std::size_t(fd) >= m_watched.size())
        m_watched.resize(std::size_t(fd) + 1);
    const std::uint32_t serial = m_nextSerial++;
    m_watched[std::size_t(fd)] = {socket, serial, false};
    rewatch(fd, events);
}

void SocketHub::rewatch(int fd, std::uint32_t events)
{
    Watched &watched = m_watched[std::size_t(fd)];
    if (events == 0) {
        if (watched.inSet)
            epoll_ctl(m_epoll, EPOLL_CTL_DEL, fd, nullptr);
        watched.inSet = false;
        return;
    }
    epoll_event ev {};
    ev.events = events;
    ev.data.u64 = token(fd, watched.serial);
    epoll_ctl(m_epoll, watched.inSet ? EPOLL_CTL_MOD : EPOLL_CTL_ADD, fd, &ev);
    watched.inSet = true;
}

void SocketHub::unwatch(int fd)
{
    if (std::size_t(fd) < m_watched.size()) {
        if (m_watched[std::size_t(fd)].inSet)
            epoll_ctl(m_epoll, EPOLL_CTL_DEL, fd, nullptr);
        m_watched[std::size_t(fd)] = {};
    }
}

void SocketHub::setOutputPending(HubSocket *socket, bool pending)
{
    if (!pending) {
        eraseOne(m_pendingOutput, socket);
        return;
    }
    m_pendingOutput.push_back(socket);
    // Outside the hub's passes no yield may come soon: a pass of its own
    // sends it.
    if (m_depth == 0)
        wakeUp();
}

SenderThreads *SocketHub::senders()
{
    if (!std::exchange(m_sendersStarted, true)) {
        if (const int count = SenderThreads::countForProcess(); count > 0)
            m_senders = std::make_unique<SenderThreads>(count);
    }
    return m_senders.get();
}

void SocketHub::flushPendingOutput()
{
    std::vector<HubSocket *> pending;
    pending.swap(m_pendingOutput);
    // A socket that the window thread sends would list itself again if the
    // kernel took only part of it yet had room; none does.
    for (HubSocket *socket : pending)
        socket->sendPending();
    if (m_senders)
        m_senders->handOver();
}

void SocketHub::post(HubSocket *socket)
{
    if (!m_postedSockets.insert(socket).second)
        return;
    m_posted.push_back({socket, m_postings++});
    wakeUp();
}

void SocketHub::wakeUp()
{
    // One wake-up stands for any number of requests until it is read.
    if (m_wokenUp)
        return;
    m_wokenUp = true;
    const std::uint64_t one = 1;
    [[maybe_unused]] const auto written = ::write(m_wakeup, &one, sizeof one);
}

void SocketHub::forget(HubSocket *socket)
{
    eraseOne(m_pendingOutput, socket);
    if (m_postedSockets.erase(socket) == 0)
        return;
    const auto posted = std::find_if(m_posted.begin(), m_posted.end(),
                                     [socket](const Posted &p) { return p.socket == socket; });
    if (posted != m_posted.end())
        m_posted.erase(posted);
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
    const bool mayRaise = startsHandlers();
    // Between handlers of the event loop itself the share starts afresh.
    if (m_yieldLevel == 0 && m_depth == 0 && !m_owed.empty())
        m_owed.front() = 0;
    if (!mayRaise) {
        // One such pass per yield is enough; until the next one the notifier
        // rests, so that what waits cannot make a nested event loop spin.
        m_notifier->setEnabled(false);
        m_resting = true;
    }
    ++m_depth;

    std::uint64_t readUpTo = 0; // the requests whose wake-up this pass has read
    epoll_event events[256];
    const int count = epoll_wait(m_epoll, events, 256, 0);
    for (int i = 0; i < count; ++i) {
        const int fd = int(events[i].data.u64 & 0xffffffffu);
        const auto serial = std::uint32_t(events[i].data.u64 >> 32);
        if (fd == m_wakeup) {
            if (mayRaise) {
                std::uint64_t value;
                [[maybe_unused]] const auto got = ::read(m_wakeup, &value, sizeof value);
                m_wokenUp = false;
                readUpTo = m_postings;
            }
            continue;
        }
        // A socket closed by an earlier handler of this pass, or its
        // descriptor already reused, is skipped.
        if (std::size_t(fd) >= m_watched.size() || m_watched[std::size_t(fd)].serial != serial)
            continue;
        // A closed connection still delivering raises nothing: it goes on at
        // any depth.
        if (HubSocket *socket = m_watched[std::size_t(fd)].socket) {
            ++s_socketEvents;
            socket->handleEvents(events[i].events, mayRaise);
        } else
            handleClosing(fd, events[i].events);
    }

    // What was posted before this pass; what handlers post now waits for the
    // next one, so that a socket that posts itself again cannot keep the
    // event loop from every other socket, timer and window.
    const std::uint64_t due = m_postings;
    while (mayRaise && !m_posted.empty() && m_posted.front().number < due) {
        HubSocket *socket = m_posted.front().socket;
        m_posted.pop_front();
        m_postedSockets.erase(socket);
        socket->handlePosted();
    }
    // What is left waits for a pass to come; the wake-up that was read in
    // this pass may have been the only call for one of those requests.
    if (!m_posted.empty() && m_posted.front().number < readUpTo)
        wakeUp();
    // What this pass's handlers sent leaves now, not at the next yield.
    flushPendingOutput();

    --m_depth;
    if (startsHandlers())
        resumeWatching();
}

SocketHub::YieldTurn SocketHub::beginYield()
{
    const YieldTurn turn {m_yieldLevel, ++m_yields, m_holding};
    if (m_owed.size() <= turn.level)
        m_owed.resize(turn.level + 1, 0);
    std::uint64_t &owed = m_owed[turn.level];
    m_holding = owed > 0;
    if (m_holding)
        --owed;
    ++m_yieldLevel;
    // A yield that starts no handler reads the sockets itself
    // (pollSockets()): the notifier stays at rest rather than being woken and
    // put to rest again in every yield, which costs the event loop two
    // changes of what it polls and a wake-up.
    if (startsHandlers())
        resumeWatching();
    return turn;
}

void SocketHub::endYield(const YieldTurn &turn)
{
    --m_yieldLevel;
    // The handlers that ran inside this yield have all returned: what they
    // took is owed to the yielding handler, and their own share is over.
    m_owed[turn.level] += m_yields - turn.yieldsBefore;
    if (m_owed.size() > turn.level + 1)
        m_owed[turn.level + 1] = 0;
    m_holding = turn.heldBefore;
    if (startsHandlers())
        resumeWatching();
}

void SocketHub::resumeWatching()
{
    if (m_resting) {
        m_resting = false;
        m_notifier->setEnabled(true);
    }
}

void SocketHub::closeOrderly(int fd, OutputQueue queue)
{
    bool ended = false;
    if (queue.empty() && dropInput(fd, ended) && ended && delivered(fd)) {
        // Both ends are done: nothing can make the kernel answer with a reset.
        ::close(fd);
        return;
    }
    const auto [closing, added] = m_closings.insert_or_assign(fd, Closing {});
    Closing &c = closing->second;
    c.queue = std::move(queue);
    c.inputEnded = ended;
    // A close while the process waits to end has no longer than that wait.
    c.deadline = std::min(QDeadlineTimer(CloseTimeoutMs), m_endDeadline);
    afterClosingEvent(closing);
    if (!m_closingTimer->isActive())
        m_closingTimer->start();
}

void SocketHub::handleClosing(int fd, std::uint32_t events)
{
    const auto closing = m_closings.find(fd);
    if (closing == m_closings.end())
        return;
    Closing &c = closing->second;
    bool broken = false;
    if (!c.inputEnded && (events & (EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR)))
        broken = !dropInput(fd, c.inputEnded);
    while (!broken && !c.queue.empty() && (events & (EPOLLOUT | EPOLLHUP | EPOLLERR))) {
        if (c.queue.sendJoined(fd) >= 0 || errno == EINTR)
            continue;
        broken = errno != EAGAIN && errno != EWOULDBLOCK;
        break;
    }
    if (broken) {
        // The peer has gone: nothing more can reach it, nor come from it.
        c.queue.clear();
        c.finSent = true;
        c.inputEnded = true;
    }
    afterClosingEvent(closing);
}

void SocketHub::afterClosingEvent(Closings::iterator closing)
{
    const int fd = closing->first;
    Closing &c = closing->second;
    if (c.queue.empty() && !c.finSent) {
        // The end of the stream follows what was queued.
        ::shutdown(fd, SHUT_WR);
        c.finSent = true;
    }
    // Input is read and dropped until the peer ends its stream too: unread
    // input, or input that comes after the descriptor is closed, makes the
    // kernel answer with a reset, and the peer loses what it has not read.
    const std::uint32_t events = (c.queue.empty() ? 0u : std::uint32_t(EPOLLOUT))
        | (c.inputEnded ? 0u : EPOLLIN | EPOLLRDHUP);
    if (events != c.watchedEvents) {
        if (c.watchedEvents == 0)
            watch(nullptr, fd, events);
        else if (events == 0)
            unwatch(fd);
        else
            rewatch(fd, events);
        c.watchedEvents = events;
    }
    // No event tells of the acknowledgement: the timer asks for it.
    if (c.finSent && c.inputEnded && delivered(fd))
        endClosing(closing, false);
}

void SocketHub::checkClosings()
{
    for (auto closing = m_closings.begin(); closing != m_closings.end();) {
        const auto next = std::next(closing);
        const Closing &c = closing->second;
        if (c.deadline.hasExpired())
            endClosing(closing, !(c.finSent && delivered(closing->first)));
        else if (c.finSent && c.inputEnded && delivered(closing->first))
            endClosing(closing, false);
        closing = next;
    }
}

void SocketHub::endClosing(Closings::iterator closing, bool reset)
{
    const int fd = closing->first;
    if (closing->second.watchedEvents)
        unwatch(fd);
    if (reset) {
        resetAndClose(fd);
    } else {
        bool ended = false;
        dropInput(fd, ended);
        ::close(fd);
    }
    m_closings.erase(closing);
    if (m_closings.empty())
        m_closingTimer->stop();
}

void SocketHub::finishSending()
{
    if (g_hub)
        g_hub->finish();
}

void SocketHub::finish()
{
    // The open connections with something on its way.
    std::vector<HubSocket *> open;
    for (const Watched &watched : m_watched) {
        HubSocket *socket = watched.socket;
        // Sent from here on by this wait alone.
        if (socket && socket->prepareToFinish())
            open.push_back(socket);
    }
    const QDeadlineTimer openDeadline(CloseTimeoutMs);
    m_endDeadline = openDeadline;
    std::vector<pollfd> polled;
    std::vector<HubSocket *> polledOpen;
    for (;;) {
        checkClosings();
        polled.clear();
        polledOpen.clear();
        bool acknowledging = false;
        for (const auto &[fd, closing] : m_closings) {
            const short events =
                short((closing.queue.empty() ? 0 : POLLOUT) | (closing.inputEnded ? 0 : POLLIN));
            if (events == 0) {
                acknowledging = true;
                continue;
            }
            polled.push_back({fd, events, 0});
            polledOpen.push_back(nullptr);
        }
        if (openDeadline.hasExpired())
            open.clear();
        // A socket gives its descriptor up when its peer has gone, or hands it
        // to the closings once it has sent the last of what it held for a
        // peer that stopped sending.
        open.erase(std::remove_if(open.begin(), open.end(),
                                  [](HubSocket *socket) {
                                      return socket->descriptor() < 0
                                          || (socket->outputEmpty()
                                              && delivered(socket->descriptor()));
                                  }),
                   open.end());
        for (HubSocket *socket : open) {
            if (socket->outputEmpty()) {
                acknowledging = true;
                continue;
            }
            polled.push_back({socket->descriptor(), POLLOUT, 0});
            polledOpen.push_back(socket);
        }
        if (polled.empty() && !acknowledging)
            return;
        if (::poll(polled.data(), polled.size(), ClosingCheckMs) <= 0)
            continue;
        for (std::size_t i = 0; i < polled.size(); ++i) {
            if (!polled[i].revents)
                continue;
            if (HubSocket *socket = polledOpen[i])
                socket->flushWithRoom();
            else
                handleClosing(polled[i].fd, epollEventsOf(polled[i].revents));
        }
    }
}
