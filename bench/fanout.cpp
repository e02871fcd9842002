#include "fanout.h"

#include "child.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

std::int64_t nowNs()
{
    timespec t {};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return std::int64_t(t.tv_sec) * 1000000000 + t.tv_nsec;
}

namespace {

void pinThisThread(int cpu)
{
    if (cpu < 0)
        return;
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(cpu, &set);
    pthread_setaffinity_np(pthread_self(), sizeof set, &set);
}

std::string receiverName(int i)
{
    std::string name = "r";
    name += std::to_string(i); // not "r" + ...: g++ 12 warns falsely on that
    return name;
}

// Looks for needle in what came before (tail) and what came now. Only used
// while setting up, where copying is of no account.
bool seenAcross(std::string &tail, const char *data, std::size_t size, const std::string &needle)
{
    tail.append(data, size);
    const bool found = tail.find(needle) != std::string::npos;
    if (tail.size() > needle.size())
        tail.erase(0, tail.size() - needle.size());
    return found;
}

} // namespace

struct FanoutSession::Receiver
{
    int index = 0;
    int fd = -1;
    SeqScanner scanner;
    std::vector<std::uint64_t> seen;
    std::uint64_t duplicates = 0;
    bool closed = false;
    // While setting up.
    bool connected = false;
    bool ready = false;
    bool warm = false;
    std::string tail;
};

struct FanoutSession::Worker
{
    std::thread thread;
    int epoll = -1;
    std::vector<Receiver *> receivers;
};

FanoutSession::FanoutSession(Kind kind, int port, int serverPid, int receivers, const CpuPlan &cpus)
    : m_kind(kind), m_port(port), m_serverPid(serverPid), m_receiverCount(receivers), m_cpus(cpus)
{
    // Bitmaps of the numbers seen: 8 MB in all at most.
    m_capacity = std::uint32_t(std::clamp<long long>((1LL << 26) / receivers, 4096, 1LL << 21));
    m_count = std::make_unique<std::atomic<std::uint32_t>[]>(m_capacity);
    m_doneNs = std::make_unique<std::atomic<std::int64_t>[]>(m_capacity);
    m_firstHas = std::make_unique<std::atomic<bool>[]>(m_capacity);
    m_sentNs.assign(m_capacity, 0);
    m_wake = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
}

FanoutSession::~FanoutSession()
{
    close();
    ::close(m_wake);
}

