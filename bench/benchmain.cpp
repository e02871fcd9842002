// The benchmark run: starts every server measured, drives it from here, and
// prints one table per benchmark. Every comparison is a ratio of figures of
// this run; absolute times are shown, never judged.
//
//   pratlin-bench --bin <dir of the benchmark programs> --out <work dir>
//                 [--quick] [--dump] [--only fanout,log,join,klient]
//                 [--kinds Pratlin,ngIRCd,"bare relay"] [--receivers 10,100,1000]
#include "child.h"
#include "fanout.h"
#include "filelimit.h"
#include "peer.h"
#include "procstatus.h"
#include "table.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <set>
#include <sstream>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

struct Options
{
    std::string bin;
    std::string out;
    bool quick = false;
    bool dump = false; // per-line latencies into the work directory
    std::set<std::string> only;
    std::set<std::string> kinds; // for trying one server alone
    std::vector<int> receivers; // likewise for receiver counts
    bool wants(const std::string &name) const { return only.empty() || only.count(name); }
};

Options g_options;
CpuPlan g_cpus;
std::string g_report; // every table of the run, as printed

void emit(const Table &table)
{
    const std::string text = table.text();
    std::fputs(text.c_str(), stdout);
    std::fflush(stdout);
    g_report += text;
}

void progress(const std::string &text)
{
    std::fprintf(stderr, "bench: %s\n", text.c_str());
}

std::string errorLog()
{
    return g_options.out + "/servers.log";
}

// Cores: the server gets the first one allowed, the sender the next, the
// receiving threads up to four more. With one core all share it.
CpuPlan planCpus()
{
    cpu_set_t set;
    CPU_ZERO(&set);
    sched_getaffinity(0, sizeof set, &set);
    std::vector<int> cpus;
    for (int c = 0; c < CPU_SETSIZE; ++c) {
        if (CPU_ISSET(c, &set))
            cpus.push_back(c);
    }
    CpuPlan plan;
    if (cpus.size() < 2)
        return plan;
    plan.server = {cpus[0]};
    plan.sender = cpus[1];
    for (std::size_t i = 2; i < cpus.size() && plan.receiver.size() < 4; ++i)
        plan.receiver.push_back(cpus[i]);
    if (plan.receiver.empty())
        plan.receiver.push_back(cpus[1]);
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

// ---------------------------------------------------------------- servers

int freeLoopbackPort()
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address);
    socklen_t length = sizeof address;
    getsockname(fd, reinterpret_cast<sockaddr *>(&address), &length);
    ::close(fd);
    return ntohs(address.sin_port);
}

bool waitForListener(int port, int timeoutMs)
{
    for (int waited = 0; waited < timeoutMs; waited += 20) {
        const int fd = connectLoopbackBlocking(port);
        if (fd >= 0) {
            ::close(fd);
            return true;
        }
        usleep(20000);
    }
    return false;
}

std::string writeNgircdConfig(int port)
{
    const std::string dir = g_options.out + "/ngircd";
    const std::string include = dir + "/conf.d";
    [[maybe_unused]] const int a = std::system(("mkdir -p '" + include + "'").c_str());
    // ngIRCd drops root for "nobody" and writes its PID file afterwards.
    chmod(dir.c_str(), 0777);
    const std::string path = dir + "/ngircd.conf";
    std::ofstream conf(path);
    conf << "# Written by the Pratlin benchmark: a private ngIRCd on loopback.\n"
            "[Global]\n"
            "\tName = bench.pratlin.test\n"
            "\tInfo = Pratlin benchmark peer\n"
            "\tAdminInfo1 = Pratlin benchmark\n"
            "\tAdminInfo2 = loopback only\n"
            "\tAdminEMail = bench@localhost\n"
            "\tListen = 127.0.0.1\n"
            "\tPorts = "
         << port
         << "\n"
            "\tPidFile = "
         << dir
         << "/ngircd.pid\n"
            "\tMotdPhrase = \"bench\"\n"
            "[Limits]\n"
            "\tMaxConnections = 0\n"
            "\tMaxConnectionsIP = 0\n"
            "\tMaxJoins = 0\n"
            "\tMaxPenaltyTime = 0\n"
            "\tPingTimeout = 3600\n"
            "\tPongTimeout = 3600\n"
            "[Options]\n"
            "\tDNS = no\n"
            "\tIdent = no\n"
            "\tPAM = no\n"
            "\tIncludeDir = "
         << include << "\n";
    return path;
}

