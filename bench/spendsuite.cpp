// What one client can make the server spend, Pratlin alone: the memory that
// log replies nobody reads keep alive, the time that a stream of commands
// takes from other users, the memory of a queue of one-byte reads, and the
// time that a storm of one-line connections takes from another user's line.
#include "driver.h"
#include "loadprocess.h"
#include "pinning.h"
#include "procstatus.h"
#include "rawclient.h"
#include "rawtcp.h"
#include "servers.h"
#include "suites.h"

#include <atomic>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace {

constexpr long long MiB = 1024 * 1024;
// What the server lets a slot queue behind the message it is being sent
// (server::FrmMain::SlotSendQueueLimit), and the bound on one connection's
// queue of reads (SocketComponent::MaxQueuedInput).
constexpr long long kSendQueueLimit = 64 * MiB;
constexpr long long kQueuedInputBound = 1 * MiB;

// A core of the load generator's for the driver's own clients.
int helperCpu()
{
    // Without load cores the answer is -1, which pinThisThread takes as leave the thread free.
    return g_cpus.load.empty() ? -1 : g_cpus.load.back();
}

// The server's VmRSS, read every few milliseconds from /proc: its peak.
class RssPeak
{
public:
    // A thread keeps the highest reading until stop() ends it. One object covers one span of time:
    // m_stop is not cleared, so a second start() would take its first reading and no more.
    explicit RssPeak(pid_t pid) : m_pid(pid) { }
    ~RssPeak() { stop(); }
    void start()
    {
        m_peak = BenchProc::residentKiB(m_pid);
        m_thread = std::thread([this] {
            while (!m_stop.load()) {
                // Load and store need not be one atomic step, as this thread alone writes m_peak
                // once it runs. A failed reading is -1 and cannot lower the peak.
                m_peak = std::max(m_peak.load(), BenchProc::residentKiB(m_pid));
                usleep(5000);
            }
        });
    }
    long stop()
    {
        // The join comes before the read, so the value returned is final. The destructor calls
        // this again after an explicit stop, when there is no thread left to join.
        m_stop = true;
        if (m_thread.joinable())
            m_thread.join();
        return m_peak;
    }

private:
    pid_t m_pid;
    std::atomic<long> m_peak {0};
    std::atomic<bool> m_stop {false};
    std::thread m_thread;
};

// Reads what arrives on fd and keeps count of needle; false once the
// stream has ended.
bool readCounting(int fd, NeedleCounter &counter, int timeoutMs)
{
    char buffer[65536];
    pollfd p {fd, POLLIN, 0};
    // A timeout returns true as well: false is kept for the end of the stream, and the callers'
    // loops decide how long silence may last.
    if (poll(&p, 1, timeoutMs) <= 0)
        return true;
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
    if (n == 0)
        return false;
    if (n > 0)
        counter.feed(buffer, std::size_t(n));
    return true;
}

// One time request on fd and its reply; the time it took, -1 on failure.
double timeRequestMs(int fd)
{
    // Callers also use this as a barrier: the bytes of one connection arrive in order, so a reply
    // means that the server has got past what was sent on it before, such as a name announcement.
    const std::int64_t t0 = nowNs();
    if (!writeAll(fd, "\x01tim"))
        return -1;
    std::string got;
    if (!readUntil(
            fd, got, [](const std::string &g) { return g.find("Klockan: ") != std::string::npos; },
            60000))
        return -1;
    return double(nowNs() - t0) * 1e-6;
}

// 13a. Clients that ask for the log after every line and never read.
struct UnreadLogs
{
    // Empty as long as the run worked; otherwise the table prints this text in place of the
    // numbers, which may be half filled.
    std::string error;
    int stalled = 0;
    int lines = 0;
    long long logBytes = 0;
    long baseKib = 0;
    long peakKib = 0;
    long afterResetKib = 0;
    long heapBaseKib = 0;
    long heapAfterResetKib = 0;
    int cutOff = 0;
    double seconds = 0;
};

