// The real server window under the benchmark's control.
//
// It prints "port <n>" once listening and then takes commands, one per line,
// on standard input; end of input quits.
//   add <k>   logs k more entries through the server's own log update
//   stat      answers "stat log_bytes=<b> rss_kib=<r>"
#include "logfill.h"
#include "logupdate.h"
#include "procstatus.h"
#include "server/frmmain.h"
#include "wire.h"

#include <QApplication>
#include <QSocketNotifier>

#include <chrono>
#include <clocale>
#include <cstdio>
#include <string>
#include <unistd.h>

namespace {

int g_added = 0;

void addEntries(server::FrmMain &window, int count)
{
    const auto start = std::chrono::steady_clock::now();
    for (int k = 0; k < count; ++k) {
        const int i = g_added++;
        LogUpdate(&window, *window.TxtLog, [&] {
            return LogEntry {Wire::logEntry(LogFill::name(i), LogFill::text(i)), Wire::LineBreak};
        });
        // Let the window catch up now and then, as it would between lines.
        if (k % 1000 == 999)
            QCoreApplication::processEvents();
    }
    QCoreApplication::processEvents();
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::printf("added %d seconds=%.3f\n", count, seconds);
    std::fflush(stdout);
}

void command(server::FrmMain &window, const std::string &line)
{
    if (line.rfind("add ", 0) == 0) {
        addEntries(window, std::stoi(line.substr(4)));
    } else if (line == "stat") {
        QCoreApplication::processEvents();
        std::printf("stat log_bytes=%lld rss_kib=%ld\n",
                    static_cast<long long>(window.TxtLog->logSize()), BenchProc::residentKiB());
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
    BenchProc::raiseOpenFileLimit();
    QApplication app(argc, argv);
    server::FrmMain window;
    window.show();
    QCoreApplication::processEvents();

    std::string pending;
    QSocketNotifier input(STDIN_FILENO, QSocketNotifier::Read);
    QObject::connect(&input, &QSocketNotifier::activated, &app, [&] {
        char buffer[4096];
        const ssize_t n = ::read(STDIN_FILENO, buffer, sizeof buffer);
        if (n <= 0) {
            input.setEnabled(false);
            QCoreApplication::quit();
            return;
        }
        pending.append(buffer, std::size_t(n));
        for (std::size_t end; (end = pending.find('\n')) != std::string::npos;) {
            const std::string line = pending.substr(0, end);
            pending.erase(0, end + 1);
            command(window, line);
        }
    });

    std::printf("port %d\n", int(window.Socket[0].LocalPort()));
    std::fflush(stdout);
    return app.exec();
}
