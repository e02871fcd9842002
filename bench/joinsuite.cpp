// Joins and lines between separate processes, on a wire without framing:
// whether messages that a client writes back to back reach the server as
// the messages they were.
//
// (a) and (b): a client writes its name announcement and its log request
// with no pause between them, as two writes; it has joined well when the log
// reply comes and a chat line it sends afterwards is relayed under exactly
// its name. (c): a client sends three lines 2 ms apart while the server is
// busy relaying to 1,000 idle slots; each of 10 receivers should get each
// line as a frame of its own.
#include "driver.h"
#include "rawclient.h"
#include "servers.h"
#include "suites.h"

#include <atomic>
#include <ctime>
#include <thread>
#include <unistd.h>

namespace {

constexpr int kLogEntries = 1000; // so that a log reply ends in 1,000 CR LF pairs
const std::string kReplyTail = [] {
    std::string tail;
    for (int i = 0; i < kLogEntries; ++i)
        tail += "\r\n";
    return tail;
}();

struct JoinCount
{
    std::string error;
    int joins = 0;
    int gotLog = 0;
    int gotName = 0;
    int gotBoth = 0;
};

bool startWithLog(Child &server, int &port, std::string &error)
{
    if (!startServer(Kind::Pratlin, server, port, error))
        return false;
    bool ok = false;
    server.writeLine("add " + std::to_string(kLogEntries));
    server.waitFor("added ", 60000, ok);
    return ok;
}

// One join: announcement and log request back to back, then a chat line.
void joinOnce(int port, int index, int logWaitMs, JoinCount &count)
{
    const int fd = connectClient(port);
    if (fd < 0)
        return;
    const std::string name = clientName('j', 10000 + index);
    // Two writes, no pause: what a client does that does not wait between.
    writeAll(fd, nameAnnouncement(name));
    writeAll(fd, "\x01log");
    std::string got;
    const bool log = readUntil(
        fd, got, [](const std::string &g) { return g.find(kReplyTail) != std::string::npos; },
        logWaitMs);
    // Numbered apart from the chatters' lines, so that its marker is its own.
    const std::string text = numberedText(std::uint32_t(90'000'000 + index), 40);
    writeAll(fd, text);
    const std::string marker = text.substr(0, 10);
    // Until our line comes back, under whatever name.
    readUntil(
        fd, got, [&](const std::string &g) { return g.find(marker) != std::string::npos; }, 2000);
    const bool exact = got.find(name + ": \r\n" + text + "\r\n") != std::string::npos;
    ::close(fd);
    ++count.joins;
    count.gotLog += log;
    count.gotName += exact;
    count.gotBoth += log && exact;
}

JoinCount idleJoins(int joins)
{
    progress(format("joins: %d joins on an idle server", joins));
    JoinCount count;
    Child server;
    int port = 0;
    if (!startWithLog(server, port, count.error))
        return count;
    for (int i = 0; i < joins; ++i)
        joinOnce(port, i, 50, count);
    return count;
}

// Two clients that chat without pause: each sends its next line as soon as
// the server has relayed its last back to it.
class Chatters
{
public:
    bool start(int port)
    {
        for (int c = 0; c < 2; ++c) {
            const int fd = connectClient(port);
            if (fd < 0)
                return false;
            writeAll(fd, nameAnnouncement(clientName('c', c)));
            m_fds.push_back(fd);
        }
        // A time request after the announcement: once it is answered, the
        // name is taken, and the first line cannot join the announcement.
        for (const int fd : m_fds) {
            writeAll(fd, "\x01tim");
            std::string got;
            if (!readUntil(
                    fd, got,
                    [](const std::string &g) { return g.find("Klockan: ") != std::string::npos; },
                    5000))
                return false;
        }
        for (std::size_t c = 0; c < m_fds.size(); ++c) {
            m_threads.emplace_back([this, c] {
                std::string got;
                for (std::uint32_t seq = 1; !m_stop; ++seq) {
                    const std::string text = numberedText(seq * 2 + std::uint32_t(c), 40);
                    writeAll(m_fds[c], text);
                    const std::string marker = text.substr(0, 10);
                    got.clear();
                    if (!readUntil(
                            m_fds[c], got,
                            [&](const std::string &g) {
                                return g.find(marker) != std::string::npos;
                            },
                            5000))
                        break;
                    ++m_lines;
                }
            });
        }
        return true;
    }

    ~Chatters()
    {
        m_stop = true;
        for (std::thread &t : m_threads)
            t.join();
        closeAll(m_fds);
    }

    long lines() const { return m_lines; }

private:
    std::vector<int> m_fds;
    std::vector<std::thread> m_threads;
    std::atomic<bool> m_stop {false};
    std::atomic<long> m_lines {0};
};

std::vector<int> idleClients(int port, int count, char letter)
{
    std::vector<int> fds;
    for (int i = 0; i < count; ++i) {
        const int fd = connectClient(port);
        if (fd < 0)
            break;
        writeAll(fd, nameAnnouncement(clientName(letter, i)));
        fds.push_back(fd);
    }
    return fds;
}

JoinCount busyJoins(int joins, int idle, long &chatLines, double &seconds)
{
    progress(
        format("joins: %d joins on a busy server (%d idle clients, two chatting)", joins, idle));
    JoinCount count;
    Child server;
    int port = 0;
    if (!startWithLog(server, port, count.error))
        return count;
    std::vector<int> idleFds = idleClients(port, idle, 'i');
    Drain drain;
    drain.start(idleFds);
    {
        Chatters chatters;
        if (!chatters.start(port)) {
            count.error = "the chatters cannot connect";
            return count;
        }
        usleep(200000);
        const std::int64_t t0 = nowNs();
        const long lines0 = chatters.lines();
        for (int i = 0; i < joins; ++i)
            joinOnce(port, i, 300, count);
        seconds = double(nowNs() - t0) * 1e-9;
        chatLines = chatters.lines() - lines0;
        server.stop();
    }
    drain.stop();
    closeAll(idleFds);
    return count;
}

struct FrameCount
{
    std::string error;
    std::vector<int> separate; // per trial, of lines × receivers
};

void sleepUntil(std::int64_t ns)
{
    timespec t {};
    t.tv_sec = ns / 1000000000;
    t.tv_nsec = ns % 1000000000;
    clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &t, nullptr);
}

