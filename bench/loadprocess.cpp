/*
 * Drives a child process over lines of text: a command goes out as one line, and the answer comes
 * back as one line of key=value fields. open() has to succeed first; each measuring call then
 * formats its command, hands it to ask(), which blocks until the answer is there, and copies the
 * fields into a result. The calls share the one child and its streams, so they have to run one
 * after another.
 */
#include "loadprocess.h"

#include "driver.h"

#include <sstream>

namespace {

// Joins the numbers with commas, so {2, 3} gives "2,3". An empty list gives "-1", which keeps the
// argument from being an empty string.
std::string cpuText(const std::vector<int> &cpus)
{
    std::string s;
    for (const int c : cpus) {
        if (!s.empty())
            s += ',';
        s += std::to_string(c);
    }
    return s.empty() ? std::string("-1") : s;
}

// What follows "error=" in an answer: the rest of the line.
std::string errorText(const std::string &line)
{
    // Nothing is cut at a blank, so the text may hold spaces, but it has to be the last field of
    // the line. 7 is the length of " error=".
    const std::size_t at = line.find(" error=");
    return at == std::string::npos ? std::string() : line.substr(at + 7);
}

template<typename T> std::vector<T> listField(const std::string &line, const std::string &key)
{
    std::vector<T> values;
    // The blank in front makes the key match whole: "lost" is not found inside " sender_lost=".
    const std::size_t at = line.find(" " + key + "=");
    if (at == std::string::npos)
        return values;
    // at is the blank before the key. In " sender_lost=0,3 p50=1" the value begins at 0 + 11 + 2 =
    // 13 and the next blank is at 16, so 16 - 0 - 11 - 2 = 3 characters are taken. When the list
    // ends the line, find gives npos, the count becomes huge and substr stops at the line's end.
    std::stringstream list(
        line.substr(at + key.size() + 2, line.find(' ', at + 1) - at - key.size() - 2));
    for (std::string item; std::getline(list, item, ',');)
        values.push_back(T(std::stod(item)));
    return values;
}

} // namespace

bool LoadProcess::open(Kind kind, int port, int serverPid, int receivers, const CpuPlan &cpus,
                       std::string &error, int senders)
{
    if (!m_child.start({g_options.bin + "/pratlin-bench-load", kindName(kind), std::to_string(port),
                        std::to_string(serverPid), std::to_string(receivers),
                        std::to_string(senders), std::to_string(cpus.sender),
                        cpuText(cpus.receiver)},
                       cpus.load, {}, errorLog())) {
        error = "cannot start the load generator";
        return false;
    }
    bool ok = false;
    const std::string line = m_child.waitFor("open ", 600000, ok);
    // Covers both silence and an answer whose ok is not 1; only the second brings an error text of
    // its own. The child is stopped either way, so a failed open leaves no generator behind.
    if (!ok || field(line, "ok") != 1) {
        error = ok ? errorText(line) : std::string("the load generator did not answer");
        m_child.stop();
        return false;
    }
    return true;
}

std::string LoadProcess::ask(const std::string &command, const std::string &answerPrefix,
                             std::string &error)
{
    if (!m_child.running()) {
        error = "no load generator";
        return {};
    }
    m_child.writeLine(command);
    bool ok = false;
    const std::string line = m_child.waitFor(answerPrefix + " ", 600000, ok);
    if (!ok) {
        error = "the load generator did not answer";
        return {};
    }
    // Set on every answer, so an answer without " error=" clears what the caller's string held
    // before.
    error = errorText(line);
    return line;
}

LockstepResult LoadProcess::lockstep(int lineBytes, double seconds, int minLines,
                                     const std::string &dump)
{
    LockstepResult r;
    const std::string line =
        ask(format("lockstep %d %.3f %d %s", lineBytes, seconds, minLines, dump.c_str()),
            "lockstep", r.error);
    r.ok = field(line, "ok") == 1;
    // Converting a negative double to an unsigned type is undefined, so the value is raised to 0
    // before the cast.
    r.lines = std::uint64_t(std::max(0.0, field(line, "lines")));
    r.linesPerSecond = field(line, "rate");
    r.p50Ms = field(line, "p50");
    r.p99Ms = field(line, "p99");
    r.serverCpuPerLineUs = field(line, "cpu");
    return r;
}

ThroughputResult LoadProcess::throughput(int lineBytes, int window, double seconds)
{
    ThroughputResult r;
    const std::string line =
        ask(format("throughput %d %d %.3f", lineBytes, window, seconds), "throughput", r.error);
    r.ok = field(line, "ok") == 1;
    r.lines = std::uint64_t(std::max(0.0, field(line, "lines")));
    // The duration is the one reported in the answer, not the one asked for.
    r.seconds = field(line, "seconds");
    r.linesPerSecond = field(line, "rate");
    r.missing = std::uint64_t(std::max(0.0, field(line, "missing")));
    r.duplicates = std::uint64_t(std::max(0.0, field(line, "duplicates")));
    r.serverCpuPerLineUs = field(line, "cpu");
    return r;
}

LatencyResult LoadProcess::latency(int lineBytes, int lines, double rate, const std::string &dump)
{
    LatencyResult r;
    // 200 lines of 40 bytes at 100 a second go out as "latency 40 200 100.000 " and then the dump
    // path, which may be empty and so stands last.
    const std::string line = ask(
        format("latency %d %d %.3f %s", lineBytes, lines, rate, dump.c_str()), "latency", r.error);
    r.ok = field(line, "ok") == 1;
    r.lines = std::uint64_t(std::max(0.0, field(line, "lines")));
    r.missing = std::uint64_t(std::max(0.0, field(line, "missing")));
    r.p50Ms = field(line, "p50");
    r.p99Ms = field(line, "p99");
    r.maxMs = field(line, "max");
    return r;
}

OpenLoopResult LoadProcess::openLoop(int lineBytes, double rate, double seconds)
{
    OpenLoopResult r;
    const std::string line =
        ask(format("openloop %d %.3f %.3f", lineBytes, rate, seconds), "openloop", r.error);
    r.ok = field(line, "ok") == 1;
    r.lines = std::uint64_t(std::max(0.0, field(line, "lines")));
    r.lost = std::uint64_t(std::max(0.0, field(line, "lost")));
    r.p50Ms = field(line, "p50");
    r.p99Ms = field(line, "p99");
    r.senderP99Ms = listField<double>(line, "sender_p99");
    r.senderLost = listField<std::uint64_t>(line, "sender_lost");
    return r;
}

std::string p50AndMax(const LatencyResult &latency)
{
    return milliseconds(latency.p50Ms) + " / " + milliseconds(latency.maxMs);
}
