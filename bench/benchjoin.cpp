// A newcomer's join, timed: the real klient window (offscreen) connects to a
// server, announces itself and asks for the log, as the user's "Anslut" and
// "Ok" make it do; the clock runs from the connect until the window's log
// view holds the whole history.
//
//   pratlin-bench-join <address> <port> <history bytes> <history SHA-1>
// prints "join ok=... ms=... entries=... whole=... log_bytes=...": the time
// from the connect until the reply's last byte was in the log view, the
// entries that the reply came in, and whether the log view's text is the
// server's log and a CR LF, as one entry.
#include "klient/frmmain.h"

#include <QApplication>
#include <QCryptographicHash>
#include <QTimer>

#include <cstdio>
#include <cstdlib>
#include <ctime>

namespace {

double nowMs()
{
    timespec t {};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return double(t.tv_sec) * 1e3 + double(t.tv_nsec) * 1e-6;
}

// Nothing may keep the process once the history is in: the window's own
// shutdown (the goodbye) is not measured.
[[noreturn]] void report(bool ok, double ms, int entries, bool whole, qint64 logBytes)
{
    std::printf("join ok=%d ms=%.3f entries=%d whole=%d log_bytes=%lld\n", ok ? 1 : 0, ms, entries,
                whole ? 1 : 0, static_cast<long long>(logBytes));
    std::fflush(stdout);
    std::_Exit(0);
}

} // namespace

int main(int argc, char *argv[])
{
    if (argc != 5) {
        std::fprintf(stderr,
                     "usage: pratlin-bench-join <address> <port> <history bytes> <SHA-1>\n");
        return 2;
    }
    const QString address = QString::fromLocal8Bit(argv[1]);
    const QString port = QString::fromLocal8Bit(argv[2]);
    const qint64 historyBytes = std::atoll(argv[3]);
    const QByteArray historyDigest = QByteArray(argv[4]);

    QApplication app(argc, argv);
    klient::FrmMain window;
    window.endProgram = [] {};
    window.chatSession().Settings.UserName = QStringLiteral("bench");
    window.chatSession().Settings.ServerIP = address;
    window.chatSession().Settings.ServerPort = port;

    // Connected after the window's own handler, so it runs once the entry
    // is in the log view. Each entry is what came and a CR LF.
    int entries = 0;
    double startMs = 0;
    QObject::connect(&window.Socket, &SocketComponent::DataArrivalEvent, &window, [&](qint32) {
        ++entries;
        const qint64 logBytes = window.TxtLog->logSize();
        if (logBytes - 2 * entries < historyBytes)
            return;
        const double ms = nowMs() - startMs;
        const QByteArray log = window.TxtLog->log().toBytes();
        const bool whole = entries == 1 && log.size() == historyBytes + 2 && log.endsWith("\r\n")
            && QCryptographicHash::hash(QByteArrayView(log).first(historyBytes),
                                        QCryptographicHash::Sha1)
                    .toHex()
                == historyDigest;
        report(true, ms, entries, whole, logBytes);
    });
    QObject::connect(&window.chatSession(), &ChatSession::ended, &window, [&] {
        report(false, nowMs() - startMs, entries, false, window.TxtLog->logSize());
    });

    window.show();
    // Shown and idle first, as a window is when its user presses "Ok".
    QTimer::singleShot(200, &window, [&] {
        startMs = nowMs();
        window.Anslut();
    });
    QTimer::singleShot(120000, &window, [&] {
        report(false, nowMs() - startMs, entries, false, window.TxtLog->logSize());
    });
    return app.exec();
}