constexpr int kFrameReceivers = 10;
constexpr int kFrameLines = 3;

FrameCount separateFrames(int trials)
{
    progress("joins: three lines 2 ms apart while the server relays to 1,000 idle slots");
    FrameCount count;
    Child server;
    int port = 0;
    if (!startServer(Kind::Pratlin, server, port, count.error))
        return count;
    // The sender holds the first slot, then 1,000 idle ones, then the receivers.
    const int sender = connectClient(port);
    writeAll(sender, nameAnnouncement("s"));
    std::vector<int> idleFds = idleClients(port, 1000, 'i');
    std::vector<int> receivers = idleClients(port, kFrameReceivers, 'r');
    Drain drain;
    drain.start(idleFds);
    usleep(100000);
    std::uint32_t seq = 1;
    for (int trial = 0; trial < trials; ++trial) {
        std::vector<std::string> texts;
        const std::int64_t t0 = nowNs();
        for (int l = 0; l < kFrameLines; ++l) {
            sleepUntil(t0 + std::int64_t(l) * 2000000);
            texts.push_back(numberedText(seq++, 40));
            writeAll(sender, texts.back());
        }
        int separate = 0;
        for (const int fd : receivers) {
            std::string got;
            const std::string last = texts.back().substr(0, 10);
            readUntil(
                fd, got, [&](const std::string &g) { return g.find(last) != std::string::npos; },
                5000);
            // Whatever else is still on its way.
            readUntil(
                fd, got, [](const std::string &) { return false; }, 100);
            for (const std::string &text : texts)
                separate += got.find("s: \r\n" + text + "\r\n") != std::string::npos;
        }
        count.separate.push_back(separate);
        // The sender's own copies.
        std::string scrap;
        readUntil(
            sender, scrap, [](const std::string &) { return false; }, 50);
        usleep(100000);
    }
    server.stop();
    drain.stop();
    closeAll(idleFds);
    closeAll(receivers);
    ::close(sender);
    return count;
}

std::string of(int n, int total)
{
    return format("%d of %d", n, total);
}

} // namespace

void runJoins()
{
    const int idleN = g_options.quick ? 50 : 200;
    const int busyN = g_options.quick ? 20 : 50;
    const int idleSlots = 300;
    const JoinCount idle = idleJoins(idleN);
    long chatLines = 0;
    double busySeconds = 0;
    const JoinCount busy = busyJoins(busyN, idleSlots, chatLines, busySeconds);
    const int trials = g_options.quick ? 1 : 3;
    const FrameCount frames = separateFrames(trials);

    Table t("12. Between separate processes: joins written back to back, lines 2 ms apart",
            {"case", "log reply", "exact name in the relay", "both", "all (target)"});
    auto joinRow = [&](const std::string &label, const JoinCount &c) {
        if (!c.error.empty()) {
            t.row({label, "failed: " + c.error, "", "", ""});
            return;
        }
        t.row({label, of(c.gotLog, c.joins), of(c.gotName, c.joins), of(c.gotBoth, c.joins),
               c.joins > 0 && c.gotBoth == c.joins ? "met" : "MISSED"});
    };
    joinRow(format("(a) %d joins, idle server", idleN), idle);
    joinRow(format("(b) %d joins, busy server", busyN), busy);
    if (!frames.error.empty()) {
        t.row({"(c) three lines 2 ms apart", "failed: " + frames.error, "", "", ""});
    } else {
        const int total = kFrameLines * kFrameReceivers;
        std::string trialsText;
        bool all = !frames.separate.empty();
        for (const int s : frames.separate) {
            trialsText += (trialsText.empty() ? "" : ", ") + of(s, total);
            all = all && s == total;
        }
        t.row({"(c) three lines 2 ms apart, 1,000 idle slots", "—",
               "separate frames: " + trialsText, "—", all ? "met" : "MISSED"});
    }
    t.note(format(
        "Pratlin's real server window (pratlin-bench-server) in a process of its own, with a "
        "log of %s entries. (a), (b): each join a new connection that writes the name "
        "announcement (0x01 \"anv:\" and the name) and the log request (0x01 \"log\") as two "
        "writes with no pause, waits for the log reply (recognized by its end, a CR LF for every "
        "entry of the log; %d ms on the idle server, 300 on the busy one), then sends a chat "
        "line: \"exact name\" means it came back as the relay frame of its own name, ': ', "
        "CR LF, the line, CR LF. (b): %d idle clients that read what they get, and two clients "
        "that send their next line as soon as their last comes back (%s lines in %.1f s while "
        "the joins went on). (c): a sender, 1,000 idle slots, %d receivers; the sender writes 3 "
        "lines 2 ms apart; a line counts once for each receiver that got it as a frame of its "
        "own (\"s: \", CR LF, the line, CR LF): %d per trial, %d trial%s.",
        thousands(kLogEntries).c_str(), 50, idleSlots, thousands(double(chatLines)).c_str(),
        busySeconds, kFrameReceivers, kFrameLines * kFrameReceivers, trials,
        trials == 1 ? "" : "s"));
    emit(t);
}
