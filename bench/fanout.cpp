/*
 * Measures how fast a chat server passes numbered lines from a few senders to many receivers.
 * open() registers the senders, takes the receivers in, warms up and then hands the receivers to
 * worker threads; the measuring methods may be called only after that. The calling thread sends
 * and waits, while the workers read, find the line numbers and record arrivals in tables indexed
 * by number. An eventfd wakes the sending thread when a line has reached everyone or the first
 * receiver. Line numbers are handed out by reserve(), and number 0 is kept for the warm-up.
 */
#include "fanout.h"

#include "child.h"
#include "pinning.h"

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

// The monotonic clock, so that setting the wall clock during a run cannot distort a difference
// between two readings.
std::int64_t nowNs()
{
    timespec t {};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return std::int64_t(t.tv_sec) * 1000000000 + t.tv_nsec;
}

// Sorts the caller's vector in place, which latency() relies on to find the maximum at the back.
// The rank is rounded to the nearest: of 10 values, p = 0.99 gives index 9 (9.41 cut off) and p =
// 0.5 gives index 5.
double quantile(std::vector<double> &values, double p)
{
    if (values.empty())
        return 0;
    std::sort(values.begin(), values.end());
    return values[std::min(values.size() - 1, std::size_t(p * double(values.size() - 1) + 0.5))];
}

namespace {

// The most receivers in one IRC channel (see fanout.h).
constexpr int kChannelMembers = 200;

// Looks for needle in what came before (tail) and what came now. Only used
// while setting up, where copying is of no account.
bool seenAcross(std::string &tail, const char *data, std::size_t size, const std::string &needle)
{
    tail.append(data, size);
    const bool found = tail.find(needle) != std::string::npos;
    // What is kept is long enough to complete a needle that was split between two reads. A needle
    // at the very end stays in the tail, so a caller that goes on to look for something else
    // clears it first.
    if (tail.size() > needle.size())
        tail.erase(0, tail.size() - needle.size());
    return found;
}

} // namespace

// One receiving client. It belongs to one thread at a time: the opening thread until
// startWorkers(), its worker afterwards.
struct FanoutSession::Receiver
{
    int index = 0;
    int fd = -1;
    SeqScanner scanner;
    // One bit per line number, set at the first copy. The bits are not cleared between
    // measurements, so a number must not be counted on twice.
    std::vector<std::uint64_t> seen;
    // Repeated copies, and numbers too large for the tables.
    std::uint64_t duplicates = 0;
    bool closed = false;
    // While setting up.
    bool connected = false;
    // Fully joined: on IRC once the channel's name list has ended, otherwise as soon as the
    // connection stands.
    bool ready = false;
    bool warm = false;
    bool welcomed = false; // IRC: registered, the JOIN sent
    std::string tail;
};

// A thread with its own epoll set and its own share of the receivers, so that no socket is read by
// two threads.
struct FanoutSession::Worker
{
    std::thread thread;
    int epoll = -1;
    std::vector<Receiver *> receivers;
};

// Lays out channels and tables; the connections come with open(). There must be at least one
// receiver, since the capacity is divided by their number: 9,999 receivers leave room for
// 67,108,864 / 9,999 = 6,711 line numbers.
FanoutSession::FanoutSession(Kind kind, int port, int serverPid, int receivers, const CpuPlan &cpus,
                             int senders)
    : m_kind(kind)
    , m_port(port)
    , m_serverPid(serverPid)
    , m_receiverCount(receivers)
    , m_senderCount(std::max(senders, 1))
    , m_cpus(cpus)
{
    // The division rounds up: 1,000 receivers give 1,199 / 200 = 5 channels. 9,999 would need 50
    // and are held to 25, about 400 in each.
    if (isIrc(kind)) {
        // 25 targets is what every IRC server here takes in one PRIVMSG.
        m_channels = std::clamp((receivers + kChannelMembers - 1) / kChannelMembers, 1, 25);
        for (int c = 0; c < m_channels; ++c) {
            if (c)
                m_targets += ',';
            m_targets += channelName(c);
        }
    }
    // Bitmaps of the numbers seen: 8 MB in all at most.
    m_capacity = std::uint32_t(std::clamp<long long>((1LL << 26) / receivers, 4096, 1LL << 21));
    // These tables are indexed by line number and start at zero: how many receivers have the line,
    // when the last of them got it, and whether receiver 0 has it. They are atomic because workers
    // write them while the sending thread reads.
    m_count = std::make_unique<std::atomic<std::uint32_t>[]>(m_capacity);
    m_doneNs = std::make_unique<std::atomic<std::int64_t>[]>(m_capacity);
    m_firstHas = std::make_unique<std::atomic<bool>[]>(m_capacity);
    m_sentNs.assign(m_capacity, 0);
    m_senderOf.assign(m_capacity, 0);
    // Wakes from several workers add up in one counter, so a single read clears them all.
    // Non-blocking, so that no worker can get stuck writing to it.
    m_wake = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
}

