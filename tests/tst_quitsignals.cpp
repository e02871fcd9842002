// SIGTERM, SIGINT and SIGHUP end the programs as their close boxes do: every
// connected client of the server gets "Server: Servern stängs nu" and then
// the end of its stream, the client says "Hej då" before it ends. The real
// executables run as processes of their own (the server offscreen, the
// client on the display of tests/xsession, driven as a person would with
// xdotool), with raw loopback peers; windows in this process show
// the rest: quit runs once, a signal during the close changes nothing, an
// ignored signal stays ignored, and the end of the session closes the client
// the same way.
#include "klient/frminst.h"
#include "klient/frmmain.h"
#include "loadkit.h"
#include "modalscript.h"
#include "processend.h"
#include "quitsignals.h"
#include "server/frmmain.h"
#include "testpeer.h"
#include "wire.h"

#include <QCoreApplication>
#include <QLineEdit>
#include <QProcess>
#include <QPushButton>
#include <QScopeGuard>
#include <QStandardPaths>
#include <QTest>
#include <QTimer>

#include <csignal>
#include <unistd.h>

#include <memory>

using namespace Qt::Literals::StringLiterals;
using namespace LoadKit;

namespace {

constexpr int Clients = 10;
// How long a condition may take to come true on a loaded machine of two
// cores running the sanitized build; a test that meets it goes on at once.
constexpr int WaitMs = 30000;

// Starts program with the signals' default handling, whatever this process
// inherited, so that the program's own handling is what the test sees.
void startWithDefaultSignals(QProcess &process, const QString &program)
{
    process.setChildProcessModifier([] {
        for (const int number : QuitSignals::Handled)
            std::signal(number, SIG_DFL);
        sigset_t none;
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, nullptr);
    });
    process.setProgram(program);
    process.start();
}

// How long a signalled program may take to end: its close has
// SocketComponent::CloseTimeoutMs at most, and a loaded machine running the
// sanitized build needs the rest.
constexpr int EndTimeoutMs = 60000;
// How long a program may take to show a window, on such a machine.
constexpr int WindowTimeoutMs = 60000;

QString signalsTaken(const QuitSignals &quitSignals, int expected)
{
    return u"%1 of %2 signals were taken"_s.arg(quitSignals.received()).arg(expected);
}

// Fills the settings dialog and presses OK.
std::function<void(QWidget *)> settings(int port)
{
    return [port](QWidget *modal) {
        auto *dialog = qobject_cast<klient::FrmInst *>(modal);
        QVERIFY(dialog);
        dialog->TxtAnv->setText(u"Testare"_s);
        dialog->TxtPort->setText(QString::number(port));
        dialog->TxtIP->setText(u"127.0.0.1"_s);
        dialog->CmdOk->click();
    };
}

} // namespace

class TestQuitSignals : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();

    void quitRunsOnce_data();
    void quitRunsOnce();
    void ignoredSignalStaysIgnored();
    void serverWindowTellsEveryClient();
    void klientWindowSaysGoodbye_data();
    void klientWindowSaysGoodbye();

    void serverProcess_data();
    void serverProcess();
    void klientProcess_data();
    void klientProcess();

    // Last: it ends the application's event loop.
    void klientWindowClosedAtTheEndOfTheSession();

private:
    // With withReset, a column "resetFirst" too, false in every row.
    void addSignalRows(bool withReset = false);
    // A client window connected to a raw listener; returns the listener's end.
    int connectedKlient(klient::FrmMain &window, TestListener &listener);
};

void TestQuitSignals::initTestCase()
{
    QVERIFY(raiseOpenFileLimit() >= 2 * Clients + 64);
}