// The sender says one line at a time and waits for its echo, then each stalled client asks for the
// log, so every round of requests meets a log one line longer than the last. With 3 clients and
// 6000 lines that makes 18,000 requests, none of whose replies is read. The server's memory is
// read before, during and after, the last time once the stalled clients are gone.
UnreadLogs unreadLogs(int stalledCount, int lines)
{
    progress(format("spend: %d clients that ask for the log after each of %d lines", stalledCount,
                    lines));
    UnreadLogs u;
    u.stalled = stalledCount;
    u.lines = lines;
    Child server;
    int port = 0;
    if (!startServer(Kind::Pratlin, server, port, u.error))
        return u;
    bool ok = false;
    const int sender = connectClient(port);
    if (sender < 0 || !writeAll(sender, nameAnnouncement("s")) || timeRequestMs(sender) < 0) {
        u.error = "the sender cannot join";
        return u;
    }
    std::vector<int> stalled;
    for (int k = 0; k < stalledCount; ++k) {
        const int fd = connectClient(port, true);
        if (fd < 0) {
            u.error = "a stalled client cannot connect";
            closeAll(stalled);
            return u;
        }
        writeAll(fd, nameAnnouncement(clientName('k', k)));
        stalled.push_back(fd);
    }
    // Nothing is read from the stalled clients, so no reply can tell that they have joined; this
    // pause gives the server time for it before the base reading, which should include what their
    // connections cost.
    usleep(30000);
    server.writeLine("stat");
    const std::string base = server.waitFor("stat ", 60000, ok);
    u.baseKib = long(field(base, "rss_kib"));
    u.heapBaseKib = long(field(base, "heap_kib"));

    RssPeak peak(server.pid());
    peak.start();
    const std::int64_t t0 = nowNs();
    // The needle is the line as it is relayed, with the name s that the sender announced and its
    // text x; changing either means changing this.
    NeedleCounter echoes("s: \r\nx\r\n");
    for (int i = 0; i < lines && u.error.empty(); ++i) {
        if (!writeAll(sender, "x")) {
            u.error = "the sender was cut off";
            break;
        }
        // Once the line is back, it is in the log: the requests come after it.
        while (echoes.count() <= i) {
            // Each wait for data may take 10 s, and 120 s is the limit for all lines together,
            // since t0 is set once. The break leaves just the inner loop; the outer one ends at
            // its next test because error is set.
            if (!readCounting(sender, echoes, 10000) || nowNs() - t0 > 120'000'000'000LL) {
                u.error = "the sender's line did not come back";
                break;
            }
        }
        // The sends must not block or raise SIGPIPE: a stalled client's connection may be full or
        // already closed by the server. Their result is ignored, and closedByServer counts the
        // lost connections later.
        for (const int fd : stalled)
            ::send(fd, "\x01log", 4, MSG_NOSIGNAL | MSG_DONTWAIT);
    }
    u.seconds = double(nowNs() - t0) * 1e-9;
    // The last requests are answered before the next time request is.
    timeRequestMs(sender);
    usleep(100000);
    u.peakKib = peak.stop();
    server.writeLine("stat");
    u.logBytes = static_cast<long long>(field(server.waitFor("stat ", 60000, ok), "log_bytes"));
    u.cutOff = closedByServer(stalled);
    // A reset, unlike an ordinary close, tells the server that nothing more can be delivered, so
    // it has no reason to keep the queued replies; the reading after the pause shows what stays.
    for (const int fd : stalled)
        RawTcp::resetAndClose(fd);
    usleep(300000);
    server.writeLine("stat");
    const std::string after = server.waitFor("stat ", 60000, ok);
    // Both figures are kept because an allocator may hold on to freed pages: VmRSS can then stay
    // high although the heap has shrunk.
    u.afterResetKib = long(field(after, "rss_kib"));
    u.heapAfterResetKib = long(field(after, "heap_kib"));
    ::close(sender);
    server.stop();
    return u;
}

