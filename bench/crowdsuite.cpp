// One line to a crowd: 10,000 connected clients (one sender, 9,999
// receivers), the time from the send of a line to its arrival at the last.
#include "driver.h"
#include "loadprocess.h"
#include "servers.h"
#include "suites.h"

#include <algorithm>
#include <map>

namespace {

constexpr int kLineBytes = 40;

// 10,000 in a full run; --quick makes do with fewer, since ngIRCd alone takes
// minutes to take 10,000 in.
int crowdSize()
{
    return g_options.quick ? 2000 : 10000;
}

// One server's outcome. An empty error means that the figures hold; runCrowd tests it before it
// reads them.
struct Crowd
{
    std::string error;
    LockstepResult lines;
    double openSeconds = 0;
};

// Every early return leaves error set, and the destructors then end whatever was started. They run
// in reverse order, clients before server, which is why the normal path stops the server by hand.
Crowd measure(Kind kind, int lines)
{
    progress(format("crowd: %s with %d clients", kindName(kind), crowdSize()));
    Crowd c;
    Child server;
    int port = 0;
    if (!startServer(kind, server, port, c.error))
        return c;
    // Taken after startServer has returned, so openSeconds covers taking the clients in but not
    // the server's own start.
    const std::int64_t t0 = nowNs();
    LoadProcess clients;
    // One less than the crowd, since the sender is a client too: 10,000 are 9,999 receivers and
    // one sender.
    if (!clients.open(kind, port, server.pid(), crowdSize() - 1, g_cpus, c.error))
        return c;
    c.openSeconds = double(nowNs() - t0) * 1e-9;
    c.lines = clients.lockstep(kLineBytes, 0, lines);
    if (!c.lines.ok)
        c.error = c.lines.error;
    // Ended before the clients: an IRC server would announce 10,000 departures.
    server.stop();
    return c;
}

} // namespace

void runCrowd()
{
    // Sixteen descriptors are kept spare. A full run thus needs a budget of 10,016, which is a
    // descriptor limit of 10,272 after the 256 that connectionBudget sets aside.
    if (crowdSize() + 16 > connectionBudget()) {
        progress(format("crowd: %d clients need more descriptors than allowed", crowdSize()));
        return;
    }
    const int lines = g_options.quick ? 5 : 15;
    const std::vector<Kind> kinds = chosenKinds({std::begin(kAllKinds), std::end(kAllKinds)});
    std::map<int, Crowd> results;
    // Stays 0 until an IRC server has given a median. The ratio is then 0 too, which the table
    // shows as not measured.
    double best = 0;
    for (const Kind k : kinds) {
        results[int(k)] = measure(k, lines);
        const Crowd &c = results[int(k)];
        if (isIrc(k) && c.error.empty() && c.lines.p50Ms > 0)
            best = best > 0 ? std::min(best, c.lines.p50Ms) : c.lines.p50Ms;
    }
    Table t(format("9. One line to %s connected clients: send to the last receiver",
                   thousands(crowdSize()).c_str()),
            {"server", "median (ms)", "p99 (ms)", "lines/s", "median ÷ best IRC (≤ 1.0)",
             "connecting took (s)"});
    // A second pass, because the ratios need the best IRC median, known only once all servers have
    // run.
    for (const Kind k : kinds) {
        const Crowd &c = results[int(k)];
        if (!c.error.empty()) {
            t.row({kindName(k), "failed: " + c.error, "", "", "", ""});
            continue;
        }
        const double ratio = best > 0 ? c.lines.p50Ms / best : 0;
        t.row({kindName(k), milliseconds(c.lines.p50Ms), milliseconds(c.lines.p99Ms),
               format("%.1f", c.lines.linesPerSecond),
               k == Kind::Pratlin ? judged(ratio, ratio <= 1.0) : ratioText(ratio),
               format("%.1f", c.openSeconds)});
    }
    t.note(format("One sender and %s receivers, all connected and registered; %d lines of %d "
                  "bytes in lock-step (the next once every receiver has the last). IRC: the "
                  "receivers in channels of at most 200, or in 25 where that takes more (25 "
                  "targets is what ngIRCd takes in one PRIVMSG); each line one PRIVMSG to all.",
                  thousands(crowdSize() - 1).c_str(), lines, kLineBytes));
    emit(t);
}
