// The benchmark run: starts every server measured, drives it from here, and
// prints one table per benchmark. Every comparison is a ratio of figures of
// this run; absolute times are shown, never judged.
//
//   pratlin-bench --bin <dir of the benchmark programs> --out <work dir>
//                 [--peers <dir of the unpacked IRC servers>] [--quick] [--dump]
//                 [--repetitions R] [--only fanout,log,join,klient,openloop,crowd,
//                                            stalled,memory,joins,spend,whole,paste,
//                                            flood,logreader,queuecost]
//                 [--kinds Pratlin,ngIRCd,InspIRCd,ircd-hybrid,"bare relay",
//                         "threaded bare relay"]
//                 [--receivers 10,100,1000,5000] [--cpus 3,4,5,6,7,8]
#include "child.h"
#include "driver.h"
#include "filelimit.h"
#include "servers.h"
#include "suites.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sched.h>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

// Busy time of every core so far, in clock ticks, from /proc/stat.
std::map<int, long long> busyTicks()
{
    std::map<int, long long> busy;
    std::ifstream stat("/proc/stat");
    for (std::string line; std::getline(stat, line);) {
        if (line.rfind("cpu", 0) != 0 || line.size() < 4 || !std::isdigit(line[3]))
            continue;
        std::istringstream fields(line.substr(3));
        int cpu = 0;
        long long user = 0, nice = 0, system = 0, idle = 0, iowait = 0, irq = 0, softirq = 0;
        fields >> cpu >> user >> nice >> system >> idle >> iowait >> irq >> softirq;
        busy[cpu] = user + nice + system + irq + softirq;
    }
    return busy;
}

// The cores this process may use, the idlest first: others may be building
// on this machine while the benchmark runs.
std::vector<int> idlestCpus()
{
    cpu_set_t set;
    CPU_ZERO(&set);
    sched_getaffinity(0, sizeof set, &set);
    std::vector<int> cpus;
    for (int c = 0; c < CPU_SETSIZE; ++c) {
        if (CPU_ISSET(c, &set))
            cpus.push_back(c);
    }
    const std::map<int, long long> before = busyTicks();
    usleep(300000);
    std::map<int, long long> after = busyTicks();
    std::stable_sort(cpus.begin(), cpus.end(), [&](int a, int b) {
        const long long ba = before.count(a) ? after[a] - before.at(a) : 0;
        const long long bb = before.count(b) ? after[b] - before.at(b) : 0;
        return ba < bb;
    });
    return cpus;
}

// Cores: the server gets the idlest three (one, where fewer than four are
// left for the load generator), the load generator up to three more (the
// sender one, the receiving threads the others; with one more core they
// share it). With one core all share it. Cores given with --cpus are taken
// in their order instead, so that runs to be compared take the same ones.
CpuPlan planCpus()
{
    const std::vector<int> cpus = g_options.cpus.empty() ? idlestCpus() : g_options.cpus;
    CpuPlan plan;
    if (cpus.size() < 2)
        return plan;
    const std::size_t serverCores = cpus.size() >= 6 ? 3 : 1;
    plan.server.assign(cpus.begin(), cpus.begin() + std::ptrdiff_t(serverCores));
    for (std::size_t i = serverCores; i < cpus.size() && plan.load.size() < 3; ++i)
        plan.load.push_back(cpus[i]);
    plan.sender = plan.load[0];
    if (plan.load.size() == 1)
        plan.receiver = {plan.load[0]};
    else
        plan.receiver.assign(plan.load.begin() + 1, plan.load.end());
    return plan;
}

std::string cpuText(const std::vector<int> &cpus)
{
    if (cpus.empty())
        return "any";
    std::string s;
    for (const int c : cpus) {
        if (!s.empty())
            s += ',';
        s += std::to_string(c);
    }
    return s;
}

std::vector<std::string> splitList(const char *text)
{
    std::vector<std::string> items;
    std::stringstream list(text);
    for (std::string item; std::getline(list, item, ',');)
        items.push_back(item);
    return items;
}

