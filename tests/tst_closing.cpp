// Closing in order: what was queued for a connection before it was closed
// goes out, then the end of the stream. The server window closed while
// clients still take a long log reply or have stopped reading a stream of
// relay frames; a client that never reads again, reset once its time is up
// (SocketComponent::CloseTimeoutMs); a client that stops sending right after
// asking for the log, which still gets all of it and nothing new; and the
// server program itself, which ends within that time whatever its clients
// do. The peers are raw loopback sockets.
#include "loadkit.h"
#include "namedclient.h"
#include "processend.h"
#include "server/frmmain.h"
#include "sockethub.h"
#include "wire.h"

#include <QElapsedTimer>
#include <QProcess>
#include <QTest>

#include <csignal>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <memory>
#include <thread>

using namespace Qt::Literals::StringLiterals;
using namespace LoadKit;
using server::FrmMain;

namespace {

constexpr qsizetype KiB = 1024;
constexpr qsizetype MiB = 1024 * KiB;
constexpr qsizetype LineSize = 256 * KiB;
// A small receive buffer: the server keeps nearly all of a reply queued.
constexpr int SmallBuffer = 4096;
// The receive buffer of a client that will read: small enough that the
// server keeps most of a reply queued, large enough to read it at speed.
constexpr int ReaderBuffer = 64 * 1024;

// Line i of a client, no CR LF in it.
QByteArray line(char who, int i)
{
    QByteArray bytes = QByteArray(1, who) + QByteArray::number(i) + ":";
    bytes.reserve(LineSize);
    while (bytes.size() < LineSize)
        bytes.append(char('a' + (bytes.size() + i) % 26));
    return bytes;
}

// What a client got until the end of its stream, and how it ended.
struct Stream
{
    explicit Stream(int descriptor) : fd(descriptor) { }
    int fd = -1;
    QByteArray got;
    End end = End::None;
};

// Reads every stream to its end, running the event loop meanwhile, so that
// the server in this process goes on sending; false if time ran out first.
bool readAllToEnd(std::vector<Stream> &streams, int timeoutMs)
{
    return waitUntil(
        [&] {
            bool all = true;
            for (Stream &s : streams) {
                if (s.end == End::None && !readAvailable(s.fd, s.got, &s.end) && s.end == End::None)
                    s.end = End::Error;
                all = all && s.end != End::None;
            }
            return all;
        },
        timeoutMs);
}

QString describe(const Stream &s, qsizetype expected)
{
    const char *end = s.end == End::Orderly ? "an orderly end"
        : s.end == End::Error               ? "a reset"
                                            : "no end";
    return u"%1 of %2 bytes, then %3"_s.arg(s.got.size()).arg(expected).arg(QLatin1String(end));
}

} // namespace

class TestClosing : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();

    void everythingQueuedGoesOutBeforeTheEnd_data();
    void everythingQueuedGoesOutBeforeTheEnd();
    void aClientThatNeverReadsIsReset();
    void finishSendingEndsWithinItsTime();
    void clientThatStopsSendingGetsItsWholeReply_data();
    void clientThatStopsSendingGetsItsWholeReply();
    void serverProgramEndsWithinItsTime();
    void clientsStillSendingGetTheNotice();

private:
    // Starts the server program, in place of the test's window, on an
    // offscreen display; its port, or 0 (and why, in a warning).
    int startServerProgram(QProcess &server);
    int port() const { return window->Socket[0].LocalPort(); }
    // A client whose name the server has taken; -1 on failure.
    int connectNamed(const QByteArray &name, int receiveBuffer = 0);
    // A log of about size bytes, from a client that reads its echoes and leaves.
    bool fillLog(qsizetype size);
    // A client that asks for the log and reads nothing of it yet.
    int askForTheLog(const QByteArray &name, int receiveBuffer = ReaderBuffer);
    bool hubIdle(int timeoutMs = 60000)
    {
        return waitUntil([] { return SocketHub::instance()->closingConnections() == 0; },
                         timeoutMs);
    }

    std::unique_ptr<FrmMain> window;
    std::vector<int> fds;
};

void TestClosing::initTestCase()
{
    QVERIFY(raiseOpenFileLimit() >= 2 * 200 + 64);
}

void TestClosing::init()
{
    window = std::make_unique<FrmMain>();
    window->show();
    QVERIFY(QTest::qWaitForWindowExposed(window.get()));
}