FanoutSession::~FanoutSession()
{
    // The workers write to m_wake, so they must have ended before it is closed.
    close();
    ::close(m_wake);
}

// Connects the senders and returns once the server's replies show that all are registered. After a
// failure the sockets opened so far stay in m_senders, where close() finds them.
bool FanoutSession::registerSenders(std::string &error)
{
    for (int i = 0; i < m_senderCount; ++i) {
        const int fd = connectLoopbackBlocking(m_port);
        if (fd < 0) {
            error = "sender cannot connect";
            return false;
        }
        // The loop below reads the senders in turn, and one with nothing to say must not hold up
        // the others.
        setNonBlocking(fd, true);
        m_senders.push_back(fd);
    }
    // What proves registration: on IRC numeric 366, the end of a channel's name list, once for
    // each channel joined; on Pratlin one reply to the time request.
    const std::string needle = m_kind == Kind::Pratlin ? "Klockan: " : " 366 ";
    const int wanted = m_kind == Kind::Pratlin ? 1 : m_channels;
    // Pratlin: no framing. A pause keeps the announcement a message of its
    // own, and the time reply tells that the server has read it; a server
    // too busy to read the announcement before the request comes reads the
    // two as one announcement and gives no reply, so then both go again,
    // with a longer pause.
    std::vector<std::int64_t> askedAt(m_senders.size(), 0);
    int pauseMs = 30;
    // The literal is split after \x01 because a hex escape takes in every hex digit that follows,
    // and the "a" of "anv:" is one. "\x01tim" needs no split.
    auto announce = [&](std::size_t i) {
        writeAll(m_senders[i],
                 "\x01"
                 "anv:"
                     + clientName('s', int(i)));
    };
    if (m_kind == Kind::Pratlin) {
        // All announce first and all ask afterwards, so that one pause serves every sender.
        for (std::size_t i = 0; i < m_senders.size(); ++i)
            announce(i);
        usleep(useconds_t(pauseMs) * 1000);
        for (std::size_t i = 0; i < m_senders.size(); ++i) {
            writeAll(m_senders[i], "\x01tim");
            askedAt[i] = nowNs();
        }
    } else if (isIrc(m_kind)) {
        for (int i = 0; i < m_senderCount; ++i)
            writeAll(m_senders[std::size_t(i)], ircLogin(clientName('s', i)));
    } else {
        return true;
    }
    // IRC: the JOIN once the server has welcomed the client.
    std::vector<NeedleCounter> welcomes(m_senders.size(), NeedleCounter(" 001 "));
    std::vector<NeedleCounter> counters(m_senders.size(), NeedleCounter(needle));
    const std::int64_t deadline = nowNs() + 30LL * 1000000000;
    char buffer[65536];
    // ready is counted afresh in each pass, so a sender that registered earlier is not counted
    // twice.
    for (std::size_t ready = 0; ready < m_senders.size();) {
        if (nowNs() > deadline) {
            error = "a sender did not register";
            return false;
        }
        std::vector<pollfd> polls;
        for (const int fd : m_senders)
            polls.push_back({fd, POLLIN, 0});
        // The result is not needed, since every socket is tried below anyway. The 50 ms limit
        // keeps the deadline and the repeat timer going when nothing arrives.
        poll(polls.data(), polls.size(), 50);
        ready = 0;
        for (std::size_t i = 0; i < m_senders.size(); ++i) {
            const ssize_t n = ::recv(m_senders[i], buffer, sizeof buffer, 0);
            // The welcome counter is fed only until its first match, so the JOIN goes out once.
            // The same bytes still go to the other counter below.
            if (n > 0 && isIrc(m_kind) && welcomes[i].count() == 0
                && welcomes[i].feed(buffer, std::size_t(n)) > 0)
                writeAll(m_senders[i], ircJoin(m_targets));
            if (n > 0)
                counters[i].feed(buffer, std::size_t(n));
            if (counters[i].count() >= wanted) {
                // No reply within a second: announce and ask again, with the pause doubled from 30
                // ms to 60, 120 and so on, up to 1,000. The pause holds up all senders, which
                // matters little during set-up.
                ++ready;
            } else if (m_kind == Kind::Pratlin && nowNs() - askedAt[i] > 1000000000) {
                pauseMs = std::min(pauseMs * 2, 1000);
                announce(i);
                usleep(useconds_t(pauseMs) * 1000);
                writeAll(m_senders[i], "\x01tim");
                askedAt[i] = nowNs();
            }
        }
    }
    return true;
}