// A client that writes blobs of time requests as fast as it can, and reads
// its replies.
class CommandStream
{
public:
    ~CommandStream() { stop(); }
    // Two threads share one connection: one writes without pause, the other reads the replies, so
    // that the client does not become a stalled one. start() has to succeed before replies() means
    // anything; stop() ends both threads.
    bool start(int port, int requestsPerBlob)
    {
        m_fd = connectClient(port);
        if (m_fd < 0)
            return false;
        std::string blob;
        // Each request is 4 bytes, so 16384 of them make a blob of 65,536 bytes.
        for (int i = 0; i < requestsPerBlob; ++i)
            blob += "\x01tim";
        // blob is captured by value because the thread goes on using it after start() has
        // returned.
        m_writer = std::thread([this, blob] {
            pinThisThread(helperCpu());
            while (!m_stop.load() && writeAll(m_fd, blob, 1000)) { }
        });
        m_reader = std::thread([this] {
            pinThisThread(helperCpu());
            NeedleCounter replies("Klockan: ");
            while (!m_stop.load() && readCounting(m_fd, replies, 50))
                m_replies = replies.count();
        });
        return true;
    }
    void stop()
    {
        // Both threads are joined before the descriptor is closed; otherwise one could go on using
        // a number that the kernel has given to another connection. Setting m_fd to -1 keeps the
        // second call, from the destructor, from closing anything.
        m_stop = true;
        if (m_writer.joinable())
            m_writer.join();
        if (m_reader.joinable())
            m_reader.join();
        if (m_fd >= 0)
            ::close(m_fd);
        m_fd = -1;
    }
    long long replies() const { return m_replies; }

private:
    int m_fd = -1;
    std::atomic<bool> m_stop {false};
    std::atomic<long long> m_replies {0};
    std::thread m_writer;
    std::thread m_reader;
};

// 13b. What a read full of commands costs the others.
struct Commands
{
    std::string error;
    LockstepResult alone;
    LockstepResult streaming;
    double repliesPerSecond = 0;
    // Kept apart from error, because a failed lock-step run does not stop the time requests, and
    // each half has its own row in the table.
    std::string timeError;
    double timeAloneMs = 0;
    double timeBehindReadMs = 0;
    double answered = 0; // of the 262,144 requests, the median
};

constexpr int kListeners = 50;
constexpr int kRequestsPerBlob = 16384;

// Runs two measurements on one server: the lock-step chat line alone and then beside a command
// stream, and a time request alone and then behind 1 MiB of them. The second pair starts after the
// scope that holds the listeners and the stream has ended.
Commands commands()
{
    progress(
        format("spend: a chat line to %d listeners while a peer streams commands", kListeners));
    Commands c;
    Child server;
    int port = 0;
    if (!startServer(Kind::Pratlin, server, port, c.error))
        return c;
    {
        LoadProcess listeners;
        if (!listeners.open(Kind::Pratlin, port, server.pid(), kListeners, g_cpus, c.error))
            return c;
        const double seconds = g_options.quick ? 0.5 : 1.0;
        c.alone = listeners.lockstep(40, seconds, 30);
        CommandStream stream;
        if (!stream.start(port, kRequestsPerBlob)) {
            c.error = "the command stream cannot connect";
            return c;
        }
        usleep(200000);
        // The count is taken as a difference, so replies from the 200 ms of warm-up stay out:
        // 5,000 more replies in 0.5 s make 10,000 a second.
        const long long before = stream.replies();
        const std::int64_t t0 = nowNs();
        c.streaming = listeners.lockstep(40, seconds, 10);
        c.repliesPerSecond = double(stream.replies() - before) / (double(nowNs() - t0) * 1e-9);
        stream.stop();
        if (!c.alone.ok)
            c.error = c.alone.error;
        else if (!c.streaming.ok)
            c.error = "a line did not reach every listener within 20 s";
    }

    // One read of 1 MiB of time requests, and another client's time request
    // right behind it; the median of five.
    const int other = connectClient(port);
    std::vector<double> alone;
    std::vector<double> behind;
    std::vector<double> answered;
    std::string requests;
    // 262,144 requests of 4 bytes are 1,048,576 bytes, which is 1 MiB.
    for (int i = 0; i < 262144; ++i)
        requests += "\x01tim";
    for (int round = 0; round < 5 && c.timeError.empty(); ++round) {
        alone.push_back(timeRequestMs(other));
        const int asker = connectClient(port);
        std::atomic<bool> done {false};
        // The drain is started before the write: asker's replies have to be read while its
        // requests are still going out, or they would pile up at the server and change what is
        // measured.
        std::thread drain([&] {
            pinThisThread(helperCpu());
            // Where the server's reads split a request, the read's rest is a
            // chat line, relayed and not answered: the drain ends once every
            // request is answered or nothing has come for 3 s.
            NeedleCounter replies("Klockan: ");
            for (int quiet = 0; replies.count() < 262144 && quiet < 30;) {
                const int before = replies.count();
                if (!readCounting(asker, replies, 100))
                    break;
                quiet = replies.count() == before ? quiet + 1 : 0;
            }
            answered.push_back(double(replies.count()));
            done = true;
        });
        // Written before the server reads any of it: one read, or a few.
        writeAll(asker, requests, 60000);
        behind.push_back(timeRequestMs(other));
        drain.join();
        ::close(asker);
        if (alone.back() < 0 || behind.back() < 0)
            c.timeError = "a time request was not answered within 60 s";
    }
    ::close(other);
    c.timeAloneMs = median(alone);
    c.timeBehindReadMs = median(behind);
    c.answered = median(answered);
    server.stop();
    return c;
}