void TestClosing::cleanup()
{
    window.reset();
    for (const int fd : fds)
        ::close(fd);
    fds.clear();
    // Nothing of one test is left to deliver in the next.
    QVERIFY(hubIdle());
}

int TestClosing::connectNamed(const QByteArray &name, int receiveBuffer)
{
    return connectNamedClient(*window, name, fds, receiveBuffer);
}

int TestClosing::startServerProgram(QProcess &server)
{
    window.reset();
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(u"QT_QPA_PLATFORM"_s, u"offscreen"_s);
    server.setProcessEnvironment(environment);
    server.setProgram(QStringLiteral(PRATLIN_SERVER));
    server.start();
    int serverPort = 0;
    if (server.waitForStarted(30000))
        waitUntil([&] { return (serverPort = listeningPort(server.processId())) > 0; }, 60000);
    if (serverPort <= 0)
        qWarning("the server listened on no port (%s)", qPrintable(processState(server)));
    return serverPort;
}

bool TestClosing::fillLog(qsizetype size)
{
    const int filler = connectNamed("F");
    if (filler < 0)
        return false;
    const qint16 slot = window->Socket.UBound();
    QByteArray echoes;
    qint64 sent = 0;
    for (int i = 0; window->TxtLog->logSize() < size; ++i) {
        if (!sendAll(filler, line('F', i)))
            return false;
        sent += LineSize;
        // Its own lines come back as frames: ": " CR LF around each piece.
        if (!waitUntil(
                [&] {
                    readAvailable(filler, echoes);
                    return window->TxtLog->logSize() >= sent
                        && window->Socket[slot].PendingOutput() == 0;
                },
                30000))
            return false;
    }
    fds.erase(std::find(fds.begin(), fds.end(), filler));
    ::close(filler);
    return waitUntil([&] { return window->Socket[slot].State() != SocketComponent::Connected; },
                     30000);
}

int TestClosing::askForTheLog(const QByteArray &name, int receiveBuffer)
{
    const int fd = connectNamed(name, receiveBuffer);
    if (fd < 0 || !sendAll(fd, Wire::logRequest()))
        return -1;
    const qint16 slot = window->Socket.UBound();
    if (!waitUntil([&] { return window->Socket[slot].PendingOutput() > 0; }, 30000))
        return -1;
    return fd;
}

void TestClosing::everythingQueuedGoesOutBeforeTheEnd_data()
{
    QTest::addColumn<QString>("queued");
    QTest::addColumn<int>("clients");

    // Each asks for a log of 8 MiB and has read nothing of it.
    QTest::newRow("a log reply under way") << u"log"_s << 10;
    // Each stopped reading while another client said 512 KiB.
    QTest::newRow("relay frames, the readers stopped") << u"frames"_s << 200;
}

// The window closes while its clients have megabytes queued: each gets all
// of it, then the shutdown notice, then an orderly end, once it reads again;
// nothing is cut off and nobody is reset.
void TestClosing::everythingQueuedGoesOutBeforeTheEnd()
{
    QFETCH(QString, queued);
    QFETCH(int, clients);

    QByteArray expected;
    std::vector<Stream> streams;
    std::vector<qint16> indexes;
    if (queued == u"log") {
        QVERIFY(fillLog(8 * MiB));
        expected = window->TxtLog->logText();
        for (int c = 0; c < clients; ++c) {
            streams.emplace_back(askForTheLog("L" + QByteArray::number(c)));
            QVERIFY(streams.back().fd >= 0);
            indexes.push_back(window->Socket.UBound());
        }
    } else {
        for (int c = 0; c < clients; ++c) {
            streams.emplace_back(connectNamed("S" + QByteArray::number(c), ReaderBuffer));
            QVERIFY(streams.back().fd >= 0);
            indexes.push_back(window->Socket.UBound());
        }
        // What the others are sent is what the chatter gets back, frame for frame.
        const int chatter = connectNamed("C");
        QVERIFY(chatter >= 0);
        const qint16 slot = window->Socket.UBound();
        // The chatter is the last slot the relay visits: its queue can be
        // empty while the relay still goes on, so wait for all its text.
        const QByteArray header = Wire::relayFrame("C", {}).chopped(2); // without its last CR LF
        const qsizetype framing = Wire::relayFrame("C", {}).size();
        auto textIn = [&] { return expected.size() - expected.count(header) * framing; };
        for (int i = 0; i < 2; ++i) {
            QVERIFY(sendAll(chatter, line('C', i)));
            QVERIFY(waitUntil(
                [&] {
                    readAvailable(chatter, expected);
                    return window->TxtLog->logSize() >= (i + 1) * LineSize
                        && window->Socket[slot].PendingOutput() == 0
                        && textIn() >= (i + 1) * LineSize;
                },
                30000));
        }
        QVERIFY(expected.size() > 2 * LineSize);
    }
    for (const qint16 slot : indexes)
        QVERIFY(window->Socket[slot].PendingOutput() > 0);

    window->close();
    for (int i = 0; i <= window->Socket.UBound(); ++i)
        QCOMPARE(window->Socket[qint16(i)].State(), int(SocketComponent::Closed));
    QVERIFY2(SocketHub::instance()->closingConnections() >= std::size_t(clients),
             "the close gave the queues up");

    QVERIFY2(readAllToEnd(streams, 60000), "a client saw no end");
    expected += Wire::shutdownNotice();
    for (std::size_t c = 0; c < streams.size(); ++c) {
        QVERIFY2(
            streams[c].end == End::Orderly && streams[c].got == expected,
            qPrintable(u"client %1 got %2"_s.arg(c).arg(describe(streams[c], expected.size()))));
    }
    QVERIFY(hubIdle());
}

