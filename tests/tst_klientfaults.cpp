// The client window against servers that misbehave: raw fake servers on
// loopback that reset, close or stall at the worst moment, send 100 MB, or
// never answer; host names that do not resolve; ports out of range. The
// client must end each in the right state, with the right status text or
// message box, and never hang or crash.
#include "klient/frminst.h"
#include "klient/frmmain.h"
#include "klient/modvariabler.h"
#include "loadkit.h"
#include "wire.h"

#include <QAbstractButton>
#include <QApplication>
#include <QElapsedTimer>
#include <QLineEdit>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>
#include <QTest>
#include <QThread>
#include <QTimer>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <memory>
#include <thread>

using namespace Qt::Literals::StringLiterals;
using namespace LoadKit;

namespace {

const QString Refused = u"Status: Vilar - det gick ej att hitta servern"_s;
const QString Failed = u"Status: Vilar - anslutningen misslyckades"_s;
const QString ServerGone = u"Status: Vilar - Servern är avstängd"_s;
const QString ResetBox = u"Number: 10054\r\nFel: Anslutningen återställdes av fjärrdatorn"_s;
const QString HostBox = u"Number: 11001\r\nFel: Värddatorn hittades inte"_s;

// Answers every modal window: fills the settings dialog and presses OK,
// records each message box and presses its OK. Each answer runs from the
// event queue, since a timer does not fire again while its own slot runs.
class ModalAnswers : public QObject
{
public:
    struct Box
    {
        QString text;
        QString title;
    };

    ModalAnswers()
    {
        m_timer.setInterval(5);
        connect(&m_timer, &QTimer::timeout, this, &ModalAnswers::poll);
        m_timer.start();
    }

    QString name = u"Testare"_s;
    QString port;
    QString host = u"127.0.0.1"_s;
    QList<Box> boxes;

private:
    void poll()
    {
        QWidget *modal = QApplication::activeModalWidget();
        if (!modal || m_seen.contains(modal))
            return;
        m_seen.append(modal);
        if (auto *box = qobject_cast<QMessageBox *>(modal)) {
            boxes.append({box->text(), box->windowTitle()});
            QMetaObject::invokeMethod(
                this,
                [box = QPointer<QMessageBox>(box)] {
                    if (box)
                        box->button(QMessageBox::Ok)->click();
                },
                Qt::QueuedConnection);
        } else if (auto *dialog = qobject_cast<klient::FrmInst *>(modal)) {
            QMetaObject::invokeMethod(
                this,
                [this, dialog = QPointer<klient::FrmInst>(dialog)] {
                    if (!dialog)
                        return;
                    dialog->TxtAnv->setText(name);
                    dialog->TxtPort->setText(port);
                    dialog->TxtIP->setText(host);
                    dialog->CmdOk->click();
                },
                Qt::QueuedConnection);
        }
    }

    QTimer m_timer;
    QList<QPointer<QWidget>> m_seen;
};

// A fake server: one listening socket on 127.0.0.1, and a thread that takes
// one connection and plays a script on it. A receiveBuffer above 0 bounds
// what the kernel takes in for the script before it reads, so that how much
// a client can hand over without being read does not depend on the machine.
class FakeServer
{
public:
    using Script = std::function<void(int fd)>;