// 13c. Chat of one byte a write, as fast as 30,000 writes a second, while
// the server relays to 300 readers.
struct ByteChat
{
    std::string error;
    long baseKib = 0;
    long peakKib = 0;
    long long logBytes = 0;
    long long writes = 0;
};

constexpr int kByteReaders = 300;

ByteChat byteChat()
{
    progress(format("spend: one-byte chat while the server relays to %d readers", kByteReaders));
    ByteChat b;
    Child server;
    int port = 0;
    if (!startServer(Kind::Pratlin, server, port, b.error))
        return b;
    LoadProcess readers;
    if (!readers.open(Kind::Pratlin, port, server.pid(), kByteReaders, g_cpus, b.error))
        return b;
    const int chatter = connectClient(port);
    if (chatter < 0 || !writeAll(chatter, nameAnnouncement("b")) || timeRequestMs(chatter) < 0) {
        b.error = "the chatter cannot join";
        return b;
    }
    bool ok = false;
    server.writeLine("stat");
    // Read once all 300 readers and the chatter are in, so their connections are in the base and
    // not in the growth.
    b.baseKib = long(field(server.waitFor("stat ", 60000, ok), "rss_kib"));
    RssPeak peak(server.pid());
    peak.start();
    std::atomic<bool> stop {false};
    // The chatter reads its own lines back, so that only its input queues.
    std::thread drain([&] {
        pinThisThread(helperCpu());
        char scrap[65536];
        while (!stop.load()) {
            pollfd p {chatter, POLLIN, 0};
            if (poll(&p, 1, 50) > 0 && ::recv(chatter, scrap, sizeof scrap, MSG_DONTWAIT) == 0)
                break;
        }
    });
    {
        pinThisThread(helperCpu());
        const double seconds = g_options.quick ? 1.5 : 3.0;
        const std::int64_t t0 = nowNs();
        // Integer division gives 33,333 ns between writes, so 3 s hold about 90,000 of them and a
        // quick run's 1.5 s about 45,000.
        const std::int64_t step = 1'000'000'000 / 30000;
        for (long long i = 0;; ++i) {
            // Each due time is counted from t0 and not from the previous write, so a late write
            // does not push back the rest; the loop catches up.
            const std::int64_t at = t0 + i * step;
            if (at - t0 > std::int64_t(seconds * 1e9))
                break;
            while (nowNs() < at) { }
            // When the socket is full the byte is given up and not counted, so the schedule does
            // not wait for the server.
            if (::send(chatter, "y", 1, MSG_NOSIGNAL | MSG_DONTWAIT) == 1)
                ++b.writes;
        }
        pinThisThread(-1);
    }
    usleep(200000);
    b.peakKib = peak.stop();
    stop = true;
    drain.join();
    server.writeLine("stat");
    b.logBytes = static_cast<long long>(field(server.waitFor("stat ", 60000, ok), "log_bytes"));
    ::close(chatter);
    // The lines still queued would take minutes to relay: the server goes.
    server.stop();
    readers.close();
    return b;
}

