// One sender and N receivers on every server: the lock-step runs, repeated
// with the servers' order rotated, and the runs of the first tables (a window
// of lines, a steady rate, the memory of idle clients).
#include "driver.h"
#include "loadprocess.h"
#include "procstatus.h"
#include "servers.h"
#include "suites.h"

#include <algorithm>
#include <fstream>
#include <map>
#include <unistd.h>

namespace {

// Index s, 0 or 1, picks a line size here and the matching element in every two-element array of
// Figures. The loops that run to 2 depend on this, so a third size means widening those arrays and
// loops as well.
constexpr int kLineBytes[] = {40, 400};
// Used by the throughput runs alone: lock-step keeps one line under way, and the latency runs go
// by the clock.
constexpr int kWindow = 16;

// A server with its clients connected, held by a load generator process of
// their own.
struct Running
{
    // Server and load generator belong together for the whole of one N: opened once, used in every
    // repetition, closed by closeRunning.
    Child server;
    int port = 0;
    LoadProcess load;
    // Negative means not measured, which the memory table shows as a dash.
    long rssBefore = -1;
    long rssAfter = -1;
};

// Starts the server, reads its memory without clients, connects the sender and n receivers, and
// reads the memory again. Returns false with error set if the server does not start or the clients
// cannot all be connected.
bool openRunning(Kind kind, int n, Running &r, std::string &error)
{
    progress(format("fan-out: %s, %d receivers: connecting", kindName(kind), n));
    if (!startServer(kind, r.server, r.port, error))
        return false;
    // The server gets 0.1 s after its start before the first reading, so that start-up work still
    // going on is less likely to count as memory of the clients.
    usleep(100000);
    r.rssBefore = BenchProc::residentKiB(r.server.pid());
    if (!r.load.open(kind, r.port, r.server.pid(), n, g_cpus, error)) {
        // The caller only drops its entry on failure, so a server that did start is ended here.
        r.server.stop();
        return false;
    }
    // By now every receiver has had the warm-up line; the pause lets the server finish what the
    // connecting caused before its memory is read.
    usleep(200000);
    r.rssAfter = BenchProc::residentKiB(r.server.pid());
    return true;
}

void closeRunning(Running &r)
{
    // The server is ended first: an IRC server would otherwise announce
    // every client's departure to all the others.
    r.server.stop();
    r.load.close();
}

// What one server did at one N.
struct Figures
{
    // Set when the server or its clients could not be brought up; nothing else is filled in then.
    // A run that fails later carries its error in its own result.
    std::string error;
    // One entry per repetition, in order, for each line size.
    std::vector<LockstepResult> lockstep[2];
    // Stays false above 1,000 receivers and for a server that never opened, so that zeros are not
    // printed as measured throughput.
    bool firstTables = false; // the window and steady-rate runs were made
    ThroughputResult throughput[2];
    LatencyResult latency[2];
    long rssBefore = -1;
    long rssAfter = -1;
};

using FigureMap = std::map<std::pair<int, int>, Figures>; // (N, kind)

// How long and how often to measure. The defaults are those of a full run; runFanout shortens them
// for --quick.
struct Plan
{
    int repetitions = 5;
    double lockSeconds = 0.6;
    // A lock-step run ends only when both the time and this count are reached. A server that
    // manages 10 lines a second has sent 6 after 0.6 s, and so goes on for about 3 s.
    int lockMinLines = 30;
    double windowSeconds = 1.0;
    int latencyLines = 200;
};

// One repetition: a run at each line size, its result appended to what earlier repetitions left in
// f.
void measureLockstep(Kind kind, int n, LoadProcess &load, Figures &f, const Plan &plan)
{
    for (int s = 0; s < 2; ++s) {
        // The last number in the name is the count of results stored so far, which is the
        // repetition counted from 0: the third repetition with 400-byte lines ends in
        // "-400-2.txt". It has to be worked out before the push_back below. An empty name is
        // passed when no dump was asked for.
        const std::string dump = g_options.dump
            ? g_options.out
                + format("/lockstep-%d-%d-%d-%d.txt", int(kind), n, kLineBytes[s],
                         int(f.lockstep[s].size()))
            : std::string();
        // A failed run is stored too, so that summarize can report it and the count keeps matching
        // the repetition.
        f.lockstep[s].push_back(
            load.lockstep(kLineBytes[s], plan.lockSeconds, plan.lockMinLines, dump));
    }
}

// Made once per server and N, since the results are assigned and not appended: a second call would
// replace the first one's figures.
void measureFirstTables(Kind kind, int n, LoadProcess &load, Figures &f, const Plan &plan)
{
    for (int s = 0; s < 2; ++s) {
        const std::string dump = g_options.dump
            ? g_options.out + format("/latency-%d-%d-%d.txt", int(kind), n, kLineBytes[s])
            : std::string();
        // At 100 lines a second, the 200 lines of a full run take about 2 s.
        f.latency[s] = load.latency(kLineBytes[s], plan.latencyLines, 100.0, dump);
    }
    for (int s = 0; s < 2; ++s)
        f.throughput[s] = load.throughput(kLineBytes[s], kWindow, plan.windowSeconds);
    f.firstTables = true;
}

// The order of the servers in repetition rep: each starts a repetition once.
std::vector<Kind> rotated(const std::vector<Kind> &kinds, int rep)
{
    std::vector<Kind> order = kinds;
    // With three servers A, B, C, repetition 4 rotates by 4 % 3 = 1 and gives B, C, A. The test
    // for an empty list keeps the remainder from dividing by zero.
    if (!order.empty())
        std::rotate(order.begin(), order.begin() + rep % int(order.size()), order.end());
    return order;
}

// Measures every server at one N and leaves results and errors in figures under (n, kind). All
// servers stay up until the last repetition is done.
void measureAtN(int n, const std::vector<Kind> &kinds, const Plan &plan, FigureMap &figures)
{
    // The same limit selects the sizes in printFirstTables; the two must be changed together, or
    // rows appear for runs that were never made.
    const bool firstTables = n <= 1000;
    // Every server's clients connected at once, each server's in a load
    // generator of its own: the repetitions then rotate between servers that
    // are all ready, and nobody connects twice.
    std::map<int, Running> running;
    for (const Kind k : kinds) {
        std::string error;
        // The entry is created inside the map and filled there, so server and load generator never
        // have to be moved.
        if (!openRunning(k, n, running[int(k)], error)) {
            figures[{n, int(k)}].error = error;
            progress("  " + error);
            // Without its entry the server is skipped in every repetition; the error stored above
            // is what the tables then show.
            running.erase(int(k));
        }
    }
    for (int rep = 0; rep < plan.repetitions; ++rep) {
        progress(format("fan-out: %d receivers, lock-step repetition %d of %d", n, rep + 1,
                        plan.repetitions));
        for (const Kind k : rotated(kinds, rep)) {
            auto it = running.find(int(k));
            if (it == running.end())
                continue;
            Figures &f = figures[{n, int(k)}];
            measureLockstep(k, n, it->second.load, f, plan);
            // The extra runs follow the server's first lock-step run, on the same connections. The
            // memory was read before that, when the clients connected, so no measured traffic is
            // in it.
            if (rep == 0 && firstTables)
                measureFirstTables(k, n, it->second.load, f, plan);
        }
    }
    for (auto &[k, r] : running) {
        // Only servers that opened are in this map; the others keep their -1.
        figures[{n, k}].rssBefore = r.rssBefore;
        figures[{n, k}].rssAfter = r.rssAfter;
        closeRunning(r);
    }
}

// The medians over the repetitions.
struct Summary
{
    bool ok = false;
    std::string note;
    double linesPerSecond = 0;
    double p50Ms = 0;
    double p99Ms = 0;
};

// Reduces the repetitions at line size s to one row. One failed repetition fails the whole
// summary, so a median never hides it. Each figure has its own median, so p50 and p99 may come
// from different repetitions: rates of 900, 1,200 and 1,000 give 1,000.
Summary summarize(const Figures &f, int s)
{
    Summary m;
    if (!f.error.empty()) {
        m.note = "failed: " + f.error;
        return m;
    }
    std::vector<double> rate, p50, p99;
    for (const LockstepResult &r : f.lockstep[s]) {
        if (!r.ok) {
            m.note = "failed: " + r.error;
            return m;
        }
        rate.push_back(r.linesPerSecond);
        p50.push_back(r.p50Ms);
        p99.push_back(r.p99Ms);
    }
    // No error and no runs: this N was not measured, which is not a failure.
    if (rate.empty()) {
        m.note = "—";
        return m;
    }
    m.ok = true;
    m.linesPerSecond = median(rate);
    m.p50Ms = median(p50);
    m.p99Ms = median(p99);
    return m;
}

// Prints the tables of the runs made once per server, for sizes up to 1,000 only.
void printFirstTables(const std::vector<int> &sizes, const std::vector<Kind> &kinds,
                      FigureMap &figures, const Plan &plan)
{
    std::vector<int> small;
    for (const int n : sizes) {
        if (n <= 1000)
            small.push_back(n);
    }
    if (small.empty())
        return;
    // Looking up a pair that was never measured adds empty figures for it, which is why the map is
    // not const here.
    auto get = [&](int n, Kind k) -> const Figures & { return figures[{n, int(k)}]; };

    std::vector<std::string> head = {"line", "N"};
    for (const Kind k : kinds)
        head.push_back(kindName(k));
    head.push_back("Pratlin ÷ ngIRCd (≥ 1.0)");
    head.push_back("Pratlin ÷ bare (≥ 0.5 at N ≥ 100)");
    head.push_back("loss");
    Table t("1. Fan-out throughput: lines per second delivered to every receiver", head);
    std::vector<std::string> cpuHead = {"line", "N"};
    for (const Kind k : kinds)
        cpuHead.push_back(kindName(k));
    Table cpu("1b. Server CPU time per line in those runs (µs)", cpuHead);
    for (int s = 0; s < 2; ++s) {
        for (const int n : small) {
            std::vector<std::string> row = {format("%d B", kLineBytes[s]), thousands(n)};
            // Both tables start their rows with the same two cells, line size and N.
            std::vector<std::string> cpuRow = row;
            std::string loss = "none";
            for (const Kind k : kinds) {
                const Figures &f = get(n, k);
                const ThroughputResult &r = f.throughput[s];
                if (!f.firstTables) {
                    row.push_back("failed: " + f.error);
                    cpuRow.push_back("—");
                    loss = "CHECK";
                    continue;
                }
                row.push_back(thousands(r.linesPerSecond) + (r.ok ? "" : " (" + r.error + ")"));
                cpuRow.push_back(format("%.1f", r.serverCpuPerLineUs));
                // The loss cell is shared by the whole row: one server with a missing or doubled
                // copy is enough to change it.
                if (r.missing || r.duplicates)
                    loss = "CHECK";
            }
            const double p = get(n, Kind::Pratlin).throughput[s].linesPerSecond;
            const double vsIrc = p / get(n, Kind::Ngircd).throughput[s].linesPerSecond;
            const double vsBare = p / get(n, Kind::Bare).throughput[s].linesPerSecond;
            row.push_back(judged(vsIrc, vsIrc >= 1.0));
            // Below 100 receivers the ratio to the bare relay is shown without a verdict: 0.4 at N
            // = 10 is merely printed, but at N = 100 it is held against 0.5.
            row.push_back(n >= 100 ? judged(vsBare, vsBare >= 0.5) : ratioText(vsBare));
            row.push_back(loss);
            t.row(row);
            cpu.row(cpuRow);
        }
    }
    t.note(format("One sender, N receivers; the sender keeps at most %d lines that some receiver "
                  "still lacks (a line counts once every receiver has it), for about %.1f s per "
                  "run. Every receiver's copy of every line is checked off a bitmap: \"loss "
                  "none\" means no copy was missing or doubled on any server.",
                  kWindow, plan.windowSeconds));
    emit(t);
    emit(cpu);

    std::vector<std::string> latHead = {"line", "N"};
    for (const Kind k : kinds) {
        latHead.push_back(std::string(kindName(k)) + " p50");
        latHead.push_back(std::string(kindName(k)) + " p99");
    }
    latHead.push_back("Pratlin p99 ÷ ngIRCd p99 (≤ 1.0)");
    Table l("2. Latency at 100 lines/s: send to the last receiver, ms", latHead);
    for (int s = 0; s < 2; ++s) {
        for (const int n : small) {
            std::vector<std::string> row = {format("%d B", kLineBytes[s]), thousands(n)};
            for (const Kind k : kinds) {
                const LatencyResult &r = get(n, k).latency[s];
                // A run that was not ok still shows its figures, marked; only a run without any
                // lines gets a dash.
                const std::string lost = r.ok ? "" : " (lost)";
                row.push_back(r.lines ? milliseconds(r.p50Ms) + lost : "—");
                row.push_back(r.lines ? milliseconds(r.p99Ms) + lost : "—");
            }
            const double ratio =
                get(n, Kind::Pratlin).latency[s].p99Ms / get(n, Kind::Ngircd).latency[s].p99Ms;
            row.push_back(judged(ratio, ratio <= 1.0));
            l.row(row);
        }
    }
    l.note(format("%d lines per run at a steady 100 per second, the same receivers as above.",
                  plan.latencyLines));
    emit(l);

    // The title, the heading and the divisor below are fixed to 1,000 receivers, so the table is
    // left out when that size was not run.
    if (std::find(small.begin(), small.end(), 1000) == small.end())
        return;
    Table m(
        "6a. Server memory with 1,000 idle receivers (and the sender)",
        {"server", "VmRSS started (KiB)", "VmRSS with 1,001 clients (KiB)", "per client (bytes)"});
    for (const Kind k : kinds) {
        const Figures &f = get(1000, k);
        if (f.rssBefore < 0 || f.rssAfter < 0) {
            m.row({kindName(k), "—", "—", "—"});
            continue;
        }
        // The growth in KiB is turned into bytes and shared among 1,000 receivers and one sender:
        // 10,010 KiB more makes 10,240 bytes per client.
        m.row({kindName(k), thousands(double(f.rssBefore)), thousands(double(f.rssAfter)),
               thousands(double(f.rssAfter - f.rssBefore) * 1024.0 / 1001.0)});
    }
    m.note("Measured after every client had connected, registered and received one line, "
           "before the latency and throughput runs.");
    emit(m);
}

// Prints the medians of the lock-step runs for every size and writes the rates to fanout.dat for
// plotting.
void printLockstepTables(const std::vector<int> &sizes, const std::vector<Kind> &kinds,
                         FigureMap &figures, const Plan &plan)
{
    std::vector<std::string> head = {"line", "N"};
    for (const Kind k : kinds)
        head.push_back(kindName(k));
    head.push_back("best IRC");
    head.push_back("Pratlin ÷ best IRC (≥ 1.2)");
    Table t("7. Lock-step fan-out: lines per second, the next line once every receiver has the "
            "last",
            head);

    std::vector<std::string> latHead = {"line", "N"};
    for (const Kind k : kinds)
        latHead.push_back(std::string(kindName(k)) + " p50 / p99");
    latHead.push_back("Pratlin p50 ÷ best IRC p50 (≤ 1.0)");
    latHead.push_back("Pratlin p99 ÷ best IRC p99 (≤ 1.0)");
    Table l("7b. Lock-step latency: send to the last receiver, ms", latHead);

    std::ofstream data(g_options.out + "/fanout.dat");
    data << "# N, then lines/s of every server for 40-byte lines, then for 400-byte lines:";
    for (const Kind k : kinds)
        data << " \"" << kindName(k) << "\"";
    data << "\n";
    // Rates by N in the order they are found: every server at 40 bytes, then every server at 400.
    // The header line above promises that order, so the line size must stay the outer loop. The
    // map also sorts the file by N, however the sizes were given.
    std::map<int, std::vector<double>> plotted;

    for (int s = 0; s < 2; ++s) {
        for (const int n : sizes) {
            std::vector<std::string> row = {format("%d B", kLineBytes[s]), thousands(n)};
            std::vector<std::string> latRow = row;
            Summary pratlin;
            // Zero stands for no IRC result yet in all three of these.
            double bestRate = 0;
            double bestP50 = 0;
            double bestP99 = 0;
            std::string bestName = "—";
            for (const Kind k : kinds) {
                const Summary m = summarize(figures[{n, int(k)}], s);
                // A failed or absent run still takes its place, or the later columns of that N
                // would shift to the wrong server.
                plotted[n].push_back(m.ok ? m.linesPerSecond : -1);
                if (!m.ok) {
                    row.push_back(m.note);
                    latRow.push_back(m.note);
                    continue;
                }
                row.push_back(thousands(m.linesPerSecond));
                latRow.push_back(milliseconds(m.p50Ms) + " / " + milliseconds(m.p99Ms));
                if (k == Kind::Pratlin)
                    pratlin = m;
                if (isIrc(k)) {
                    // On equal rates the server that comes first in kinds keeps the name.
                    if (m.linesPerSecond > bestRate) {
                        bestRate = m.linesPerSecond;
                        bestName = kindName(k);
                    }
                    // The lowest p50, the lowest p99 and the best rate are each sought on their
                    // own and may belong to three different servers; the name shown goes with the
                    // rate alone.
                    bestP50 = bestP50 > 0 ? std::min(bestP50, m.p50Ms) : m.p50Ms;
                    bestP99 = bestP99 > 0 ? std::min(bestP99, m.p99Ms) : m.p99Ms;
                }
            }
            // 1,300 lines a second against a best of 1,000 gives 1.3 and meets the target. If
            // either side has no result the ratio is 0, which avoids a division by zero and stays
            // below the target.
            const double rateRatio =
                pratlin.ok && bestRate > 0 ? pratlin.linesPerSecond / bestRate : 0;
            row.push_back(bestName);
            row.push_back(judged(rateRatio, rateRatio >= 1.2));
            t.row(row);
            const double p50Ratio = pratlin.ok && bestP50 > 0 ? pratlin.p50Ms / bestP50 : 0;
            const double p99Ratio = pratlin.ok && bestP99 > 0 ? pratlin.p99Ms / bestP99 : 0;
            latRow.push_back(judged(p50Ratio, p50Ratio <= 1.0));
            latRow.push_back(judged(p99Ratio, p99Ratio <= 1.0));
            l.row(latRow);
        }
    }
    const std::string how = format(
        "Median of %d repetition%s, the servers' order rotated from one repetition to the "
        "next; each run sends lines for at least %.1f s and %d lines. ",
        plan.repetitions, plan.repetitions == 1 ? "" : "s", plan.lockSeconds, plan.lockMinLines);
    t.note(how
           + "Lines per second: the lines of a run over the time from its first send to the "
             "last receiver's copy of its last line. \"Best IRC\": the fastest of ngIRCd, "
             "InspIRCd and ircd-hybrid at that N and line size.");
    l.note(how
           + "Per run, p50 and p99 of the time from a line's send to its arrival at the last "
             "receiver; shown and judged: the medians over the repetitions, against the lowest "
             "of the three IRC servers'.");
    emit(t);
    emit(l);
    for (const auto &[n, rates] : plotted) {
        data << n;
        // The -1 of a failed run becomes NaN, so that it is not plotted as a rate.
        for (const double r : rates)
            data << " " << (r > 0 ? std::to_string(r) : std::string("NaN"));
        data << "\n";
    }
}

} // namespace