// Starts a server of that kind; its port in port.
bool startServer(Kind kind, Child &child, int &port)
{
    bool ok = false;
    if (kind == Kind::Ngircd) {
        port = freeLoopbackPort();
        const std::string conf = writeNgircdConfig(port);
        if (!child.start({"ngircd", "-n", "-f", conf}, g_cpus.server, {}, errorLog(), false))
            return false;
        return waitForListener(port, 10000);
    }
    if (kind == Kind::Pratlin) {
        if (!child.start({g_options.bin + "/pratlin-bench-server"}, g_cpus.server,
                         {"QT_QPA_PLATFORM=offscreen"}, errorLog()))
            return false;
    } else if (!child.start({g_options.bin + "/pratlin-bench-relay"}, g_cpus.server, {},
                            errorLog())) {
        return false;
    }
    const std::string line = child.waitFor("port ", 20000, ok);
    if (!ok)
        return false;
    port = std::atoi(line.c_str() + 5);
    return port > 0;
}

// "key=value" out of a harness's answer line.
double field(const std::string &line, const std::string &key)
{
    const std::size_t at = line.find(key + "=");
    return at == std::string::npos ? -1 : std::atof(line.c_str() + at + key.size() + 1);
}

std::string ratioText(double r)
{
    return std::isfinite(r) && r > 0 ? format("%.2f", r) : "—";
}

// A ratio and whether it meets its target.
std::string judged(double ratio, bool met)
{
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
        if (i > sign && (plain.size() - i) % 3 == 0)
            out += ',';
        out += plain[i];
    }
    return out;
}

// ---------------------------------------------------------------- fan-out

constexpr Kind kKinds[] = {Kind::Pratlin, Kind::Ngircd, Kind::Bare};
constexpr int kLineBytes[] = {40, 400};
constexpr int kWindow = 16;

struct FanoutFigures
{
    bool ok = false;
    std::string error;
    ThroughputResult throughput[2];
    LatencyResult latency[2];
    long rssBefore = -1;
    long rssAfter = -1;
};