bool FanoutSession::open(std::string &error)
{
    pinThisThread(m_cpus.sender);
    const int epoll = epoll_create1(EPOLL_CLOEXEC);
    const auto deadline = nowNs() + 90LL * 1000000000;

    // The sender first, so that it holds the first slot, as a real chat's
    // first client would.
    m_sender = connectLoopbackBlocking(m_port);
    if (m_sender < 0) {
        error = "sender cannot connect";
        ::close(epoll);
        return false;
    }
    setNonBlocking(m_sender, true);
    bool senderReady = false;
    std::string senderTail;
    if (m_kind == Kind::Pratlin) {
        writeAll(m_sender,
                 "\x01"
                 "anv:s");
        // No framing: a pause keeps the announcement a message of its own.
        usleep(30000);
        writeAll(m_sender, "\x01tim");
    } else if (m_kind == Kind::Ngircd) {
        writeAll(m_sender, "NICK s\r\nUSER s 0 * :bench\r\nJOIN #bench\r\n");
    } else {
        senderReady = true;
    }
    epoll_event sev {};
    sev.events = EPOLLIN;
    sev.data.ptr = nullptr;
    epoll_ctl(epoll, EPOLL_CTL_ADD, m_sender, &sev);

    for (int i = 0; i < m_receiverCount; ++i) {
        auto r = std::make_unique<Receiver>();
        r->index = i;
        r->seen.assign((m_capacity + 63) / 64, 0);
        m_receivers.push_back(std::move(r));
    }

    int started = 0;
    int ready = 0;
    std::vector<char> buffer(256 * 1024);
    epoll_event events[512];
    auto onConnected = [&](Receiver &r) {
        r.connected = true;
        const std::string name = receiverName(r.index);
        if (m_kind == Kind::Pratlin) {
            writeAll(r.fd,
                     "\x01"
                     "anv:"
                         + name);
            r.ready = true;
        } else if (m_kind == Kind::Ngircd) {
            writeAll(r.fd, "NICK " + name + "\r\nUSER " + name + " 0 * :bench\r\nJOIN #bench\r\n");
        } else {
            r.ready = true;
        }
        if (r.ready)
            ++ready;
        epoll_event ev {};
        ev.events = EPOLLIN;
        ev.data.ptr = &r;
        epoll_ctl(epoll, EPOLL_CTL_MOD, r.fd, &ev);
    };

    auto readReceiver = [&](Receiver &r) {
        for (;;) {
            const ssize_t n = ::recv(r.fd, buffer.data(), buffer.size(), 0);
            if (n > 0) {
                r.scanner.scan(buffer.data(), std::size_t(n), [&](std::uint32_t seq) {
                    if (seq == 0)
                        r.warm = true;
                });
                if (!r.ready && m_kind == Kind::Ngircd
                    && seenAcross(r.tail, buffer.data(), std::size_t(n), " 366 ")) {
                    r.ready = true;
                    ++ready;
                }
                continue;
            }
            if (n < 0 && errno == EINTR)
                continue;
            if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK))
                r.closed = true;
            return;
        }
    };

    auto readSender = [&] {
        for (;;) {
            const ssize_t n = ::recv(m_sender, buffer.data(), buffer.size(), 0);
            if (n <= 0)
                return;
            if (!senderReady) {
                const char *needle = m_kind == Kind::Pratlin ? "Klockan: " : " 366 ";
                senderReady = seenAcross(senderTail, buffer.data(), std::size_t(n), needle);
            }
        }
    };

    // A few at a time, each registered before the next comes: a listen queue
    // that overflows costs SYN and data retransmissions of a second and more,
    // and an IRC server's join storm is slow enough to make it overflow.
    while (ready < m_receiverCount || !senderReady) {
        while (started < m_receiverCount && started - ready < 8) {
            Receiver &r = *m_receivers[std::size_t(started)];
            r.fd = connectLoopback(m_port);
            if (r.fd < 0) {
                error = "receiver cannot connect: " + std::string(std::strerror(errno));
                ::close(epoll);
                return false;
            }
            epoll_event ev {};
            ev.events = EPOLLOUT;
            ev.data.ptr = &r;
            epoll_ctl(epoll, EPOLL_CTL_ADD, r.fd, &ev);
            ++started;
        }
        const int count = epoll_wait(epoll, events, 512, 100);
        for (int i = 0; i < count; ++i) {
            if (!events[i].data.ptr) {
                readSender();
                continue;
            }
            Receiver &r = *static_cast<Receiver *>(events[i].data.ptr);
            if (!r.connected) {
                int soError = 0;
                socklen_t length = sizeof soError;
                getsockopt(r.fd, SOL_SOCKET, SO_ERROR, &soError, &length);
                if (soError != 0) {
                    error = "receiver connect failed: " + std::string(std::strerror(soError));
                    ::close(epoll);
                    return false;
                }
                onConnected(r);
                continue;
            }
            readReceiver(r);
            if (r.closed) {
                error = "a receiver was disconnected while joining";
                ::close(epoll);
                return false;
            }
        }
        if (nowNs() > deadline) {
            error = "timed out joining (" + std::to_string(ready) + " of "
                + std::to_string(m_receiverCount) + " ready)";
            ::close(epoll);
            return false;
        }
    }

    // Warm-up: line 0 until every receiver has had one, which proves that the
    // server has taken every connection in.
    std::int64_t lastWarmUp = 0;
    int warm = 0;
    while (warm < m_receiverCount) {
        if (nowNs() - lastWarmUp > 20000000) {
            writeAll(m_sender, lineMessage(m_kind, numberedText(0, 40)));
            lastWarmUp = nowNs();
        }
        const int count = epoll_wait(epoll, events, 512, 5);
        for (int i = 0; i < count; ++i) {
            if (!events[i].data.ptr) {
                readSender();
                continue;
            }
            Receiver &r = *static_cast<Receiver *>(events[i].data.ptr);
            const bool was = r.warm;
            readReceiver(r);
            if (!was && r.warm)
                ++warm;
        }
        if (nowNs() > deadline) {
            error = "timed out warming up (" + std::to_string(warm) + " of "
                + std::to_string(m_receiverCount) + ")";
            ::close(epoll);
            return false;
        }
    }
    // Let the last warm-up lines pass.
    const std::int64_t settle = nowNs() + 100000000;
    while (nowNs() < settle) {
        const int count = epoll_wait(epoll, events, 512, 10);
        for (int i = 0; i < count; ++i) {
            if (!events[i].data.ptr)
                readSender();
            else
                readReceiver(*static_cast<Receiver *>(events[i].data.ptr));
        }
    }
    ::close(epoll);
    startWorkers();
    return true;
}