// Brings the session to the point where measuring can start. The order matters: senders,
// receivers, warm-up, a quiet spell, and only then the workers. When it returns false the sockets
// remain for close() to release.
bool FanoutSession::open(std::string &error)
{
    pinThisThread(m_cpus.sender);
    // ngIRCd takes three to four minutes to take 10,000 clients in.
    const auto deadline = nowNs() + (60LL + m_receiverCount / 40) * 1000000000;

    // The senders first, so that they hold the first slots, as a real chat's
    // first clients would.
    if (!registerSenders(error))
        return false;
    const int epoll = epoll_create1(EPOLL_CLOEXEC);
    for (const int fd : m_senders) {
        epoll_event sev {};
        sev.events = EPOLLIN;
        // A null pointer marks a sender in the event loops; receivers carry their own address.
        sev.data.ptr = nullptr;
        epoll_ctl(epoll, EPOLL_CTL_ADD, fd, &sev);
    }

    // All are created before the first connects. Each lives in its own allocation, so the pointers
    // given to epoll stay valid while the vector grows.
    for (int i = 0; i < m_receiverCount; ++i) {
        auto r = std::make_unique<Receiver>();
        r->index = i;
        // Rounded up to whole words: 6,711 numbers take 105 words of 64 bits.
        r->seen.assign((m_capacity + 63) / 64, 0);
        m_receivers.push_back(std::move(r));
    }

    int started = 0;
    int welcomed = 0;
    int ready = 0;
    std::vector<char> buffer(256 * 1024);
    epoll_event events[512];
    // Runs once per receiver, when its connection stands: introduces it to the server and turns to
    // waiting for input.
    auto onConnected = [&](Receiver &r) {
        r.connected = true;
        const std::string name = clientName('r', r.index);
        if (m_kind == Kind::Pratlin) {
            writeAll(r.fd,
                     "\x01"
                     "anv:"
                         + name);
            // Nothing confirms the announcement here; the warm-up later shows that the server has
            // taken the receiver in.
            r.ready = true;
        } else if (isIrc(m_kind)) {
            writeAll(r.fd, ircLogin(name));
        } else {
            r.ready = true;
        }
        if (r.ready)
            ++ready;
        // Writability has done its work. Left in place it would be reported at every wait, as the
        // socket is nearly always writable.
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
                if (!r.welcomed && isIrc(m_kind)
                    && seenAcross(r.tail, buffer.data(), std::size_t(n), " 001 ")) {
                    r.welcomed = true;
                    ++welcomed;
                    // The search for 366 starts with an empty tail. That reply answers the JOIN
                    // sent on the next line, so it comes in a later read.
                    r.tail.clear();
                    // Deals the receivers out in turn: with 25 channels, receiver 26 joins channel
                    // 1.
                    writeAll(r.fd, ircJoin(channelName(r.index % m_channels)));
                } else if (r.welcomed && !r.ready
                           && seenAcross(r.tail, buffer.data(), std::size_t(n), " 366 ")) {
                    r.ready = true;
                    ++ready;
                }
                continue;
            }
            if (n < 0 && errno == EINTR)
                continue;
            // Zero means that the server closed the connection. EAGAIN is the normal way out, with
            // everything read.
            if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK))
                r.closed = true;
            return;
        }
    };

    // A few at a time, each registered before the next comes: a listen queue
    // that overflows costs SYN and data retransmissions of a second and more,
    // and an IRC server's join storm is slow enough to make it overflow.
    // InspIRCd welcomes new clients once a second, all that are waiting at
    // once, and listens with a long queue (its configuration): many at a time.
    // On IRC a client counts as taken in once welcomed: its JOIN, and the
    // announcements of it to the channel, then proceed while others connect.
    const int inFlight = m_kind == Kind::Inspircd ? 1000 : 8;
    // Tops up the connections under way, then handles what has happened. With a limit of 8, a
    // ninth receiver starts only once one of the first eight counts as taken in.
    while (ready < m_receiverCount) {
        while (started < m_receiverCount
               && started - (isIrc(m_kind) ? welcomed : ready) < inFlight) {
            Receiver &r = *m_receivers[std::size_t(started)];
            r.fd = connectLoopback(m_port);
            if (r.fd < 0) {
                error = "receiver cannot connect: " + std::string(std::strerror(errno));
                ::close(epoll);
                return false;
            }
            epoll_event ev {};
            // A non-blocking connect reports its end, good or bad, as writability; SO_ERROR below
            // tells which it was.
            ev.events = EPOLLOUT;
            ev.data.ptr = &r;
            epoll_ctl(epoll, EPOLL_CTL_ADD, r.fd, &ev);
            ++started;
        }
        const int count = epoll_wait(epoll, events, 512, 100);
        for (int i = 0; i < count; ++i) {
            if (!events[i].data.ptr) {
                drainSenders();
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
                // Anything already received is not lost, since epoll reports a readable socket
                // again at the next wait.
                continue;
            }
            readReceiver(r);
            if (r.closed) {
                error = "a receiver was disconnected while joining";
                ::close(epoll);
                return false;
            }
        }
        // One deadline covers joining and warm-up: 60 s and one more for every 40 receivers, so 60
        // + 249 = 309 s for 9,999. It was set before the senders registered.
        if (nowNs() > deadline) {
            error = "timed out joining (" + std::to_string(ready) + " of "
                + std::to_string(m_receiverCount) + " ready)";
            ::close(epoll);
            return false;
        }
    }

    // Warm-up: line 0 until every receiver has had one, which proves that the
    // server has taken every connection in. A line goes again only once the
    // last has stopped spreading, so that no backlog of them is left to
    // weigh on the first measurement.
    std::int64_t lastWarmUp = 0;
    std::int64_t lastProgress = 0;
    int warm = 0;
    while (warm < m_receiverCount) {
        // Both times start at 0, so the first line goes at once. After that 50 ms must pass
        // without a send and without a newly reached receiver.
        if (nowNs() - std::max(lastWarmUp, lastProgress) > 50000000) {
            writeAll(m_senders[0], lineMessage(m_kind, m_targets, numberedText(0, 40)));
            lastWarmUp = nowNs();
        }
        const int count = epoll_wait(epoll, events, 512, 5);
        for (int i = 0; i < count; ++i) {
            if (!events[i].data.ptr) {
                drainSenders();
                continue;
            }
            Receiver &r = *static_cast<Receiver *>(events[i].data.ptr);
            const bool was = r.warm;
            readReceiver(r);
            if (!was && r.warm) {
                ++warm;
                lastProgress = nowNs();
            }
        }
        if (nowNs() > deadline) {
            error = "timed out warming up (" + std::to_string(warm) + " of "
                + std::to_string(m_receiverCount) + ")";
            ::close(epoll);
            return false;
        }
    }
    // Let the last warm-up lines pass: until nothing has come for 150 ms.
    for (std::int64_t quiet = nowNs(); nowNs() - quiet < 150000000;) {
        const int count = epoll_wait(epoll, events, 512, 10);
        for (int i = 0; i < count; ++i) {
            if (!events[i].data.ptr) {
                drainSenders();
                continue;
            }
            readReceiver(*static_cast<Receiver *>(events[i].data.ptr));
            // Only traffic to receivers restarts the 150 ms; what comes to the senders is drained
            // without extending the wait.
            quiet = nowNs();
        }
    }
    ::close(epoll);
    // From here on this thread reads no receiver. The set-up epoll is closed, and each socket goes
    // to one worker's own.
    startWorkers();
    return true;
}