void TestQuitSignals::addSignalRows(bool withReset)
{
    QTest::addColumn<int>("number");
    QTest::addColumn<int>("times"); // sent one right after the other
    if (withReset)
        QTest::addColumn<bool>("resetFirst");
    auto row = [withReset](const char *name, int number, int times) {
        QTestData &data = QTest::newRow(name) << number << times;
        if (withReset)
            data << false;
    };
    row("SIGTERM", SIGTERM, 1);
    row("SIGINT", SIGINT, 1);
    row("SIGHUP", SIGHUP, 1);
    row("SIGINT three times", SIGINT, 3);
}

void TestQuitSignals::quitRunsOnce_data()
{
    addSignalRows();
}

void TestQuitSignals::quitRunsOnce()
{
    QFETCH(int, number);
    QFETCH(int, times);
    int quits = 0;
    {
        QuitSignals quitSignals([&] { ++quits; });
        for (int i = 0; i < times; ++i)
            ::raise(number);
        QVERIFY2(waitUntil([&] { return quitSignals.received() == times; }, WaitMs),
                 qPrintable(signalsTaken(quitSignals, times)));
        QCOMPARE(quits, 1);
        // One more, later: still taken, still once.
        ::raise(number);
        QVERIFY2(waitUntil([&] { return quitSignals.received() == times + 1; }, WaitMs),
                 qPrintable(signalsTaken(quitSignals, times + 1)));
        QCOMPARE(quits, 1);
    }
    // The former handling is back once the object is gone.
    struct sigaction now
    {
    };
    sigaction(number, nullptr, &now);
    QVERIFY(now.sa_handler != SIG_IGN);
}

// As under nohup, or started in the background by a shell.
void TestQuitSignals::ignoredSignalStaysIgnored()
{
    struct sigaction ignore
    {
    };
    ignore.sa_handler = SIG_IGN;
    struct sigaction former
    {
    };
    sigaction(SIGHUP, &ignore, &former);
    int quits = 0;
    {
        QuitSignals quitSignals([&] { ++quits; });
        ::raise(SIGHUP);
        ::raise(SIGTERM);
        QVERIFY2(waitUntil([&] { return quitSignals.received() == 1; }, WaitMs),
                 qPrintable(signalsTaken(quitSignals, 1)));
        QTest::qWait(50);
        QCOMPARE(quitSignals.received(), 1);
        QCOMPARE(quits, 1);
    }
    struct sigaction now
    {
    };
    sigaction(SIGHUP, &former, &now);
    QVERIFY(now.sa_handler == SIG_IGN);
}

// SIGTERM closes the server window as main() wires it; a second SIGTERM,
// raised from inside the close's first yield, is taken during the close and
// changes nothing.
void TestQuitSignals::serverWindowTellsEveryClient()
{
    auto window = std::make_unique<server::FrmMain>();
    window->show();
    QVERIFY(QTest::qWaitForWindowExposed(window.get()));
    std::vector<std::unique_ptr<TestPeer>> peers;
    for (int i = 0; i < Clients; ++i) {
        peers.push_back(std::make_unique<TestPeer>(window->Socket[0].LocalPort()));
        QVERIFY(peers.back()->isConnected());
    }
    QVERIFY2(
        waitUntil([&] { return window->Socket.UBound() == Clients; }, WaitMs),
        qPrintable(u"%1 of %2 clients got a slot"_s.arg(window->Socket.UBound()).arg(Clients)));

    int quits = 0;
    int receivedWhenClosed = 0;
    QuitSignals quitSignals([&] {
        ++quits;
        QTimer::singleShot(0, [] { ::raise(SIGTERM); });
        window->close();
        receivedWhenClosed = quitSignals.received();
    });
    ::raise(SIGTERM);
    QVERIFY2(waitUntil([&] { return quits > 0; }, WaitMs), "SIGTERM did not close the window");
    QCOMPARE(quits, 1);
    QCOMPARE(receivedWhenClosed, 2);
    QVERIFY(!window->isVisible());
    for (std::size_t i = 0; i < peers.size(); ++i) {
        QVERIFY2(peers[i]->waitForEnd(WaitMs),
                 qPrintable(u"client %1 saw no end of its stream; it got \"%2\""_s.arg(i).arg(
                     QLatin1String(peers[i]->received()))));
        QCOMPARE(peers[i]->received(), Wire::shutdownNotice());
    }
}

