// The load generator for one server, in a process of its own: the driver
// keeps the clients of every server connected at once, which takes more
// descriptors than one process may hold at 5,000 receivers.
//
//   pratlin-bench-load <kind> <port> <server pid> <receivers> <senders>
//                      <sender cpu> <receiver cpus, comma-separated>
// prints "open ok=1" once every client is connected and registered (or
// "open ok=0 error=..."), then takes one command per line on standard input
// and answers each with one line (see loadprocess.h):
//   lockstep <bytes> <seconds> <min lines>
//   throughput <bytes> <window> <seconds>
//   latency <bytes> <lines> <rate> [<file for the per-line times>]
//   openloop <bytes> <rate> <seconds>
// End of input ends it.
#include "fanout.h"
#include "filelimit.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iomanip>
#include <iostream>
#include <sstream>
#include <string>

namespace {

Kind kindFromName(const std::string &name)
{
    for (const Kind k : kAllKinds) {
        if (name == kindName(k))
            return k;
    }
    return Kind::Bare;
}

std::vector<int> cpuList(const std::string &text)
{
    std::vector<int> cpus;
    std::stringstream list(text);
    for (std::string item; std::getline(list, item, ',');) {
        if (!item.empty() && std::atoi(item.c_str()) >= 0)
            cpus.push_back(std::atoi(item.c_str()));
    }
    return cpus;
}

template<typename T> std::string joined(const std::vector<T> &values)
{
    std::ostringstream out;
    for (std::size_t i = 0; i < values.size(); ++i)
        out << (i ? "," : "") << values[i];
    return out.str();
}

void answer(const std::string &line)
{
    std::fputs((line + "\n").c_str(), stdout);
    std::fflush(stdout);
}

} // namespace

int main(int argc, char *argv[])
{
    if (argc != 8) {
        std::fprintf(stderr,
                     "usage: pratlin-bench-load <kind> <port> <server pid> <receivers> "
                     "<senders> <sender cpu> <receiver cpus>\n");
        return 2;
    }
    std::signal(SIGPIPE, SIG_IGN);
    raiseOpenFileLimit();
    CpuPlan cpus;
    cpus.sender = std::atoi(argv[6]);
    cpus.receiver = cpuList(argv[7]);
    FanoutSession session(kindFromName(argv[1]), std::atoi(argv[2]), std::atoi(argv[3]),
                          std::atoi(argv[4]), cpus, std::atoi(argv[5]));
    std::string error;
    if (!session.open(error)) {
        answer("open ok=0 error=" + error);
        return 1;
    }
    answer("open ok=1 channels=" + std::to_string(session.channels()));

    for (std::string line; std::getline(std::cin, line);) {
        std::istringstream in(line);
        std::string command;
        in >> command;
        std::ostringstream out;
        out.precision(9);
        if (command == "lockstep") {
            int bytes = 0, minLines = 0;
            double seconds = 0;
            std::string dump;
            in >> bytes >> seconds >> minLines >> dump;
            const LockstepResult r = session.lockstep(bytes, seconds, minLines);
            if (!dump.empty()) {
                std::ofstream file(dump);
                file << std::fixed << std::setprecision(4);
                for (const auto &[at, ms] : r.perLineMs)
                    file << at << " " << ms << "\n";
            }
            out << "lockstep ok=" << r.ok << " lines=" << r.lines << " rate=" << r.linesPerSecond
                << " p50=" << r.p50Ms << " p99=" << r.p99Ms << " cpu=" << r.serverCpuPerLineUs
                << " error=" << r.error;
        } else if (command == "throughput") {
            int bytes = 0, window = 0;
            double seconds = 0;
            in >> bytes >> window >> seconds;
            const ThroughputResult r = session.throughput(bytes, window, seconds);
            out << "throughput ok=" << r.ok << " lines=" << r.lines << " seconds=" << r.seconds
                << " rate=" << r.linesPerSecond << " missing=" << r.missing
                << " duplicates=" << r.duplicates << " cpu=" << r.serverCpuPerLineUs
                << " error=" << r.error;
        } else if (command == "latency") {
            int bytes = 0, lines = 0;
            double rate = 0;
            std::string dump;
            in >> bytes >> lines >> rate >> dump;
            const LatencyResult r = session.latency(bytes, lines, rate);
            if (!dump.empty()) {
                std::ofstream file(dump);
                for (const double ms : r.perLineMs)
                    file << ms << "\n";
            }
            out << "latency ok=" << r.ok << " lines=" << r.lines << " missing=" << r.missing
                << " p50=" << r.p50Ms << " p99=" << r.p99Ms << " max=" << r.maxMs
                << " error=" << r.error;
        } else if (command == "openloop") {
            int bytes = 0;
            double rate = 0, seconds = 0;
            in >> bytes >> rate >> seconds;
            const OpenLoopResult r = session.openLoop(bytes, rate, seconds);
            out << "openloop ok=" << r.ok << " lines=" << r.lines << " lost=" << r.lost
                << " p50=" << r.p50Ms << " p99=" << r.p99Ms
                << " sender_p99=" << joined(r.senderP99Ms)
                << " sender_lost=" << joined(r.senderLost) << " error=" << r.error;
        } else {
            out << "unknown " << command;
        }
        answer(out.str());
    }
    // The clients go with the process; the driver ends the server first.
    std::_Exit(0);
}