// Shares the receivers out and starts the threads. All sets are filled before the first thread
// runs, so no worker sees its share change.
void FanoutSession::startWorkers()
{
    // Without receiver cores there is still one worker, given -1 in place of a core number.
    const std::size_t threads = std::max<std::size_t>(1, m_cpus.receiver.size());
    for (std::size_t t = 0; t < threads; ++t) {
        auto w = std::make_unique<Worker>();
        w->epoll = epoll_create1(EPOLL_CLOEXEC);
        m_workers.push_back(std::move(w));
    }
    for (std::size_t i = 0; i < m_receivers.size(); ++i) {
        // Dealt out in turn: with three threads the first gets receivers 0, 3, 6 and so on, which
        // spreads each IRC channel's members too unless the counts share a factor.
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
                // The timeout bounds how long an idle worker takes to notice m_stop: about 100 ms.
                const int count = epoll_wait(w->epoll, events, 256, 100);
                for (int i = 0; i < count; ++i) {
                    Receiver &r = *static_cast<Receiver *>(events[i].data.ptr);
                    for (;;) {
                        const ssize_t n = ::recv(r.fd, buffer.data(), buffer.size(), 0);
                        if (n > 0) {
                            // Read once per chunk and before the scan, so that the time spent
                            // searching is not charged to the server. All lines in the chunk share
                            // it.
                            const std::int64_t at = nowNs();
                            r.scanner.scan(buffer.data(), std::size_t(n), [&](std::uint32_t seq) {
                                // A late warm-up line may still turn up; it belongs to no
                                // measurement and must not count as a duplicate.
                                if (seq == 0)
                                    return;
                                // Such a number would index past the tables. Counting it as a
                                // duplicate makes the throughput and lock-step results fail.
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
                                // Set before the count goes up, so that a receiver adds at most
                                // one to a line.
                                word |= bit;
                                bool wake = false;
                                // Throughput holds the next line back until receiver 0 has the
                                // last, so this arrival has to wake the sender as well.
                                if (r.index == 0) {
                                    m_firstHas[seq].store(true, std::memory_order_release);
                                    wake = true;
                                }
                                // fetch_add returns the old value, so exactly one worker sees the
                                // sum reach everyone, whichever threads the copies came through.
                                // The arrival time of that copy becomes the line's.
                                if (m_count[seq].fetch_add(1, std::memory_order_acq_rel) + 1
                                    == everyone) {
                                    m_doneNs[seq].store(at, std::memory_order_release);
                                    wake = true;
                                }
                                // Other copies change nothing that the waiting loops test, and a
                                // system call for each would burden the cores that measure.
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
                            // A closed socket stays readable, and left in the set it would keep
                            // the worker spinning. Its descriptor is closed later, in close(); the
                            // copies it misses show up as undelivered lines.
                            epoll_ctl(w->epoll, EPOLL_CTL_DEL, r.fd, nullptr);
                        }
                        break;
                    }
                }
            }
        });
    }
}