int TestQuitSignals::connectedKlient(klient::FrmMain &window, TestListener &listener)
{
    ModalScript script;
    script.then(settings(listener.port()));
    window.CmdAnslut->click();
    const int fd = listener.accept(WaitMs);
    if (fd < 0) {
        qWarning("the client window did not connect to the listener");
        return -1;
    }
    QByteArray got;
    if (!waitUntil(
            [&] {
                readAvailable(fd, got);
                return got.endsWith(Wire::logRequest());
            },
            WaitMs)) {
        qWarning("the client sent no log request; it sent \"%s\"", got.constData());
        return -1;
    }
    return fd;
}

void TestQuitSignals::klientWindowSaysGoodbye_data()
{
    addSignalRows();
}

void TestQuitSignals::klientWindowSaysGoodbye()
{
    QFETCH(int, number);
    QFETCH(int, times);
    auto window = std::make_unique<klient::FrmMain>();
    int ends = 0;
    window->endProgram = [&] { ++ends; };
    window->show();
    QVERIFY(QTest::qWaitForWindowExposed(window.get()));
    const QuitSignals quitSignals([&] { window->close(); });
    TestListener listener;
    const int fd = connectedKlient(*window, listener);
    QVERIFY(fd >= 0);

    for (int i = 0; i < times; ++i)
        ::raise(number);
    QVERIFY2(waitUntil([&] { return quitSignals.received() == times; }, WaitMs),
             qPrintable(signalsTaken(quitSignals, times)));
    QCOMPARE(ends, 1);
    QByteArray got;
    QVERIFY2(waitUntil(
                 [&] {
                     readAvailable(fd, got);
                     return got.size() >= Wire::goodbyeLine().size();
                 },
                 WaitMs),
             qPrintable(u"no goodbye came; the listener got \"%1\""_s.arg(QLatin1String(got))));
    QTest::qWait(50);
    readAvailable(fd, got);
    QCOMPARE(got, Wire::goodbyeLine());
}

// What the session manager's end of the session comes to in Qt: the
// platform's request to terminate is the application's Quit event, which
// closes every window; the client says goodbye as at any close.
void TestQuitSignals::klientWindowClosedAtTheEndOfTheSession()
{
    auto window = std::make_unique<klient::FrmMain>();
    int ends = 0;
    window->endProgram = [&] { ++ends; };
    window->show();
    QVERIFY(QTest::qWaitForWindowExposed(window.get()));
    TestListener listener;
    const int fd = connectedKlient(*window, listener);
    QVERIFY(fd >= 0);

    QEvent quit(QEvent::Quit);
    QCoreApplication::sendEvent(QCoreApplication::instance(), &quit);
    QCOMPARE(ends, 1);
    QVERIFY(!window->isVisible());
    QByteArray got;
    // The event loop has been told to end: wait without it.
    for (int i = 0; i < WaitMs / 10 && got.size() < Wire::goodbyeLine().size(); ++i) {
        readAvailable(fd, got);
        ::usleep(10000);
    }
    QCOMPARE(got, Wire::goodbyeLine());
}

void TestQuitSignals::serverProcess_data()
{
    addSignalRows();
}