    explicit FakeServer(int backlog = 16, int receiveBuffer = 0)
    {
        m_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (receiveBuffer > 0) // before listen(), so accepted sockets inherit it
            setsockopt(m_fd, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
        sockaddr_in address {};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (bind(m_fd, reinterpret_cast<sockaddr *>(&address), length) == 0
            && listen(m_fd, backlog) == 0
            && getsockname(m_fd, reinterpret_cast<sockaddr *>(&address), &length) == 0)
            m_port = ntohs(address.sin_port);
    }
    ~FakeServer()
    {
        m_stop = true;
        if (m_thread.joinable())
            m_thread.join();
        ::close(m_fd);
    }

    int port() const { return m_port; }
    bool finished() const { return m_finished; }
    bool stopping() const { return m_stop; }
    void stop() { m_stop = true; }

    void play(Script script)
    {
        m_thread = std::thread([this, script = std::move(script)] {
            pollfd p {m_fd, POLLIN, 0};
            while (!m_stop && ::poll(&p, 1, 50) == 0) { }
            if (!m_stop) {
                const int fd = ::accept(m_fd, nullptr, nullptr);
                if (fd >= 0)
                    script(fd);
            }
            m_finished = true;
        });
    }

    // What the client sent until needle came, or the client closed, or stop.
    QByteArray readUntil(int fd, QByteArrayView needle)
    {
        QByteArray got;
        while (!m_stop && !got.contains(needle)) {
            pollfd p {fd, POLLIN, 0};
            if (::poll(&p, 1, 50) == 1 && !readAvailable(fd, got))
                break;
        }
        return got;
    }

    // Sends the end of the stream and waits for the client to close.
    void endOrderly(int fd)
    {
        ::shutdown(fd, SHUT_WR);
        QByteArray rest;
        while (!m_stop) {
            pollfd p {fd, POLLIN, 0};
            if (::poll(&p, 1, 50) == 1 && !readAvailable(fd, rest))
                break;
        }
        ::close(fd);
    }

    QByteArray received; // for scripts that keep what they read

private:
    int m_fd = -1;
    int m_port = 0;
    std::thread m_thread;
    std::atomic<bool> m_stop {false};
    std::atomic<bool> m_finished {false};
};

// A loopback port that nobody listens on.
int freePort()
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    bind(fd, reinterpret_cast<sockaddr *>(&address), length);
    getsockname(fd, reinterpret_cast<sockaddr *>(&address), &length);
    ::close(fd);
    return ntohs(address.sin_port);
}

// A log text as a server would send it, with LF for line breaks so that the
// CR LF the client puts after each read marks where the reads were.
QByteArray fakeLog(qsizetype size)
{
    QByteArray log;
    log.reserve(size);
    for (int i = 0; log.size() < size; ++i)
        log +=
            "N" + QByteArray::number(i % 97) + ": \nrad " + QByteArray::number(i) + " av loggen\n";
    log.truncate(size);
    return log;
}

// The client's log as the reads it showed, oldest first.
QByteArray readsJoined(const QByteArray &log, int *reads = nullptr)
{
    QList<QByteArray> pieces = log.split('\r');
    QByteArray joined;
    int count = 0;
    for (auto piece = pieces.crbegin(); piece != pieces.crend(); ++piece) {
        QByteArray text = *piece;
        // Every piece but the newest begins with the LF of the CR LF before
        // it; the newest begins with its own text, which may be an LF.
        if (piece + 1 != pieces.crend() && text.startsWith('\n'))
            text.remove(0, 1);
        if (!text.isEmpty() || piece != pieces.crbegin())
            ++count;
        joined += text;
    }
    if (reads)
        *reads = count;
    return joined;
}

} // namespace

class TestKlientFaults : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();

    void endsInTheRightState_data();
    void endsInTheRightState();
    void messagesInPiecesAreShownWhole_data();
    void messagesInPiecesAreShownWhole();
    void serverGoneInTheMiddleOfTheLog_data();
    void serverGoneInTheMiddleOfTheLog();
    void serverThatNeverAnswers();
    void serverResetAsTheWindowCloses();
    void goodbyeLeavesBehindALongLine_data();
    void goodbyeLeavesBehindALongLine();
    void serverThatSends100MB();
    void portsOutOfRange_data();
    void portsOutOfRange();
    void connectThatHangs();