// Of two clients taking the log, one reads and the other never does: the
// reader gets it all, the notice and an orderly end; the other, once its
// time is up, a reset after the part its buffers held.
void TestClosing::aClientThatNeverReadsIsReset()
{
    QVERIFY(fillLog(8 * MiB));
    const QByteArray log = window->TxtLog->logText();
    std::vector<Stream> reader {Stream(askForTheLog("R"))};
    Stream never {askForTheLog("N", SmallBuffer)};
    QVERIFY(reader[0].fd >= 0 && never.fd >= 0);

    QElapsedTimer clock;
    clock.start();
    window->close();
    QVERIFY(readAllToEnd(reader, 60000));
    QVERIFY2(hubIdle(), "a closed connection was never given up");
    qInfo("the last closed connection was given up after %lld ms (CloseTimeoutMs %d)",
          clock.elapsed(), SocketComponent::CloseTimeoutMs);

    QVERIFY2(reader[0].end == End::Orderly && reader[0].got == log + Wire::shutdownNotice(),
             qPrintable(describe(reader[0], log.size() + Wire::shutdownNotice().size())));
    readAvailable(never.fd, never.got, &never.end);
    QVERIFY2(never.end == End::Error && never.got.size() < log.size() && log.startsWith(never.got),
             qPrintable(describe(never, log.size())));
}

// At the end of the program, with no event loop: finishSending returns
// once every closed connection is done, the reader (on a thread of its own)
// having had everything, the one that never reads reset.
void TestClosing::finishSendingEndsWithinItsTime()
{
    QVERIFY(fillLog(8 * MiB));
    const QByteArray expected = window->TxtLog->logText() + Wire::shutdownNotice();
    Stream reader {askForTheLog("R")};
    Stream never {askForTheLog("N", SmallBuffer)};
    QVERIFY(reader.fd >= 0 && never.fd >= 0);

    window->close();
    std::thread reading([&] { reader.got = readToEnd(reader.fd, 60000, &reader.end); });
    QElapsedTimer clock;
    clock.start();
    SocketHub::finishSending();
    const qint64 took = clock.elapsed();
    reading.join();
    qInfo("finishSending took %lld ms (CloseTimeoutMs %d)", took, SocketComponent::CloseTimeoutMs);

    QCOMPARE(SocketHub::instance()->closingConnections(), std::size_t(0));
    QVERIFY2(reader.end == End::Orderly && reader.got == expected,
             qPrintable(describe(reader, expected.size())));
    readAvailable(never.fd, never.got, &never.end);
    QCOMPARE(int(never.end), int(End::Error));
}

void TestClosing::clientThatStopsSendingGetsItsWholeReply_data()
{
    QTest::addColumn<bool>("readsAlong"); // or only once the server has seen its end

    QTest::newRow("reads along") << true;
    QTest::newRow("reads once its end has been seen") << false;
}