// The server program, signalled with clients connected: each gets the notice
// and then the end of its stream, and the program ends as it does when its
// window is closed.
void TestQuitSignals::serverProcess()
{
    QFETCH(int, number);
    QFETCH(int, times);
    QProcess server;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(u"QT_QPA_PLATFORM"_s, u"offscreen"_s);
    server.setProcessEnvironment(environment);
    startWithDefaultSignals(server, QStringLiteral(PRATLIN_SERVER));
    QVERIFY2(server.waitForStarted(WaitMs), qPrintable(processState(server)));
    int port = 0;
    QVERIFY2(
        waitUntil([&] { return (port = listeningPort(server.processId())) > 0; }, WindowTimeoutMs),
        qPrintable(u"the server listened on no port (%1)"_s.arg(processState(server))));

    std::vector<int> clients;
    for (int i = 0; i < Clients; ++i) {
        const int fd = connectTo(port);
        QVERIFY(fd >= 0);
        clients.push_back(fd);
    }
    // One of them is heard before the end: the server has taken them all.
    QVERIFY(sendAll(clients.back(), Wire::timeRequest()));
    QByteArray reply;
    QVERIFY2(waitUntil(
                 [&] {
                     readAvailable(clients.back(), reply);
                     return reply.startsWith("Klockan: ") && reply.size() > 10;
                 },
                 WaitMs),
             qPrintable(u"no time reply; the last client got \"%1\" (%2)"_s.arg(
                 QLatin1String(reply), processState(server))));

    for (int i = 0; i < times; ++i)
        ::kill(pid_t(server.processId()), number);
    for (std::size_t i = 0; i < clients.size(); ++i) {
        End end = End::None;
        const QByteArray got = readToEnd(clients[i], WaitMs, &end);
        ::close(clients[i]);
        QVERIFY2(end == End::Orderly,
                 qPrintable(u"client %1 saw no orderly end within %2 s (%3); it got \"%4\""_s.arg(i)
                                .arg(WaitMs / 1000)
                                .arg(end == End::Error ? u"a reset"_s : processState(server),
                                     QLatin1String(got))));
        const QByteArray expected = Wire::shutdownNotice();
        QVERIFY2(got == expected, qPrintable(u"client %1 got %2"_s.arg(i).arg(QLatin1String(got))));
    }
    const QString end = unexpectedEnd(server, EndTimeoutMs);
    QVERIFY2(end.isEmpty(), qPrintable(end));
}

void TestQuitSignals::klientProcess_data()
{
    addSignalRows(true);
    QTest::newRow("SIGTERM, the box of a reset open") << SIGTERM << 1 << true;
}

