// The whole-text replacement, for comparison with the log update: per chat
// line, the whole log is set again with QPlainTextEdit::setPlainText, in a
// read-only QPlainTextEdit put in the real server window where its log view
// is.
//
//   pratlin-bench-text <entries>:<repetitions> ...
// prints "plain entries=<n> chars=<c> ms=<mean ms per line> reps=<r>" per size.
#include "cp1252.h"
#include "logfill.h"
#include "server/frmmain.h"
#include "wire.h"

#include <QApplication>
#include <QPlainTextEdit>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

// What the view shows of log bytes: line breaks as the widget keeps them.
QString display(const QByteArray &bytes)
{
    QString text = Cp1252::decode(bytes);
    text.replace(QLatin1String("\r\n"), QLatin1String("\n"));
    return text;
}

} // namespace

int main(int argc, char *argv[])
{
    QApplication app(argc, argv);
    server::FrmMain window;
    QPlainTextEdit view(&window);
    view.setReadOnly(true);
    view.setUndoRedoEnabled(false);
    view.setGeometry(window.TxtLog->geometry());
    window.TxtLog->hide();
    window.show();
    QCoreApplication::processEvents();

    for (int a = 1; a < argc; ++a) {
        const std::string arg = argv[a];
        const int entries = std::atoi(arg.c_str());
        const int reps = std::atoi(arg.substr(arg.find(':') + 1).c_str());

        // The log of that many entries, newest first, then one line break
        // per entry, as the log updates leave it.
        QString heads;
        for (int i = entries - 1; i >= 0; --i)
            heads += display(Wire::logEntry(LogFill::name(i), LogFill::text(i)));
        QString whole = heads + QString(entries, u'\n');
        heads.clear();
        view.setPlainText(whole);
        QCoreApplication::processEvents();

        double total = 0;
        for (int r = 0; r < reps; ++r) {
            const int i = entries + r;
            const QString head = display(Wire::logEntry(LogFill::name(i), LogFill::text(i)));
            const auto start = std::chrono::steady_clock::now();
            whole.prepend(head);
            whole.append(u'\n');
            view.setPlainText(whole);
            QCoreApplication::processEvents();
            total +=
                std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
                    .count();
        }
        std::printf("plain entries=%d chars=%lld ms=%.4f reps=%d\n", entries,
                    static_cast<long long>(whole.size()), total / reps, reps);
        std::fflush(stdout);
    }
    return 0;
}
