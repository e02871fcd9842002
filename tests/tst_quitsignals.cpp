// SIGTERM, SIGINT and SIGHUP end the programs as their close boxes do: every
// connected client of the server gets "Server: Servern stängs nu" and then
// the end of its stream, the client says "Hej då" before it ends. The real
// executables run as processes of their own (the server offscreen, the
// client on a virtual display, driven as a person would, when Xvfb and
// xdotool are there), with raw loopback peers; windows in this process show
// the rest: quit runs once, a signal during the close changes nothing, an
// ignored signal stays ignored, and the end of the session closes the client
// the same way.
#include "klient/frminst.h"
#include "klient/frmmain.h"
#include "loadkit.h"
#include "modalscript.h"
#include "quitsignals.h"
#include "server/frmmain.h"
#include "testpeer.h"
#include "wire.h"

#include <QCoreApplication>
#include <QLineEdit>
#include <QProcess>
#include <QPushButton>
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

bool endedOnItsOwn(QProcess &process)
{
    return process.waitForFinished(30000) && process.exitStatus() == QProcess::NormalExit
        && process.exitCode() == 0;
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
        QVERIFY(waitUntil([&] { return quitSignals.received() == times; }, 10000));
        QCOMPARE(quits, 1);
        // One more, later: still taken, still once.
        ::raise(number);
        QVERIFY(waitUntil([&] { return quitSignals.received() == times + 1; }, 10000));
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
        QVERIFY(waitUntil([&] { return quitSignals.received() == 1; }, 10000));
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
    QVERIFY(waitUntil([&] { return window->Socket.UBound() == Clients; }, 10000));

    int quits = 0;
    int receivedWhenClosed = 0;
    QuitSignals quitSignals([&] {
        ++quits;
        QTimer::singleShot(0, [] { ::raise(SIGTERM); });
        window->close();
        receivedWhenClosed = quitSignals.received();
    });
    ::raise(SIGTERM);
    QVERIFY(waitUntil([&] { return quits > 0; }, 10000));
    QCOMPARE(quits, 1);
    QCOMPARE(receivedWhenClosed, 2);
    QVERIFY(!window->isVisible());
    for (auto &peer : peers) {
        QVERIFY(peer->waitForEnd());
        QCOMPARE(peer->received(), Wire::shutdownNotice());
    }
}

