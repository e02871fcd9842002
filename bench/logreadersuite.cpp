// A fast log reader beside a chatter (table 16b): with a big log, a client
// on the server's host asks for the log, reads it as fast as it can and asks
// again, while another client says a line to 20 listeners at a steady rate:
// the line's p50 and max against the same line with nobody reading the log.
#include "driver.h"
#include "loadprocess.h"
#include "logreader.h"
#include "servers.h"
#include "serverstat.h"
#include "suites.h"

#include <unistd.h>

namespace {

constexpr int kListeners = 20;
constexpr int kPingBytes = 40;
constexpr double kPingRate = 100;

struct ReaderRow
{
    int entries = 0;
    std::string error;
    long long logBytes = 0;
    double fillSeconds = 0;
    LatencyResult alone;
    LatencyResult during;
    int replies = 0;
    double readerBytesPerSecond = 0;
};

ReaderRow readerRow(int entries)
{
    ReaderRow row;
    row.entries = entries;
    progress(format("log reader: a log of %s entries", thousands(entries).c_str()));
    Child server;
    int port = 0;
    if (!startServer(Kind::Pratlin, server, port, row.error))
        return row;
    bool ok = false;
    server.writeLine("add " + std::to_string(entries));
    row.fillSeconds = field(server.waitFor("added ", 300000, ok), "seconds");
    const ServerStat filled = ok ? serverStat(server) : ServerStat {};
    if (!filled.ok) {
        row.error = "the server did not fill its log";
        return row;
    }
    row.logBytes = filled.logBytes;

    // The listeners' sender is the chatter, s0: every line it says from
    // here on is in front of the log that the reader knows.
    LoadProcess listeners;
    if (!listeners.open(Kind::Pratlin, port, server.pid(), kListeners, g_cpus, row.error))
        return row;
    const int pings = g_options.quick ? 100 : 200;
    const std::string dump =
        g_options.dump ? g_options.out + format("/logreader-%d", entries) : std::string();
    row.alone =
        listeners.latency(kPingBytes, pings, kPingRate, dump.empty() ? dump : dump + "-alone.txt");
    if (!row.alone.ok) {
        row.error = "the line alone: " + row.alone.error;
        return row;
    }
    FastLogReader reader;
    if (!reader.connect(port, row.error))
        return row;
    usleep(50000);
    reader.start(row.logBytes, "s0", spareCpu(0));
    // A few replies first, so that the line meets the reader at full speed.
    usleep(300000);
    row.during =
        listeners.latency(kPingBytes, pings, kPingRate, dump.empty() ? dump : dump + "-during.txt");
    reader.stop();
    row.replies = reader.replies();
    row.readerBytesPerSecond = reader.bytesPerSecond();
    if (!reader.error().empty())
        row.error = "the log reader: " + reader.error();
    else if (!row.during.ok)
        row.error = "the line beside the reader: " + row.during.error;
    else if (row.replies < 2)
        row.error = "the reader had fewer than two replies";
    server.stop();
    listeners.close();
    return row;
}

} // namespace

void runFastLogReader()
{
    std::vector<int> sizes = {750000, 3000000};
    if (g_options.quick)
        sizes = {750000};
    std::vector<ReaderRow> rows;
    for (const int entries : sizes)
        rows.push_back(readerRow(entries));

    Table t("16b. A fast log reader beside a chatter: the chatter's line",
            {"log", "replies read", "reader (GB/s)", "line alone p50 / max (ms)",
             "beside the reader p50 / max (ms)", "p50 ÷ alone (≤ 2)", "max ÷ alone (≤ 10)"});
    for (const ReaderRow &r : rows) {
        const std::string log = format("%s entries, %.0f MiB", thousands(r.entries).c_str(),
                                       double(r.logBytes) / (1024.0 * 1024.0));
        if (!r.error.empty()) {
            t.row({log, "failed: " + r.error, "", "", "", "", ""});
            continue;
        }
        const double p50 = r.during.p50Ms / r.alone.p50Ms;
        const double max = r.during.maxMs / r.alone.maxMs;
        t.row({log, thousands(r.replies), format("%.2f", r.readerBytesPerSecond * 1e-9),
               p50AndMax(r.alone), p50AndMax(r.during), judged(p50, p50 <= 2),
               judged(max, max <= 10)});
    }
    t.note(format(
        "A fresh server for each row, its log filled through its own log update with entries "
        "of the real form. The reader: a client of the driver's on the server's host (a thread "
        "on a core of its own) that asks for the log, reads the reply in reads of 8 MiB as fast "
        "as it comes, and asks again at once; \"GB/s\": the replies' bytes over the time from "
        "each request to its last byte. The line: %d lines of %d bytes at %.0f a second from "
        "another client to %d listeners that read as fast as they can, first with nobody "
        "reading the log, then from 0.3 s after the reader began; the time from the send to "
        "the last listener. The reader is sent those lines too, and each reply has them in "
        "front (it finds its reply's end by them).",
        g_options.quick ? 100 : 200, kPingBytes, kPingRate, kListeners));
    emit(t);
}
