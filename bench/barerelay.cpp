// The bare relay: what the machine allows a relay to do. No framing, no log,
// no GUI: whatever one read brings is written to every connection, the sender
// included, as the chat server does.
//
//   pratlin-bench-relay            relay on 127.0.0.1, prints "port <n>"
//   pratlin-bench-relay --blob B   plain transfer: after any bytes arrive on a
//                                  connection, writes B bytes back to it
#include "filelimit.h"
#include "loopbacklistener.h"

#include <arpa/inet.h>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <string>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <unordered_map>
#include <vector>

namespace {

struct Connection
{
    std::string out; // what the kernel could not take yet
    bool watchingOut = false;
};

void watch(int epoll, int fd, std::uint32_t events, int op)
{
    epoll_event ev {};
    ev.events = events;
    ev.data.fd = fd;
    epoll_ctl(epoll, op, fd, &ev);
}

class Relay
{
public:
    explicit Relay(long long blobBytes)
        : m_blob(std::size_t(blobBytes), 'x'), m_blobMode(blobBytes > 0)
    { }

    void run()
    {
        m_listen = listenOnLoopback();
        m_epoll = epoll_create1(EPOLL_CLOEXEC);
        watch(m_epoll, m_listen, EPOLLIN, EPOLL_CTL_ADD);
        std::vector<char> buffer(64 * 1024);
        epoll_event events[256];
        for (;;) {
            const int count = epoll_wait(m_epoll, events, 256, -1);
            for (int i = 0; i < count; ++i) {
                const int fd = events[i].data.fd;
                if (fd == m_listen) {
                    acceptAll();
                    continue;
                }
                if (!m_connections.count(fd))
                    continue;
                if (events[i].events & EPOLLOUT)
                    flush(fd);
                if (m_connections.count(fd) && (events[i].events & (EPOLLIN | EPOLLHUP | EPOLLERR)))
                    readFrom(fd, buffer);
            }
        }
    }

private:
    void acceptAll()
    {
        for (;;) {
            const int fd = accept4(m_listen, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
            if (fd < 0)
                return;
            // The same send behaviour as the chat server's sockets.
            const int one = 1;
            setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
            m_connections.emplace(fd, Connection {});
            m_order.push_back(fd);
            watch(m_epoll, fd, EPOLLIN, EPOLL_CTL_ADD);
        }
    }

    void drop(int fd)
    {
        epoll_ctl(m_epoll, EPOLL_CTL_DEL, fd, nullptr);
        ::close(fd);
        m_connections.erase(fd);
        std::erase(m_order, fd);
    }

    void readFrom(int fd, std::vector<char> &buffer)
    {
        const ssize_t n = ::recv(fd, buffer.data(), buffer.size(), 0);
        if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) {
            drop(fd);
            return;
        }
        if (n < 0)
            return;
        if (m_blobMode) {
            sendBlob(fd);
            return;
        }
        // One read, one message, to everyone.
        const std::vector<int> everyone = m_order;
        for (const int to : everyone)
            send(to, buffer.data(), std::size_t(n));
    }

    // The plainest transfer there is: one blocking write of all the bytes.
    void sendBlob(int fd)
    {
        const int flags = fcntl(fd, F_GETFL);
        fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
        std::size_t done = 0;
        while (done < m_blob.size()) {
            const ssize_t n = ::send(fd, m_blob.data() + done, m_blob.size() - done, MSG_NOSIGNAL);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                break;
            done += std::size_t(n);
        }
        fcntl(fd, F_SETFL, flags);
    }

    void send(int fd, const char *data, std::size_t size)
    {
        auto it = m_connections.find(fd);
        if (it == m_connections.end())
            return;
        Connection &c = it->second;
        if (c.out.empty()) {
            const ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
            if (n == ssize_t(size))
                return;
            if (n < 0 && errno != EAGAIN && errno != EINTR)
                return; // the read side sees the end
            const std::size_t sent = n > 0 ? std::size_t(n) : 0;
            c.out.append(data + sent, size - sent);
        } else {
            c.out.append(data, size);
        }
        if (!c.watchingOut) {
            c.watchingOut = true;
            watch(m_epoll, fd, EPOLLIN | EPOLLOUT, EPOLL_CTL_MOD);
        }
    }

    void flush(int fd)
    {
        Connection &c = m_connections[fd];
        while (!c.out.empty()) {
            const ssize_t n = ::send(fd, c.out.data(), c.out.size(), MSG_NOSIGNAL);
            if (n <= 0)
                break;
            c.out.erase(0, std::size_t(n));
        }
        if (c.out.empty() && c.watchingOut) {
            c.watchingOut = false;
            watch(m_epoll, fd, EPOLLIN, EPOLL_CTL_MOD);
        }
    }

    std::string m_blob;
    bool m_blobMode;
    int m_listen = -1;
    int m_epoll = -1;
    std::unordered_map<int, Connection> m_connections;
    std::vector<int> m_order; // in order of arrival, like the server's slots
};

} // namespace

int main(int argc, char *argv[])
{
    std::signal(SIGPIPE, SIG_IGN);
    raiseOpenFileLimit();
    long long blob = 0;
    if (argc == 3 && std::strcmp(argv[1], "--blob") == 0)
        blob = std::atoll(argv[2]);
    Relay(blob).run();
}