void runFanout()
{
    const std::vector<int> sizes =
        g_options.receivers.empty() ? std::vector<int> {10, 100, 1000} : g_options.receivers;
    const double seconds = g_options.quick ? 0.5 : 1.5;
    const int latencyLines = g_options.quick ? 100 : 500;
    std::map<std::pair<int, int>, FanoutFigures> figures; // (N, kind)

    for (const int n : sizes) {
        for (const Kind kind : kKinds) {
            if (!g_options.kinds.empty() && !g_options.kinds.count(kindName(kind)))
                continue;
            progress(format("fan-out: %s, %d receivers", kindName(kind), n));
            FanoutFigures &f = figures[{n, int(kind)}];
            Child server;
            int port = 0;
            if (!startServer(kind, server, port)) {
                f.error = "server did not start";
                continue;
            }
            usleep(100000);
            f.rssBefore = BenchProc::residentKiB(server.pid());
            FanoutSession session(kind, port, server.pid(), n, g_cpus);
            if (!session.open(f.error)) {
                progress("  " + f.error);
                continue;
            }
            usleep(200000);
            f.rssAfter = BenchProc::residentKiB(server.pid());
            for (int s = 0; s < 2; ++s) {
                f.latency[s] = session.latency(kLineBytes[s], latencyLines, 100.0);
                if (g_options.dump) {
                    std::ofstream out(
                        g_options.out
                        + format("/latency-%d-%d-%d.txt", int(kind), n, kLineBytes[s]));
                    for (const double ms : f.latency[s].perLineMs)
                        out << ms << "\n";
                }
            }
            for (int s = 0; s < 2; ++s)
                f.throughput[s] = session.throughput(kLineBytes[s], kWindow, seconds);
            session.close();
            f.ok = true;
        }
    }

    auto get = [&](int n, Kind k) -> const FanoutFigures & { return figures[{n, int(k)}]; };

    // 1. Throughput.
    Table t("1. Fan-out throughput: lines per second delivered to every receiver",
            {"line", "N", "Pratlin", "ngIRCd", "bare relay", "Pratlin ÷ ngIRCd (≥ 1.0)",
             "Pratlin ÷ bare (≥ 0.5 at N ≥ 100)", "loss"});
    Table cpu("1b. Server CPU time per line in those runs (µs)",
              {"line", "N", "Pratlin", "ngIRCd", "bare relay"});
    for (int s = 0; s < 2; ++s) {
        for (const int n : sizes) {
            const auto &p = get(n, Kind::Pratlin).throughput[s];
            const auto &g = get(n, Kind::Ngircd).throughput[s];
            const auto &b = get(n, Kind::Bare).throughput[s];
            auto rate = [&](Kind k, const ThroughputResult &r) {
                const FanoutFigures &f = get(n, k);
                if (!f.ok)
                    return "failed: " + f.error;
                return thousands(r.linesPerSecond) + (r.ok ? "" : " (" + r.error + ")");
            };
            const double vsIrc = p.linesPerSecond / g.linesPerSecond;
            const double vsBare = p.linesPerSecond / b.linesPerSecond;
            std::string loss = "none";
            for (const Kind k : kKinds) {
                const auto &r = get(n, k).throughput[s];
                if (r.missing || r.duplicates || !get(n, k).ok)
                    loss = "CHECK";
            }
            t.row({format("%d B", kLineBytes[s]), thousands(n), rate(Kind::Pratlin, p),
                   rate(Kind::Ngircd, g), rate(Kind::Bare, b), judged(vsIrc, vsIrc >= 1.0),
                   n >= 100 ? judged(vsBare, vsBare >= 0.5) : ratioText(vsBare), loss});
            cpu.row({format("%d B", kLineBytes[s]), thousands(n),
                     format("%.1f", p.serverCpuPerLineUs), format("%.1f", g.serverCpuPerLineUs),
                     format("%.1f", b.serverCpuPerLineUs)});
        }
    }
    t.note(
        format("One sender, N receivers; the sender keeps at most %d lines that some receiver "
               "still lacks (a line counts once every receiver has it), for about %.1f s per run. "
               "Every receiver's copy of every line is checked off a bitmap: \"loss none\" means "
               "no copy was missing or doubled on any of the three servers.",
               kWindow, seconds));
    emit(t);
    emit(cpu);

    // 2. Latency.
    Table l("2. Latency at 100 lines/s: send to the last receiver, ms",
            {"line", "N", "Pratlin p50", "Pratlin p99", "ngIRCd p50", "ngIRCd p99", "bare p50",
             "bare p99", "Pratlin p99 ÷ ngIRCd p99 (≤ 1.0)"});
    for (int s = 0; s < 2; ++s) {
        for (const int n : sizes) {
            const auto &p = get(n, Kind::Pratlin).latency[s];
            const auto &g = get(n, Kind::Ngircd).latency[s];
            const auto &b = get(n, Kind::Bare).latency[s];
            auto ms = [](const LatencyResult &r, double v) {
                return r.lines == 0 ? std::string("—")
                                    : format("%.3f", v) + (r.ok ? "" : " (lost)");
            };
            const double ratio = p.p99Ms / g.p99Ms;
            l.row({format("%d B", kLineBytes[s]), thousands(n), ms(p, p.p50Ms), ms(p, p.p99Ms),
                   ms(g, g.p50Ms), ms(g, g.p99Ms), ms(b, b.p50Ms), ms(b, b.p99Ms),
                   judged(ratio, ratio <= 1.0)});
        }
    }
    l.note(format("%d lines per run at a steady 100 per second, the same receivers as above.",
                  latencyLines));
    emit(l);

    // 6a. Memory with idle clients.
    Table m(
        "6a. Server memory with 1,000 idle receivers (and the sender)",
        {"server", "VmRSS started (KiB)", "VmRSS with 1,001 clients (KiB)", "per client (bytes)"});
    for (const Kind k : kKinds) {
        const FanoutFigures &f = get(1000, k);
        if (f.rssBefore < 0 || f.rssAfter < 0) {
            m.row({kindName(k), "—", "—", "—"});
            continue;
        }
        m.row({kindName(k), thousands(double(f.rssBefore)), thousands(double(f.rssAfter)),
               thousands(double(f.rssAfter - f.rssBefore) * 1024.0 / 1001.0)});
    }
    m.note("Measured after every client had connected, registered and received one line, "
           "before the latency and throughput runs.");
    emit(m);
}