// A client asks for the log and at once shuts its sending side: its slot is
// gone for the rest of the server (not state 7: it is sent no relay frame),
// yet it stays writable until the whole reply has gone, then the stream ends
// in order and the slot's descriptor is given back.
void TestClosing::clientThatStopsSendingGetsItsWholeReply()
{
    QFETCH(bool, readsAlong);
    QVERIFY(fillLog(8 * MiB));
    const QByteArray log = window->TxtLog->logText();
    const int other = connectNamed("O");
    QVERIFY(other >= 0);
    std::vector<Stream> client {Stream(connectNamed("H", ReaderBuffer))};
    QVERIFY(client[0].fd >= 0);
    const qint16 slot = window->Socket.UBound();
    QVERIFY(sendAll(client[0].fd, Wire::logRequest()));
    ::shutdown(client[0].fd, SHUT_WR);

    if (!readsAlong) {
        QVERIFY(waitUntil(
            [&] { return window->Socket[slot].State() != SocketComponent::Connected; }, 30000));
        QVERIFY(window->Socket[slot].PendingOutput() > 0);
    }
    // Said while the reply goes out: it reaches the other client, not this one.
    QVERIFY(sendAll(other, "hej"));
    QByteArray otherGot;
    QVERIFY(waitUntil(
        [&] {
            readAvailable(other, otherGot);
            return otherGot.endsWith("O: \r\nhej\r\n");
        },
        30000));

    QVERIFY2(readAllToEnd(client, 60000), "the client saw no end");
    QVERIFY2(client[0].end == End::Orderly && client[0].got == log,
             qPrintable(describe(client[0], log.size())));
    const int state = window->Socket[slot].State();
    QVERIFY(state != SocketComponent::Connected && state != SocketComponent::Closed);
    QCOMPARE(window->Socket[slot].PendingOutput(), 0);
    QVERIFY(hubIdle());
    window->Socket[slot].Close();
    QCOMPARE(window->Socket[slot].State(), int(SocketComponent::Closed));
}

// The server program, signalled to end while one client takes a log reply
// and reads it slowly, and another never reads its own: the first gets the
// whole log, the notice and an orderly end, the second a reset, and the
// program ends on its own, within CloseTimeoutMs of its close.
void TestClosing::serverProgramEndsWithinItsTime()
{
    QProcess server;
    const int serverPort = startServerProgram(server);
    QVERIFY(serverPort > 0);

    // 4 MiB of log, and the log as a reader gets it.
    const int filler = connectTo(serverPort);
    QVERIFY(filler >= 0);
    fds.push_back(filler);
    QByteArray echoes;
    for (int i = 0; i < 16; ++i) {
        QVERIFY(sendAll(filler, line('F', i)));
        QVERIFY(waitUntil(
            [&] {
                readAvailable(filler, echoes);
                return echoes.count("\r\n") / 2 >= 1 && echoes.size() >= (i + 1) * LineSize;
            },
            30000));
    }
    QVERIFY(sendAll(filler, Wire::logRequest()));
    QByteArray log;
    const qsizetype entries = echoes.count("\r\n") / 2;
    QVERIFY(waitUntil(
        [&] {
            readAvailable(filler, log);
            return log.size() >= echoes.size() + 2 * entries;
        },
        30000));
    QCOMPARE(log.size(), echoes.size() + 2 * entries);

    auto ask = [&](int receiveBuffer) {
        const int fd = connectTo(serverPort, 1, true, receiveBuffer);
        fds.push_back(fd);
        sendAll(fd, Wire::logRequest());
        return fd;
    };
    Stream slow {ask(ReaderBuffer)};
    Stream never {ask(SmallBuffer)};
    QVERIFY(slow.fd >= 0 && never.fd >= 0);
    // Both have begun to get their replies.
    QVERIFY(waitUntil([&] { return receiveQueue(localPort(never.fd), serverPort) > 0; }, 30000));
    QVERIFY(waitUntil([&] { return receiveQueue(localPort(slow.fd), serverPort) > 0; }, 30000));

    ::kill(pid_t(server.processId()), SIGTERM);
    // A reader of a few MiB/s: it takes the reply within the time given.
    std::atomic<bool> stop {false};
    std::thread reading([&] {
        while (!stop && readAvailable(slow.fd, slow.got, &slow.end))
            ::usleep(20000);
        if (slow.end == End::None)
            slow.end = End::Error;
    });
    const QString end = unexpectedEnd(server, 60000);
    stop = true;
    reading.join();
    QVERIFY2(end.isEmpty(), qPrintable(end));
    readAvailable(slow.fd, slow.got, &slow.end);
    const QByteArray expected = log + Wire::shutdownNotice();
    QVERIFY2(slow.end == End::Orderly && slow.got == expected,
             qPrintable(describe(slow, expected.size())));
    readAvailable(never.fd, never.got, &never.end);
    QVERIFY2(never.end == End::Error && log.startsWith(never.got),
             qPrintable(describe(never, log.size())));
}