private:
    std::unique_ptr<klient::FrmMain> newClient();
    // Presses Anslut and answers the settings dialog.
    void anslut(klient::FrmMain &window, const QString &port, const QString &host = u"127.0.0.1"_s);
    // Waits until the client has stopped trying, with any box answered.
    bool waitIdle(klient::FrmMain &window, int timeoutMs = 30000);

    std::unique_ptr<ModalAnswers> answers;
    std::unique_ptr<klient::FrmMain> client;
    int programEnds = 0;
    int arrivals = 0;
};

void TestKlientFaults::init()
{
    answers = std::make_unique<ModalAnswers>();
    programEnds = 0;
    arrivals = 0;
    client = newClient();
    connect(&client->Socket, &SocketComponent::DataArrivalEvent, this, [this] { ++arrivals; });
}

void TestKlientFaults::cleanup()
{
    client.reset();
    answers.reset();
}

std::unique_ptr<klient::FrmMain> TestKlientFaults::newClient()
{
    auto window = std::make_unique<klient::FrmMain>();
    window->endProgram = [this] { ++programEnds; };
    window->show();
    [&] { QVERIFY(QTest::qWaitForWindowExposed(window.get())); }();
    return window;
}

void TestKlientFaults::anslut(klient::FrmMain &window, const QString &port, const QString &host)
{
    answers->port = port;
    answers->host = host;
    window.CmdAnslut->click();
}

bool TestKlientFaults::waitIdle(klient::FrmMain &window, int timeoutMs)
{
    return waitUntil(
        [&] {
            return window.Socket.State() == SocketComponent::Closed && window.CmdAnslut->isEnabled()
                && !QApplication::activeModalWidget();
        },
        timeoutMs);
}

void TestKlientFaults::endsInTheRightState_data()
{
    QTest::addColumn<QString>("fault");
    QTest::addColumn<QString>("status");
    QTest::addColumn<QString>("box"); // empty: none

    QTest::newRow("nobody listens") << u"refused"_s << Refused << QString();
    QTest::newRow("reset as soon as accepted") << u"reset"_s << Failed << ResetBox;
    QTest::newRow("reset after the requests") << u"reset after requests"_s << Failed << ResetBox;
    QTest::newRow("closed as soon as accepted") << u"close"_s << ServerGone << QString();
    // Names that are not host names at all fail before any lookup, so the
    // test sends nothing past loopback.
    QTest::newRow("host name with an empty label") << u"host:bad..name"_s << Failed << HostBox;
    QTest::newRow("host name label of 64 letters")
        << u"host:"_s + QString(64, u'a') + u".invalid"_s << Failed << HostBox;
    QTest::newRow("host name with a space") << u"host:no such host"_s << Failed << HostBox;
}

void TestKlientFaults::endsInTheRightState()
{
    QFETCH(QString, fault);
    QFETCH(QString, status);
    QFETCH(QString, box);

    FakeServer server;
    QString port = QString::number(server.port());
    QString host = u"127.0.0.1"_s;
    if (fault == u"refused") {
        port = QString::number(freePort());
    } else if (fault == u"reset") {
        server.play([](int fd) { resetAndClose(fd); });
    } else if (fault == u"reset after requests") {
        server.play([&server](int fd) {
            server.readUntil(fd, Wire::logRequest());
            resetAndClose(fd);
        });
    } else if (fault == u"close") {
        server.play([&server](int fd) { server.endOrderly(fd); });
    } else if (fault.startsWith(u"host:")) {
        host = fault.mid(5);
    }

    anslut(*client, port, host);
    QVERIFY(waitIdle(*client));
    QCOMPARE(client->LblStatus->text(), status);
    if (box.isEmpty()) {
        QVERIFY(answers->boxes.isEmpty());
    } else {
        QCOMPARE(answers->boxes.size(), 1);
        QCOMPARE(answers->boxes[0].text, box);
        QCOMPARE(answers->boxes[0].title, u"Pratlin"_s);
    }
    QVERIFY(client->CmdAnslut->isEnabled());
    server.stop();
}