// 13d. A storm of connections that each say one line and reset, and another
// user's line said as it begins.
struct Storm
{
    std::string error;
    LockstepResult ordinary;
    LockstepResult during;
    int stormLinesBefore = 0; // storm frames a reader got before the user's line
    int stormLinesSeen = 0;
    double stormSeconds = 0; // to open them all
};

constexpr int kStormReaders = 2000;
constexpr int kStormConnections = 200;

// A lock-step run without the storm gives the cost of one line; then the storm runs, the user's
// line follows, and a watcher connected after the readers records how many storm lines came ahead
// of it. runSpend compares the line's time with that many ordinary sends.
Storm storm()
{
    progress(format("spend: %d one-line connections that reset, %d readers", kStormConnections,
                    kStormReaders));
    Storm s;
    Child server;
    int port = 0;
    if (!startServer(Kind::Pratlin, server, port, s.error))
        return s;
    LoadProcess readers;
    if (!readers.open(Kind::Pratlin, port, server.pid(), kStormReaders, g_cpus, s.error))
        return s;
    s.ordinary = readers.lockstep(40, g_options.quick ? 0.5 : 1.0, 10);
    if (!s.ordinary.ok) {
        s.error = s.ordinary.error;
        return s;
    }
    // A reader of the driver's own, the last slot: what came before the
    // user's line.
    const int watcher = connectClient(port);
    timeRequestMs(watcher);
    std::atomic<bool> stop {false};
    // -1 means the user's line has not been seen; the first read that holds it replaces this once.
    std::atomic<int> before {-1};
    std::atomic<int> seen {0};
    std::thread watch([&] {
        pinThisThread(helperCpu());
        NeedleCounter storms("storm-");
        SeqScanner numbered;
        char buffer[65536];
        while (!stop.load()) {
            pollfd p {watcher, POLLIN, 0};
            if (poll(&p, 1, 50) <= 0)
                continue;
            const ssize_t n = ::recv(watcher, buffer, sizeof buffer, MSG_DONTWAIT);
            if (n <= 0)
                break;
            // Frames before the user's line in this read count as before it.
            const std::string_view got(buffer, std::size_t(n));
            // Storm lines are made of storm-, digits, a space and x, so the first < in a read is
            // taken as the start of the user's line.
            const std::size_t user = got.find('<');
            if (user != std::string_view::npos && before.load() < 0) {
                // Feeding in two parts gives the count exactly at the user's line: two storm
                // frames, the line, and one more frame in the same read make before 2 and seen 3.
                storms.feed(buffer, user);
                before = storms.count();
                storms.feed(buffer + user, std::size_t(n) - user);
            } else {
                storms.feed(buffer, std::size_t(n));
            }
            seen = storms.count();
        }
    });
    std::thread stormer([&] {
        pinThisThread(helperCpu());
        const std::int64_t t0 = nowNs();
        // 40 ms shared by 200 connections is 200,000 ns each, so the last is due 39.8 ms after the
        // first. One that falls behind is opened at once, without a wait.
        const std::int64_t step = 40'000'000 / kStormConnections;
        for (int i = 0; i < kStormConnections; ++i) {
            while (nowNs() < t0 + i * step) { }
            const int fd = connectClient(port);
            if (fd < 0)
                continue;
            std::string line = "storm-" + std::to_string(i) + " ";
            // Pads each line to the same length: storm-7 and its space are 8 bytes and get 32 x,
            // storm-199 gets 30.
            line.resize(40, 'x');
            writeAll(fd, line);
            RawTcp::resetAndClose(fd);
        }
        s.stormSeconds = double(nowNs() - t0) * 1e-9;
    });
    // The user's line, once the storm has said all of its lines.
    stormer.join();
    s.during = readers.lockstep(40, 0, 1);
    // Until the storm's lines are all relayed.
    for (int quiet = 0, last = -1; quiet < 10; usleep(100000)) {
        // last starts at -1, which no count equals, so the first pass is not counted as quiet. Ten
        // unchanged readings, 100 ms apart, end the wait: about 1 s after the last storm line was
        // seen.
        quiet = seen.load() == last ? quiet + 1 : 0;
        last = seen.load();
    }
    stop = true;
    watch.join();
    ::close(watcher);
    s.stormLinesBefore = before;
    s.stormLinesSeen = seen;
    if (!s.during.ok)
        s.error = s.during.error;
    server.stop();
    readers.close();
    return s;
}

} // namespace