// Joins each thread before closing the epoll it waits on. A second call finds no workers and does
// nothing. m_stop stays set, so workers started afterwards would end at once.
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
    // First, because the workers use the receivers and their sockets until they have been joined.
    stopWorkers();
    for (auto &r : m_receivers) {
        if (r->fd >= 0)
            ::close(r->fd);
        r->fd = -1;
    }
    m_receivers.clear();
    for (const int fd : m_senders)
        ::close(fd);
    m_senders.clear();
}

// Hands out the range from the returned number up to m_next, cut off at the capacity: at 6,000 of
// 6,711, asking for 1,000 gives 711 lines. Once all are used the range is empty. Callers therefore
// take their end from m_next, not from what they asked for.
std::uint32_t FanoutSession::reserve(std::uint64_t lines)
{
    const std::uint32_t first = m_next;
    m_next = std::uint32_t(std::min<std::uint64_t>(m_capacity, first + lines));
    return first;
}

void FanoutSession::sendLine(std::uint32_t seq, int lineBytes, std::size_t sender)
{
    writeAll(m_senders[sender], lineMessage(m_kind, m_targets, numberedText(seq, lineBytes)));
}

// Discards what the server sends to the senders. Unread, it would fill the connection and could
// stall the server. The sockets are non-blocking, so an empty one ends its loop.
void FanoutSession::drainSenders()
{
    char scrap[65536];
    for (const int fd : m_senders) {
        while (::recv(fd, scrap, sizeof scrap, 0) > 0) { }
    }
}