namespace {

// A log of eight entries, newest first, as a server sends it.
const QByteArray EightEntries = "Anna: \r\nett\r\nBo: \r\ntv\xE5\r\nCilla: \r\ntre\r\n"
                                "Dan: \r\nrad 4\r\nDan: \r\nrad 5\r\nDan: \r\nrad 6\r\n"
                                "Dan: \r\nrad 7\r\nDan: \r\nrad 8\r\n"
                                "\r\n\r\n\r\n\r\n\r\n\r\n\r\n\r\n";

// Where a row cuts what the server sends: after these bytes of it.
QList<QByteArray> cutAt(const QByteArray &bytes, const QList<qsizetype> &ends)
{
    QList<QByteArray> pieces;
    qsizetype from = 0;
    for (const qsizetype end : ends) {
        pieces.append(bytes.sliced(from, end - from));
        from = end;
    }
    pieces.append(bytes.sliced(from));
    return pieces;
}

} // namespace

void TestKlientFaults::messagesInPiecesAreShownWhole_data()
{
    QTest::addColumn<QList<QByteArray>>("pieces"); // after the log request, a send each
    QTest::addColumn<QList<QByteArray>>("entries"); // what the client shows, oldest first
    const QByteArray &log = EightEntries;
    const qsizetype firstEnd = log.indexOf("Bo: ");
    const qsizetype secondEnd = log.indexOf("Cilla: ");
    const qsizetype closing = log.indexOf("rad 8\r\n") + 7;
    const QByteArray frame = "Dan: \r\nhall\xE5\r\n";

    QTest::newRow("the log reply cut in a line")
        << cutAt(log, {firstEnd + 9}) << QList<QByteArray> {log};
    // Cut after its first entry, a log reply looks like a frame that came
    // before it: only the length of its pieces between hosts tells it apart.
    QTest::newRow("the log reply cut after its second entry")
        << cutAt(log, {secondEnd}) << QList<QByteArray> {log};
    QTest::newRow("the log reply cut in its closing line breaks")
        << cutAt(log, {closing + 2}) << QList<QByteArray> {log};
    QTest::newRow("the log reply cut between CR and LF")
        << cutAt(log, {closing - 1}) << QList<QByteArray> {log};
    QTest::newRow("the log reply in six pieces")
        << cutAt(log, {3, firstEnd - 1, firstEnd + 4, secondEnd + 1, closing + 2})
        << QList<QByteArray> {log};
    const QByteArray blankEnd = "Anna: \r\nett\r\n\r\nBo: \r\ntv\xE5\r\n\r\n\r\n";
    QTest::newRow("the newest entry ending in a line break, cut in a line")
        << cutAt(blankEnd, {blankEnd.indexOf("tv") + 1}) << QList<QByteArray> {blankEnd};
    // The kernel joins what the server sends next to the reply's last segment.
    QTest::newRow("a frame after the log reply, in its last piece")
        << QList<QByteArray> {log.chopped(5), log.last(5) + frame}
        << QList<QByteArray> {log, frame};
    QTest::newRow("three frames after the log reply, in one piece")
        << QList<QByteArray> {log + frame + frame + frame}
        << QList<QByteArray> {log, frame, frame, frame};
    QTest::newRow("a frame after a log reply of one entry, in one piece")
        << QList<QByteArray> {"Anna: \r\nett\r\n\r\n" + frame}
        << QList<QByteArray> {"Anna: \r\nett\r\n\r\n", frame};
    // What came before the reply in the same read stays with it.
    QTest::newRow("a frame just before the log reply, in one piece")
        << cutAt(frame + log, {frame.size() + secondEnd}) << QList<QByteArray> {frame + log};
    QTest::newRow("a frame before the log reply")
        << (QList<QByteArray> {frame} + cutAt(log, {secondEnd})) << QList<QByteArray> {frame, log};
    QTest::newRow("a frame cut in its name, after the log reply")
        << (QList<QByteArray> {log} + cutAt(frame, {2})) << QList<QByteArray> {log, frame};
    // Messages that the network joined are entries of their own.
    const QByteArray lines = "Dan: \r\nett\r\ntv\xE5\r\n\r\ntre\r\n";
    QTest::newRow("two frames in one piece")
        << QList<QByteArray> {log, frame + lines} << QList<QByteArray> {log, frame, lines};
    QTest::newRow("a frame and a time reply in one piece")
        << QList<QByteArray> {log, lines + "Klockan: 12:00:00"}
        << QList<QByteArray> {log, lines, "Klockan: 12:00:00"};
    QTest::newRow("a time reply in two pieces") << QList<QByteArray> {log, "Klock", "an: 12:00:00"}
                                                << QList<QByteArray> {log, "Klockan: 12:00:00"};
    QTest::newRow("the shutdown notice in two pieces")
        << QList<QByteArray> {log, "Server: Serv", "ern st\xE4ngs nu"}
        << QList<QByteArray> {log, "Server: Servern st\xE4ngs nu"};
    // A server of another kind: shown once nothing more has come for a while.
    QTest::newRow("a text of no form that a server sends")
        << QList<QByteArray> {log, "hej"} << QList<QByteArray> {log, "hej"};
}

