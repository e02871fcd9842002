// The log update alone, in the server's real window: the time of one entry
// after 1,000, 100,000 and 300,000 entries, and the memory the log takes;
// then find over the 300,000 entries, and a line of 5 MB coming into sight.
//
//   QT_QPA_PLATFORM=offscreen build/bench/pratlin-bench-logupdate
#include "logupdate.h"
#include "logfill.h"
#include "procstatus.h"
#include "server/frmmain.h"
#include "wire.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QScrollBar>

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
        LogUpdate(&window, window.TxtLog->log(), [&] {
            return LogEntry {Wire::logEntry(LogFill::name(i), LogFill::text(i)), Wire::LineBreak};
        });
    };
    // The oldest entry holds a word that no other does, so that finding it
    // from the top reads the whole log.
    LogUpdate(&window, window.TxtLog->log(), [&] {
        return LogEntry {Wire::logEntry("Anna", "den enda raden med en zebrafink"),
                         Wire::LineBreak};
    });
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

    // Each find starts after the match before, so every one of these reads
    // the whole log (and goes round it once).
    char title[64];
    std::snprintf(title, sizeof title, "find over %d entries (%.1f MB)", entries,
                  double(window.TxtLog->logSize()) / 1e6);
    std::printf("\n| %-37s | ms per find (mean of 20) |\n"
                "|---------------------------------------|--------------------------|\n",
                title);
    for (const char *what : {"zebrafink", "ingenstans"}) {
        const QString text = QString::fromLatin1(what);
        QElapsedTimer clock;
        clock.start();
        bool found = false;
        for (int k = 0; k < 20; ++k)
            found = window.TxtLog->find(text);
        const double ms = double(clock.nsecsElapsed()) / 1e6 / 20;
        std::printf("| %-37s | %24.2f |\n",
                    found ? "\"zebrafink\", in the oldest entry only" : "\"ingenstans\", nowhere",
                    ms);
    }

    // A line of 5 MB put in front: what the view lays out is what is in sight.
    const QByteArray line(5 * 1024 * 1024, 'x');
    QScrollBar *bar = window.TxtLog->verticalScrollBar();
    bar->setValue(0);
    QElapsedTimer clock;
    clock.start();
    LogUpdate(&window, window.TxtLog->log(), [&] {
        return LogEntry {Wire::logEntry("Anna", line), Wire::LineBreak};
    });
    const double entered = double(clock.nsecsElapsed()) / 1e6;
    clock.restart();
    window.TxtLog->viewport()->grab();
    const double painted = double(clock.nsecsElapsed()) / 1e6;
    QCoreApplication::processEvents();
    bar->setValue(bar->value() + int(2 * 1024 * 1024 / LogSegments::SegmentBytes)); // 2 MB down
    clock.restart();
    window.TxtLog->viewport()->grab();
    const double inside = double(clock.nsecsElapsed()) / 1e6;
    std::printf("\n| a line of 5 MB put in front          |    ms |\n"
                "|--------------------------------------|-------|\n"
                "| the log update                       | %5.2f |\n"
                "| the paint that shows its top         | %5.2f |\n"
                "| a paint 2 MB down the line           | %5.2f |\n",
                entered, painted, inside);
}
