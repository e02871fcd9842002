// A flood against steady readers (table 16): ten clients that read at the
// rate of a LAN link each, one client that says 1 MiB lines as fast as it
// may, or at twice their rate, and one that has stopped reading. The
// flooder should be read at about the readers' rate, none of them cut off,
// the stopped one still cut off at its bound; and another client's line to
// 20 listeners, who read as fast as they can, on time: p50 and max against
// the same line with no flood.
#include "driver.h"
#include "floodclients.h"
#include "loadprocess.h"
#include "servers.h"
#include "suites.h"

#include <thread>
#include <unistd.h>

namespace {

constexpr int kReaders = 10;
constexpr int kListeners = 20;
constexpr int kLineBytes = 1024 * 1024;
constexpr int kPingBytes = 40;
constexpr double kPingRate = 100;
constexpr double kMB = 1e6;
// The flood's first seconds are left out of its rates: the readers' kernel
// buffers fill, and the stopped reader holds the flooder until it counts
// as stopped (1 s).
constexpr double kSettleSeconds = 2.0;

struct FloodCase
{
    double readerRate; // bytes a second, each
    double flooderRate; // 0: as fast as it can
    double seconds;
};

struct FloodRow
{
    FloodCase c;
    std::string error;
    LatencyResult alone;
    LatencyResult during;
    double flooderRate = 0; // bytes a second, after settling
    double readersRate = 0; // each, the mean, after settling
    long long said = 0;
    long long echoed = 0;
    int cutOff = 0;
    double firstCutOff = -1;
    int whole = 0; // readers that got every byte the flooder got back
    bool stoppedCutOff = false;
    double stoppedCutOffSeconds = -1;
};

FloodRow floodRow(const FloodCase &c)
{
    FloodRow row;
    row.c = c;
    progress(format("flood: readers at %.0f MB/s, flooder %s", c.readerRate / kMB,
                    c.flooderRate > 0 ? format("at %.0f MB/s", c.flooderRate / kMB).c_str()
                                      : "as fast as it can"));
    Child server;
    int port = 0;
    if (!startServer(Kind::Pratlin, server, port, row.error))
        return row;
    LoadProcess listeners;
    if (!listeners.open(Kind::Pratlin, port, server.pid(), kListeners, g_cpus, row.error))
        return row;
    const int pings = g_options.quick ? 100 : 200;
    const std::string dump = g_options.dump
        ? g_options.out + format("/flood-%.0f-%.0f", c.readerRate / kMB, c.flooderRate / kMB)
        : std::string();
    row.alone =
        listeners.latency(kPingBytes, pings, kPingRate, dump.empty() ? dump : dump + "-alone.txt");
    if (!row.alone.ok) {
        row.error = "the line alone: " + row.alone.error;
        return row;
    }

    SteadyReaders readers;
    StoppedReader stopped;
    Flooder flooder;
    if (!readers.connect(port, kReaders, row.error) || !stopped.connect(port, "z", row.error)
        || !flooder.connect(port, "F", row.error))
        return row;
    usleep(100000);
    readers.start(c.readerRate, spareCpu(0));
    const std::int64_t t0 = nowNs();
    flooder.start(kLineBytes, c.flooderRate, spareCpu(1), spareCpu(2));
    std::atomic<bool> running {true};
    std::thread prober([&] {
        while (running.load()) {
            if (!row.stoppedCutOff && stopped.probe()) {
                row.stoppedCutOff = true;
                row.stoppedCutOffSeconds = double(nowNs() - t0) * 1e-9;
            }
            usleep(50000);
        }
    });
    auto sleepUntil = [&](double seconds) {
        const std::int64_t at = t0 + std::int64_t(seconds * 1e9);
        for (std::int64_t now = nowNs(); now < at; now = nowNs())
            usleep(useconds_t(std::min<std::int64_t>(at - now, 100000000) / 1000));
    };
    sleepUntil(kSettleSeconds);
    const std::int64_t t1 = nowNs();
    const long long echoed1 = flooder.echoed();
    const long long read1 = readers.totalBytes();
    row.during =
        listeners.latency(kPingBytes, pings, kPingRate, dump.empty() ? dump : dump + "-during.txt");
    sleepUntil(c.seconds);
    const std::int64_t t2 = nowNs();
    row.flooderRate = double(flooder.echoed() - echoed1) / (double(t2 - t1) * 1e-9);
    row.readersRate = double(readers.totalBytes() - read1) / kReaders / (double(t2 - t1) * 1e-9);

    // The flood ends; what is still queued is read as fast as it comes.
    std::thread drain([&] { readers.finish(700); });
    flooder.finish(700);
    drain.join();
    running = false;
    prober.join();
    row.said = flooder.said();
    row.echoed = flooder.echoed();
    row.cutOff = readers.cutOff();
    row.firstCutOff = readers.firstCutOffSeconds();
    for (std::size_t r = 0; r < readers.size(); ++r)
        row.whole += !flooder.cutOff() && readers.bytes(r) == row.echoed;
    if (!row.during.ok)
        row.error = "the line during the flood: " + row.during.error;
    else if (flooder.cutOff())
        row.error = "the flooder was cut off";
    server.stop();
    listeners.close();
    return row;
}

} // namespace