// A server's messages cut anywhere, each piece coming after the client has
// read the one before: each message is one entry of the client's log view,
// its pieces joined. A try in which the server took longer between two
// pieces than the client waits for a rest shows nothing of that, and is
// made again.
void TestKlientFaults::messagesInPiecesAreShownWhole()
{
    QFETCH(QList<QByteArray>, pieces);
    QFETCH(QList<QByteArray>, entries);
    QByteArray expected;
    for (const QByteArray &entry : entries)
        expected.prepend(entry + "\r\n");

    for (int attempt = 1;; ++attempt) {
        client = newClient();
        connect(&client->Socket, &SocketComponent::DataArrivalEvent, this, [this] { ++arrivals; });
        FakeServer server;
        std::atomic<bool> sentAll {false};
        std::atomic<qint64> longestGapMs {0};
        server.play([&](int fd) {
            server.received = server.readUntil(fd, Wire::logRequest());
            const int local = localPort(fd);
            const int remote = remotePort(fd);
            for (const QByteArray &piece : pieces) {
                // Until the client has read the last piece, the time it
                // waits for a rest has not begun.
                QElapsedTimer gap;
                gap.start();
                if (!waitUntil([&] { return receiveQueue(remote, local) == 0; }, 10000)
                    || !sendAll(fd, piece))
                    return;
                longestGapMs = std::max<qint64>(longestGapMs, gap.elapsed());
            }
            sentAll = true;
            while (!server.stopping())
                QThread::msleep(5);
        });
        anslut(*client, QString::number(server.port()));
        const bool shown = waitUntil([&] { return client->TxtLog->logText() == expected; }, 20000);
        // Nothing more comes of it.
        QTest::qWait(SocketComponent::RestWaitMs * 2);
        const QByteArray logText = client->TxtLog->logText();
        server.stop();
        QVERIFY(sentAll);
        if ((!shown || logText != expected) && longestGapMs >= SocketComponent::RestWaitMs / 2
            && attempt < 3) {
            qInfo("try %d: %lld ms between two pieces; again", attempt, qint64(longestGapMs));
            continue;
        }
        QVERIFY2(
            logText == expected,
            qPrintable(u"shown: %1"_s.arg(QString::fromLatin1(logText.toPercentEncoding(" :")))));
        QCOMPARE(client->LblStatus->text(), u"Status: Ansluten"_s);
        break;
    }
}

void TestKlientFaults::serverGoneInTheMiddleOfTheLog_data()
{
    QTest::addColumn<bool>("reset");
    QTest::newRow("closed") << false;
    QTest::newRow("reset") << true;
}