// Measures all sizes first and prints afterwards, since each table spans every N.
void runFanout()
{
    // --quick leaves out 5,000: ngIRCd alone takes half a minute to take
    // 5,000 clients in.
    std::vector<int> sizes = g_options.receivers;
    // A list of receivers given in the options is taken as it is, with --quick too.
    if (sizes.empty() && g_options.quick)
        sizes = {10, 100, 1000};
    else if (sizes.empty())
        sizes = {10, 100, 1000, 5000};
    Plan plan;
    // A repetition count from the options wins over both defaults, 1 for --quick and 5 otherwise.
    plan.repetitions = g_options.repetitions > 0 ? g_options.repetitions : g_options.quick ? 1 : 5;
    if (g_options.quick) {
        plan.lockSeconds = 0.3;
        plan.lockMinLines = 20;
        plan.windowSeconds = 0.5;
        plan.latencyLines = 50;
    }
    // The order of this list is the order of the table columns and of the first repetition.
    const std::vector<Kind> kinds = chosenKinds({std::begin(kAllKinds), std::end(kAllKinds)});
    FigureMap figures;
    for (const int n : sizes) {
        // One more than N, for the sender. A size skipped here remains in sizes, so the lock-step
        // tables still have its row, with dashes for the servers.
        if (n + 1 > connectionBudget()) {
            progress(format("fan-out: %d receivers need more descriptors than allowed", n));
            continue;
        }
        measureAtN(n, kinds, plan, figures);
    }
    printFirstTables(sizes, kinds, figures, plan);
    printLockstepTables(sizes, kinds, figures, plan);
}