// ---------------------------------------------------------------- log growth and join

// Ten Pratlin clients in lockstep: one line at a time, the next once all ten
// (the sender included) have it.
class Lockstep
{
public:
    ~Lockstep()
    {
        for (const int fd : m_fds)
            ::close(fd);
    }

    bool open(int port, int clients, std::string &error)
    {
        for (int i = 0; i < clients; ++i) {
            const int fd = connectLoopbackBlocking(port);
            if (fd < 0) {
                error = "cannot connect";
                return false;
            }
            m_fds.push_back(fd);
            writeAll(fd,
                     std::string("\x01"
                                 "anv:")
                         + (i == 0 ? "s" : "r" + std::to_string(i)));
        }
        m_scanners.resize(m_fds.size());
        m_seen.assign(m_fds.size(), false);
        usleep(30000);
        // The sender's name is set once the server answers what follows it.
        writeAll(m_fds[0], "\x01tim");
        if (!waitForText(m_fds[0], "Klockan: ", 10000)) {
            error = "no time reply";
            return false;
        }
        // Line 0 until everyone has one: every connection is taken in.
        for (int tries = 0; tries < 500; ++tries) {
            double ms;
            if (line(0, 40, 20, ms))
                return true;
        }
        error = "warm-up line did not reach every client";
        return false;
    }

    // Sends line seq and waits until every client has it.
    bool line(std::uint32_t seq, int bytes, int timeoutMs, double &ms)
    {
        if (seq != 0 || !m_warming) {
            std::fill(m_seen.begin(), m_seen.end(), false);
        }
        m_warming = seq == 0;
        const std::int64_t t0 = nowNs();
        writeAll(m_fds[0], numberedText(seq, bytes));
        ++m_sent;
        std::size_t have = std::size_t(std::count(m_seen.begin(), m_seen.end(), true));
        std::vector<pollfd> polls;
        for (const int fd : m_fds)
            polls.push_back({fd, POLLIN, 0});
        const std::int64_t deadline = t0 + std::int64_t(timeoutMs) * 1000000;
        char buffer[65536];
        while (have < m_fds.size()) {
            const std::int64_t left = (deadline - nowNs()) / 1000000;
            if (left < 0)
                return false;
            if (poll(polls.data(), polls.size(), int(left) + 1) <= 0)
                continue;
            for (std::size_t i = 0; i < polls.size(); ++i) {
                if (!(polls[i].revents & POLLIN))
                    continue;
                const ssize_t n = ::recv(m_fds[i], buffer, sizeof buffer, MSG_DONTWAIT);
                if (n <= 0)
                    continue;
                m_scanners[i].scan(buffer, std::size_t(n), [&](std::uint32_t got) {
                    if (got == seq && !m_seen[i]) {
                        m_seen[i] = true;
                        ++have;
                    }
                });
            }
        }
        ms = double(nowNs() - t0) * 1e-6;
        return true;
    }

