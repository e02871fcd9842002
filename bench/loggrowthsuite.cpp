// The log's growth and the join: the cost of a chat line as the log grows,
// the whole-text replacement beside it, the log reply of a large log, and the
// memory the log takes; Pratlin alone.
#include "driver.h"
#include "servers.h"
#include "suites.h"

#include <algorithm>
#include <fstream>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// Ten Pratlin clients in lockstep: one line at a time, the next once all ten
// (the sender included) have it.
class Lockstep
{
public:
    // Owns the sockets, including those opened before open() failed halfway.
    ~Lockstep()
    {
        for (const int fd : m_fds)
            ::close(fd);
    }

    bool open(int port, int clients, std::string &error)
    {
        for (int i = 0; i < clients; ++i) {
            const int fd = connectLoopbackBlocking(port);
            if (fd < 0) {
                error = "cannot connect";
                return false;
            }
            m_fds.push_back(fd);
            // The literal is split because a hex escape takes every hex digit that follows:
            // "\x01a" would be read as the single character 0x1a.
            writeAll(fd,
                     std::string("\x01"
                                 "anv:")
                         + (i == 0 ? std::string("s") : clientName('r', i)));
        }
        m_scanners.resize(m_fds.size());
        m_seen.assign(m_fds.size(), false);
        // The stream has no framing, so the pause keeps the sender's announcement and its time
        // request from arriving as one message.
        usleep(30000);
        // The sender's name is set once the server answers what follows it.
        writeAll(m_fds[0], "\x01tim");
        if (!waitForText(m_fds[0], "Klockan: ", 10000)) {
            error = "no time reply";
            return false;
        }
        // Line 0 until everyone has one: every connection is taken in.
        for (int tries = 0; tries < 500; ++tries) {
            // A try waits about 20 ms, so 500 tries give slow connections roughly ten seconds.
            // Clients reached by an earlier try stay marked, so they need not all receive the same
            // copy.
            double ms;
            if (line(0, 40, 20, ms))
                return true;
        }
        error = "warm-up line did not reach every client";
        return false;
    }

    // Sends line seq and waits until every client has it.
    bool line(std::uint32_t seq, int bytes, int timeoutMs, double &ms)
    {
        if (seq != 0 || !m_warming) {
            std::fill(m_seen.begin(), m_seen.end(), false);
        }
        m_warming = seq == 0;
        // The clock starts before the write, so the time covers sending as well as delivery to the
        // last client.
        const std::int64_t t0 = nowNs();
        writeAll(m_fds[0], numberedText(seq, bytes));
        // Counted per send, not per success: a warm-up that took three tries counts as three
        // lines.
        ++m_sent;
        // Not always zero: during the warm-up, clients marked by earlier tries count from the
        // start.
        std::size_t have = std::size_t(std::count(m_seen.begin(), m_seen.end(), true));
        std::vector<pollfd> polls;
        for (const int fd : m_fds)
            polls.push_back({fd, POLLIN, 0});
        const std::int64_t deadline = t0 + std::int64_t(timeoutMs) * 1000000;
        char buffer[65536];
        while (have < m_fds.size()) {
            // Whole milliseconds are rounded down here and one is added for poll(), so the last
            // fraction before the deadline is slept through rather than spun on.
            const std::int64_t left = (deadline - nowNs()) / 1000000;
            if (left < 0)
                return false;
            if (poll(polls.data(), polls.size(), int(left) + 1) <= 0)
                continue;
            for (std::size_t i = 0; i < polls.size(); ++i) {
                if (!(polls[i].revents & POLLIN))
                    continue;
                const ssize_t n = ::recv(m_fds[i], buffer, sizeof buffer, MSG_DONTWAIT);
                if (n <= 0)
                    continue;
                m_scanners[i].scan(buffer, std::size_t(n), [&](std::uint32_t got) {
                    if (got == seq && !m_seen[i]) {
                        m_seen[i] = true;
                        ++have;
                    }
                });
            }
        }
        // Set on success only; after a timeout the caller's value is unchanged.
        ms = double(nowNs() - t0) * 1e-6;
        return true;
    }

    // Includes warm-up and settling lines, which the caller needs to work out how many entries the
    // log holds.
    int sent() const { return m_sent; }

private:
    // Collects all the bytes read so far, so a text split over two reads is still found. Whatever
    // else arrived with it is discarded. The short poll keeps the deadline checked about every 50
    // ms.
    static bool waitForText(int fd, const char *text, int timeoutMs)
    {
        std::string got;
        const std::int64_t deadline = nowNs() + std::int64_t(timeoutMs) * 1000000;
        char buffer[4096];
        while (nowNs() < deadline) {
            pollfd p {fd, POLLIN, 0};
            if (poll(&p, 1, 50) <= 0)
                continue;
            const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
            if (n <= 0)
                return false;
            got.append(buffer, std::size_t(n));
            if (got.find(text) != std::string::npos)
                return true;
        }
        return false;
    }