// Waits for a delivery, a sender's socket, or the time.
void FanoutSession::waitSome(std::int64_t timeoutNs)
{
    // The senders are watched too, so a caller must drain them after waiting; otherwise unread
    // data would end the next wait at once.
    std::vector<pollfd> p = {{m_wake, POLLIN, 0}};
    for (const int fd : m_senders)
        p.push_back({fd, POLLIN, 0});
    timespec t {};
    // A due time may pass while the caller works out the difference, and ppoll refuses a negative
    // time.
    timeoutNs = std::max<std::int64_t>(timeoutNs, 0);
    t.tv_sec = timeoutNs / 1000000000;
    t.tv_nsec = timeoutNs % 1000000000;
    // ppoll takes nanoseconds, where poll would round the send times to whole milliseconds.
    // Reading the eventfd clears all wakes so far, so a return only means "look again".
    if (ppoll(p.data(), p.size(), &t, nullptr) > 0 && (p[0].revents & POLLIN)) {
        std::uint64_t value;
        [[maybe_unused]] const ssize_t n = ::read(m_wake, &value, 8);
    }
}

bool FanoutSession::delivered(std::uint32_t seq) const
{
    return m_count[seq].load(std::memory_order_acquire) == std::uint32_t(m_receiverCount);
}

// Counts single copies from first up to but not including end. A full delivery is the number of
// lines times the number of receivers.
std::uint64_t FanoutSession::deliveredCopies(std::uint32_t first, std::uint32_t end) const
{
    std::uint64_t sum = 0;
    for (std::uint32_t s = first; s < end; ++s)
        sum += m_count[s].load(std::memory_order_acquire);
    return sum;
}

// The sum since the session opened, not since the last measurement, so one duplicate also fails
// the throughput and lock-step runs that follow.
std::uint64_t FanoutSession::duplicates() const
{
    std::uint64_t sum = 0;
    for (const auto &r : m_receivers)
        sum += r->duplicates;
    return sum;
}

// Returns true as soon as every line in the range has reached everyone, at once for an empty
// range. The cursor passes over finished lines, so they are not checked again after each wake.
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
        // A line finished between the check and this wait is not missed: its wake is still pending
        // in the eventfd.
        waitSome(5000000);
        drainSenders();
    }
    return deliveredCopies(first, end) == want;
}

