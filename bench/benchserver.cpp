// The real server window under the benchmark's control.
//
// It prints "port <n>" once listening and then takes commands, one per line,
// on standard input; end of input quits.
//   add <k>          logs k more entries through the server's own log update
//   addlf <k> <b>    the same with lines of b LF bytes (name "Anna")
//   addname <k> <b>  the same with a name of b bytes and one-byte lines
//   stat             answers "stat log_bytes=<b> rss_kib=<r> heap_kib=<h>"
//   digest           answers "digest log_bytes=<b> sha1=<hex>": the log's text,
//                    which a log reply hands over as it is
#include "filelimit.h"
#include "logfill.h"
#include "logupdate.h"
#include "procstatus.h"
#include "server/frmmain.h"
#include "stdincommands.h"
#include "wire.h"

#include <QApplication>
#include <QCryptographicHash>

#include <chrono>
#include <clocale>
#include <cstdio>
#include <malloc.h>
#include <sstream>
#include <string>

namespace {

int g_added = 0;

// Logs count entries of what entry(i) gives, as chat lines would be.
template<typename Entry> void addEntries(server::FrmMain &window, int count, Entry entry)
{
    const auto start = std::chrono::steady_clock::now();
    qint64 sinceEvents = 0;
    for (int k = 0; k < count; ++k) {
        const int i = g_added++;
        const qint64 before = window.TxtLog->logSize();
        LogUpdate(&window, window.TxtLog->log(), [&] {
            return LogEntry {entry(i), Wire::LineBreak};
        });
        // Let the window catch up now and then, as it would between lines:
        // every 1,000 entries, and every megabyte of long ones.
        sinceEvents += window.TxtLog->logSize() - before;
        if (k % 1000 == 999 || sinceEvents > 1024 * 1024) {
            QCoreApplication::processEvents();
            sinceEvents = 0;
        }
    }
    QCoreApplication::processEvents();
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::printf("added %d seconds=%.3f\n", count, seconds);
    std::fflush(stdout);
}

void command(server::FrmMain &window, const std::string &line)
{
    std::istringstream words(line);
    std::string verb;
    int count = 0;
    int bytes = 0;
    words >> verb >> count >> bytes;
    if (verb == "add") {
        addEntries(window, count,
                   [](int i) { return Wire::logEntry(LogFill::name(i), LogFill::text(i)); });
    } else if (verb == "addlf") {
        const QByteArray text(bytes, '\n');
        addEntries(window, count, [&](int) { return Wire::logEntry("Anna", text); });
    } else if (verb == "addname") {
        const QByteArray name(bytes, 'n');
        addEntries(window, count, [&](int) { return Wire::logEntry(name, "x"); });
    } else if (line == "stat") {
        QCoreApplication::processEvents();
        // The heap: what the allocator has handed out and not had back,
        // which VmRSS does not show once freed memory stays with the process.
        const struct mallinfo2 heap = mallinfo2();
        std::printf("stat log_bytes=%lld rss_kib=%ld heap_kib=%lld\n",
                    static_cast<long long>(window.TxtLog->logSize()), BenchProc::residentKiB(),
                    static_cast<long long>((heap.uordblks + heap.hblkhd) / 1024));
        std::fflush(stdout);
    } else if (line == "digest") {
        QCoreApplication::processEvents();
        const QByteArray log = window.TxtLog->log().toBytes();
        std::printf("digest log_bytes=%lld sha1=%s\n", static_cast<long long>(log.size()),
                    QCryptographicHash::hash(log, QCryptographicHash::Sha1).toHex().constData());
        std::fflush(stdout);
    } else {
        std::printf("unknown %s\n", line.c_str());
        std::fflush(stdout);
    }
}

} // namespace

int main(int argc, char *argv[])
{
    std::setlocale(LC_ALL, "");
    raiseOpenFileLimit();
    QApplication app(argc, argv);
    server::FrmMain window;
    window.show();
    QCoreApplication::processEvents();

    takeCommandsFromStdin(&window, [&window](const std::string &line) { command(window, line); });

    std::printf("port %d\n", int(window.Socket[0].LocalPort()));
    std::fflush(stdout);
    return app.exec();
}