    // Entry 0 is the sender. The index is shared with m_scanners and m_seen, which open() sizes to
    // match.
    std::vector<int> m_fds;
    // One per connection, so that bytes of different streams are never mixed.
    std::vector<SeqScanner> m_scanners;
    std::vector<bool> m_seen;
    bool m_warming = false;
    int m_sent = 0;
};

// The defaults describe a failed connection: not ok, with a time of 0 ms.
struct JoinTiming
{
    bool ok = false;
    double ms = 0;
};

// Connects, announces, asks for the log and reads until the whole reply is
// in. The clock runs from the log request to the last byte: the pause
// between announcement and request, which keeps them two messages on a
// stream without framing, is left out.
JoinTiming joinOnce(int port, long long expectBytes, bool pratlin)
{
    JoinTiming t;
    const int fd = connectLoopbackBlocking(port);
    if (fd < 0)
        return t;
    if (pratlin) {
        writeAll(fd,
                 "\x01"
                 "anv:j");
        usleep(30000);
    }
    // Allocated before the clock starts, so its cost stays out of the measured time.
    std::vector<char> buffer(1 << 20);
    const std::int64_t t0 = nowNs();
    writeAll(fd, pratlin ? "\x01log" : "?");
    long long got = 0;
    std::string start;
    // The count alone says when the reply is complete, so expectBytes must be exact: too small and
    // the surplus makes the result not ok, too large and the loop waits for bytes that do not
    // come.
    while (got < expectBytes) {
        // The 30 seconds apply to each wait for data, not to the whole transfer.
        pollfd p {fd, POLLIN, 0};
        if (poll(&p, 1, 30000) <= 0)
            break;
        const ssize_t n = ::recv(fd, buffer.data(), buffer.size(), 0);
        if (n <= 0)
            break;
        // Keeps just the beginning for the check below. A short first read is topped up by the
        // next: 10 bytes and then a large read leave 74.
        if (start.size() < 64)
            start.append(buffer.data(), std::size_t(std::min<ssize_t>(n, 64)));
        got += n;
    }
    t.ms = double(nowNs() - t0) * 1e-6;
    // A log reply starts with its newest entry, "name: " and a line break.
    t.ok = got == expectBytes && (!pratlin || start.find(": \r\n") != std::string::npos);
    ::close(fd);
    return t;
}

// One table row: the server's cost and the whole-text cost at the same log size, filled in by two
// separate passes.
struct GrowthPoint
{
    int entries = 0;
    long long logBytes = 0;
    double cpuUs = 0;
    double wallUs = 0;
    // Negative means not measured and is printed as a dash.
    double plainMs = -1;
    int plainReps = 0;
};

} // namespace