    int sent() const { return m_sent; }

private:
    static bool waitForText(int fd, const char *text, int timeoutMs)
    {
        std::string got;
        const std::int64_t deadline = nowNs() + std::int64_t(timeoutMs) * 1000000;
        char buffer[4096];
        while (nowNs() < deadline) {
            pollfd p {fd, POLLIN, 0};
            if (poll(&p, 1, 50) <= 0)
                continue;
            const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
            if (n <= 0)
                return false;
            got.append(buffer, std::size_t(n));
            if (got.find(text) != std::string::npos)
                return true;
        }
        return false;
    }

    std::vector<int> m_fds;
    std::vector<SeqScanner> m_scanners;
    std::vector<bool> m_seen;
    bool m_warming = false;
    int m_sent = 0;
};

struct JoinTiming
{
    bool ok = false;
    double ms = 0;
};

// Connects, announces, asks for the log and reads until the whole reply is
// in. The clock runs from the log request to the last byte: the pause
// between announcement and request, which keeps them two messages on a
// stream without framing, is left out.
JoinTiming joinOnce(int port, long long expectBytes, bool pratlin)
{
    JoinTiming t;
    const int fd = connectLoopbackBlocking(port);
    if (fd < 0)
        return t;
    if (pratlin) {
        writeAll(fd,
                 "\x01"
                 "anv:j");
        usleep(30000);
    }
    std::vector<char> buffer(1 << 20);
    const std::int64_t t0 = nowNs();
    writeAll(fd, pratlin ? "\x01log" : "?");
    long long got = 0;
    std::string start;
    while (got < expectBytes) {
        pollfd p {fd, POLLIN, 0};
        if (poll(&p, 1, 30000) <= 0)
            break;
        const ssize_t n = ::recv(fd, buffer.data(), buffer.size(), 0);
        if (n <= 0)
            break;
        if (start.size() < 64)
            start.append(buffer.data(), std::size_t(std::min<ssize_t>(n, 64)));
        got += n;
    }
    t.ms = double(nowNs() - t0) * 1e-6;
    // A log reply starts with its newest entry, "name: " and a line break.
    t.ok = got == expectBytes && (!pratlin || start.find(": \r\n") != std::string::npos);
    ::close(fd);
    return t;
}

