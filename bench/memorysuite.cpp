// Memory per byte of log, for inputs of different shapes: ordinary text,
// lines made only of LF bytes, and long names with one-byte lines. The
// server's log is filled through its own log update; the client window is
// sent the same lines as relay frames by a fake server.
#include "child.h"
#include "driver.h"
#include "servers.h"
#include "suites.h"

#include <unistd.h>

namespace {

// One shape of log line, under the name each of the two programs has for it, so that a server row
// and a client row measure the same input.
struct Input
{
    const char *label;
    const char *serverCommand; // of pratlin-bench-server
    const char *klientInput; // of pratlin-bench-klient --memory
    int count;
    // The second number of the fill command. For the two name shapes it is the length of the name,
    // since their lines are one byte; ordinary text passes 0.
    int bytes;
};

// The note in runLogMemory reads the counts by position, so a change of order here must be
// followed there. 20,000 lines of 450 bytes carry 9 MB of text, 50 names of 1 MiB about 52 MB.
constexpr Input kInputs[] = {
    {"ordinary text", "add", "text", 100000, 0},
    {"lines of 450 LF bytes", "addlf", "lf", 20000, 450},
    {"a 64 KiB name, one-byte lines", "addname", "name", 150, 65536},
    {"a 1 MiB name, one-byte lines", "addname", "name", 50, 1048576},
};

struct Growth
{
    // When this is not empty the numbers are not to be read; addRow prints it in their place.
    std::string error;
    long long bytes = 0; // of log, or received
    long rssBeforeKib = -1;
    long rssAfterKib = -1;
    double perByte() const
    {
        // KiB to bytes, then divided by the log: a growth of 10,000 KiB over 8,000,000 bytes gives
        // 1.28. With no bytes the answer is 0, not a division by zero.
        return bytes > 0 ? double(rssAfterKib - rssBeforeKib) * 1024.0 / double(bytes) : 0;
    }
};

int scaled(int count)
{
    // A quick run keeps a quarter of the entries, rounded down but at least one: 150 becomes 37.
    // The size of each entry is not scaled, so the shape stays the same.
    return g_options.quick ? std::max(1, count / 4) : count;
}

Growth serverGrowth(const Input &input)
{
    progress(std::string("memory: the server's log, ") + input.label);
    Growth g;
    Child server;
    int port = 0;
    if (!startServer(Kind::Pratlin, server, port, g.error))
        return g;
    usleep(200000);
    bool ok = false;
    server.writeLine("stat");
    const std::string before = server.waitFor("stat ", 60000, ok);
    server.writeLine(format("%s %d %d", input.serverCommand, scaled(input.count), input.bytes));
    server.waitFor("added ", 600000, ok);
    // Without this reply the second reading would be of an unfinished fill, so the run counts as
    // failed.
    if (!ok) {
        g.error = "the fill did not finish";
        return g;
    }
    server.writeLine("stat");
    const std::string after = server.waitFor("stat ", 60000, ok);
    // Differences, so that whatever the log held before the fill is left out.
    g.bytes = static_cast<long long>(field(after, "log_bytes") - field(before, "log_bytes"));
    g.rssBeforeKib = long(field(before, "rss_kib"));
    g.rssAfterKib = long(field(after, "rss_kib"));
    return g;
}

Growth klientGrowth(const Input &input)
{
    progress(std::string("memory: the client window, ") + input.label);
    Growth g;
    const std::string program = g_options.bin + "/pratlin-bench-klient";
    if (access(program.c_str(), X_OK) != 0) {
        g.error = "no client benchmark program";
        return g;
    }
    Child child;
    bool ok = false;
    std::string line;
    if (child.start({program, "--memory", input.klientInput, std::to_string(scaled(input.count)),
                     std::to_string(input.bytes), std::to_string(g_cpus.sender)},
                    g_cpus.server, {"QT_QPA_PLATFORM=offscreen"}, errorLog()))
        line = child.waitFor("memory ", 600000, ok);
    // When the start fails the wait is skipped and ok stays false, so this catches that as well as
    // a missing reply or one that reports failure itself.
    if (!ok || field(line, "ok") != 1) {
        g.error = "the client run failed";
        return g;
    }
    g.bytes = static_cast<long long>(field(line, "received"));
    g.rssBeforeKib = long(field(line, "rss_before_kib"));
    g.rssAfterKib = long(field(line, "rss_after_kib"));
    return g;
}

void addRow(Table &t, const Input &input, const Growth &g)
{
    if (!g.error.empty()) {
        t.row({input.label, "failed: " + g.error, "", "", ""});
        return;
    }
    const double perByte = g.perByte();
    t.row({input.label, thousands(double(g.bytes)), thousands(double(g.rssBeforeKib)),
           thousands(double(g.rssAfterKib)), judged(perByte, perByte <= 2.0)});
}

} // namespace

void runLogMemory()
{
    Table server("11. Server memory per byte of log, by the shape of the lines",
                 {"lines", "log bytes", "VmRSS before (KiB)", "VmRSS after (KiB)",
                  "Δ VmRSS ÷ log bytes (≤ 2)"});
    Table klient("11b. Client window memory per byte received, the same lines",
                 {"lines", "bytes received", "VmRSS before (KiB)", "VmRSS after (KiB)",
                  "Δ VmRSS ÷ bytes received (≤ 2)"});
    for (const Input &input : kInputs) {
        addRow(server, input, serverGrowth(input));
        addRow(klient, input, klientGrowth(input));
    }
    // The counts pass through scaled again, so the note of a quick run tells what was really sent:
    // 25,000 ordinary entries, not 100,000.
    server.note(format(
        "A fresh server window for each row; the log filled through the server's own log update "
        "with the entries that those chat lines make (name, \": \", CR LF, text, CR LF, and a CR "
        "LF at the end of the log), the window repainted along the way: %s ordinary entries "
        "(names and texts of the real form, about 90 bytes); %s lines of 450 LF bytes from "
        "\"Anna\"; %s one-byte lines from a client with a 64 KiB name; %s from one with a "
        "1 MiB name. VmRSS read after the window has handled its events.",
        thousands(scaled(kInputs[0].count)).c_str(), thousands(scaled(kInputs[1].count)).c_str(),
        thousands(scaled(kInputs[2].count)).c_str(), thousands(scaled(kInputs[3].count)).c_str()));
    klient.note("The real klient window (offscreen), connected to a fake server that sends the "
                "same lines as relay frames (name, \": \", CR LF, text, CR LF), each once the "
                "window has handled the last; a frame larger than one read arrives as several "
                "messages, as it would from a real server. VmRSS read 0.3 s after the last.");
    // Emitted after the loop, which fills both tables by turns, so that each comes out whole.
    emit(server);
    emit(klient);
}