// One server is taken through all sizes in turn, with the join measured on the way at 100,000
// entries. The whole-text pass then repeats the sizes really reached, and the tables come last. A
// failed fill or a lost measured line returns early, without any table.
void runLogGrowthAndJoin()
{
    // Must ascend, because the log is only ever added to. The first must be 0 and 100000 must be
    // present: the memory and join figures are tied to those two values.
    const std::vector<int> targets = g_options.quick ? std::vector<int> {0, 10000, 100000}
                                                     : std::vector<int> {0, 10000, 100000, 300000};
    const int lines = g_options.quick ? 50 : 200;
    std::vector<GrowthPoint> points;
    long rssBase = -1;
    long long logBase = 0;
    long rss100k = -1;
    long long log100k = 0;
    std::vector<double> joinMs;
    bool joinOk = true;
    long long joinBytes = 0;
    double fillSeconds = 0;
    int filled = 0;

    progress("log growth: Pratlin with 10 clients");
    {
        Child server;
        int port = 0;
        std::string error;
        if (!startServer(Kind::Pratlin, server, port, error)) {
            progress("  " + error);
            return;
        }
        // Declared after the server, so it is destroyed first and the sockets close before the
        // server's Child goes.
        Lockstep clients;
        if (!clients.open(port, 10, error)) {
            progress("  " + error);
            return;
        }
        std::uint32_t seq = 1;
        int added = 0;
        bool ok = false;
        for (const int target : targets) {
            // Lines sent by the clients count as entries too, so the fill adds just the
            // difference. In a quick run with one warm-up try, 1 + 100 + 50 = 151 lines precede
            // the second size, and 10,000 - 151 = 9,849 are added.
            const int entries = added + clients.sent();
            if (target > entries) {
                progress(format("  filling the log to %d entries", target));
                server.writeLine("add " + std::to_string(target - entries));
                const std::string reply = server.waitFor("added ", 600000, ok);
                if (!ok) {
                    progress("  the fill did not finish");
                    return;
                }
                fillSeconds += field(reply, "seconds");
                filled += target - entries;
                added += target - entries;
            }
            // A fresh window is slower for its first few hundred lines (caches
            // filling), and the first lines after a fill settle the view.
            double ms;
            // No point has been stored yet only at the first size, which is where the window is
            // fresh.
            const int settle = points.empty() ? (g_options.quick ? 100 : 300) : 50;
            for (int i = 0; i < settle; ++i)
                clients.line(seq++, 40, 30000, ms);
            GrowthPoint point;
            // Taken after settling, so the row shows the real size: a target of 10,000 reached by
            // filling becomes 10,050.
            point.entries = added + clients.sent();
            server.writeLine("stat");
            const std::string stat = server.waitFor("stat ", 60000, ok);
            point.logBytes = static_cast<long long>(field(stat, "log_bytes"));
            if (target == 0) {
                rssBase = long(field(stat, "rss_kib"));
                logBase = point.logBytes;
            }
            if (target == 100000) {
                rss100k = long(field(stat, "rss_kib"));
                log100k = point.logBytes;
            }
            std::vector<double> walls;
            // Read directly around the measured loop, so filling, settling and the stat command
            // stay out of it. For example, 0.02 s over 200 lines is 100 µs per line.
            const double cpu0 = processCpuSeconds(server.pid());
            for (int i = 0; i < lines; ++i) {
                if (!clients.line(seq++, 40, 30000, ms)) {
                    progress("  a line did not reach every client");
                    return;
                }
                walls.push_back(ms);
            }
            const double cpu1 = processCpuSeconds(server.pid());
            point.cpuUs = (cpu1 - cpu0) * 1e6 / lines;
            double sum = 0;
            for (const double w : walls)
                sum += w;
            point.wallUs = sum * 1000.0 / lines;
            points.push_back(point);

            // This has to happen inside the loop, while the log is at this size; the next target
            // would fill it further.
            if (target == 100000 && g_options.wants("join")) {
                progress("  join: log reply of a 100,000-entry log");
                // The measured lines have grown the log since the last stat, and joinOnce() needs
                // the present byte count.
                server.writeLine("stat");
                joinBytes =
                    static_cast<long long>(field(server.waitFor("stat ", 60000, ok), "log_bytes"));
                for (int r = 0; r < 5; ++r) {
                    const JoinTiming j = joinOnce(port, joinBytes, true);
                    // One incomplete transfer marks the whole result, though its time still enters
                    // the median.
                    joinOk = joinOk && j.ok;
                    joinMs.push_back(j.ms);
                }
            }
        }
    }

    // The whole-text replacement at the same sizes.
    progress("log growth: whole-text replacement");
    {
        std::vector<std::string> args = {g_options.bin + "/pratlin-bench-text"};
        for (const GrowthPoint &p : points) {
            // Fewer repetitions for larger texts keep the run short, as each one sets the whole
            // text again. At 10,050 entries the argument becomes "10050:10", or "10050:2" in a
            // quick run.
            const int reps = p.entries < 5000 ? 30
                : p.entries < 50000           ? 10
                : p.entries < 200000          ? 3
                                              : 2;
            args.push_back(format("%d:%d", p.entries, g_options.quick ? std::min(reps, 2) : reps));
        }
        Child text;
        if (text.start(args, g_cpus.server, {"QT_QPA_PLATFORM=offscreen"}, errorLog())) {
            // Answers are matched to points by order alone, so the arguments above must follow the
            // same order. If one is missing, that point and all later ones stay unmeasured.
            for (GrowthPoint &p : points) {
                bool ok = false;
                const std::string line = text.waitFor("plain ", 600000, ok);
                if (!ok)
                    break;
                p.plainMs = field(line, "ms");
                p.plainReps = int(field(line, "reps"));
            }
        }
    }

    Table g("3. Log growth: the cost of one chat line (relay to 10 clients, log entry, display)",
            {"entries in the log", "log (MB)", "Pratlin server CPU (µs/line)", "÷ at 0",
             "Pratlin round trip (µs/line)", "÷ at 0", "setPlainText of the whole log (ms/line)",
             "÷ at 0"});
    std::ofstream data(g_options.out + "/loggrowth.dat");
    data << "# entries pratlin_us_per_line setplaintext_us_per_line\n";
    for (const GrowthPoint &p : points) {
        // Every ratio is against the first row, which therefore shows 1 itself.
        const GrowthPoint &z = points.front();
        g.row({thousands(p.entries), format("%.1f", double(p.logBytes) / 1e6),
               format("%.1f", p.cpuUs), ratioText(p.cpuUs / z.cpuUs), format("%.1f", p.wallUs),
               ratioText(p.wallUs / z.wallUs),
               p.plainMs < 0 ? "—" : format("%.2f (%d×)", p.plainMs, p.plainReps),
               p.plainMs < 0 ? "—" : ratioText(p.plainMs / z.plainMs)});
        // Converted from milliseconds so that both cost columns are in microseconds.
        data << p.entries << " " << p.cpuUs << " " << p.plainMs * 1000.0 << "\n";
    }
    if (!points.empty()) {
        // Only the largest size is judged against the first; the rows between are for information.
        const double r = points.back().cpuUs / points.front().cpuUs;
        g.note("Target, server CPU per line at " + thousands(points.back().entries)
               + " entries ≤ 1.5 × at 0: " + judged(r, r <= 1.5) + ".");
        g.note(format("Pratlin: the real server window, %d lines per size in lockstep (the next "
                      "line once all 10 clients have the last); server CPU time from its process "
                      "clock. \"At 0\" is the first row: the log that %d settling lines leave in a "
                      "fresh window, whose first few hundred lines cost more. The log was filled "
                      "through the server's own log update (%.1f µs per entry).",
                      lines, g_options.quick ? 100 : 300,
                      filled ? fillSeconds * 1e6 / filled : 0.0));
        g.note("setPlainText: a read-only QPlainTextEdit in the same window, where the log view "
               "is; per line one entry is put in front of the whole text, which is set again and "
               "repainted (repetitions in brackets).");
    }
    emit(g);

    // The list is also empty when the 100,000-entry size was never reached.
    if (g_options.wants("join") && !joinMs.empty()) {
        progress("join: plain loopback transfer of the same bytes");
        std::vector<double> plainMs;
        bool plainOk = true;
        {
            Child blob;
            int port = 0;
            bool ok = false;
            if (blob.start(
                    {g_options.bin + "/pratlin-bench-relay", "--blob", std::to_string(joinBytes)},
                    g_cpus.server, {}, errorLog())) {
                const std::string line = blob.waitFor("port ", 10000, ok);
                port = std::atoi(line.c_str() + 5);
            }
            // Without a port there is nothing to connect to, so ok guards every round.
            for (int r = 0; ok && r < 5; ++r) {
                const JoinTiming j = joinOnce(port, joinBytes, false);
                plainOk = plainOk && j.ok;
                plainMs.push_back(j.ms);
            }
        }
        const double pm = median(joinMs);
        const double bm = median(plainMs);
        // Both transfers carry the same number of bytes, so the ratio of rates is the inverse
        // ratio of times: 20 ms against 10 ms gives 0.5, which just meets the target.
        const double prate = double(joinBytes) / (pm / 1000.0);
        const double brate = double(joinBytes) / (bm / 1000.0);
        Table j("4. Join: the whole log reply of a 100,000-entry log",
                {"transfer", "bytes", "median of 5 (ms)", "MB/s", "÷ plain (≥ 0.5)"});
        j.row({std::string("Pratlin log reply") + (joinOk ? "" : " (INCOMPLETE)"),
               thousands(double(joinBytes)), format("%.2f", pm), format("%.0f", prate / 1e6),
               judged(prate / brate, prate / brate >= 0.5)});
        j.row({std::string("plain loopback transfer") + (plainOk ? "" : " (INCOMPLETE)"),
               thousands(double(joinBytes)), format("%.2f", bm), format("%.0f", brate / 1e6),
               "1.00"});
        j.note(
            "Each: a new connection; Pratlin's client announces itself, pauses 30 ms, asks "
            "for the log; the clock runs from the request to the last byte. The plain "
            "transfer is one blocking send() of as many bytes by a process on the server's core.");
        emit(j);
    }

    // Both start at -1, so the table is left out unless both sizes gave a reading.
    if (rss100k > 0 && rssBase > 0) {
        Table m("6b. Server memory per byte of log",
                {"log", "log bytes", "VmRSS (KiB)", "Δ VmRSS ÷ Δ log bytes (≤ 4)"});
        m.row({"about 0 entries", thousands(double(logBase)), thousands(double(rssBase)), "—"});
        // Differences remove what the process uses without a filled log. VmRSS is in KiB: growth
        // of 20,000 KiB over 10,240,000 log bytes gives 20,480,000 / 10,240,000 = 2.0.
        const double perByte = double(rss100k - rssBase) * 1024.0 / double(log100k - logBase);
        m.row({"100,000 entries", thousands(double(log100k)), thousands(double(rss100k)),
               format("%.1f", perByte) + (perByte <= 4 ? " met" : " MISSED")});
        m.note("The same server as in table 3, read before the join measurements.");
        emit(m);
    }
}
