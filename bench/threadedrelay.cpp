// The threaded bare relay: what the machine allows a relay that sends on
// several cores. One thread reads every connection; each connection belongs
// to one of K sender threads. For every read the reading thread hands each
// connection a reference to the one frame and, once per pass of its event
// loop, wakes each sender thread that got something. A sender writes every
// frame in a send() of its own, in order per connection, and waits for
// EPOLLOUT where the kernel takes no more. No framing, no log, no GUI.
//
//   pratlin-bench-relay-threads [--senders K]   relay on 127.0.0.1, prints
//                                               "port <n>"; K defaults to the
//                                               cores the process may use
#include "filelimit.h"
#include "loopbacklistener.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sched.h>
#include <string>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <unordered_map>
#include <vector>

namespace {

using Frame = std::shared_ptr<const std::string>;

struct Connection
{
    int fd = -1;
    int sender = 0;
    std::deque<Frame> queue; // frames not yet wholly in the kernel
    std::size_t sentOfFront = 0;
    bool watchingOut = false;
};

// What the reading thread hands a sender: a frame for a connection, or a
// connection that has ended (a null frame).
struct Handover
{
    Connection *connection;
    Frame frame;
};

void watch(int epoll, int fd, std::uint32_t events, int op, void *tag)
{
    epoll_event ev {};
    ev.events = events;
    ev.data.ptr = tag;
    epoll_ctl(epoll, op, fd, &ev);
}

class Sender
{
public:
    Sender() : m_wake(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)), m_epoll(epoll_create1(EPOLL_CLOEXEC))
    {
        watch(m_epoll, m_wake, EPOLLIN, EPOLL_CTL_ADD, nullptr);
    }

    void start()
    {
        m_thread = std::thread([this] { run(); });
    }

    // Called by the reading thread once per pass, with what the pass gave.
    void hand(std::vector<Handover> &batch)
    {
        {
            const std::lock_guard lock(m_mutex);
            if (m_inbox.empty())
                m_inbox.swap(batch);
            else
                m_inbox.insert(m_inbox.end(), batch.begin(), batch.end());
        }
        batch.clear();
        const std::uint64_t one = 1;
        [[maybe_unused]] const ssize_t n = ::write(m_wake, &one, sizeof one);
    }

private:
    void run()
    {
        std::vector<Handover> work;
        epoll_event events[256];
        for (;;) {
            const int count = epoll_wait(m_epoll, events, 256, -1);
            for (int i = 0; i < count; ++i) {
                auto *c = static_cast<Connection *>(events[i].data.ptr);
                if (c) {
                    flush(*c);
                    continue;
                }
                std::uint64_t wakes;
                [[maybe_unused]] const ssize_t n = ::read(m_wake, &wakes, sizeof wakes);
                {
                    const std::lock_guard lock(m_mutex);
                    work.swap(m_inbox);
                }
                take(work);
                work.clear();
            }
        }
    }

    void take(const std::vector<Handover> &work)
    {
        for (const Handover &h : work) {
            Connection *c = h.connection;
            if (!h.frame) {
                if (c->watchingOut)
                    epoll_ctl(m_epoll, EPOLL_CTL_DEL, c->fd, nullptr);
                ::close(c->fd);
                delete c;
                continue;
            }
            c->queue.push_back(h.frame);
            if (!c->watchingOut)
                flush(*c);
        }
    }

    // Every frame in a send of its own; where the kernel takes no more, the
    // rest waits for EPOLLOUT.
    void flush(Connection &c)
    {
        while (!c.queue.empty()) {
            const std::string &frame = *c.queue.front();
            const ssize_t n = ::send(c.fd, frame.data() + c.sentOfFront,
                                     frame.size() - c.sentOfFront, MSG_NOSIGNAL);
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0 && errno != EAGAIN) {
                c.queue.clear(); // the reading thread sees the end
                break;
            }
            if (n < 0)
                break;
            c.sentOfFront += std::size_t(n);
            if (c.sentOfFront < frame.size())
                break;
            c.queue.pop_front();
            c.sentOfFront = 0;
        }
        const bool blocked = !c.queue.empty();
        if (blocked != c.watchingOut) {
            watch(m_epoll, c.fd, EPOLLOUT, blocked ? EPOLL_CTL_ADD : EPOLL_CTL_DEL, &c);
            c.watchingOut = blocked;
        }
    }

    int m_wake;
    int m_epoll;
    std::mutex m_mutex;
    std::vector<Handover> m_inbox;
    std::thread m_thread;
};

class Relay
{
public:
    explicit Relay(int senders) : m_senders(std::size_t(senders)), m_batches(std::size_t(senders))
    { }

    void run()
    {
        for (Sender &s : m_senders)
            s.start();
        m_listen = listenOnLoopback();
        m_epoll = epoll_create1(EPOLL_CLOEXEC);
        watch(m_epoll, m_listen, EPOLLIN, EPOLL_CTL_ADD, nullptr);
        std::vector<char> buffer(64 * 1024);
        epoll_event events[256];
        for (;;) {
            const int count = epoll_wait(m_epoll, events, 256, -1);
            for (int i = 0; i < count; ++i) {
                auto *c = static_cast<Connection *>(events[i].data.ptr);
                if (!c)
                    acceptAll();
                else
                    readFrom(c, buffer);
            }
            for (std::size_t s = 0; s < m_senders.size(); ++s) {
                if (!m_batches[s].empty())
                    m_senders[s].hand(m_batches[s]);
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
            const int one = 1;
            setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
            auto *c = new Connection;
            c->fd = fd;
            c->sender = int(m_accepted++ % m_senders.size());
            m_order.push_back(c);
            watch(m_epoll, fd, EPOLLIN, EPOLL_CTL_ADD, c);
        }
    }

    void readFrom(Connection *c, std::vector<char> &buffer)
    {
        const ssize_t n = ::recv(c->fd, buffer.data(), buffer.size(), 0);
        if (n < 0 && (errno == EAGAIN || errno == EINTR))
            return;
        if (n <= 0) {
            // The sender closes the descriptor after what it still holds.
            epoll_ctl(m_epoll, EPOLL_CTL_DEL, c->fd, nullptr);
            std::erase(m_order, c);
            m_batches[std::size_t(c->sender)].push_back({c, nullptr});
            return;
        }
        // One read, one frame, to everyone, the sender included.
        const Frame frame = std::make_shared<const std::string>(buffer.data(), std::size_t(n));
        for (Connection *to : m_order)
            m_batches[std::size_t(to->sender)].push_back({to, frame});
    }

    std::vector<Sender> m_senders;
    std::vector<std::vector<Handover>> m_batches; // per sender, this pass
    std::vector<Connection *> m_order; // in order of arrival
    std::size_t m_accepted = 0;
    int m_listen = -1;
    int m_epoll = -1;
};

int usableCores()
{
    cpu_set_t set;
    if (sched_getaffinity(0, sizeof set, &set) != 0)
        return 1;
    return std::max(1, CPU_COUNT(&set));
}

} // namespace

int main(int argc, char *argv[])
{
    std::signal(SIGPIPE, SIG_IGN);
    raiseOpenFileLimit();
    int senders = usableCores();
    if (argc == 3 && std::strcmp(argv[1], "--senders") == 0)
        senders = std::max(1, std::atoi(argv[2]));
    Relay(senders).run();
}
