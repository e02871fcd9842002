// Whole messages, as TCP cuts them between hosts apart.
//
// (a) Pratlin's real server window with a log of N entries, and the real
// klient window in a process of its own that connects, announces itself and
// asks for the log: the time from the connect until its log view holds the
// whole history, and whether that came as one entry (the log view's text is
// the server's log and a CR LF). On loopback, and with the server and the
// client on two hosts of a netlab. Beside it, a plain transfer of as many
// bytes over the same link.
// (b) A long line said by the real client's chat session on one host, relayed
// by the server on a second to a raw reader on a third: the time from the
// send to the reader's last byte, and whether it came as one relay frame;
// 64,000 bytes, and 2,896, two whole segments of the link. Beside it, the
// same bytes in one plain send between two hosts.
#include "driver.h"
#include "netlab.h"
#include "pinning.h"
#include "plaintransfer.h"
#include "rawclient.h"
#include "rawtcp.h"
#include "servers.h"
#include "suites.h"

#include <algorithm>
#include <memory>
#include <optional>
#include <sched.h>
#include <thread>
#include <unistd.h>

namespace {

// Where a part runs: the server's cores, the client's, and the reader's one.
struct Cores
{
    std::vector<int> server;
    std::vector<int> client;
    int clientCpu = -1;
    int readerCpu = -1;
    std::vector<int> network; // the switches and wires
};

Cores planCores()
{
    Cores c;
    c.server = g_cpus.server;
    c.client = g_cpus.load;
    c.clientCpu = g_cpus.load.empty() ? -1 : g_cpus.load.front();
    c.readerCpu = g_cpus.load.empty() ? -1 : g_cpus.load.back();
    // The switches and wires stand for the network's hardware: cores that
    // neither end uses, where there are any.
    cpu_set_t set;
    CPU_ZERO(&set);
    sched_getaffinity(0, sizeof set, &set);
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
        if (CPU_ISSET(cpu, &set) && std::count(c.server.begin(), c.server.end(), cpu) == 0
            && std::count(c.client.begin(), c.client.end(), cpu) == 0)
            c.network.push_back(cpu);
    }
    return c;
}

// One link of the table: loopback, or two hosts of a netlab.
struct Link
{
    std::string label;
    const Netlab *network = nullptr; // none: loopback
    std::string skipped; // why the link's rows were not measured
};

std::string serverAddress(const Link &link)
{
    return link.network ? link.network->address("server") : std::string("127.0.0.1");
}

std::vector<std::string> runOn(const Link &link, const std::string &host)
{
    return link.network ? link.network->runOn(host) : std::vector<std::string> {};
}

struct HistoryRow
{
    std::string link;
    int entries = 0;
    long long bytes = 0;
    std::vector<double> joinMs;
    int asOneEntry = 0;
    int mostEntries = 0; // that a run's reply came in
    int runs = 0;
    std::vector<double> plainMs;
    std::string error;
    std::string skipped;
};

HistoryRow historyRow(const Link &link, const Cores &cores, int entries, int runs)
{
    HistoryRow row;
    row.link = link.label;
    row.entries = entries;
    row.runs = runs;
    if (!link.skipped.empty()) {
        row.skipped = link.skipped;
        return row;
    }
    progress(format("whole: a history of %s entries, %s", thousands(entries).c_str(),
                    link.label.c_str()));
    Child server;
    int port = 0;
    if (!startPratlinOn(runOn(link, "server"), server, port, row.error))
        return row;
    bool ok = false;
    server.writeLine("add " + std::to_string(entries));
    server.waitFor("added ", 120000, ok);
    server.writeLine("digest");
    const std::string digest = ok ? server.waitFor("digest ", 30000, ok) : std::string();
    const std::size_t sha = digest.find("sha1=");
    if (!ok || sha == std::string::npos) {
        row.error = "the server did not fill its log";
        return row;
    }
    row.bytes = static_cast<long long>(field(digest, "log_bytes"));
    const std::string sha1 = digest.substr(sha + 5);

    const std::string program = g_options.bin + "/pratlin-bench-join";
    for (int r = 0; r < runs; ++r) {
        std::vector<std::string> argv = runOn(link, "a");
        for (const std::string &a :
             {program, serverAddress(link), std::to_string(port), std::to_string(row.bytes), sha1})
            argv.push_back(a);
        Child client;
        std::string line;
        if (client.start(argv, cores.client, {"QT_QPA_PLATFORM=offscreen"}, errorLog()))
            line = client.waitFor("join ", 180000, ok);
        if (!ok || field(line, "ok") != 1) {
            row.error = "the client did not get the whole history";
            return row;
        }
        row.joinMs.push_back(field(line, "ms"));
        row.asOneEntry += field(line, "whole") == 1;
        row.mostEntries = std::max(row.mostEntries, int(field(line, "entries")));
    }
    server.stop();

    const Place serverPlace {link.network, "server",
                             cores.server.empty() ? -1 : cores.server.front()};
    const Place clientPlace {link.network, "a", cores.clientCpu};
    row.plainMs = plainHistory(serverPlace, clientPlace, row.bytes, runs);
    if (row.plainMs.empty())
        row.error = "the plain transfer failed";
    return row;
}