void FanoutSession::startWorkers()
{
    const std::size_t threads = std::max<std::size_t>(1, m_cpus.receiver.size());
    for (std::size_t t = 0; t < threads; ++t) {
        auto w = std::make_unique<Worker>();
        w->epoll = epoll_create1(EPOLL_CLOEXEC);
        m_workers.push_back(std::move(w));
    }
    for (std::size_t i = 0; i < m_receivers.size(); ++i) {
        Worker &w = *m_workers[i % threads];
        Receiver *r = m_receivers[i].get();
        w.receivers.push_back(r);
        epoll_event ev {};
        ev.events = EPOLLIN;
        ev.data.ptr = r;
        epoll_ctl(w.epoll, EPOLL_CTL_ADD, r->fd, &ev);
    }
    const std::uint32_t everyone = std::uint32_t(m_receiverCount);
    for (std::size_t t = 0; t < threads; ++t) {
        Worker *w = m_workers[t].get();
        const int cpu = t < m_cpus.receiver.size() ? m_cpus.receiver[t] : -1;
        w->thread = std::thread([this, w, cpu, everyone] {
            pinThisThread(cpu);
            std::vector<char> buffer(256 * 1024);
            epoll_event events[256];
            while (!m_stop.load(std::memory_order_relaxed)) {
                const int count = epoll_wait(w->epoll, events, 256, 20);
                for (int i = 0; i < count; ++i) {
                    Receiver &r = *static_cast<Receiver *>(events[i].data.ptr);
                    for (;;) {
                        const ssize_t n = ::recv(r.fd, buffer.data(), buffer.size(), 0);
                        if (n > 0) {
                            const std::int64_t at = nowNs();
                            r.scanner.scan(buffer.data(), std::size_t(n), [&](std::uint32_t seq) {
                                if (seq == 0)
                                    return;
                                if (seq >= m_capacity) {
                                    ++r.duplicates;
                                    return;
                                }
                                std::uint64_t &word = r.seen[seq / 64];
                                const std::uint64_t bit = std::uint64_t(1) << (seq % 64);
                                if (word & bit) {
                                    ++r.duplicates;
                                    return;
                                }
                                word |= bit;
                                bool wake = false;
                                if (r.index == 0) {
                                    m_firstHas[seq].store(true, std::memory_order_release);
                                    wake = true;
                                }
                                if (m_count[seq].fetch_add(1, std::memory_order_acq_rel) + 1
                                    == everyone) {
                                    m_doneNs[seq].store(at, std::memory_order_release);
                                    wake = true;
                                }
                                if (wake) {
                                    const std::uint64_t one = 1;
                                    [[maybe_unused]] const ssize_t written =
                                        ::write(m_wake, &one, 8);
                                }
                            });
                            continue;
                        }
                        if (n < 0 && errno == EINTR)
                            continue;
                        if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) {
                            r.closed = true;
                            epoll_ctl(w->epoll, EPOLL_CTL_DEL, r.fd, nullptr);
                        }
                        break;
                    }
                }
            }
        });
    }
}

void FanoutSession::stopWorkers()
{
    m_stop = true;
    for (auto &w : m_workers) {
        if (w->thread.joinable())
            w->thread.join();
        ::close(w->epoll);
    }
    m_workers.clear();
}

void FanoutSession::close()
{
    stopWorkers();
    for (auto &r : m_receivers) {
        if (r->fd >= 0)
            ::close(r->fd);
        r->fd = -1;
    }
    m_receivers.clear();
    if (m_sender >= 0)
        ::close(m_sender);
    m_sender = -1;
}

std::uint32_t FanoutSession::reserve(std::uint64_t lines)
{
    const std::uint32_t first = m_next;
    m_next = std::uint32_t(std::min<std::uint64_t>(m_capacity, first + lines));
    return first;
}

void FanoutSession::sendLine(std::uint32_t seq, int lineBytes)
{
    writeAll(m_sender, lineMessage(m_kind, numberedText(seq, lineBytes)));
}

void FanoutSession::drainSender()
{
    char scrap[65536];
    while (::recv(m_sender, scrap, sizeof scrap, 0) > 0) { }
}

namespace {

// Waits for a delivery, the sender's socket, or the time.
void waitSome(int wake, int sender, std::int64_t timeoutNs)
{
    pollfd p[2] = {{wake, POLLIN, 0}, {sender, POLLIN, 0}};
    timespec t {};
    timeoutNs = std::max<std::int64_t>(timeoutNs, 0);
    t.tv_sec = timeoutNs / 1000000000;
    t.tv_nsec = timeoutNs % 1000000000;
    if (ppoll(p, 2, &t, nullptr) > 0 && (p[0].revents & POLLIN)) {
        std::uint64_t value;
        [[maybe_unused]] const ssize_t n = ::read(wake, &value, 8);
    }
}

} // namespace

std::uint64_t FanoutSession::deliveredCopies(std::uint32_t first, std::uint32_t end) const
{
    std::uint64_t sum = 0;
    for (std::uint32_t s = first; s < end; ++s)
        sum += m_count[s].load(std::memory_order_acquire);
    return sum;
}

std::uint64_t FanoutSession::duplicates() const
{
    std::uint64_t sum = 0;
    for (const auto &r : m_receivers)
        sum += r->duplicates;
    return sum;
}

