// What a queued message costs the real server (table 16c): messages of one
// size to a client that never reads, until the server cuts it off at its
// bound (64 MiB behind the message being sent): time replies of 17 bytes,
// and relay frames of 1 KiB, 64 KiB and 1 MiB. What the server's heap held
// at its peak, less what it held once the client was gone, is what the
// queue cost; it should be the bound and a message, within a few percent.
#include "driver.h"
#include "floodclients.h"
#include "peer.h"
#include "pinning.h"
#include "rawclient.h"
#include "servers.h"
#include "serverstat.h"
#include "suites.h"

#include <atomic>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace {

constexpr long long MiB = 1024 * 1024;
// server::FrmMain::SlotSendQueueLimit.
constexpr long long kSendQueueLimit = 64 * MiB;
constexpr int kTimeReplyBytes = 17; // "Klockan: 12:34:56"
constexpr int kTimeoutSeconds = 120;
// The sender's first line, uncorked: larger than any uncorked line after it.
constexpr int kWarmUpBytes = 6000;

struct CostRow
{
    std::string what;
    long long messageBytes = 0;
    std::string error;
    long long messages = 0; // sent to the client until it was cut off
    bool asOneFrame = true; // every line came back as one frame
    ServerStat before;
    ServerStat peak;
    ServerStat after; // once the client was cut off
    double seconds = 0;
};

// The replies a client that reads gets in a second, asking as fast as it
// can: the stopped client asks at a fraction of it, so that its requests
// do not wait in the server's queue of reads, which would count too.
double timeRepliesPerSecond(int port)
{
    const int fd = connectClient(port);
    if (fd < 0)
        return 0;
    std::string blob;
    for (int i = 0; i < 64; ++i)
        blob += "\x01tim";
    NeedleCounter replies("Klockan: ");
    const int wanted = 64 * 1000;
    const std::int64_t t0 = nowNs();
    std::atomic<bool> done {false};
    std::thread writer([&] {
        pinThisThread(spareCpu(1));
        for (int i = 0; i < wanted / 64 && !done.load(); ++i)
            writeAll(fd, blob);
    });
    char buffer[65536];
    while (replies.count() < wanted && nowNs() - t0 < 20'000'000'000LL) {
        pollfd p {fd, POLLIN, 0};
        if (poll(&p, 1, 100) <= 0)
            continue;
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
        if (n <= 0)
            break;
        replies.feed(buffer, std::size_t(n));
    }
    done = true;
    writer.join();
    const double seconds = double(nowNs() - t0) * 1e-9;
    ::close(fd);
    return double(replies.count()) / seconds;
}

CostRow timeReplies()
{
    CostRow row;
    row.what = "time replies";
    row.messageBytes = kTimeReplyBytes;
    progress("queue cost: time replies to a client that never reads");
    Child server;
    int port = 0;
    if (!startServer(Kind::Pratlin, server, port, row.error))
        return row;
    const double rate = 0.5 * timeRepliesPerSecond(port);
    if (rate <= 0) {
        row.error = "no time replies came";
        return row;
    }
    StoppedReader client;
    if (!client.connect(port, "z", row.error))
        return row;
    usleep(100000);
    row.before = serverStat(server);
    StatPeaks peaks(server);
    peaks.start(spareCpu(2));
    const std::int64_t t0 = nowNs();
    pinThisThread(spareCpu(0));
    // Blobs of 16 requests at the pace set, each a send of its own.
    std::string blob;
    for (int i = 0; i < 16; ++i)
        blob += "\x01tim";
    for (long long i = 0;; ++i) {
        const std::int64_t at = t0 + std::int64_t(double(i * 16) / rate * 1e9);
        for (std::int64_t now = nowNs(); now < at; now = nowNs())
            usleep(useconds_t(std::min<std::int64_t>((at - now) / 1000, 1000)));
        if (::send(client.fd(), blob.data(), blob.size(), MSG_NOSIGNAL) < 0
            || (i % 64 == 0 && client.probe()))
            break;
        row.messages += 16;
        if (nowNs() - t0 > kTimeoutSeconds * 1'000'000'000LL) {
            row.error = "never cut off";
            break;
        }
    }
    pinThisThread(-1);
    row.seconds = double(nowNs() - t0) * 1e-9;
    usleep(300000);
    row.peak = peaks.stop();
    row.after = serverStat(server);
    server.stop();
    return row;
}

