/*
 * Opens blocking sockets to the server under test and gives the harness simple ways to read from
 * them, keep them drained or dispose of them. Descriptors are plain ints that stay the caller's:
 * neither the timed read nor the background reader closes one, so the caller must stop the reader
 * before closing its sockets.
 */
#include "rawclient.h"

#include "fanout.h"
#include "peer.h"
#include "rawtcp.h"

#include <cerrno>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

std::string nameAnnouncement(const std::string &name)
{
    // The literal is split because a hex escape takes every hex digit that follows: joined, \x01a
    // would become the single byte 0x1A.
    return std::string("\x01"
                       "anv:")
        + name;
}

int connectClient(int port, bool smallReceiveBuffer)
{
    RawTcp::Options options;
    options.blocking = true;
    options.receiveBuffer = smallReceiveBuffer ? 4096 : 0;
    return RawTcp::connect(port, options);
}

bool readUntil(int fd, std::string &got, const std::function<bool(const std::string &)> &done,
               int timeoutMs)
{
    const std::int64_t deadline = nowNs() + std::int64_t(timeoutMs) * 1000000;
    char buffer[65536];
    while (!done(got)) {
        const std::int64_t left = (deadline - nowNs()) / 1000000;
        if (left < 0)
            return false;
        pollfd p {fd, POLLIN, 0};
        // Rounding up keeps the last wait above 0 ms, so the loop sleeps instead of spinning when
        // under a millisecond is left.
        if (poll(&p, 1, int(left) + 1) <= 0)
            continue;
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
        if (n == 0)
            return false;
        if (n > 0)
            got.append(buffer, std::size_t(n));
    }
    return true;
}

void Drain::start(const std::vector<int> &fds)
{
    stop();
    m_stop = false;
    const int epoll = epoll_create1(EPOLL_CLOEXEC);
    for (const int fd : fds) {
        epoll_event ev {};
        ev.events = EPOLLIN;
        ev.data.fd = fd;
        epoll_ctl(epoll, EPOLL_CTL_ADD, fd, &ev);
    }
    m_thread = std::thread([this, epoll] {
        char scrap[65536];
        epoll_event events[256];
        while (!m_stop.load(std::memory_order_relaxed)) {
            // The 20 ms limit lets the thread notice m_stop even when nothing arrives, which
            // bounds how long stop() waits in join.
            const int count = epoll_wait(epoll, events, 256, 20);
            for (int i = 0; i < count; ++i) {
                const ssize_t n = ::recv(events[i].data.fd, scrap, sizeof scrap, MSG_DONTWAIT);
                if (n == 0)
                    epoll_ctl(epoll, EPOLL_CTL_DEL, events[i].data.fd, nullptr);
            }
        }
        ::close(epoll);
    });
}

void Drain::stop()
{
    m_stop = true;
    if (m_thread.joinable())
        m_thread.join();
}

int closedByServer(const std::vector<int> &fds)
{
    int closed = 0;
    for (const int fd : fds) {
        pollfd p {fd, POLLRDHUP, 0};
        if (poll(&p, 1, 0) > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR)))
            ++closed;
    }
    return closed;
}

void closeAll(std::vector<int> &fds)
{
    for (const int fd : fds)
        ::close(fd);
    fds.clear();
}