bool FanoutSession::waitDelivered(std::uint32_t first, std::uint32_t end, int timeoutMs)
{
    const std::int64_t deadline = nowNs() + std::int64_t(timeoutMs) * 1000000;
    const std::uint64_t want = std::uint64_t(end - first) * std::uint64_t(m_receiverCount);
    std::uint32_t cursor = first;
    while (nowNs() < deadline) {
        while (cursor < end
               && m_count[cursor].load(std::memory_order_acquire) == std::uint32_t(m_receiverCount))
            ++cursor;
        if (cursor == end)
            return true;
        waitSome(m_wake, m_sender, 5000000);
        drainSender();
    }
    return deliveredCopies(first, end) == want;
}

ThroughputResult FanoutSession::throughput(int lineBytes, int window, double seconds)
{
    ThroughputResult result;
    const std::uint32_t first = reserve(m_capacity);
    const std::uint32_t limit = m_next;
    std::uint32_t end = first;
    std::uint32_t cursor = first; // every line before it is delivered
    const double cpu0 = processCpuSeconds(m_serverPid);
    const std::int64_t t0 = nowNs();
    const std::int64_t stopAt = t0 + std::int64_t(seconds * 1e9);
    int sinceDrain = 0;
    while (end < limit && nowNs() < stopAt) {
        while (cursor < end
               && m_count[cursor].load(std::memory_order_acquire) == std::uint32_t(m_receiverCount))
            ++cursor;
        // Outstanding: sent and not yet everywhere. Lines delivered out of
        // order past the cursor are counted as outstanding, which only errs
        // on the careful side.
        const bool firstHasLast =
            end == first || m_firstHas[end - 1].load(std::memory_order_acquire);
        if (firstHasLast && end - cursor < std::uint32_t(window)) {
            sendLine(end++, lineBytes);
            if (++sinceDrain == 8) {
                drainSender();
                sinceDrain = 0;
            }
            continue;
        }
        waitSome(m_wake, m_sender, 1000000);
        drainSender();
    }
    m_next = end; // what was not used goes back
    const bool complete = waitDelivered(first, end, 20000);
    const double cpu1 = processCpuSeconds(m_serverPid);
    std::int64_t last = t0;
    for (std::uint32_t s = first; s < end; ++s)
        last = std::max(last, m_doneNs[s].load(std::memory_order_acquire));
    result.lines = end - first;
    result.seconds = double(last - t0) * 1e-9;
    result.linesPerSecond = result.seconds > 0 ? double(result.lines) / result.seconds : 0;
    result.missing = result.lines * std::uint64_t(m_receiverCount) - deliveredCopies(first, end);
    result.duplicates = duplicates();
    result.serverCpuPerLineUs = result.lines ? (cpu1 - cpu0) * 1e6 / double(result.lines) : 0;
    result.ok = complete && result.missing == 0 && result.duplicates == 0;
    if (!result.ok)
        result.error = complete ? "duplicates" : "lines lost";
    return result;
}

LatencyResult FanoutSession::latency(int lineBytes, int lines, double rate)
{
    LatencyResult result;
    const std::uint32_t first = reserve(std::uint64_t(lines));
    const std::uint32_t end = m_next;
    const std::int64_t t0 = nowNs() + 10000000;
    const double step = 1e9 / rate;
    for (std::uint32_t s = first; s < end; ++s) {
        const std::int64_t at = t0 + std::int64_t(double(s - first) * step);
        for (std::int64_t now = nowNs(); now < at; now = nowNs()) {
            waitSome(m_wake, m_sender, at - now);
            drainSender();
        }
        m_sentNs[s] = nowNs();
        sendLine(s, lineBytes);
    }
    const bool complete = waitDelivered(first, end, 20000);
    std::vector<double> ms;
    for (std::uint32_t s = first; s < end; ++s) {
        const bool delivered = m_count[s].load() == std::uint32_t(m_receiverCount);
        const double lineMs = double(m_doneNs[s].load() - m_sentNs[s]) * 1e-6;
        result.perLineMs.push_back(delivered ? lineMs : -1);
        if (delivered)
            ms.push_back(lineMs);
    }
    result.lines = end - first;
    result.missing = result.lines * std::uint64_t(m_receiverCount) - deliveredCopies(first, end);
    std::sort(ms.begin(), ms.end());
    if (!ms.empty()) {
        auto at = [&](double q) {
            return ms[std::min(ms.size() - 1, std::size_t(q * double(ms.size() - 1) + 0.5))];
        };
        result.p50Ms = at(0.50);
        result.p99Ms = at(0.99);
        result.maxMs = ms.back();
    }
    result.ok = complete && result.missing == 0;
    if (!result.ok)
        result.error = "lines lost";
    return result;
}