// The server program, signalled to end while its clients keep saying short
// lines and have read nothing for a second: their lines still come in
// through the close, yet each client, once it reads, gets what was queued
// for it, the shutdown notice last, then an orderly end, and no reset.
void TestClosing::clientsStillSendingGetTheNotice()
{
    QProcess server;
    const int serverPort = startServerProgram(server);
    QVERIFY(serverPort > 0);

    constexpr int Clients = 50;
    // Rounds of lines, one from each client every few milliseconds: about
    // a second's worth before the signal, and as much after it.
    constexpr int Rounds = 200;
    std::vector<Stream> clients;
    for (int c = 0; c < Clients; ++c) {
        const int fd = connectTo(serverPort);
        QVERIFY(fd >= 0);
        fds.push_back(fd);
        clients.emplace_back(fd);
    }
    std::vector<int> sendErrors(Clients, 0);
    std::atomic<int> rounds {0};
    std::atomic<bool> stop {false};
    std::thread talking([&] {
        for (int i = 0; !stop; ++i) {
            const QByteArray text = "rad " + QByteArray::number(i) + ' ' + QByteArray(80, 'x');
            for (int c = 0; c < Clients; ++c) {
                if (sendErrors[std::size_t(c)])
                    continue;
                const ssize_t n = ::send(clients[std::size_t(c)].fd, text.constData(),
                                         std::size_t(text.size()), MSG_DONTWAIT | MSG_NOSIGNAL);
                if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)
                    sendErrors[std::size_t(c)] = errno;
            }
            ++rounds;
            ::usleep(5000);
        }
    });
    auto allQueued = [&] {
        return std::all_of(clients.begin(), clients.end(), [&](const Stream &s) {
            return receiveQueue(localPort(s.fd), serverPort) > 0;
        });
    };
    const bool talked = waitUntil([&] { return rounds >= Rounds && allQueued(); }, 60000);
    ::kill(pid_t(server.processId()), SIGTERM);
    const int atSignal = rounds;
    const bool talkedOn = waitUntil([&] { return rounds >= atSignal + Rounds; }, 60000);
    stop = true;
    talking.join();
    QVERIFY2(talked, "the clients never all had relay frames waiting");
    QVERIFY2(talkedOn, "the clients stopped talking after the signal");

    // Each reads now, to the end of its stream, and then ends its own.
    QVERIFY2(waitUntil(
                 [&] {
                     bool all = true;
                     for (Stream &s : clients) {
                         if (s.end == End::None && !readAvailable(s.fd, s.got, &s.end)) {
                             if (s.end == End::None)
                                 s.end = End::Error;
                             ::shutdown(s.fd, SHUT_WR);
                         }
                         all = all && s.end != End::None;
                     }
                     return all;
                 },
                 60000),
             "a client saw no end of its stream");
    const QString end = unexpectedEnd(server, 60000);

    int notified = 0;
    int withNotice = 0;
    QString failures;
    for (int c = 0; c < Clients; ++c) {
        const Stream &s = clients[std::size_t(c)];
        const int error = sendErrors[std::size_t(c)];
        const bool gotNotice = s.got.endsWith(Wire::shutdownNotice());
        withNotice += gotNotice;
        if (gotNotice && s.end == End::Orderly && error == 0)
            ++notified;
        else if (failures.size() < 2000)
            failures += u"\nclient %1: %2 bytes ending \"%3\", then %4, send error %5"_s.arg(
                QString::number(c), QString::number(s.got.size()),
                QString::fromLatin1(s.got.right(40).toPercentEncoding(" :")),
                s.end == End::Orderly ? u"an orderly end"_s : u"a reset"_s, QString::number(error));
    }
    qInfo("%d of %d clients got the shutdown notice, %d of them with an orderly end and no reset",
          withNotice, Clients, notified);
    QVERIFY2(notified == Clients, qPrintable(failures));
    QVERIFY2(end.isEmpty(), qPrintable(end));
}

QTEST_MAIN(TestClosing)
#include "tst_closing.moc"