void runFlood()
{
    std::vector<FloodCase> cases = {
        {10 * kMB, 0, 8},
        {20 * kMB, 0, 8},
        {20 * kMB, 40 * kMB, 8},
    };
    if (g_options.quick)
        cases = {{20 * kMB, 0, 6}, {20 * kMB, 40 * kMB, 6}};
    std::vector<FloodRow> rows;
    for (const FloodCase &c : cases)
        rows.push_back(floodRow(c));

    Table t("16. A flood against steady readers: the flooder's pace, the readers, another "
            "client's line",
            {"readers' link", "flooder", "flooder read at (MB/s)",
             "÷ the readers' link (0.75 to 1.25)", "readers' rate (MB/s)", "readers cut off (none)",
             "every byte", "stopped reader cut off (yes)", "line alone p50 / max (ms)",
             "during the flood p50 / max (ms)", "p50 ÷ alone (≤ 2)", "max ÷ alone (≤ 2)"});
    for (const FloodRow &r : rows) {
        const std::string link = format("%d × %.0f MB/s", kReaders, r.c.readerRate / kMB);
        const std::string flooder = r.c.flooderRate > 0
            ? format("1 MiB lines at %.0f MB/s", r.c.flooderRate / kMB)
            : std::string("1 MiB lines as fast as it can");
        if (!r.error.empty()) {
            t.row({link, flooder, "failed: " + r.error, "", "", "", "", "", "", "", "", ""});
            continue;
        }
        const double pace = r.flooderRate / r.c.readerRate;
        const double p50 = r.during.p50Ms / r.alone.p50Ms;
        const double max = r.during.maxMs / r.alone.maxMs;
        t.row({link, flooder, format("%.1f", r.flooderRate / kMB),
               judged(pace, pace >= 0.75 && pace <= 1.25), format("%.1f", r.readersRate / kMB),
               r.cutOff == 0 ? std::string("none met")
                             : format("%d of %d, the first after %.1f s MISSED", r.cutOff, kReaders,
                                      r.firstCutOff),
               format("%d of %d", r.whole, kReaders),
               r.stoppedCutOff ? format("after %.1f s met", r.stoppedCutOffSeconds)
                               : std::string("no MISSED"),
               p50AndMax(r.alone), p50AndMax(r.during), judged(p50, p50 <= 2),
               judged(max, max <= 2)});
    }
    t.note(format(
        "A fresh server for each row. %d readers take at most what a link of the rate lets "
        "through (a bucket that fills at the rate and holds 10 ms of it), one client never "
        "reads (a 4 KB receive buffer; it asks the time every 50 ms, and the reset that "
        "answers once the server has closed its connection tells when it was cut off), and "
        "one says lines of 1 MiB back to back, at the rate shown or as fast as the server "
        "takes them, and reads its own back as fast as they come. The flooder's rate: what "
        "it got back, from %.0f s after the flood began to its end (%.0f s); the readers' rate: "
        "what they read in the same time, the mean. \"Every "
        "byte\": the readers that read, once the flood had ended and they read as fast as it "
        "came, as many bytes as the flooder got back. The line: %d lines of %d bytes at %.0f a "
        "second from another client to %d listeners that read as fast as they can (and get the "
        "flood too), before the flood and from %.0f s into it; the time from the send to the "
        "last listener.",
        kReaders, kSettleSeconds, cases.front().seconds, g_options.quick ? 100 : 200, kPingBytes,
        kPingRate, kListeners, kSettleSeconds));
    emit(t);
}
