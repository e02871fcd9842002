// The log update alone, in the server's real window: the time of one entry
// after 1,000, 100,000 and 300,000 entries, and the memory the log takes.
//
//   QT_QPA_PLATFORM=offscreen build/bench/pratlin-bench-logupdate
#include "logupdate.h"
#include "logfill.h"
#include "procstatus.h"
#include "server/frmmain.h"
#include "wire.h"

#include <QApplication>
#include <QElapsedTimer>

#include <cstdio>

int main(int argc, char *argv[])
{
    QApplication app(argc, argv);
    server::FrmMain window;
    window.show();
    QCoreApplication::processEvents();

    int entries = 0;
    auto add = [&] {
        const int i = entries++;
        LogUpdate(&window, *window.TxtLog, [&] {
            return LogEntry {Wire::logEntry(LogFill::name(i), LogFill::text(i)), Wire::LineBreak};
        });
    };
    const long before = BenchProc::residentKiB();
    std::printf("| entries in the log | log (MB) | µs per log update (mean of 1,000) |\n"
                "|--------------------|----------|-----------------------------------|\n");
    for (const int size : {1000, 100000, 300000}) {
        while (entries < size - 1000)
            add();
        QCoreApplication::processEvents();
        QElapsedTimer clock;
        clock.start();
        for (int k = 0; k < 1000; ++k)
            add();
        const double micros = double(clock.nsecsElapsed()) / 1000.0 / 1000.0;
        std::printf("| %18d | %8.1f | %33.2f |\n", size, double(window.TxtLog->logSize()) / 1e6,
                    micros);
        QCoreApplication::processEvents();
    }
    const long after = BenchProc::residentKiB();
    std::printf("\nVmRSS grew %ld KiB for %lld bytes of log: %.2f bytes per byte\n", after - before,
                static_cast<long long>(window.TxtLog->logSize()),
                double(after - before) * 1024.0 / double(window.TxtLog->logSize()));
}