int TestQuitSignals::connectedKlient(klient::FrmMain &window, TestListener &listener)
{
    ModalScript script;
    script.then(settings(listener.port()));
    window.CmdAnslut->click();
    const int fd = listener.accept();
    QByteArray got;
    if (fd < 0
        || !waitUntil(
            [&] {
                readAvailable(fd, got);
                return got.endsWith(Wire::logRequest());
            },
            10000))
        return -1;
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
    QVERIFY(waitUntil([&] { return quitSignals.received() == times; }, 10000));
    QCOMPARE(ends, 1);
    QByteArray got;
    QVERIFY(waitUntil(
        [&] {
            readAvailable(fd, got);
            return got.size() >= Wire::goodbyeLine().size();
        },
        10000));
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
    for (int i = 0; i < 1000 && got.size() < Wire::goodbyeLine().size(); ++i) {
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
    QVERIFY(server.waitForStarted());
    int port = 0;
    QVERIFY(waitUntil([&] { return (port = listeningPort(server.processId())) > 0; }, 30000));

    std::vector<int> clients;
    for (int i = 0; i < Clients; ++i) {
        const int fd = connectTo(port);
        QVERIFY(fd >= 0);
        clients.push_back(fd);
    }
    // One of them is heard before the end: the server has taken them all.
    QVERIFY(sendAll(clients.back(), Wire::timeRequest()));
    QByteArray reply;
    QVERIFY(waitUntil(
        [&] {
            readAvailable(clients.back(), reply);
            return reply.startsWith("Klockan: ") && reply.size() > 10;
        },
        10000));

    for (int i = 0; i < times; ++i)
        ::kill(pid_t(server.processId()), number);
    for (std::size_t i = 0; i < clients.size(); ++i) {
        End end = End::None;
        const QByteArray got = readToEnd(clients[i], 20000, &end);
        ::close(clients[i]);
        QVERIFY2(end == End::Orderly, qPrintable(u"client %1 saw no orderly end"_s.arg(i)));
        const QByteArray expected = Wire::shutdownNotice();
        QVERIFY2(got == expected, qPrintable(u"client %1 got %2"_s.arg(i).arg(QLatin1String(got))));
    }
    QVERIFY(endedOnItsOwn(server));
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
    const QString xvfb = QStandardPaths::findExecutable(u"Xvfb"_s);
    const QString xdotool = QStandardPaths::findExecutable(u"xdotool"_s);
    if (xvfb.isEmpty() || xdotool.isEmpty())
        QSKIP("needs Xvfb and xdotool (packages xvfb and xdotool) to drive the client program");

    // A display of its own; Xvfb tells its number once it is ready.
    QProcess display;
    display.start(xvfb,
                  {u"-displayfd"_s, u"1"_s, u"-screen"_s, u"0"_s, u"1024x768x24"_s, u"-nolisten"_s,
                   u"tcp"_s});
    if (!display.waitForStarted() || !waitUntil([&] { return display.canReadLine(); }, 30000))
        QSKIP("Xvfb could not start a virtual display");
    const QString name = u":"_s + QString::fromLatin1(display.readLine().trimmed());
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.remove(u"QT_QPA_PLATFORM"_s);
    environment.insert(u"DISPLAY"_s, name);

    auto xdo = [&](const QStringList &arguments) {
        QProcess tool;
        tool.setProcessEnvironment(environment);
        tool.start(xdotool, arguments);
        tool.waitForFinished(10000);
        return QString::fromLatin1(tool.readAllStandardOutput()).split(u'\n').value(0);
    };
    auto windowNamed = [&](const QString &pattern) {
        QString id;
        waitUntil(
            [&] {
                id = xdo({u"search"_s, u"--name"_s, pattern});
                return !id.isEmpty();
            },
            20000);
        return id;
    };

    TestListener listener;
    QProcess klient;
    klient.setProcessEnvironment(environment);
    startWithDefaultSignals(klient, QStringLiteral(PRATLIN_KLIENT));
    QVERIFY(klient.waitForStarted());
    const QString main = windowNamed(u"^Klient - "_s);
    QVERIFY(!main.isEmpty());
    xdo({u"windowfocus"_s, u"--sync"_s, main});
    xdo({u"key"_s, u"--window"_s, main, u"alt+a"_s});
    const QString dialog = windowNamed(u"^Instälningar$"_s);
    QVERIFY(!dialog.isEmpty());
    xdo({u"windowfocus"_s, u"--sync"_s, dialog});
    xdo({u"key"_s, u"ctrl+a"_s});
    xdo({u"type"_s, u"Testare"_s});
    xdo({u"key"_s, u"Tab"_s, u"ctrl+a"_s});
    xdo({u"type"_s, QString::number(listener.port())});
    xdo({u"key"_s, u"Tab"_s, u"ctrl+a"_s});
    xdo({u"type"_s, u"127.0.0.1"_s});
    xdo({u"key"_s, u"alt+o"_s});

    const int fd = listener.accept(20000);
    QVERIFY(fd >= 0);
    QByteArray got;
    QVERIFY(waitUntil(
        [&] {
            readAvailable(fd, got);
            return got.endsWith(Wire::logRequest());
        },
        10000));
    QCOMPARE(got, Wire::nameAnnouncement(u"Testare"_s) + Wire::logRequest());

    if (resetFirst) {
        listener.resetAccepted();
        QVERIFY(!windowNamed(u"^Pratlin$"_s).isEmpty());
        ::kill(pid_t(klient.processId()), number);
        QVERIFY(endedOnItsOwn(klient));
        display.terminate();
        display.waitForFinished(10000);
        return;
    }
    for (int i = 0; i < times; ++i)
        ::kill(pid_t(klient.processId()), number);
    End end = End::None;
    const QByteArray goodbye = readToEnd(fd, 20000, &end);
    QCOMPARE(goodbye, Wire::goodbyeLine());
    QVERIFY(end == End::Orderly);
    QVERIFY(endedOnItsOwn(klient));
    display.terminate();
    display.waitForFinished(10000);
}

QTEST_MAIN(TestQuitSignals)
#include "tst_quitsignals.moc"