struct LineRow
{
    std::string link;
    int bytes = 0;
    double roundTripMs = 0;
    std::vector<double> plainMs;
    std::vector<double> pratlinMs;
    int asOneFrame = 0;
    int lines = 0;
    std::string error;
    std::string skipped;
};

// Between lines the connections idle this long, so that every line starts
// from the same state of TCP (after an idle period longer than its
// retransmission timeout it sends as a fresh connection would).
constexpr int kIdleMs = 300;
// What the reader waits after a line for any part of it that came apart.
constexpr int kStrayMs = 200;

LineRow lineRow(const Link &link, const Cores &cores, int bytes, int lines)
{
    LineRow row;
    row.link = link.label;
    row.bytes = bytes;
    row.lines = lines;
    if (!link.skipped.empty()) {
        row.skipped = link.skipped;
        return row;
    }
    progress(format("whole: lines of %s bytes, %s", thousands(bytes).c_str(), link.label.c_str()));
    row.plainMs =
        plainLines({link.network, "a", cores.clientCpu}, {link.network, "b", cores.readerCpu},
                   bytes, lines, kIdleMs, row.roundTripMs);
    if (row.plainMs.empty()) {
        row.error = "the plain transfer failed";
        return row;
    }

    Child server;
    int port = 0;
    if (!startPratlinOn(runOn(link, "server"), server, port, row.error))
        return row;
    // The reader, a thread of its own on its core, talks to the sender too:
    // one thread sees the send stamp and the last byte.
    std::thread reader([&] {
        pinThisThread(cores.readerCpu);
        int fd = -1;
        {
            std::optional<OnHost> there;
            if (link.network)
                there.emplace(*link.network, "b");
            RawTcp::Options options;
            options.address = serverAddress(link);
            options.blocking = true;
            fd = !there || there->entered() ? RawTcp::connect(port, options) : -1;
        }
        if (fd < 0) {
            row.error = "the reader cannot connect";
            return;
        }
        writeAll(fd, nameAnnouncement("r"));
        usleep(100000);
        std::vector<std::string> argv = runOn(link, "a");
        for (const std::string &a : {g_options.bin + "/pratlin-bench-sender", serverAddress(link),
                                     std::to_string(port), std::string("s")})
            argv.push_back(a);
        Child sender;
        bool ok = false;
        if (sender.start(argv, {cores.clientCpu}, {}, errorLog()))
            sender.waitFor("connected", 30000, ok);
        if (!ok) {
            row.error = "the sender did not connect";
            ::close(fd);
            return;
        }
        // Its log reply (the log is empty) and whatever else is on its way.
        usleep(200000);
        for (int l = 0; l < lines; ++l) {
            usleep(kIdleMs * 1000 - kStrayMs * 1000);
            const std::uint32_t seq = std::uint32_t(l + 1);
            // Built by appending: g++ 12 warns falsely on a sum of strings.
            std::string frame = "s: \r\n";
            frame.append(numberedText(seq, bytes)).append("\r\n");
            std::string got;
            sender.writeLine(format("send %u %d", seq, bytes));
            const bool came = readUntil(
                fd, got,
                [&](const std::string &g) {
                    return g.size() >= frame.size() && g.compare(g.size() - 2, 2, "\r\n") == 0;
                },
                30000);
            const std::int64_t at = nowNs();
            readUntil(
                fd, got, [](const std::string &) { return false; }, kStrayMs);
            const std::string sent = sender.waitFor("sent ", 5000, ok);
            if (!came || !ok || field(sent, "ok") != 1) {
                row.error = "a line did not come";
                break;
            }
            const std::size_t stamp = sent.find("at_ns=");
            const long long sentAt = std::atoll(sent.c_str() + stamp + 6);
            row.pratlinMs.push_back(double(at - sentAt) * 1e-6);
            row.asOneFrame += got == frame;
        }
        ::close(fd);
    });
    reader.join();
    return row;
}