// A server that has sent 300 KB of a 500 KB log when it goes.
void TestKlientFaults::serverGoneInTheMiddleOfTheLog()
{
    QFETCH(bool, reset);
    const QByteArray beginning = fakeLog(500 * 1024).left(300 * 1024);
    FakeServer server;
    std::atomic<bool> sentBeginning {false};
    server.play([&](int fd) {
        server.received = server.readUntil(fd, Wire::logRequest());
        sendAll(fd, beginning);
        sentBeginning = true;
        if (reset)
            resetAndClose(fd);
        else
            server.endOrderly(fd);
    });
    anslut(*client, QString::number(server.port()));
    QVERIFY(waitIdle(*client));
    QVERIFY(sentBeginning);
    QCOMPARE(server.received, Wire::nameAnnouncement(u"Testare"_s) + Wire::logRequest());

    int reads = 0;
    const QByteArray shown = readsJoined(client->TxtLog->logText(), &reads);
    if (reset) {
        // What came before the reset is shown; the rest is lost with it.
        QVERIFY(beginning.startsWith(shown));
        QCOMPARE(client->LblStatus->text(), Failed);
        QCOMPARE(answers->boxes.size(), 1);
        QCOMPARE(answers->boxes[0].text, ResetBox);
    } else {
        QVERIFY(shown == beginning);
        QCOMPARE(reads, arrivals);
        QCOMPARE(client->LblStatus->text(), ServerGone);
        QVERIFY(answers->boxes.isEmpty());
    }
}

// Accepts, reads, and never says a word: the client stays connected and
// usable, and its goodbye still goes out when the window closes.
void TestKlientFaults::serverThatNeverAnswers()
{
    FakeServer server;
    std::atomic<bool> heardGoodbye {false};
    server.play([&](int fd) {
        server.received = server.readUntil(fd, Wire::goodbyeLine());
        heardGoodbye = server.received.endsWith(Wire::goodbyeLine());
        server.endOrderly(fd);
    });
    anslut(*client, QString::number(server.port()));
    QVERIFY(waitUntil([&] { return client->LblStatus->text() == u"Status: Ansluten"_s; }, 30000));
    QCOMPARE(client->Socket.State(), int(SocketComponent::Connected));
    QVERIFY(!client->CmdAnslut->isEnabled());

    client->TxtText->setPlainText(u"hallå?"_s);
    QTest::keyClick(client->TxtText, Qt::Key_Return);
    QCOMPARE(client->TxtText->toPlainText(), QString());
    QCOMPARE(client->LblStatus->text(), u"Status: Ansluten"_s);
    QVERIFY(client->TxtLog->logText().isEmpty());

    client->close();
    QCOMPARE(programEnds, 1);
    QVERIFY(waitUntil([&] { return server.finished(); }, 30000));
    QVERIFY(heardGoodbye);
    QCOMPARE(server.received,
             Wire::nameAnnouncement(u"Testare"_s) + Wire::logRequest() + "hall\xE5?"
                 + Wire::goodbyeLine());
    // The server's end reaches the window even after it closed.
    QVERIFY(waitIdle(*client));
    QCOMPARE(client->LblStatus->text(), ServerGone);
    QVERIFY(answers->boxes.isEmpty());
}

// The server resets the connection, and the window closes before the
// client has heard of it: the reset comes during the close, when the goodbye
// meets it. The program ends as it was told to, with no box to answer first;
// a box there would hold up the end until someone clicked it away.
void TestKlientFaults::serverResetAsTheWindowCloses()
{
    FakeServer server;
    std::atomic<bool> reset {false};
    server.play([&](int fd) {
        server.readUntil(fd, Wire::logRequest());
        while (!server.stopping() && !reset)
            ::usleep(1000);
        resetAndClose(fd);
    });
    anslut(*client, QString::number(server.port()));
    QVERIFY(waitUntil([&] { return client->LblStatus->text() == u"Status: Ansluten"_s; }, 30000));
    QVERIFY(waitUntil([&] { return client->Socket.PendingOutput() == 0; }, 30000));

    // Gone on the wire; the window's thread waits without running its events.
    reset = true;
    for (int i = 0; i < 30000 && !server.finished(); ++i)
        ::usleep(1000);
    QVERIFY(server.finished());
    client->close();
    QCOMPARE(programEnds, 1);
    QVERIFY(answers->boxes.isEmpty());
}