double median(std::vector<double> v)
{
    if (v.empty())
        return 0;
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

struct GrowthPoint
{
    int entries = 0;
    long long logBytes = 0;
    double cpuUs = 0;
    double wallUs = 0;
    double plainMs = -1;
    int plainReps = 0;
};

void runLogGrowthAndJoin()
{
    const std::vector<int> targets = g_options.quick ? std::vector<int> {0, 10000, 100000}
                                                     : std::vector<int> {0, 10000, 100000, 300000};
    const int lines = g_options.quick ? 50 : 200;
    std::vector<GrowthPoint> points;
    long rssBase = -1;
    long long logBase = 0;
    long rss100k = -1;
    long long log100k = 0;
    std::vector<double> joinMs;
    bool joinOk = true;
    long long joinBytes = 0;
    double fillSeconds = 0;
    int filled = 0;

    progress("log growth: Pratlin with 10 clients");
    {
        Child server;
        int port = 0;
        if (!startServer(Kind::Pratlin, server, port)) {
            progress("  server did not start");
            return;
        }
        Lockstep clients;
        std::string error;
        if (!clients.open(port, 10, error)) {
            progress("  " + error);
            return;
        }
        std::uint32_t seq = 1;
        int added = 0;
        bool ok = false;
        for (const int target : targets) {
            const int entries = added + clients.sent();
            if (target > entries) {
                progress(format("  filling the log to %d entries", target));
                server.writeLine("add " + std::to_string(target - entries));
                const std::string reply = server.waitFor("added ", 600000, ok);
                if (!ok) {
                    progress("  the fill did not finish");
                    return;
                }
                fillSeconds += field(reply, "seconds");
                filled += target - entries;
                added += target - entries;
            }
            // A fresh window is slower for its first few hundred lines (caches
            // filling), and the first lines after a fill settle the view.
            double ms;
            const int settle = points.empty() ? (g_options.quick ? 100 : 300) : 50;
            for (int i = 0; i < settle; ++i)
                clients.line(seq++, 40, 30000, ms);
            GrowthPoint point;
            point.entries = added + clients.sent();
            server.writeLine("stat");
            const std::string stat = server.waitFor("stat ", 60000, ok);
            point.logBytes = static_cast<long long>(field(stat, "log_bytes"));
            if (target == 0) {
                rssBase = long(field(stat, "rss_kib"));
                logBase = point.logBytes;
            }
            if (target == 100000) {
                rss100k = long(field(stat, "rss_kib"));
                log100k = point.logBytes;
            }
            std::vector<double> walls;
            const double cpu0 = processCpuSeconds(server.pid());
            for (int i = 0; i < lines; ++i) {
                if (!clients.line(seq++, 40, 30000, ms)) {
                    progress("  a line did not reach every client");
                    return;
                }
                walls.push_back(ms);
            }
            const double cpu1 = processCpuSeconds(server.pid());
            point.cpuUs = (cpu1 - cpu0) * 1e6 / lines;
            double sum = 0;
            for (const double w : walls)
                sum += w;
            point.wallUs = sum * 1000.0 / lines;
            points.push_back(point);

            if (target == 100000 && g_options.wants("join")) {
                progress("  join: log reply of a 100,000-entry log");
                server.writeLine("stat");
                joinBytes =
                    static_cast<long long>(field(server.waitFor("stat ", 60000, ok), "log_bytes"));
                for (int r = 0; r < 5; ++r) {
                    const JoinTiming j = joinOnce(port, joinBytes, true);
                    joinOk = joinOk && j.ok;
                    joinMs.push_back(j.ms);
                }
            }
        }
    }

    // The whole-text replacement at the same sizes.
    progress("log growth: whole-text replacement");
    {
        std::vector<std::string> args = {g_options.bin + "/pratlin-bench-text"};
        for (const GrowthPoint &p : points) {
            const int reps = p.entries < 5000 ? 30
                : p.entries < 50000           ? 10
                : p.entries < 200000          ? 3
                                              : 2;
            args.push_back(format("%d:%d", p.entries, g_options.quick ? std::min(reps, 2) : reps));
        }
        Child text;
        if (text.start(args, g_cpus.server, {"QT_QPA_PLATFORM=offscreen"}, errorLog())) {
            for (GrowthPoint &p : points) {
                bool ok = false;
                const std::string line = text.waitFor("plain ", 600000, ok);
                if (!ok)
                    break;
                p.plainMs = field(line, "ms");
                p.plainReps = int(field(line, "reps"));
            }
        }
    }

    Table g("3. Log growth: the cost of one chat line (relay to 10 clients, log entry, display)",
            {"entries in the log", "log (MB)", "Pratlin server CPU (µs/line)", "÷ at 0",
             "Pratlin round trip (µs/line)", "÷ at 0", "setPlainText of the whole log (ms/line)",
             "÷ at 0"});
    std::ofstream data(g_options.out + "/loggrowth.dat");
    data << "# entries pratlin_us_per_line setplaintext_us_per_line\n";
    for (const GrowthPoint &p : points) {
        const GrowthPoint &z = points.front();
        g.row({thousands(p.entries), format("%.1f", double(p.logBytes) / 1e6),
               format("%.1f", p.cpuUs), ratioText(p.cpuUs / z.cpuUs), format("%.1f", p.wallUs),
               ratioText(p.wallUs / z.wallUs),
               p.plainMs < 0 ? "—" : format("%.2f (%d×)", p.plainMs, p.plainReps),
               p.plainMs < 0 ? "—" : ratioText(p.plainMs / z.plainMs)});
        data << p.entries << " " << p.cpuUs << " " << p.plainMs * 1000.0 << "\n";
    }
    if (!points.empty()) {
        const double r = points.back().cpuUs / points.front().cpuUs;
        g.note("Target, server CPU per line at " + thousands(points.back().entries)
               + " entries ≤ 1.5 × at 0: " + judged(r, r <= 1.5) + ".");
        g.note(format("Pratlin: the real server window, %d lines per size in lockstep (the next "
                      "line once all 10 clients have the last); server CPU time from its process "
                      "clock. \"At 0\" is the first row: the log that %d settling lines leave in a "
                      "fresh window, whose first few hundred lines cost more. The log was filled "
                      "through the server's own log update (%.1f µs per entry).",
                      lines, g_options.quick ? 100 : 300,
                      filled ? fillSeconds * 1e6 / filled : 0.0));
        g.note("setPlainText: a read-only QPlainTextEdit in the same window, where the log view "
               "is; per line one entry is put in front of the whole text, which is set again and "
               "repainted (repetitions in brackets).");
    }
    emit(g);

    if (g_options.wants("join") && !joinMs.empty()) {
        progress("join: plain loopback transfer of the same bytes");
        std::vector<double> plainMs;
        bool plainOk = true;
        {
            Child blob;
            int port = 0;
            bool ok = false;
            if (blob.start(
                    {g_options.bin + "/pratlin-bench-relay", "--blob", std::to_string(joinBytes)},
                    g_cpus.server, {}, errorLog())) {
                const std::string line = blob.waitFor("port ", 10000, ok);
                port = std::atoi(line.c_str() + 5);
            }
            for (int r = 0; ok && r < 5; ++r) {
                const JoinTiming j = joinOnce(port, joinBytes, false);
                plainOk = plainOk && j.ok;
                plainMs.push_back(j.ms);
            }
        }
        const double pm = median(joinMs);
        const double bm = median(plainMs);
        const double prate = double(joinBytes) / (pm / 1000.0);
        const double brate = double(joinBytes) / (bm / 1000.0);
        Table j("4. Join: the whole log reply of a 100,000-entry log",
                {"transfer", "bytes", "median of 5 (ms)", "MB/s", "÷ plain (≥ 0.5)"});
        j.row({std::string("Pratlin log reply") + (joinOk ? "" : " (INCOMPLETE)"),
               thousands(double(joinBytes)), format("%.2f", pm), format("%.0f", prate / 1e6),
               judged(prate / brate, prate / brate >= 0.5)});
        j.row({std::string("plain loopback transfer") + (plainOk ? "" : " (INCOMPLETE)"),
               thousands(double(joinBytes)), format("%.2f", bm), format("%.0f", brate / 1e6),
               "1.00"});
        j.note(
            "Each: a new connection; Pratlin's client announces itself, pauses 30 ms, asks "
            "for the log; the clock runs from the request to the last byte. The plain "
            "transfer is one blocking send() of as many bytes by a process on the server's core.");
        emit(j);
    }

    if (rss100k > 0 && rssBase > 0) {
        Table m("6b. Server memory per byte of log",
                {"log", "log bytes", "VmRSS (KiB)", "Δ VmRSS ÷ Δ log bytes (≤ 4)"});
        m.row({"about 0 entries", thousands(double(logBase)), thousands(double(rssBase)), "—"});
        const double perByte = double(rss100k - rssBase) * 1024.0 / double(log100k - logBase);
        m.row({"100,000 entries", thousands(double(log100k)), thousands(double(rss100k)),
               format("%.1f", perByte) + (perByte <= 4 ? " met" : " MISSED")});
        m.note("The same server as in table 3, read before the join measurements.");
        emit(m);
    }
}

// ---------------------------------------------------------------- client

void runKlient()
{
    const std::string program = g_options.bin + "/pratlin-bench-klient";
    if (access(program.c_str(), X_OK) != 0) {
        progress("client: no client benchmark program (is klient/ there?)");
        return;
    }
    const int frames = g_options.quick ? 200 : 1000;
    const int runs = g_options.quick ? 1 : 3;
    Table k("5. Client: relay frames before and after a 10 MB log reply",
            {"run", "before (CPU µs/frame)", "after (CPU µs/frame)", "after ÷ before (≤ 1.5)",
             "the log reply"});
    std::vector<double> ratios;
    for (int r = 1; r <= runs; ++r) {
        progress(
            format("client: a klient window, frames before and after a 10 MB log reply (%d of %d)",
                   r, runs));
        Child child;
        bool ok = false;
        std::string line;
        if (child.start(
                {program, std::to_string(frames), "10000000", std::to_string(g_cpus.sender)},
                g_cpus.server, {"QT_QPA_PLATFORM=offscreen"}, errorLog()))
            line = child.waitFor("klient ", 300000, ok);
        if (!ok || field(line, "ok") != 1) {
            k.row({std::to_string(r), "failed", "—", "—", "—"});
            continue;
        }
        const double before = field(line, "before_cpu_us");
        const double after = field(line, "after_cpu_us");
        ratios.push_back(after / before);
        k.row({std::to_string(r),
               format("%.1f (best 100: %.1f)", before, field(line, "before_best_us")),
               format("%.1f (best 100: %.1f)", after, field(line, "after_best_us")),
               ratioText(after / before),
               format("%.1f ms, %d reads", field(line, "reply_ms"),
                      int(field(line, "reply_reads")))});
    }
    if (!ratios.empty()) {
        const double m = median(ratios);
        k.row({"median", "", "", judged(m, m <= 1.5), ""});
    }
    k.note(format(
        "The real klient window (klient::FrmMain, offscreen) connected to a fake server on another "
        "core, which sends each of %d relay frames once the window has handled it and gone idle "
        "(its repaint done), then the log reply (entries of the real form, newest first), then %d "
        "frames again. CPU time: the window process less the fake server's thread. The same "
        "frames cost 0.9 or 1.5 ms from one run to the next on this machine (the same paints, the "
        "same profile), so the run is made %d times and the median ratio is judged.",
        frames, frames, runs));
    emit(k);
}

} // namespace