// Sends as fast as the window allows, for the given time or until the line numbers run out, then
// waits for the stragglers. The rate is taken up to the last arrival, not to the end of sending.
ThroughputResult FanoutSession::throughput(int lineBytes, int window, double seconds)
{
    ThroughputResult result;
    // Takes all remaining numbers, since the count is not known beforehand.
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
            // The branch skips the drain at the end of the loop, so a long run of sends has to do
            // its own.
            if (++sinceDrain == 8) {
                drainSenders();
                sinceDrain = 0;
            }
            continue;
        }
        waitSome(1000000);
        drainSenders();
    }
    m_next = end; // what was not used goes back
    const bool complete = waitDelivered(first, end, 20000);
    // Read after the wait, so that the server's work on the last lines is included.
    const double cpu1 = processCpuSeconds(m_serverPid);
    // Lines may finish out of order, so the latest time is looked for over all of them. An
    // undelivered line holds 0 and changes nothing.
    std::int64_t last = t0;
    for (std::uint32_t s = first; s < end; ++s)
        last = std::max(last, m_doneNs[s].load(std::memory_order_acquire));
    result.lines = end - first;
    result.seconds = double(last - t0) * 1e-9;
    result.linesPerSecond = result.seconds > 0 ? double(result.lines) / result.seconds : 0;
    result.missing = result.lines * std::uint64_t(m_receiverCount) - deliveredCopies(first, end);
    result.duplicates = duplicates();
    // CPU seconds to microseconds per line: 0.5 s over 10,000 lines is 50.
    result.serverCpuPerLineUs = result.lines ? (cpu1 - cpu0) * 1e6 / double(result.lines) : 0;
    result.ok = complete && result.missing == 0 && result.duplicates == 0;
    if (!result.ok)
        result.error = complete ? "duplicates" : "lines lost";
    return result;
}

// Sends at a steady rate, which must be above zero, and times each line from its actual send to
// its last arrival.
LatencyResult FanoutSession::latency(int lineBytes, int lines, double rate)
{
    LatencyResult result;
    const std::uint32_t first = reserve(std::uint64_t(lines));
    const std::uint32_t end = m_next;
    // The first line is due 10 ms from now, so that it does not start late.
    const std::int64_t t0 = nowNs() + 10000000;
    const double step = 1e9 / rate;
    for (std::uint32_t s = first; s < end; ++s) {
        // Reckoned from t0 rather than from the previous line, so delays do not add up. At 200
        // lines a second the fourth is due at 15 ms.
        const std::int64_t at = t0 + std::int64_t(double(s - first) * step);
        // waitSome also returns for deliveries and sender traffic, so the clock decides.
        for (std::int64_t now = nowNs(); now < at; now = nowNs()) {
            waitSome(at - now);
            drainSenders();
        }
        m_sentNs[s] = nowNs();
        sendLine(s, lineBytes);
    }
    const bool complete = waitDelivered(first, end, 20000);
    std::vector<double> ms;
    for (std::uint32_t s = first; s < end; ++s) {
        const bool delivered = m_count[s].load() == std::uint32_t(m_receiverCount);
        const double lineMs = double(m_doneNs[s].load() - m_sentNs[s]) * 1e-6;
        // The -1 keeps a lost line's place, so that the index still tells which line it was; the
        // quantiles leave it out.
        result.perLineMs.push_back(delivered ? lineMs : -1);
        if (delivered)
            ms.push_back(lineMs);
    }
    result.lines = end - first;
    result.missing = result.lines * std::uint64_t(m_receiverCount) - deliveredCopies(first, end);
    if (!ms.empty()) {
        result.p50Ms = quantile(ms, 0.50);
        result.p99Ms = quantile(ms, 0.99);
        result.maxMs = ms.back();
    }
    result.ok = complete && result.missing == 0;
    if (!result.ok)
        result.error = "lines lost";
    return result;
}

