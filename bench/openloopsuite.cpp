// Senders on their own clocks: every sender sends at a steady rate whatever
// comes back, as people in a chat do; the time of a line runs from when it
// was due to its arrival at the last receiver.
#include "driver.h"
#include "loadprocess.h"
#include "servers.h"
#include "suites.h"

#include <algorithm>
#include <map>
#include <unistd.h>

namespace {

struct Load
{
    int senders;
    double rate; // lines per second per sender
    int receivers;
};

// 500 lines/s to 500 receivers make 250,000 deliveries a second; kOne makes 200,000 from a single
// sender. The titles and notes below spell these loads out as text, down to the 20 ms and 5 ms
// between lines, so they must change together.
constexpr Load kMany = {10, 50, 500};
constexpr Load kOne = {1, 200, 1000};
constexpr int kLineBytes = 40;

// One kind under one load, with a server started for this run alone. A failure to start or connect
// returns early with the error; the printers take a result with zero lines as failed and show that
// error.
OpenLoopResult measure(Kind kind, const Load &load, double seconds)
{
    progress(format("open loop: %s, %d sender%s at %.0f lines/s, %d receivers", kindName(kind),
                    load.senders, load.senders == 1 ? "" : "s", load.rate, load.receivers));
    OpenLoopResult result;
    Child server;
    int port = 0;
    if (!startServer(kind, server, port, result.error))
        return result;
    LoadProcess clients;
    if (!clients.open(kind, port, server.pid(), load.receivers, g_cpus, result.error, load.senders))
        return result;
    result = clients.openLoop(kLineBytes, load.rate, seconds);
    // Ended before the clients: an IRC server would announce every departure.
    server.stop();
    return result;
}

// Three lost lines of 2,500 read "3 of 2500".
std::string lossText(const OpenLoopResult &r)
{
    return r.lost ? format("%llu of %llu", static_cast<unsigned long long>(r.lost),
                           static_cast<unsigned long long>(r.lines))
                  : std::string("none");
}

// The yardstick of the ratio columns: the lowest p99 among the IRC servers that have lines. A p99
// of 0 is passed over, since it would beat the real ones: 4, 0 and 3 ms give 3. Returns 0 when no
// IRC server has a usable result. Indexing the map adds an empty result for a kind it lacks, hence
// the non-const reference.
double bestIrcP99(const std::vector<Kind> &kinds, std::map<int, OpenLoopResult> &results)
{
    double best = 0;
    for (const Kind k : kinds) {
        const OpenLoopResult &r = results[int(k)];
        if (isIrc(k) && r.lines && r.p99Ms > 0)
            best = best > 0 ? std::min(best, r.p99Ms) : r.p99Ms;
    }
    return best;
}

void printMany(const std::vector<Kind> &kinds, std::map<int, OpenLoopResult> &results,
               double seconds)
{
    const double best = bestIrcP99(kinds, results);
    Table t("8. Open loop: 10 senders at 50 lines/s each, 500 receivers",
            {"server", "p50 (ms)", "p99 (ms)", "p99 ÷ best IRC p99 (≤ 2.0)", "senders' p99 (ms)",
             "slowest sender ÷ fastest (≤ 2.0)", "lines lost"});
    for (const Kind k : kinds) {
        const OpenLoopResult &r = results[int(k)];
        if (!r.lines) {
            t.row({kindName(k), "failed: " + r.error, "", "", "", "", ""});
            continue;
        }
        const auto [low, high] = std::minmax_element(r.senderP99Ms.begin(), r.senderP99Ms.end());
        // How evenly the server treats its senders: p99s from 3 to 4.5 ms give 1.5. A lowest value
        // of 0 gives 0 rather than a division by zero.
        const double spread = *low > 0 ? *high / *low : 0;
        // Stays 0 when there is no IRC result to compare with. Only Pratlin's ratio is judged
        // against the limit in the heading; the others show theirs plain.
        const double ratio = best > 0 ? r.p99Ms / best : 0;
        t.row({kindName(k), milliseconds(r.p50Ms), milliseconds(r.p99Ms),
               k == Kind::Pratlin ? judged(ratio, ratio <= 2.0) : ratioText(ratio),
               milliseconds(*low) + " to " + milliseconds(*high),
               k == Kind::Pratlin ? judged(spread, spread <= 2.0) : ratioText(spread),
               lossText(r)});
    }
    t.note(
        format("Each sender sends a %d-byte line every 20 ms on its own clock for %.0f s, whatever "
               "comes back; the ten clocks are 2 ms apart. A line's time runs from when it was due "
               "(a send that had to wait counts as late) to its arrival at the last of the 500 "
               "receivers. A lost line is one that some receiver still lacked 30 s after the last "
               "send; a sender's p99 is over its delivered lines.",
               kLineBytes, seconds));
    emit(t);

    // The same results turned round: a row per sender, a column per kind. Head and cells both
    // follow the order of kinds, which keeps them in line.
    std::vector<std::string> head = {"sender"};
    for (const Kind k : kinds)
        head.push_back(kindName(k));
    Table s("8b. Open loop: every sender's p99 (ms), and its lines lost", head);
    for (int i = 0; i < kMany.senders; ++i) {
        std::vector<std::string> row = {format("s%d", i)};
        for (const Kind k : kinds) {
            const OpenLoopResult &r = results[int(k)];
            // A result without a p99 for this sender still gets a cell, so that the kinds after it
            // stay under their own headings.
            if (std::size_t(i) >= r.senderP99Ms.size()) {
                row.push_back("—");
                continue;
            }
            // Indexed by sender like senderP99Ms; the size test above looks at that vector alone,
            // so this one must be at least as long.
            const std::uint64_t lost = r.senderLost[std::size_t(i)];
            row.push_back(milliseconds(r.senderP99Ms[std::size_t(i)])
                          + (lost ? format(" (%llu lost)", static_cast<unsigned long long>(lost))
                                  : std::string()));
        }
        s.row(row);
    }
    s.note("s0 holds the first slot of the server, s9 the tenth; the receivers come after.");
    emit(s);
}

void printOne(const std::vector<Kind> &kinds, std::map<int, OpenLoopResult> &results,
              double seconds)
{
    const double best = bestIrcP99(kinds, results);
    Table t("8c. Open loop: one sender at 200 lines/s, 1,000 receivers",
            {"server", "p50 (ms)", "p99 (ms)", "p99 ÷ best IRC p99 (≤ 2.0)", "lines lost"});
    for (const Kind k : kinds) {
        const OpenLoopResult &r = results[int(k)];
        if (!r.lines) {
            t.row({kindName(k), "failed: " + r.error, "", "", ""});
            continue;
        }
        const double ratio = best > 0 ? r.p99Ms / best : 0;
        t.row({kindName(k), milliseconds(r.p50Ms), milliseconds(r.p99Ms),
               k == Kind::Pratlin ? judged(ratio, ratio <= 2.0) : ratioText(ratio), lossText(r)});
    }
    t.note(format("A %d-byte line every 5 ms for %.0f s, timed as in table 8; the target is "
                  "that of table 8.",
                  kLineBytes, seconds));
    emit(t);
}

} // namespace

void runOpenLoop()
{
    const double seconds = g_options.quick ? 2.0 : 5.0;
    const std::vector<Kind> kinds = chosenKinds({std::begin(kAllKinds), std::end(kAllKinds)});
    std::map<int, OpenLoopResult> many;
    std::map<int, OpenLoopResult> one;
    // Every kind is measured before the table is printed, because each ratio needs the best IRC
    // p99 of the whole set.
    for (const Kind k : kinds)
        many[int(k)] = measure(k, kMany, seconds);
    printMany(kinds, many, seconds);
    for (const Kind k : kinds)
        one[int(k)] = measure(k, kOne, g_options.quick ? 2.0 : 3.0);
    // The seconds must match those given to measure above, since the note under the table prints
    // them.
    printOne(kinds, one, g_options.quick ? 2.0 : 3.0);
}