CostRow frames(long long frameBytes, const std::string &what)
{
    CostRow row;
    row.what = what;
    row.messageBytes = frameBytes;
    progress("queue cost: " + what + " to a client that never reads");
    Child server;
    int port = 0;
    if (!startServer(Kind::Pratlin, server, port, row.error))
        return row;
    // The sender "s" reads its own lines back; each is said once the last
    // has come back, so that each is one message, and its frame
    // ("s: ", CR LF, the text, CR LF) frameBytes long.
    const int sender = connectClient(port);
    StoppedReader client;
    if (sender < 0 || !writeAll(sender, nameAnnouncement("s"))
        || !client.connect(port, "z", row.error)) {
        if (row.error.empty())
            row.error = "the sender cannot connect";
        return row;
    }
    usleep(100000);
    row.before = serverStat(server);
    StatPeaks peaks(server);
    peaks.start(spareCpu(2));
    std::atomic<long long> echoed {0};
    std::atomic<bool> stop {false};
    std::thread echo([&] {
        pinThisThread(spareCpu(1));
        std::vector<char> buffer(1024 * 1024);
        while (!stop.load()) {
            pollfd p {sender, POLLIN, 0};
            if (poll(&p, 1, 20) <= 0)
                continue;
            const ssize_t n = ::recv(sender, buffer.data(), buffer.size(), MSG_DONTWAIT);
            if (n == 0)
                break;
            if (n > 0)
                echoed += n;
        }
    });
    pinThisThread(spareCpu(0));
    // Lines of one size in sends of their own make TCP's segment that size,
    // and then each looks cut to the server and waits out its rest timer.
    // One larger line first makes the segments it knows larger.
    const std::string warmUp(kWarmUpBytes, 'w');
    if (!writeAll(sender, warmUp, 60000))
        row.error = "the sender was cut off";
    for (const std::int64_t at = nowNs();
         row.error.empty() && echoed.load() < kWarmUpBytes + 7 && nowNs() - at < 5'000'000'000LL;)
        usleep(1000);
    const long long warmedUp = echoed.load();
    // Two segments of one size in a row set the receiver's segment size to
    // it again: the lines alternate by a byte.
    const std::string texts[2] = {std::string(std::size_t(frameBytes - 7), 'x'),
                                  std::string(std::size_t(frameBytes - 6), 'x')};
    long long sent = warmedUp;
    // A long line leaves corked, in whole segments, as the client sends it.
    const int cork = frameBytes > 4096 ? 1 : 0;
    const std::int64_t t0 = nowNs();
    std::int64_t probed = t0;
    while (row.error.empty()) {
        setsockopt(sender, IPPROTO_TCP, TCP_CORK, &cork, sizeof cork);
        const std::string &text = texts[row.messages % 2];
        if (!writeAll(sender, text, 60000)) {
            row.error = "the sender was cut off";
            break;
        }
        const int uncork = 0;
        setsockopt(sender, IPPROTO_TCP, TCP_CORK, &uncork, sizeof uncork);
        ++row.messages;
        sent += static_cast<long long>(text.size()) + 7;
        bool cutOff = false;
        while (echoed.load() < sent && !cutOff) {
            usleep(20);
            const std::int64_t now = nowNs();
            if (now - probed > 50'000'000) {
                cutOff = client.probe();
                probed = now;
            }
            if (now - t0 > kTimeoutSeconds * 1'000'000'000LL) {
                row.error = "never cut off";
                break;
            }
        }
        if (cutOff || client.probe())
            break;
    }
    pinThisThread(-1);
    row.seconds = double(nowNs() - t0) * 1e-9;
    usleep(300000);
    stop = true;
    echo.join();
    row.asOneFrame = echoed.load() == sent;
    row.peak = peaks.stop();
    row.after = serverStat(server);
    ::close(sender);
    server.stop();
    return row;
}

} // namespace

void runQueueCosts()
{
    std::vector<CostRow> rows;
    rows.push_back(timeReplies());
    rows.push_back(frames(1024, "frames of 1 KiB"));
    rows.push_back(frames(64 * 1024, "frames of 64 KiB"));
    rows.push_back(frames(MiB, "frames of 1 MiB"));

    Table t("16c. What a queued message costs: a client that never reads, until it is cut off",
            {"messages", "bytes each", "sent until cut off", "took (s)",
             "Δ VmRSS at the peak (KiB)", "Δ log (KiB)", "Δ heap at the peak (KiB)",
             "held: the peak less after the cut-off (KiB)",
             "held ÷ (64 MiB + one message) (0.95 to 1.05)"});
    for (const CostRow &r : rows) {
        if (!r.error.empty() || !r.before.ok || !r.peak.ok || !r.after.ok) {
            t.row({r.what, thousands(double(r.messageBytes)),
                   "failed: " + (r.error.empty() ? std::string("no stat") : r.error), "", "", "",
                   "", "", ""});
            continue;
        }
        const double held = double(r.peak.heapKib - r.after.heapKib) * 1024;
        const double bound = double(kSendQueueLimit + r.messageBytes);
        const double ratio = held / bound;
        std::string judgedText = judged(ratio, ratio >= 0.95 && ratio <= 1.05);
        if (!r.asOneFrame)
            judgedText += " (some lines came back in pieces)";
        t.row({r.what, thousands(double(r.messageBytes)), thousands(double(r.messages)),
               format("%.1f", r.seconds), thousands(double(r.peak.rssKib - r.before.rssKib)),
               thousands(double(r.after.logBytes - r.before.logBytes) / 1024),
               thousands(double(r.peak.heapKib - r.before.heapKib)), thousands(held / 1024),
               judgedText});
    }
    t.note("A fresh server for each row; the client has a 4 KB receive buffer and never reads, "
           "and the server counts it out at the first message that finds more than 64 MiB "
           "queued behind the one it is being sent. Time replies: it asks the time, in sends "
           "of 16 requests, at half the rate at which the server answers a client that reads "
           "(so that its requests do not wait in the server's queue of reads). Frames: another "
           "client says, after one line of 6,000 bytes, lines whose relay frame is that long "
           "(and a byte more every other line), "
           "each once its own copy has come back (one message each; those above 4 KiB corked "
           "while written, as the client writes them); the lines are logged too (Δ log). The heap "
           "is what the server's "
           "allocator has handed out and not had back (mallinfo2), read about every "
           "millisecond through the benchmark server's stat; \"after the cut-off\" 0.3 s "
           "after the client's connection was found closed, when its queue is gone and the "
           "log stays. The message being sent and one that came once the bound was passed may "
           "be held beside the 64 MiB.");
    emit(t);
}