int main(int argc, char *argv[])
{
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--bin" && i + 1 < argc) {
            g_options.bin = argv[++i];
        } else if (a == "--out" && i + 1 < argc) {
            g_options.out = argv[++i];
        } else if (a == "--dump") {
            g_options.dump = true;
        } else if (a == "--quick") {
            g_options.quick = true;
        } else if (a == "--kinds" && i + 1 < argc) {
            std::stringstream list(argv[++i]);
            for (std::string item; std::getline(list, item, ',');)
                g_options.kinds.insert(item);
        } else if (a == "--receivers" && i + 1 < argc) {
            std::stringstream list(argv[++i]);
            for (std::string item; std::getline(list, item, ',');)
                g_options.receivers.push_back(std::atoi(item.c_str()));
        } else if (a == "--only" && i + 1 < argc) {
            std::stringstream list(argv[++i]);
            for (std::string item; std::getline(list, item, ',');)
                g_options.only.insert(item);
        } else {
            std::fprintf(stderr,
                         "usage: pratlin-bench --bin DIR --out DIR [--quick] [--only LIST]\n");
            return 2;
        }
    }
    if (g_options.bin.empty() || g_options.out.empty()) {
        std::fprintf(stderr, "pratlin-bench: --bin and --out are required\n");
        return 2;
    }
    installInterruptHandlers();
    setChildListFile(g_options.out + "/children");
    raiseOpenFileLimit();

    g_cpus = planCpus();
    const std::string header =
        format("Cores: %ld online; server on %s, sender on %d, receiving threads on %s.\n\n",
               sysconf(_SC_NPROCESSORS_ONLN), cpuText(g_cpus.server).c_str(), g_cpus.sender,
               cpuText(g_cpus.receiver).c_str());
    std::fputs(header.c_str(), stdout);
    g_report += header;

    if (g_options.wants("fanout"))
        runFanout();
    if (g_options.wants("log") || g_options.wants("join"))
        runLogGrowthAndJoin();
    if (g_options.wants("klient"))
        runKlient();

    std::ofstream(g_options.out + "/results.md") << g_report;
    return 0;
}