// Runs the four measurements one after another, each on a fresh server, and prints a table for
// each. A measurement that fails puts its error in its row and the next one still runs.
void runSpend()
{
    // The storm is the largest user of descriptors: 2000 readers, 200 connections and 64 to spare
    // make 2264. Checking here skips the suite before any server starts.
    if (kStormReaders + kStormConnections + 64 > connectionBudget()) {
        progress("spend: more connections than this process may hold");
        return;
    }
    {
        std::vector<UnreadLogs> results = {unreadLogs(3, 6000)};
        if (!g_options.quick)
            results.push_back(unreadLogs(21, 16000));
        Table t("13a. Log requests from clients that never read: server memory",
                {"stalled clients", "one-byte lines", "log bytes", "VmRSS at its peak (KiB)",
                 "Δ at the peak ÷ log bytes", "Δ after the resets (KiB)",
                 "Δ heap after the resets (KiB)", "cut off",
                 "Δ at the peak ≤ 2 × log + the send-queue limits"});
        for (const UnreadLogs &u : results) {
            if (!u.error.empty()) {
                t.row({thousands(u.stalled), "failed: " + u.error, "", "", "", "", "", "", ""});
                continue;
            }
            const double grown = double(u.peakKib - u.baseKib) * 1024;
            // For 3 stalled clients and a log of 100,000 bytes the bound is 200,000 + 3 ×
            // 67,108,864 = 201,526,592 bytes. VmRSS is in KiB, so grown is multiplied by 1024 to
            // compare.
            const double bound = 2.0 * double(u.logBytes) + double(u.stalled) * kSendQueueLimit;
            t.row({thousands(u.stalled), thousands(u.lines), thousands(double(u.logBytes)),
                   thousands(double(u.peakKib)), format("%.1f", grown / double(u.logBytes)),
                   thousands(double(u.afterResetKib - u.baseKib)),
                   thousands(double(u.heapAfterResetKib - u.heapBaseKib)),
                   format("%d of %d", u.cutOff, u.stalled), judged(grown / bound, grown <= bound)});
        }
        t.note("A fresh server; one client says one-byte lines, each once the last has come "
               "back to it, and after each line every stalled client asks for the log. The "
               "stalled clients have small receive buffers (4 KB asked) and never read. Δ: "
               "the server's VmRSS less what it was before the first line; the peak from "
               "/proc every 5 ms; \"after the resets\": once the stalled clients have reset "
               "their connections; the heap: what the server's allocator has handed out and not "
               "had back. The bound: twice the log, and 64 MiB queued for each "
               "stalled client behind the reply it is being sent.");
        emit(t);
    }
    {
        const Commands c = commands();
        Table t("13b. A read full of commands: what the others wait",
                {"what", "alone p50 / p99 (ms)", "while another streams commands p50 / p99 (ms)",
                 "÷ alone (≤ 4)"});
        const std::string line = format("a chat line to %d listeners", kListeners);
        if (!c.error.empty()) {
            t.row({line,
                   c.alone.ok ? milliseconds(c.alone.p50Ms) + " / " + milliseconds(c.alone.p99Ms)
                              : "",
                   "failed: " + c.error, ""});
        } else {
            const double ratio = c.streaming.p50Ms / c.alone.p50Ms;
            t.row({line, milliseconds(c.alone.p50Ms) + " / " + milliseconds(c.alone.p99Ms),
                   milliseconds(c.streaming.p50Ms) + " / " + milliseconds(c.streaming.p99Ms),
                   judged(ratio, ratio <= 4)});
        }
        const std::string request = "a time request behind one 1 MiB write of 262,144 of them";
        if (!c.timeError.empty()) {
            t.row({request, "", "failed: " + c.timeError, ""});
        } else {
            const double behind = c.timeBehindReadMs / c.timeAloneMs;
            t.row({request, milliseconds(c.timeAloneMs), milliseconds(c.timeBehindReadMs),
                   ratioText(behind)});
        }
        t.note(format("A fresh server. The chat line: %d listeners and their sender in "
                      "lock-step (the next line once every listener has the last), first "
                      "alone, then while another client writes blobs of %s time requests "
                      "(64 KiB each) as fast as it can and reads its replies (%s replies a "
                      "second). The time request: another client's, sent right after a "
                      "client has written 1 MiB of time requests in one write, from the "
                      "send to its reply; median of 5. Of the 262,144 requests %s were "
                      "answered (median): where a read of the server's splits a request, the "
                      "rest of that read is a chat line.",
                      kListeners, thousands(kRequestsPerBlob).c_str(),
                      thousands(c.repliesPerSecond).c_str(), thousands(c.answered).c_str()));
        emit(t);
    }
    {
        const ByteChat b = byteChat();
        Table t("13c. One-byte chat as fast as it goes: server memory",
                {"writes of one byte", "log bytes", "Δ VmRSS at its peak (KiB)",
                 "÷ the bound on queued reads (≤ 2)"});
        if (!b.error.empty()) {
            t.row({"failed: " + b.error, "", "", ""});
        } else {
            // Twice the log is taken off, so that what is left can be put down to queued reads.
            // With 1,500 KiB grown and a log of 100,000 bytes, 1,336,000 bytes remain, or 1.27
            // times the bound.
            const double grown = double(b.peakKib - b.baseKib) * 1024 - 2.0 * double(b.logBytes);
            const double ratio = grown / double(kQueuedInputBound);
            t.row({thousands(double(b.writes)), thousands(double(b.logBytes)),
                   thousands(double(b.peakKib - b.baseKib)), judged(ratio, ratio <= 2)});
        }
        t.note(format("A fresh server relaying to %d readers that keep up; one more client "
                      "writes a byte at a time, 30,000 writes a second with no delay, for %.1f "
                      "s, and reads its own lines back. The server cannot relay that many "
                      "lines: they wait in that connection's queue of reads, bounded at 1 MiB "
                      "(SocketComponent::MaxQueuedInput), then in the kernel. The ratio: the "
                      "growth less twice what the log grew, over that bound.",
                      kByteReaders, g_options.quick ? 1.5 : 3.0));
        emit(t);
    }
    {
        const Storm s = storm();
        Table t("13d. A storm of one-line connections: another user's line",
                {"readers", "storm connections", "user's line (ms)", "storm lines before it",
                 "ordinary sends before it (ms)", "÷ those sends (≤ 1.5)"});
        if (!s.error.empty()) {
            t.row({thousands(kStormReaders), "failed: " + s.error, "", "", "", ""});
        } else {
            // What each storm line and the user's own cost in an ordinary relay.
            const double perLine = s.ordinary.p50Ms;
            // The + 1 is the user's own line. At 2 ms a line, 199 storm lines ahead give 400 ms
            // expected; 500 ms measured is then a ratio of 1.25, within 1.5.
            const double expected = perLine * (s.stormLinesBefore + 1);
            const double ratio = s.during.p50Ms / expected;
            t.row({thousands(kStormReaders), thousands(kStormConnections),
                   milliseconds(s.during.p50Ms),
                   format("%d (of %d)", s.stormLinesBefore, s.stormLinesSeen),
                   milliseconds(expected), judged(ratio, ratio <= 1.5)});
        }
        t.note(format("A fresh server with %s readers and the user connected. %s connections "
                      "each connect, say a line of 40 bytes and reset, %.3f s from the first "
                      "to the last; then the user says a line, timed from its send to the "
                      "last reader. \"Storm lines before it\": storm frames "
                      "that one more reader, in the last slot, got before the user's line. The "
                      "ordinary sends: that many lines and the user's own, each at the "
                      "lock-step time of one line to the same readers (%s ms, p50).",
                      thousands(kStormReaders).c_str(), thousands(kStormConnections).c_str(),
                      s.stormSeconds, milliseconds(s.ordinary.p50Ms).c_str()));
        emit(t);
    }
}