// The client program, connected through its settings dialog as a person
// would, on a virtual display: signalled, it says goodbye and ends. With
// resetFirst the server resets the connection first, and the signal comes
// while the client shows the box that tells of it: the program ends all the
// same, the box unanswered.
void TestQuitSignals::klientProcess()
{
    QFETCH(int, number);
    QFETCH(int, times);
    QFETCH(bool, resetFirst);
    const QString xdotool = QStandardPaths::findExecutable(u"xdotool"_s);
    if (xdotool.isEmpty())
        QSKIP("needs xdotool (package xdotool) to drive the client program");
    // The display that tests/xsession made for the suite, with its window
    // manager; the suite's other processes stay on the offscreen platform.
    const QString name = qEnvironmentVariable("PRATLIN_XSESSION_DISPLAY");
    if (name.isEmpty())
        QSKIP("needs a display of its own: run the suite under tests/xsession");
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(u"QT_QPA_PLATFORM"_s, u"xcb"_s);
    environment.insert(u"DISPLAY"_s, name);

    auto xdo = [&](const QStringList &arguments) {
        QProcess tool;
        tool.setProcessEnvironment(environment);
        tool.start(xdotool, arguments);
        tool.waitForFinished(10000);
        return QString::fromLatin1(tool.readAllStandardOutput()).split(u'\n').value(0);
    };
    TestListener listener;
    QProcess klient;
    klient.setProcessEnvironment(environment);
    startWithDefaultSignals(klient, QStringLiteral(PRATLIN_KLIENT));
    const auto endKlient = qScopeGuard([&] {
        klient.kill();
        klient.waitForFinished(10000);
    });
    QVERIFY2(klient.waitForStarted(WaitMs), qPrintable(processState(klient)));

    // A window that is shown, not only made: keys reach it only then.
    auto windowNamed = [&](const QString &pattern) {
        QString id;
        waitUntil(
            [&] {
                id = xdo({u"search"_s, u"--onlyvisible"_s, u"--name"_s, pattern});
                return !id.isEmpty() || klient.state() == QProcess::NotRunning;
            },
            WindowTimeoutMs);
        return id;
    };
    // What the display showed instead, for a failure message.
    auto noWindow = [&](const QString &pattern) {
        QProcess tool;
        tool.setProcessEnvironment(environment);
        tool.start(xdotool, {u"search"_s, u"--name"_s, u"."_s, u"getwindowname"_s, u"%@"_s});
        tool.waitForFinished(10000);
        const QString titles =
            QString::fromUtf8(tool.readAllStandardOutput()).trimmed().replace(u'\n', u"\", \""_s);
        return u"no window titled like \"%1\" within %2 s (%3; the display's windows: \"%4\")"_s
            .arg(pattern)
            .arg(WindowTimeoutMs / 1000)
            .arg(processState(klient), titles);
    };

    const QString main = windowNamed(u"^Klient - "_s);
    QVERIFY2(!main.isEmpty(), qPrintable(noWindow(u"^Klient - "_s)));
    xdo({u"windowfocus"_s, u"--sync"_s, main});
    xdo({u"key"_s, u"--window"_s, main, u"alt+a"_s});
    const QString dialog = windowNamed(u"^Instälningar$"_s);
    QVERIFY2(!dialog.isEmpty(), qPrintable(noWindow(u"^Instälningar$"_s)));
    xdo({u"windowfocus"_s, u"--sync"_s, dialog});
    xdo({u"key"_s, u"ctrl+a"_s});
    xdo({u"type"_s, u"Testare"_s});
    xdo({u"key"_s, u"Tab"_s, u"ctrl+a"_s});
    xdo({u"type"_s, QString::number(listener.port())});
    xdo({u"key"_s, u"Tab"_s, u"ctrl+a"_s});
    xdo({u"type"_s, u"127.0.0.1"_s});
    xdo({u"key"_s, u"alt+o"_s});

    const int fd = listener.accept(WaitMs);
    QVERIFY2(fd >= 0, qPrintable(u"the client did not connect (%1)"_s.arg(processState(klient))));
    QByteArray got;
    QVERIFY2(
        waitUntil(
            [&] {
                readAvailable(fd, got);
                return got.endsWith(Wire::logRequest());
            },
            WaitMs),
        qPrintable(u"the client sent no log request; it sent \"%1\""_s.arg(QLatin1String(got))));
    QCOMPARE(got, Wire::nameAnnouncement(u"Testare"_s) + Wire::logRequest());

    if (resetFirst) {
        listener.resetAccepted();
        QVERIFY2(!windowNamed(u"^Pratlin$"_s).isEmpty(), qPrintable(noWindow(u"^Pratlin$"_s)));
        ::kill(pid_t(klient.processId()), number);
        const QString end = unexpectedEnd(klient, EndTimeoutMs);
        QVERIFY2(end.isEmpty(), qPrintable(end));
        return;
    }
    for (int i = 0; i < times; ++i)
        ::kill(pid_t(klient.processId()), number);
    End end = End::None;
    const QByteArray goodbye = readToEnd(fd, WaitMs, &end);
    QCOMPARE(goodbye, Wire::goodbyeLine());
    QVERIFY2(end == End::Orderly,
             qPrintable(u"the goodbye was not followed by an orderly end within %1 s (%2)"_s
                            .arg(WaitMs / 1000)
                            .arg(end == End::Error ? u"a reset"_s : processState(klient))));
    const QString ended = unexpectedEnd(klient, EndTimeoutMs);
    QVERIFY2(ended.isEmpty(), qPrintable(ended));
}

QTEST_MAIN(TestQuitSignals)
#include "tst_quitsignals.moc"
