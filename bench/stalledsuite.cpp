// Readers that stopped: K clients ask for a log of about 3 MB and never read
// a byte of it, and the server goes on relaying to 2,000 readers that keep
// up. The fan-out time of one line with K = 0 and K = 2,000; Pratlin alone
// (IRC servers keep no log).
#include "driver.h"
#include "loadprocess.h"
#include "procstatus.h"
#include "rawclient.h"
#include "servers.h"
#include "suites.h"

#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

namespace {

constexpr int kReaders = 2000;
constexpr int kStalled[] = {0, 2000};
constexpr int kLogEntries = 33000; // about 3 MB of entries of the real form

struct Stalled
{
    std::string error;
    int k = 0;
    long long logBytes = 0;
    LockstepResult lines;
    long rssKib = -1;
    int cutOff = 0; // stalled connections the server closed
    int replying = 0; // stalled connections with some of a reply waiting
};

// K connections that announce themselves, ask for the log and never read;
// in groups, each group's requests after a pause, so that announcement and
// request reach the server as two messages.
std::vector<int> stallClients(int port, int k, std::string &error)
{
    std::vector<int> fds;
    for (int first = 0; first < k; first += 100) {
        std::vector<int> group;
        for (int i = first; i < std::min(k, first + 100); ++i) {
            const int fd = connectClient(port, true);
            if (fd < 0) {
                error = "a stalled client cannot connect";
                closeAll(fds);
                closeAll(group);
                return {};
            }
            writeAll(fd, nameAnnouncement(clientName('k', i)));
            group.push_back(fd);
        }
        usleep(30000);
        for (const int fd : group)
            writeAll(fd, "\x01log");
        fds.insert(fds.end(), group.begin(), group.end());
    }
    return fds;
}

// Connections with bytes waiting unread: the log reply has begun.
int withDataWaiting(const std::vector<int> &fds)
{
    int waiting = 0;
    for (const int fd : fds) {
        int bytes = 0;
        if (ioctl(fd, FIONREAD, &bytes) == 0 && bytes > 0)
            ++waiting;
    }
    return waiting;
}

Stalled measure(int k)
{
    progress(format("stalled readers: %d readers, %d stalled", kReaders, k));
    Stalled s;
    s.k = k;
    Child server;
    int port = 0;
    if (!startServer(Kind::Pratlin, server, port, s.error))
        return s;
    bool ok = false;
    server.writeLine("add " + std::to_string(kLogEntries));
    server.waitFor("added ", 120000, ok);
    server.writeLine("stat");
    s.logBytes = static_cast<long long>(field(server.waitFor("stat ", 60000, ok), "log_bytes"));
    // The stalled clients take the lower slots: every relay passes them
    // before it reaches the readers.
    std::vector<int> stalled = stallClients(port, k, s.error);
    if (!s.error.empty())
        return s;
    LoadProcess readers;
    if (!readers.open(Kind::Pratlin, port, server.pid(), kReaders, g_cpus, s.error)) {
        closeAll(stalled);
        return s;
    }
    s.replying = withDataWaiting(stalled);
    s.lines = readers.lockstep(40, g_options.quick ? 0.5 : 1.5, 30);
    if (!s.lines.ok)
        s.error = s.lines.error;
    server.writeLine("stat");
    s.rssKib = long(field(server.waitFor("stat ", 60000, ok), "rss_kib"));
    s.cutOff = closedByServer(stalled);
    server.stop();
    readers.close();
    closeAll(stalled);
    return s;
}

} // namespace

void runStalledReaders()
{
    if (kReaders + kStalled[1] + 64 > connectionBudget()) {
        progress("stalled readers: more connections than this process may hold");
        return;
    }
    std::vector<Stalled> results;
    for (const int k : kStalled)
        results.push_back(measure(k));
    Table t("10. Stalled readers: one line to 2,000 readers while K clients do not read their "
            "log reply",
            {"K stalled", "log (MB)", "fan-out p50 (ms)", "fan-out p99 (ms)", "lines/s",
             "server VmRSS (KiB)", "stalled with a reply begun", "stalled cut off",
             "p50 ÷ p50 at K = 0 (≤ 1.5)"});
    const double base = results.front().error.empty() ? results.front().lines.p50Ms : 0;
    for (const Stalled &s : results) {
        if (!s.error.empty()) {
            t.row({thousands(s.k), "failed: " + s.error, "", "", "", "", "", "", ""});
            continue;
        }
        const double ratio = base > 0 ? s.lines.p50Ms / base : 0;
        t.row({thousands(s.k), format("%.1f", double(s.logBytes) / 1e6),
               milliseconds(s.lines.p50Ms), milliseconds(s.lines.p99Ms),
               format("%.1f", s.lines.linesPerSecond), thousands(double(s.rssKib)),
               format("%d of %d", s.replying, s.k), format("%d of %d", s.cutOff, s.k),
               s.k == 0 ? std::string("1.00") : judged(ratio, ratio <= 1.5)});
    }
    t.note(format(
        "Pratlin's real server window with a log of %s entries of the real form. The K clients "
        "connect first (the lower slots), announce themselves, ask for the log and never read; "
        "their receive buffers are small (4 KB asked), so the server holds nearly all of "
        "each reply. Then one sender and %s readers connect, and 40-byte lines go in lock-step "
        "(the next once every reader has the last) for at least %.1f s and 30 lines: the fan-out "
        "time is from a send to the last reader's copy. \"With a reply begun\": stalled clients "
        "with reply bytes waiting unread in their kernel buffer before the lines; \"cut off\": "
        "those the server had closed by the end.",
        thousands(kLogEntries).c_str(), thousands(kReaders).c_str(), g_options.quick ? 0.5 : 1.5));
    emit(t);
}