bool parseOptions(int argc, char *argv[])
{
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        const bool more = i + 1 < argc;
        if (a == "--bin" && more) {
            g_options.bin = argv[++i];
        } else if (a == "--out" && more) {
            g_options.out = argv[++i];
        } else if (a == "--peers" && more) {
            g_options.peers = argv[++i];
        } else if (a == "--dump") {
            g_options.dump = true;
        } else if (a == "--quick") {
            g_options.quick = true;
        } else if (a == "--repetitions" && more) {
            g_options.repetitions = std::atoi(argv[++i]);
        } else if (a == "--kinds" && more) {
            for (const std::string &k : splitList(argv[++i]))
                g_options.kinds.insert(k);
        } else if (a == "--receivers" && more) {
            for (const std::string &n : splitList(argv[++i]))
                g_options.receivers.push_back(std::atoi(n.c_str()));
        } else if (a == "--cpus" && more) {
            for (const std::string &c : splitList(argv[++i]))
                g_options.cpus.push_back(std::atoi(c.c_str()));
        } else if (a == "--only" && more) {
            for (const std::string &part : splitList(argv[++i]))
                g_options.only.insert(part);
        } else {
            return false;
        }
    }
    return !g_options.bin.empty() && !g_options.out.empty();
}

// The versions of the peers, as the run script found them.
std::string peerVersions()
{
    std::ifstream in(g_options.out + "/peers.txt");
    std::string text;
    for (std::string line; std::getline(in, line);)
        text += (text.empty() ? "" : ", ") + line;
    return text.empty() ? std::string("unknown") : text;
}

} // namespace

int main(int argc, char *argv[])
{
    if (!parseOptions(argc, argv)) {
        std::fprintf(stderr,
                     "usage: pratlin-bench --bin DIR --out DIR [--peers DIR] [--quick] "
                     "[--repetitions R] [--only LIST] [--kinds LIST] [--receivers LIST] "
                     "[--cpus LIST]\n");
        return 2;
    }
    if (g_options.peers.empty())
        g_options.peers = g_options.bin + "/peers";
    installInterruptHandlers();
    setChildListFile(g_options.out + "/children");
    raiseOpenFileLimit();

    g_cpus = planCpus();
    const int helper = g_cpus.load.empty() ? -1 : g_cpus.load.back();
    setServerPlaces({g_options.bin, g_options.out, g_options.peers, errorLog(), g_cpus.server,
                     helper < 0 ? std::vector<int> {} : std::vector<int> {helper}});
    const std::string cores = g_cpus.server.empty()
        ? std::string("one core for all, nothing pinned")
        : format("server on %s, load generator on %s (sender on %d, receiving threads on %s)",
                 cpuText(g_cpus.server).c_str(), cpuText(g_cpus.load).c_str(), g_cpus.sender,
                 cpuText(g_cpus.receiver).c_str());
    const std::string header =
        format("Cores: %ld online; %s.\n\nPeers: %s.\n\n", sysconf(_SC_NPROCESSORS_ONLN),
               cores.c_str(), peerVersions().c_str());
    emitText(header);

    if (g_options.wants("fanout"))
        runFanout();
    if (g_options.wants("log") || g_options.wants("join"))
        runLogGrowthAndJoin();
    if (g_options.wants("klient"))
        runKlient();
    if (g_options.wants("openloop"))
        runOpenLoop();
    if (g_options.wants("crowd"))
        runCrowd();
    if (g_options.wants("stalled"))
        runStalledReaders();
    if (g_options.wants("memory"))
        runLogMemory();
    if (g_options.wants("joins"))
        runJoins();
    if (g_options.wants("spend"))
        runSpend();
    if (g_options.wants("whole"))
        runWholeMessages();
    if (g_options.wants("paste"))
        runPaste();
    if (g_options.wants("flood"))
        runFlood();
    if (g_options.wants("logreader"))
        runFastLogReader();
    if (g_options.wants("queuecost"))
        runQueueCosts();
    stopServerHelpers();

    std::ofstream(g_options.out + "/results.md") << report();
    return 0;
}
