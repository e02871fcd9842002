/*
 * Results text goes through emitText, which prints it to standard output and appends the same text
 * to one string that report() hands back, while progress writes to standard error and so stays out
 * of both. The options and the core plan are plain globals read at call time, except that spareCpu
 * fixes its list on its first call and needs g_cpus filled in by then. Ratios and milliseconds
 * that are zero, negative or not finite come out as a dash instead of a number.
 */
#include "driver.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <sched.h>
#include <sys/resource.h>

Options g_options;
CpuPlan g_cpus;

namespace {

std::string g_report;

} // namespace

void emit(const Table &table)
{
    emitText(table.text());
}

void emitText(const std::string &text)
{
    std::fputs(text.c_str(), stdout);
    std::fflush(stdout);
    g_report += text;
}

const std::string &report()
{
    return g_report;
}

void progress(const std::string &text)
{
    // The time since the first message, to see where a run spends it.
    static const std::int64_t start = nowNs();
    std::fprintf(stderr, "bench: %4.0f s  %s\n", double(nowNs() - start) * 1e-9, text.c_str());
}

std::string errorLog()
{
    return g_options.out + "/servers.log";
}

int connectionBudget()
{
    rlimit limit {};
    // The soft limit counts, capped at 1,048,576 so that an unlimited one still fits an int; a
    // limit of 1024 leaves 768 connections.
    getrlimit(RLIMIT_NOFILE, &limit);
    // Room for the pipes, epoll and event descriptors of the run.
    return int(std::min<rlim_t>(limit.rlim_cur, 1 << 20)) - 256;
}

int spareCpu(std::size_t i)
{
    static const std::vector<int> spare = [] {
        cpu_set_t set;
        CPU_ZERO(&set);
        sched_getaffinity(0, sizeof set, &set);
        std::vector<int> cpus;
        for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
            if (CPU_ISSET(cpu, &set)
                && std::count(g_cpus.server.begin(), g_cpus.server.end(), cpu) == 0
                && std::count(g_cpus.load.begin(), g_cpus.load.end(), cpu) == 0)
                cpus.push_back(cpu);
        }
        return cpus;
    }();
    // The index wraps around: with cores 4 and 5 spare, i = 3 gets core 5.
    if (!spare.empty())
        return spare[i % spare.size()];
    return g_cpus.load.empty() ? -1 : g_cpus.load.back();
}

std::vector<Kind> chosenKinds(const std::vector<Kind> &of)
{
    std::vector<Kind> kinds;
    for (const Kind k : of) {
        if (g_options.wantsKind(k))
            kinds.push_back(k);
    }
    return kinds;
}

double field(const std::string &line, const std::string &key)
{
    // The first match counts, even at the end of a longer key: "bytes" finds "log_bytes=5".
    const std::size_t at = line.find(key + "=");
    return at == std::string::npos ? -1 : std::atof(line.c_str() + at + key.size() + 1);
}

std::string ratioText(double r)
{
    return std::isfinite(r) && r > 0 ? format("%.2f", r) : "—";
}

std::string judged(double ratio, bool met)
{
    if (!std::isfinite(ratio) || ratio <= 0)
        return "— (not measured)";
    return ratioText(ratio) + (met ? " met" : " MISSED");
}

std::string thousands(double v)
{
    char digits[64];
    std::snprintf(digits, sizeof digits, "%.0f", v);
    const std::string plain = digits;
    const std::size_t sign = plain[0] == '-' ? 1 : 0;
    std::string out = plain.substr(0, sign);
    for (std::size_t i = sign; i < plain.size(); ++i) {
        // A comma goes where the digits left are a multiple of three: 1234567 becomes 1,234,567.
        if (i > sign && (plain.size() - i) % 3 == 0)
            out += ',';
        out += plain[i];
    }
    return out;
}

std::string milliseconds(double ms)
{
    if (!std::isfinite(ms) || ms <= 0)
        return "—";
    return ms < 10 ? format("%.3f", ms) : ms < 100 ? format("%.2f", ms) : format("%.1f", ms);
}

double median(std::vector<double> v)
{
    if (v.empty())
        return 0;
    std::sort(v.begin(), v.end());
    // An even count gives the upper of the middle two: 1, 2, 3, 4 gives 3.
    return v[v.size() / 2];
}