// Keeps one line on its way at a time. It goes on until both the time is up and minLines are done,
// so 0 seconds and 15 lines give exactly 15, if the numbers last and none is lost.
LockstepResult FanoutSession::lockstep(int lineBytes, double seconds, int minLines)
{
    LockstepResult result;
    const std::uint32_t first = reserve(m_capacity);
    const std::uint32_t limit = m_next;
    std::vector<double> ms;
    const double cpu0 = processCpuSeconds(m_serverPid);
    const std::int64_t t0 = nowNs();
    const std::int64_t stopAt = t0 + std::int64_t(seconds * 1e9);
    std::uint32_t seq = first;
    while (seq < limit && (nowNs() < stopAt || seq - first < std::uint32_t(minLines))) {
        const std::int64_t sent = nowNs();
        m_sentNs[seq] = sent;
        sendLine(seq, lineBytes);
        const std::int64_t deadline = sent + 30LL * 1000000000;
        while (!delivered(seq) && nowNs() < deadline) {
            waitSome(5000000);
            drainSenders();
        }
        if (!delivered(seq)) {
            result.error = "a line did not reach every receiver";
            break;
        }
        ms.push_back(double(m_doneNs[seq].load(std::memory_order_acquire) - sent) * 1e-6);
        // The send time on the monotonic clock and the line's latency, both in milliseconds.
        result.perLineMs.emplace_back(double(sent) * 1e-6, ms.back());
        ++seq;
    }
    m_next = seq; // what was not used goes back
    const double cpu1 = processCpuSeconds(m_serverPid);
    result.lines = seq - first;
    // The end is the arrival of the last delivered line, so the wait for a line that failed does
    // not lower the rate.
    const std::int64_t last = seq > first ? m_doneNs[seq - 1].load() : t0;
    result.linesPerSecond = last > t0 ? double(result.lines) / (double(last - t0) * 1e-9) : 0;
    result.serverCpuPerLineUs = result.lines ? (cpu1 - cpu0) * 1e6 / double(result.lines) : 0;
    result.p50Ms = quantile(ms, 0.50);
    result.p99Ms = quantile(ms, 0.99);
    result.ok = result.error.empty() && duplicates() == 0;
    if (result.error.empty() && !result.ok)
        result.error = "duplicates";
    return result;
}

// Sends on a fixed schedule whether or not earlier lines have arrived, so a server that falls
// behind shows growing times. The rate applies to each sender.
OpenLoopResult FanoutSession::openLoop(int lineBytes, double rate, double seconds)
{
    OpenLoopResult result;
    const std::size_t senders = m_senders.size();
    // Rounded to the nearest: 2.5 lines a second for 3 s are 8 per sender.
    const std::uint64_t perSender = std::uint64_t(rate * seconds + 0.5);
    const std::uint32_t first = reserve(perSender * senders);
    const std::uint32_t end = m_next;
    const double period = 1e9 / rate;
    const std::int64_t t0 = nowNs() + 20000000;
    // Line k of sender i is due at t0 + (k + i / senders) × period, and its
    // time is counted from then: a send that has to wait for room is late.
    std::uint32_t seq = first;
    for (std::uint64_t k = 0; seq < end; ++k) {
        for (std::size_t i = 0; i < senders && seq < end; ++i, ++seq) {
            const std::int64_t due =
                t0 + std::int64_t((double(k) + double(i) / double(senders)) * period);
            // When the due time has passed the loop does not run, and late lines go out one after
            // another until the schedule is caught up.
            for (std::int64_t now = nowNs(); now < due; now = nowNs()) {
                waitSome(due - now);
                drainSenders();
            }
            m_sentNs[seq] = due;
            // Kept in one byte, which tells at most 256 senders apart.
            m_senderOf[seq] = std::uint8_t(i);
            sendLine(seq, lineBytes, i);
        }
    }
    const bool complete = waitDelivered(first, end, 30000);
    std::vector<double> all;
    std::vector<std::vector<double>> bySender(senders);
    result.senderLost.assign(senders, 0);
    for (std::uint32_t s = first; s < end; ++s) {
        // A line that missed even one receiver counts as lost, once, and stays out of the
        // quantiles.
        if (!delivered(s)) {
            ++result.lost;
            ++result.senderLost[m_senderOf[s]];
            continue;
        }
        const double lineMs = double(m_doneNs[s].load() - m_sentNs[s]) * 1e-6;
        all.push_back(lineMs);
        bySender[m_senderOf[s]].push_back(lineMs);
    }
    result.lines = end - first;
    result.p50Ms = quantile(all, 0.50);
    result.p99Ms = quantile(all, 0.99);
    // A sender whose lines were all lost gets 0 here; senderLost tells the difference.
    for (auto &lines : bySender)
        result.senderP99Ms.push_back(quantile(lines, 0.99));
    result.ok = complete && result.lost == 0;
    if (!result.ok)
        result.error = "lines lost";
    return result;
}