void TestKlientFaults::goodbyeLeavesBehindALongLine_data()
{
    QTest::addColumn<int>("pauseMs"); // before the server reads on; -1: it never does

    QTest::newRow("the server reads along") << 0;
    QTest::newRow("the server reads after a pause") << 300;
    QTest::newRow("the server never reads") << -1;
}

// A line of 16 MiB, most of it still queued in the client when its window
// closes: the goodbye goes out behind it, and the program ends only once the
// server has acknowledged both, the kernel holding nothing more of them.
// With a server that reads nothing, the program still ends, once
// SocketComponent::CloseTimeoutMs has passed: closing never hangs.
void TestKlientFaults::goodbyeLeavesBehindALongLine()
{
    QFETCH(int, pauseMs);
    const QByteArray line(16 * 1024 * 1024, 'x');
    const QByteArray expected =
        Wire::nameAnnouncement(u"Testare"_s) + Wire::logRequest() + line + Wire::goodbyeLine();
    FakeServer server(16, 64 * 1024);
    std::atomic<bool> heardAll {false};
    server.play([&](int fd) {
        QByteArray got = server.readUntil(fd, Wire::logRequest());
        if (pauseMs < 0) {
            while (!server.stopping())
                ::usleep(1000);
            ::close(fd);
            return;
        }
        ::usleep(useconds_t(pauseMs) * 1000);
        while (!server.stopping() && got.size() < expected.size()) {
            pollfd p {fd, POLLIN, 0};
            if (::poll(&p, 1, 50) == 1 && !readAvailable(fd, got))
                break;
        }
        heardAll = got == expected;
        server.endOrderly(fd);
    });
    anslut(*client, QString::number(server.port()));
    QVERIFY(waitUntil([&] { return client->LblStatus->text() == u"Status: Ansluten"_s; }, 30000));
    QVERIFY(waitUntil([&] { return arrivals == 0 && client->Socket.PendingOutput() == 0; }, 30000));

    qint64 queuedAtTheEnd = -1;
    qint64 inTheKernelAtTheEnd = -1;
    client->endProgram = [&] {
        ++programEnds;
        queuedAtTheEnd = client->Socket.PendingOutput();
        inTheKernelAtTheEnd = sendQueue(client->Socket.LocalPort(), server.port());
    };
    client->Skicka(line);
    QVERIFY(client->Socket.PendingOutput() > 0);
    client->close();
    QCOMPARE(programEnds, 1);
    if (pauseMs < 0) {
        qInfo("the server read nothing: %lld bytes were still queued at the end", queuedAtTheEnd);
        QVERIFY(queuedAtTheEnd > 0);
        server.stop();
        return;
    }
    QCOMPARE(queuedAtTheEnd, 0);
    QCOMPARE(inTheKernelAtTheEnd, 0);
    QVERIFY(waitUntil([&] { return server.finished(); }, 30000));
    QVERIFY(heardAll);
}

// 100 MB in answer to the log request, in one send and without a line
// break, then the end of the stream: it is one message, whose pieces the
// client joins however many reads they take, and shows whole once the
// stream has ended; the client ends idle.
void TestKlientFaults::serverThatSends100MB()
{
    const QByteArray flood = fakeLog(100'000'000);
    FakeServer server;
    server.play([&](int fd) {
        server.readUntil(fd, Wire::logRequest());
        sendAll(fd, flood, 280000);
        server.endOrderly(fd);
    });
    anslut(*client, QString::number(server.port()));
    QVERIFY(waitIdle(*client, 280000));
    QCOMPARE(client->LblStatus->text(), ServerGone);
    QVERIFY(answers->boxes.isEmpty());
    int reads = 0;
    QVERIFY(readsJoined(client->TxtLog->logText(), &reads) == flood);
    QCOMPARE(reads, 1);
    QCOMPARE(arrivals, 1);
}