std::string cpuList(const std::vector<int> &cpus)
{
    std::string s;
    for (const int c : cpus) {
        if (!s.empty())
            s += ',';
        s += std::to_string(c);
    }
    return s.empty() ? std::string("any") : s;
}

std::string ms(const std::vector<double> &values)
{
    return values.empty() ? std::string("—") : milliseconds(median(values));
}

// The median, and the fastest and slowest beside it.
std::string msRange(const std::vector<double> &values)
{
    if (values.empty())
        return "—";
    const auto [low, high] = std::minmax_element(values.begin(), values.end());
    return ms(values) + " (" + milliseconds(*low) + " to " + milliseconds(*high) + ")";
}

} // namespace

void runWholeMessages()
{
    const Cores cores = planCores();
    const int runs = g_options.quick ? 3 : 5;
    const int lines = g_options.quick ? 5 : 10;
    const std::vector<int> entryCounts = {10000, 100000};
    // A long line, and one of exactly two of the link's segments (1,448
    // bytes with TCP's timestamps at an MTU of 1,500): a whole message whose
    // size alone makes it look cut.
    const std::vector<int> lineSizes = {64000, 2 * 1448};

    std::vector<HistoryRow> history;
    std::vector<LineRow> longLines;
    const Link loopback {"loopback", nullptr, {}};
    for (const int n : entryCounts)
        history.push_back(historyRow(loopback, cores, n, runs));

    struct Delay
    {
        int ms;
        int jitter;
        const char *label;
    };
    for (const Delay d :
         {Delay {0, 0, "hosts apart, 0 ms"}, Delay {2, 1, "hosts apart, 2 ± 1 ms"}}) {
        progress(format("whole: a network of three hosts, links of %d ± %d ms", d.ms, d.jitter));
        // Server, client (or sender) and reader each on a host of their own.
        const Netlab network(d.ms, d.jitter, {"server", "a", "b"}, cores.network);
        Link link {d.label, &network, {}};
        if (!network.up())
            link.skipped = network.unavailable() ? "skipped: " + network.failure()
                                                 : "failed: " + network.failure();
        for (const int n : entryCounts)
            history.push_back(historyRow(link, cores, n, runs));
        for (const int bytes : lineSizes)
            longLines.push_back(lineRow(link, cores, bytes, lines));
    }

    // (a): the client's and the server's own work, what the join costs on
    // loopback beyond a plain transfer there, added to what the link takes.
    auto loopbackOf = [&](int entries) -> const HistoryRow * {
        for (const HistoryRow &r : history) {
            if (r.link == loopback.label && r.entries == entries && r.error.empty()
                && !r.joinMs.empty() && !r.plainMs.empty())
                return &r;
        }
        return nullptr;
    };
    Table t("14. Whole messages: a newcomer's history, on loopback and between hosts apart",
            {"link", "entries", "history (bytes)", "join, median (ms)", "as one entry",
             "plain transfer, median (ms)", "join ÷ plain",
             "join ÷ (plain + loopback's own work) (≤ 1.5)"});
    for (const HistoryRow &r : history) {
        if (!r.skipped.empty() || !r.error.empty()) {
            t.row({r.link, thousands(r.entries),
                   r.skipped.empty() ? "failed: " + r.error : r.skipped, "", "", "", "", ""});
            continue;
        }
        const double join = median(r.joinMs);
        const double plain = median(r.plainMs);
        std::string judgedText = "—";
        if (r.link != loopback.label) {
            if (const HistoryRow *lo = loopbackOf(r.entries)) {
                const double own = std::max(0.0, median(lo->joinMs) - median(lo->plainMs));
                const double ratio = join / (plain + own);
                judgedText = judged(ratio, ratio <= 1.5);
            }
        }
        t.row({r.link, thousands(r.entries), thousands(double(r.bytes)), milliseconds(join),
               r.asOneEntry == r.runs ? format("%d of %d met", r.asOneEntry, r.runs)
                                      : format("%d of %d MISSED (up to %s entries)", r.asOneEntry,
                                               r.runs, thousands(r.mostEntries).c_str()),
               milliseconds(plain), ratioText(join / plain), judgedText});
    }
    t.note(format(
        "Pratlin's real server window (pratlin-bench-server) with a log of N entries of the real "
        "form, and the real klient window (offscreen, pratlin-bench-join) in a process of its own, "
        "started fresh for each of %d runs: it connects, announces itself and asks for the log, "
        "as \"Anslut\" makes it; the clock runs from the connect until the reply's last byte is "
        "in its log view. \"As one entry\": the runs whose reply came as one DataArrival and "
        "whose log view then held the server's log and a CR LF, byte for byte (target: every "
        "run). Hosts apart: the server on one host of a netlab (tests/e2e/netlab: network "
        "namespaces on vde switches, every frame delayed on each host's link, both ways), the "
        "client on another. The plain transfer: over the same link, a connection that writes a "
        "byte and reads as many bytes as the history, written in one blocking send, timed from "
        "the connect to the last byte (median of %d). Target for hosts apart: the join within "
        "1.5 × the plain transfer over that link plus the join's own work, the loopback join "
        "less the loopback plain transfer of the same bytes.",
        runs, runs));
    t.note(format("Cores: server on %s, client on %s, switches and wires on %s.",
                  cpuList(cores.server).c_str(), cpuList(cores.client).c_str(),
                  cpuList(cores.network).c_str()));
    emit(t);

    Table l("14b. Whole messages: long lines between hosts apart",
            {"link", "line (bytes)", "round trip (ms)", "plain send, one link, median (range) (ms)",
             "Pratlin, sender → server → reader, median (range) (ms)", "as one frame",
             "÷ plain (≤ 3)"});
    for (const LineRow &r : longLines) {
        if (!r.skipped.empty() || !r.error.empty()) {
            l.row({r.link, thousands(r.bytes), r.skipped.empty() ? "failed: " + r.error : r.skipped,
                   "", "", "", ""});
            continue;
        }
        const double ratio = median(r.pratlinMs) / median(r.plainMs);
        l.row({r.link, thousands(r.bytes), format("%.2f", r.roundTripMs), msRange(r.plainMs),
               msRange(r.pratlinMs),
               format("%d of %d %s", r.asOneFrame, r.lines,
                      r.asOneFrame == r.lines ? "met" : "MISSED"),
               judged(ratio, ratio <= 3)});
    }
    l.note(format(
        "Three hosts of a netlab: the real client's chat session (pratlin-bench-sender: its "
        "socket component writes the line as one message, TCP_NODELAY, at most 128 KiB unsent in "
        "the kernel, corked while it is written) on one, Pratlin's server window on the second, "
        "a raw reader on the third. Each of %d lines is said %d ms after the last; "
        "the time runs from just before the send to the reader's last byte of the relay frame. "
        "\"As one frame\": the lines that the reader got as exactly one relay frame (\"s: \", "
        "CR LF, the line, CR LF; target: every line). The plain send: the same bytes in one "
        "blocking send from the sender's host to the reader's, %d ms apart, over one connection; "
        "the round trip is that connection's (TCP_INFO). Target: at most 3 × the plain send, "
        "since the line crosses two links and the server has it whole before it relays it. "
        "2,896 bytes are two whole segments of these links: the size of a piece whose rest "
        "may still come.",
        lines, kIdleMs, kIdleMs));
    emit(l);
}