void TestKlientFaults::portsOutOfRange_data()
{
    QTest::addColumn<QString>("port");
    QTest::addColumn<bool>("box"); // the box for a port that is no number

    QTest::newRow("65536") << u"65536"_s << false;
    QTest::newRow("70000") << u"70000"_s << false;
    QTest::newRow("-1") << u"-1"_s << false;
    QTest::newRow("65535.5, rounded up") << u"65535.5"_s << false;
    QTest::newRow("2^31") << u"2147483648"_s << false;
    QTest::newRow("-2^31 - 1") << u"-2147483649"_s << false;
    QTest::newRow("2^32") << u"4294967296"_s << false;
    QTest::newRow("400 digits") << QString(400, u'9') << false;
    QTest::newRow("letters") << u"abc"_s << true;
    QTest::newRow("digits and letters") << u"80a"_s << true;
    QTest::newRow("exponent") << u"1e3"_s << true;
    QTest::newRow("two signs") << u"+-80"_s << true;
    QTest::newRow("Arabic-Indic digits") << u"\u0668\u0660"_s << true;
}

// Out of range: nothing happens, no box; not a number: the port box.
void TestKlientFaults::portsOutOfRange()
{
    QFETCH(QString, port);
    QFETCH(bool, box);
    anslut(*client, port);
    QVERIFY(waitUntil([&] { return !QApplication::activeModalWidget(); }, 30000));
    QCOMPARE(client->Socket.State(), int(SocketComponent::Closed));
    QVERIFY(client->CmdAnslut->isEnabled());
    QCOMPARE(client->LblStatus->text(), u"Status: Vilar"_s);
    if (box) {
        QCOMPARE(answers->boxes.size(), 1);
        QCOMPARE(answers->boxes[0].text, u"Du kan bara ange numeriska värden som port"_s);
        QCOMPARE(answers->boxes[0].title, u"Port"_s);
    } else {
        QVERIFY(answers->boxes.isEmpty());
    }
}

// A listener whose backlog is full drops the handshake, so the connect
// hangs until the client's own timeout. Meanwhile the window stays usable,
// and can be closed.
void TestKlientFaults::connectThatHangs()
{
    FakeServer server(0);
    std::vector<int> filling;
    for (int i = 0; i < 4; ++i)
        filling.push_back(LoadKit::connectTo(server.port(), 1, false));

    anslut(*client, QString::number(server.port()));
    auto other = newClient();
    anslut(*other, QString::number(server.port()));
    QCOMPARE(client->LblStatus->text(), u"Status: Ansluter"_s);
    QVERIFY(!client->CmdAnslut->isEnabled());

    QTest::qWait(500);
    QCOMPARE(client->LblStatus->text(), u"Status: Ansluter"_s);
    QTest::keyClicks(client->TxtText, u"vantar"_s);
    QCOMPARE(client->TxtText->toPlainText(), u"vantar"_s);
    QTest::keyClick(client->TxtText, Qt::Key_Return);
    QCOMPARE(client->TxtText->toPlainText(), QString());
    other->close();
    QCOMPARE(programEnds, 1);

    // Past SocketComponent::ConnectTimeoutMs the attempt fails as timed out.
    QVERIFY(waitIdle(*client, SocketComponent::ConnectTimeoutMs + 15000));
    QCOMPARE(client->LblStatus->text(), Refused);
    QVERIFY(answers->boxes.isEmpty());
    for (int fd : filling)
        ::close(fd);
}

QTEST_MAIN(TestKlientFaults)
#include "tst_klientfaults.moc"
