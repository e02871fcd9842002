// The server driven over real TCP on loopback by raw test peers: with its
// window (tst_server), or the chat server alone, as the core-only build has
// it (tst_chatserver; PRATLIN_SERVER_WINDOW is not defined, and what only
// the window does is left out).
#include "chatserver.h"
#include "everypass.h"
#include "loadkit.h"
#include "testpeer.h"
#include "wire.h"
#ifdef PRATLIN_SERVER_WINDOW
#include "logupdate.h"
#include "redrawlock.h"
#include "server/frmmain.h"
#endif

#include <QDate>
#include <QDir>
#include <QRegularExpression>
#include <QTest>

#include <clocale>
#include <memory>

using namespace Qt::Literals::StringLiterals;
#ifdef PRATLIN_SERVER_WINDOW
using server::FrmMain;
#endif

namespace {

QByteArray frame(const QByteArray &name, const QByteArray &text)
{
    return name + ": \r\n" + text + "\r\n";
}

int openDescriptors()
{
    return int(QDir(u"/proc/self/fd"_s).entryList(QDir::Files | QDir::System).size());
}

} // namespace

class TestServer : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();

#ifdef PRATLIN_SERVER_WINDOW
    void titleAndStatus();
#endif
    void byteExactExamples();
#ifdef PRATLIN_SERVER_WINDOW
    // With the window only: without it, the probe (a zero timer) was seen
    // to miss the states between the relay's sends on a busy machine.
    void relayReachesEverySlotInOrder();
#endif
    void unnamedSlotRelaysWithEmptyName();
    void secondAnnouncementRenames();
    void logAfterThreeEntries();
    void emptyLogSendsNothing();
    void timeAndDateReplies();
    void commands_data();
    void commands();
    void chatLineInTwoReadsIsTwoLines();
    void nestedRelayKeepsOrder();
    void slotsAreNeverReused();
    void replyToDepartedClientIsDropped();
    void slowNewcomerKeepsItsLogReply();
#ifdef PRATLIN_SERVER_WINDOW
    void operatorBeforeFirstConnection();
    void operatorLineBreaksAndEmptyLine();
    void operatorAfterEveryoneLeft();
    void operatorRelayWithNestedChatLine();
#endif
    void newcomerDuringARelayGetsTheLineOnce_data();
    void newcomerDuringARelayGetsTheLineOnce();
#ifdef PRATLIN_SERVER_WINDOW
    void keysDuringOperatorRelayWait();
    void shiftReleasedElsewhereStaysDown();
#endif
    void shutdownNotifiesAndClosesInOrder();

private:
    std::unique_ptr<TestPeer> connectPeer(bool ipv6 = false, int receiveBuffer = 0);
    void announce(TestPeer &peer, qint16 slot, const QString &name);
    // Sends message and waits until the server has handled it.
    void sendAndWait(TestPeer &peer, const QByteArray &message);
    int port() const
    {
        return Socket()[0].LocalPort();
    }
    // What the suite looks at, with the window or without.
    SocketArray &Socket() const;
    QByteArray logText() const;
    QString statusText() const;
    // Puts head + old log + tail into the log as the server's log update does.
    void fillLog(const QByteArray &head, const QByteArray &tail);
    // The operator says text: typed into the window and sent with Enter.
    void operatorSays(const QString &text);
    // The operator closes the server.
    void closeServer();

#ifdef PRATLIN_SERVER_WINDOW
    std::unique_ptr<FrmMain> window;
#else
    std::unique_ptr<ChatServer> chat;
    QString lastStatus;
#endif
    int arrivals = 0;
};

#ifdef PRATLIN_SERVER_WINDOW
SocketArray &TestServer::Socket() const
{
    return window->Socket;
}

QByteArray TestServer::logText() const
{
    // What the log view shows, which is the server's log.
    return window->TxtLog->logText();
}

QString TestServer::statusText() const
{
    return window->LblStatus->text();
}

void TestServer::fillLog(const QByteArray &head, const QByteArray &tail)
{
    LogUpdate(window.get(), window->TxtLog->log(), [&] { return LogEntry {head, tail}; });
}

void TestServer::operatorSays(const QString &text)
{
    window->TxtText->setPlainText(text);
    QTest::keyClick(window->TxtText, Qt::Key_Return);
}

void TestServer::closeServer()
{
    window->close();
}
#else
SocketArray &TestServer::Socket() const
{
    return chat->Socket;
}

QByteArray TestServer::logText() const
{
    return chat->log().toBytes();
}

QString TestServer::statusText() const
{
    return u"Status: "_s + lastStatus;
}

void TestServer::fillLog(const QByteArray &head, const QByteArray &tail)
{
    chat->log().wrap(head, tail);
}

void TestServer::operatorSays(const QString &text)
{
    chat->operatorLine(Wire::chatLine(text));
}

void TestServer::closeServer()
{
    chat->shutDown();
}
#endif

void TestServer::init()
{
#ifdef PRATLIN_SERVER_WINDOW
    window = std::make_unique<FrmMain>();
    window->show();
    QVERIFY(QTest::qWaitForWindowExposed(window.get()));
#else
    chat = std::make_unique<ChatServer>();
    QVERIFY(chat->Listen());
    lastStatus = u"Lyssnar"_s;
    connect(chat.get(), &ChatServer::statusChanged, this,
            [this](const QString &text) { lastStatus = text; });
#endif
    arrivals = 0;
    // Connected after the window's own handler, so it counts handled messages.
    connect(&Socket(), &SocketArray::DataArrivalEvent, this, [this] { ++arrivals; });
}

void TestServer::cleanup()
{
#ifdef PRATLIN_SERVER_WINDOW
    window.reset();
#else
    chat.reset();
#endif
}

std::unique_ptr<TestPeer> TestServer::connectPeer(bool ipv6, int receiveBuffer)
{
    const int before = Socket().UBound();
    auto peer = std::make_unique<TestPeer>(port(), ipv6, receiveBuffer);
    [&] { QVERIFY(peer->isConnected()); }();
    if (!QTest::qWaitFor([&] { return Socket().UBound() > before; }))
        qWarning("the server did not take the connection");
    return peer;
}

void TestServer::announce(TestPeer &peer, qint16 slot, const QString &name)
{
    peer.send(Wire::nameAnnouncement(name));
    QTRY_COMPARE(Socket()[slot].Tag(), name);
}

void TestServer::sendAndWait(TestPeer &peer, const QByteArray &message)
{
    const int before = arrivals;
    peer.send(message);
    QTRY_VERIFY(arrivals > before);
}

#ifdef PRATLIN_SERVER_WINDOW
void TestServer::titleAndStatus()
{
    const QRegularExpression title(
        u"^Server - Port:([1-9][0-9]*) - Local IP: (\\d+\\.\\d+\\.\\d+\\.\\d+)$"_s);
    const QRegularExpressionMatch match = title.match(window->windowTitle());
    QVERIFY2(match.hasMatch(), qPrintable(window->windowTitle()));
    QCOMPARE(match.captured(1).toInt(), port());
    QCOMPARE(match.captured(2), SocketComponent::LocalIP());
    QCOMPARE(statusText(), u"Status: Lyssnar"_s);
    QVERIFY(window->TxtText->hasFocus());

    // Every IPv4 and IPv6 address is listened on.
    auto v4 = connectPeer(false);
    auto v6 = connectPeer(true);
    QCOMPARE(Socket().UBound(), qint16(2));
}
#endif

void TestServer::byteExactExamples()
{
    const QByteArray announcement = QByteArray::fromHex("01616E763A416E76E46E64617265");
    const QByteArray goodbye = QByteArray::fromHex("416E76E46E646172653A200D0A48656A2064E50D0A");
    QCOMPARE(Wire::nameAnnouncement(u"Användare"_s), announcement);

    auto a = connectPeer();
    auto b = connectPeer();
    a->send(announcement);
    QTRY_COMPARE(Socket()[1].Tag(), u"Användare"_s);
    a->send(Wire::goodbyeLine());
    QVERIFY(a->waitForBytes(21));
    QVERIFY(b->waitForBytes(21));
    QCOMPARE(a->take(), goodbye);
    QCOMPARE(b->take(), goodbye);
    QCOMPARE(logText(), goodbye + "\r\n");
}

#ifdef PRATLIN_SERVER_WINDOW
void TestServer::relayReachesEverySlotInOrder()
{
    std::vector<std::unique_ptr<TestPeer>> peers;
    for (int i = 0; i < 3; ++i)
        peers.push_back(connectPeer());
    announce(*peers[1], 2, u"Bo"_s);

    // Which slots have been handed the frame at every pass of the event
    // loop, the relay's yields included: it must be slot 1, then 2, then 3.
    // A frame may still be queued for its sender thread, or on its way in
    // the kernel, or with the peer.
    QList<QList<bool>> seen;
    auto probe = std::make_unique<EveryPass>([&] {
        QList<bool> now;
        for (int i = 0; i < 3; ++i) {
            const SocketComponent &slot = Socket()[qint16(i + 1)];
            now.append(slot.PendingOutput() > 0
                       || LoadKit::sendQueue(slot.LocalPort(), slot.RemotePort()) > 0
                       || !peers[std::size_t(i)]->received().isEmpty());
        }
        if (seen.isEmpty() || seen.last() != now)
            seen.append(now);
    });
    peers[1]->send("hej");
    for (auto &peer : peers)
        QVERIFY(peer->waitForBytes(frame("Bo", "hej").size()));
    probe.reset();

    for (auto &peer : peers)
        QCOMPARE(peer->take(), frame("Bo", "hej"));
    QVERIFY(seen.contains(QList<bool> {true, false, false}));
    QVERIFY(seen.contains(QList<bool> {true, true, false}));
    for (const QList<bool> &now : seen) {
        QVERIFY2(!now[1] || now[0], "slot 2 got the frame before slot 1");
        QVERIFY2(!now[2] || now[1], "slot 3 got the frame before slot 2");
    }
    QCOMPARE(logText(), frame("Bo", "hej") + "\r\n");
    QCOMPARE(statusText(), u"Status: Lyssnar"_s);
}
#endif

void TestServer::unnamedSlotRelaysWithEmptyName()
{
    auto a = connectPeer();
    a->send("ensam");
    QVERIFY(a->waitForBytes(frame("", "ensam").size()));
    QCOMPARE(a->take(), ": \r\nensam\r\n");
    QCOMPARE(logText(), ": \r\nensam\r\n\r\n");
}

void TestServer::secondAnnouncementRenames()
{
    auto a = connectPeer();
    announce(*a, 1, u"Först"_s);
    a->send("ett");
    QVERIFY(a->waitForBytes(frame("F\xF6rst", "ett").size()));
    announce(*a, 1, u"Sedan"_s);
    a->take();
    a->send("tv\xE5");
    QVERIFY(a->waitForBytes(frame("Sedan", "tv\xE5").size()));
    QCOMPARE(a->take(), frame("Sedan", "tv\xE5"));
    QCOMPARE(logText(), frame("Sedan", "tv\xE5") + frame("F\xF6rst", "ett") + "\r\n\r\n");
}

void TestServer::logAfterThreeEntries()
{
    auto a = connectPeer();
    auto b = connectPeer();
    announce(*a, 1, u"A"_s);
    announce(*b, 2, u"B"_s);
    sendAndWait(*a, "ett");
    sendAndWait(*b, "tv\xE5\r\nrader");
    sendAndWait(*a, "tre");
    const QByteArray expected =
        frame("A", "tre") + frame("B", "tv\xE5\r\nrader") + frame("A", "ett") + "\r\n\r\n\r\n";
    QCOMPARE(logText(), expected);
#ifdef PRATLIN_SERVER_WINDOW
    // What the widget shows is the same text with its own line breaks.
    QCOMPARE(window->TxtLog->plainText(),
             QString::fromLatin1(expected).replace(u"\r\n"_s, u"\n"_s));
#endif

    // Every frame is in before the log is asked for.
    const qsizetype relayed =
        frame("A", "tre").size() + frame("B", "tv\xE5\r\nrader").size() + frame("A", "ett").size();
    QVERIFY(a->waitForBytes(relayed));
    QVERIFY(b->waitForBytes(relayed));
    a->take();
    b->take();
    sendAndWait(*b, Wire::logRequest());
    QVERIFY(b->waitForBytes(expected.size()));
    QCOMPARE(b->take(), expected);
    QVERIFY(a->staysQuiet());
    QCOMPARE(logText(), expected);
}

void TestServer::emptyLogSendsNothing()
{
    auto a = connectPeer();
    sendAndWait(*a, Wire::logRequest());
    sendAndWait(*a, Wire::timeRequest());
    QVERIFY(a->waitForBytes(9));
    QVERIFY(a->take().startsWith("Klockan: "));
}

void TestServer::timeAndDateReplies()
{
    auto a = connectPeer();
    auto b = connectPeer();
    sendAndWait(*a, Wire::timeRequest());
    QVERIFY(a->waitForBytes(10) && a->staysQuiet(50));
    const QString time = QString::fromLatin1(a->take());
    sendAndWait(*a, Wire::dateRequest());
    QVERIFY(a->waitForBytes(8) && a->staysQuiet(50));
    const QString date = QString::fromLatin1(a->take());
    QVERIFY(b->staysQuiet());
    QVERIFY(logText().isEmpty());
    QVERIFY2(time.startsWith(u"Klockan: "_s), qPrintable(time));
    QVERIFY2(date.startsWith(u"Datum: "_s), qPrintable(date));

    if (!QByteArray(std::setlocale(LC_TIME, nullptr)).startsWith("sv_SE"))
        QSKIP("the sv_SE.UTF-8 locale is not installed here");
    QVERIFY2(QRegularExpression(u"^Klockan: ([01]\\d|2[0-3]):[0-5]\\d:[0-5]\\d$"_s)
                 .match(time)
                 .hasMatch(),
             qPrintable(time));
    QCOMPARE(date, u"Datum: "_s + QDate::currentDate().toString(Qt::ISODate));
}

void TestServer::commands_data()
{
    QTest::addColumn<QByteArray>("message");
    QTest::addColumn<QString>("reply"); // a pattern; empty: nothing is sent
    QTest::addColumn<QString>("name"); // the slot's name afterwards

    const QString none;
    const QString log = u"^A: \r\nx\r\n\r\n$"_s;
    QTest::newRow("time") << QByteArray("\x01tim") << u"^Klockan: "_s << u"B"_s;
    QTest::newRow("time, more after the code")
        << QByteArray("\x01timmar") << u"^Klockan: "_s << u"B"_s;
    QTest::newRow("date") << QByteArray("\x01"
                                        "dat")
                          << u"^Datum: "_s << u"B"_s;
    QTest::newRow("log, more after the code") << QByteArray("\x01log!") << log << u"B"_s;
    QTest::newRow("TIM in capitals") << QByteArray("\x01TIM") << none << u"B"_s;
    QTest::newRow("Log in mixed case") << QByteArray("\x01Log") << none << u"B"_s;
    QTest::newRow("unknown code") << QByteArray("\x01xyz") << none << u"B"_s;
    QTest::newRow("marker alone") << QByteArray("\x01") << none << u"B"_s;
    QTest::newRow("code too short") << QByteArray("\x01ti") << none << u"B"_s;
    QTest::newRow("name, nothing after the code") << QByteArray("\x01"
                                                                "anv")
                                                  << none << QString();
    QTest::newRow("name of five characters") << QByteArray("\x01"
                                                           "anv:")
                                             << none << QString();
    QTest::newRow("name, any fifth character") << QByteArray("\x01"
                                                             "anvXBo")
                                               << none << u"Bo"_s;
    QTest::newRow("name with a colon in it") << QByteArray("\x01"
                                                           "anv:a:b")
                                             << none << u"a:b"_s;
    // A marker and a code inside a command message begin the next one.
    QTest::newRow("name and log request in one read") << QByteArray("\x01"
                                                                    "anv:C\x01log")
                                                      << log << u"C"_s;
    QTest::newRow("name and time request in one read") << QByteArray("\x01"
                                                                     "anv:D\x01tim")
                                                       << u"^Klockan: "_s << u"D"_s;
    QTest::newRow("log request, then a name") << QByteArray("\x01log\x01"
                                                            "anv:E")
                                              << log << u"E"_s;
    QTest::newRow("unknown code, then a log request")
        << QByteArray("\x01xyz\x01log") << log << u"B"_s;
    QTest::newRow("marker and an unknown code stay in the name") << QByteArray("\x01"
                                                                               "anv:F\x01LOG")
                                                                 << none << u"F\u0001LOG"_s;
    QTest::newRow("a marker at the end stays in the name") << QByteArray("\x01"
                                                                         "anv:G\x01")
                                                           << none << u"G\u0001"_s;
    QTest::newRow("chat line holding a marker")
        << QByteArray("a\x01tim") << u"^B: \r\na\u0001tim\r\n$"_s << u"B"_s;
}

void TestServer::commands()
{
    QFETCH(QByteArray, message);
    QFETCH(QString, reply);
    QFETCH(QString, name);

    auto a = connectPeer();
    auto b = connectPeer();
    announce(*a, 1, u"A"_s);
    announce(*b, 2, u"B"_s);
    sendAndWait(*a, "x");
    QVERIFY(a->waitForBytes(frame("A", "x").size()));
    QVERIFY(b->waitForBytes(frame("A", "x").size()));
    a->take();
    b->take();
    const QByteArray logBefore = logText();

    sendAndWait(*b, message);
    QCOMPARE(Socket()[2].Tag(), name);
    QCOMPARE(statusText(), u"Status: Lyssnar"_s);
    if (reply.isEmpty()) {
        QVERIFY(b->staysQuiet());
        QVERIFY(b->received().isEmpty());
        QCOMPARE(logText(), logBefore);
    } else {
        QTRY_VERIFY(QRegularExpression(reply).match(QString::fromLatin1(b->received())).hasMatch());
    }
    if (message.startsWith(Wire::CommandMarker))
        QVERIFY(a->staysQuiet(50));
}

void TestServer::chatLineInTwoReadsIsTwoLines()
{
    auto a = connectPeer();
    sendAndWait(*a, "f\xF6r");
    sendAndWait(*a, "delad");
    QVERIFY(a->waitForBytes(frame("", "f\xF6r").size() + frame("", "delad").size()));
    QCOMPARE(a->take(), frame("", "f\xF6r") + frame("", "delad"));
    QCOMPARE(logText(), frame("", "delad") + frame("", "f\xF6r") + "\r\n\r\n");
}

void TestServer::nestedRelayKeepsOrder()
{
    auto a = connectPeer();
    auto b = connectPeer();
    auto c = connectPeer();
    announce(*a, 1, u"A"_s);
    announce(*b, 2, u"B"_s);
    announce(*c, 3, u"C"_s);

    // Both lines wait in the kernel when the server looks: A's relay yields
    // after its send to slot 1, and B's whole handler runs inside that yield.
    a->send("first");
    b->send("second");
    const QByteArray first = frame("A", "first");
    const QByteArray second = frame("B", "second");
    for (TestPeer *peer : {a.get(), b.get(), c.get()})
        QVERIFY(peer->waitForBytes(first.size() + second.size()));

    QCOMPARE(a->take(), first + second);
    QCOMPARE(b->take(), second + first);
    QCOMPARE(c->take(), second + first);
    // Each line is logged before it is relayed: entries stand in the order
    // in which the lines were said, the nested one above.
    QCOMPARE(logText(), second + first + "\r\n\r\n");
    QCOMPARE(statusText(), u"Status: Lyssnar"_s);
}

void TestServer::slotsAreNeverReused()
{
    const int descriptors = openDescriptors();
    for (int i = 1; i <= 10; ++i) {
        auto peer = connectPeer();
        QCOMPARE(Socket().UBound(), qint16(i));
        peer->close();
        QTRY_VERIFY(Socket()[qint16(i)].State() != SocketComponent::Connected);
    }
    // A departed slot keeps its index but gives its descriptor back.
    QCOMPARE(openDescriptors(), descriptors);
    auto eleventh = connectPeer();
    QCOMPARE(Socket().UBound(), qint16(11));
    QCOMPARE(Socket()[11].State(), int(SocketComponent::Connected));
    eleventh->send("hej");
    QVERIFY(eleventh->waitForBytes(frame("", "hej").size()));
}

void TestServer::replyToDepartedClientIsDropped()
{
    auto a = connectPeer();
    sendAndWait(*a, "x"); // a log to reply with
    QVERIFY(a->waitForBytes(frame("", "x").size()));
    {
        auto asker = connectPeer();
        asker->send(Wire::logRequest());
        asker->reset();
    }
    {
        auto asker = connectPeer();
        asker->send(Wire::timeRequest());
        asker->close();
    }
    QTRY_VERIFY(Socket()[2].State() != SocketComponent::Connected);
    QTRY_VERIFY(Socket()[3].State() != SocketComponent::Connected);
    a->take();
    a->send("still here");
    QVERIFY(a->waitForBytes(frame("", "still here").size()));
    QCOMPARE(a->take(), frame("", "still here"));
}

void TestServer::slowNewcomerKeepsItsLogReply()
{
    // A log of some megabytes, written by the server's own log update.
    const QByteArray text(1000, 'x');
    for (int i = 0; i < 6000; ++i)
        fillLog(Wire::logEntry("Fyll", text), Wire::LineBreak);
    const QByteArray log = logText();

    auto a = connectPeer();
    // The kernel takes in a little of the reply, whatever its defaults allow.
    auto newcomer = connectPeer(false, 64 * 1024);
    constexpr qint64 Limit = 1024 * 1024;
    Socket()[2].setSendQueueLimit(Limit);

    // The newcomer asks for the log and reads nothing for a while; the reply
    // waits in its queue, and the lines said meanwhile wait behind it.
    sendAndWait(*newcomer, Wire::logRequest());
    QVERIFY(Socket()[2].PendingOutput() > Limit);
    QByteArray frames;
    for (int i = 0; i < 20; ++i) {
        const QByteArray line = QByteArray::number(i) + QByteArray(10000, 'y');
        sendAndWait(*a, line);
        frames += frame("", line);
    }
    QCOMPARE(Socket()[2].State(), int(SocketComponent::Connected));
    QVERIFY(newcomer->waitForBytes(log.size() + frames.size()));
    QCOMPARE(newcomer->take(), log + frames);

    // Stopped for good: the lines behind a reply pass the limit, and it is cut off.
    sendAndWait(*newcomer, Wire::logRequest());
    for (int i = 0; i < 200 && Socket()[2].State() == SocketComponent::Connected; ++i)
        sendAndWait(*a, QByteArray(10000, 'z'));
    QVERIFY(Socket()[2].State() != SocketComponent::Connected);
    a->take();
    a->send("vidare");
    QVERIFY(a->waitForBytes(frame("", "vidare").size()));
}

#ifdef PRATLIN_SERVER_WINDOW
void TestServer::operatorBeforeFirstConnection()
{
    QTest::keyClicks(window->TxtText, u"abc"_s);
    QTest::keyClick(window->TxtText, Qt::Key_Return);
    // No connection request yet: Enter breaks the line, nothing is logged.
    QCOMPARE(window->TxtText->toPlainText(), u"abc\n"_s);
    QVERIFY(logText().isEmpty());

    auto a = connectPeer();
    QTest::keyClick(window->TxtText, Qt::Key_Return);
    const QByteArray expected = frame("Server", "abc\r\n");
    QVERIFY(a->waitForBytes(expected.size()));
    QCOMPARE(a->take(), expected);
    QCOMPARE(window->TxtText->toPlainText(), QString());
    QCOMPARE(logText(), expected + "\r\n");
    QCOMPARE(statusText(), u"Status: Lyssnar"_s);
}

void TestServer::operatorLineBreaksAndEmptyLine()
{
    auto a = connectPeer();
    auto b = connectPeer();
    QTest::keyClick(window->TxtText, Qt::Key_Return);
    for (TestPeer *peer : {a.get(), b.get()}) {
        QVERIFY(peer->waitForBytes(12));
        QCOMPARE(peer->take(), "Server: \r\n\r\n");
    }

    QTest::keyPress(window->TxtText, Qt::Key_Shift);
    QTest::keyClick(window->TxtText, Qt::Key_Return, Qt::ShiftModifier);
    QTest::keyClick(window->TxtText, Qt::Key_Return, Qt::ShiftModifier);
    QTest::keyRelease(window->TxtText, Qt::Key_Shift);
    QTest::keyClicks(window->TxtText, u"ord"_s);
    QVERIFY(b->staysQuiet(50));
    QTest::keyClick(window->TxtText, Qt::Key_Return);
    const QByteArray expected = frame("Server", "\r\n\r\nord");
    QVERIFY(b->waitForBytes(expected.size()));
    QCOMPARE(b->take(), expected);
    QCOMPARE(logText(), expected + "Server: \r\n\r\n" + "\r\n\r\n");
}

void TestServer::operatorAfterEveryoneLeft()
{
    auto a = connectPeer();
    a->close();
    QTRY_VERIFY(Socket()[1].State() != SocketComponent::Connected);
    window->TxtText->setPlainText(u"ingen hör"_s);
    QTest::keyClick(window->TxtText, Qt::Key_Return);
    QCOMPARE(window->TxtText->toPlainText(), QString());
    QCOMPARE(logText(), frame("Server", "ingen h\xF6r") + "\r\n");
}

void TestServer::operatorRelayWithNestedChatLine()
{
    auto a = connectPeer();
    auto b = connectPeer();
    announce(*a, 1, u"A"_s);
    // A's line waits in the kernel; it is handled in the yield after the
    // operator's frame went to slot 1, after the operator's entry was logged.
    a->send("mitt i");
    QTest::keyClicks(window->TxtText, u"op"_s);
    QTest::keyClick(window->TxtText, Qt::Key_Return);

    const QByteArray op = frame("Server", "op");
    const QByteArray nested = frame("A", "mitt i");
    QVERIFY(a->waitForBytes(op.size() + nested.size()));
    QVERIFY(b->waitForBytes(op.size() + nested.size()));
    QCOMPARE(a->take(), op + nested);
    QCOMPARE(b->take(), nested + op);
    QCOMPARE(logText(), nested + op + "\r\n\r\n");
    QCOMPARE(RedrawLock::holder(), nullptr);
    QVERIFY(window->updatesEnabled());
}
#endif

void TestServer::newcomerDuringARelayGetsTheLineOnce_data()
{
    QTest::addColumn<bool>("joinsDuringTheRelay");
    // Its connection waits in the kernel and is taken in a yield of the relay,
    // after the line was said: the relay passes it over.
    QTest::newRow("joins during the relay") << true;
    // It joined before the line was said; its greeting is read in a yield of
    // the relay, before the relay has reached its slot.
    QTest::newRow("joined before, asks during the relay") << false;
}

// A newcomer that announces itself and asks for the log at once, as the real
// client does, while a line is relayed: it gets the line exactly once, in
// its log reply, and the next line live.
void TestServer::newcomerDuringARelayGetsTheLineOnce()
{
    QFETCH(bool, joinsDuringTheRelay);
    std::vector<std::unique_ptr<TestPeer>> peers;
    for (int i = 0; i < 3; ++i)
        peers.push_back(connectPeer());
    sendAndWait(*peers[0], "f\xF6rut");
    for (auto &peer : peers) {
        QVERIFY(peer->waitForBytes(frame("", "f\xF6rut").size()));
        peer->take();
    }

    const QByteArray greeting = Wire::nameAnnouncement(u"Ny"_s) + Wire::logRequest();
    std::unique_ptr<TestPeer> newcomer;
    if (joinsDuringTheRelay)
        newcomer = std::make_unique<TestPeer>(port());
    else
        newcomer = connectPeer();
    QVERIFY(newcomer->isConnected());
    const qint16 slot = qint16(peers.size() + 1);
    // Nothing runs the event loop until the operator's relay yields.
    newcomer->send(greeting);
    const QByteArray line = frame("Server", "mitt i");
    // During the relay, and before it reached the last slot but the newcomer's.
    bool pressing = false;
    bool repliedDuringTheRelay = false;
    connect(&Socket(), &SocketArray::DataArrivalEvent, this, [&](qint16 index) {
        if (index == slot && Socket()[slot].Tag() == u"Ny"_s)
            repliedDuringTheRelay = pressing && peers.back()->received().isEmpty();
    });
    pressing = true;
    operatorSays(u"mitt i"_s);
    pressing = false;
    QVERIFY2(repliedDuringTheRelay, "the newcomer's log reply was not built during the relay");

    const QByteArray log = line + frame("", "f\xF6rut") + "\r\n\r\n";
    for (auto &peer : peers) {
        QVERIFY(peer->waitForBytes(line.size()));
        QCOMPARE(peer->take(), line);
    }
    QVERIFY(newcomer->waitForBytes(log.size()));
    QVERIFY(newcomer->staysQuiet());
    QCOMPARE(newcomer->take(), log);

    peers[1]->send("sedan");
    QVERIFY(newcomer->waitForBytes(frame("", "sedan").size()));
    QCOMPARE(newcomer->take(), frame("", "sedan"));
}

#ifdef PRATLIN_SERVER_WINDOW
void TestServer::keysDuringOperatorRelayWait()
{
    auto a = connectPeer();
    QTest::keyClicks(window->TxtText, u"ett"_s);
    // Delivered during the relay's yield: it must wait, not join the line.
    QCoreApplication::postEvent(window->TxtText,
                                new QKeyEvent(QEvent::KeyPress, Qt::Key_X, Qt::NoModifier, u"x"_s));
    QTest::keyClick(window->TxtText, Qt::Key_Return);
    QVERIFY(a->waitForBytes(frame("Server", "ett").size()));
    QCOMPARE(a->take(), frame("Server", "ett"));
    QCOMPARE(logText(), frame("Server", "ett") + "\r\n");
    QTRY_COMPARE(window->TxtText->toPlainText(), u"x"_s);
}

void TestServer::shiftReleasedElsewhereStaysDown()
{
    auto a = connectPeer();
    QTest::keyPress(window->TxtText, Qt::Key_Shift);
    QTest::keyRelease(window->TxtLog, Qt::Key_Shift);
    QVERIFY(window->ShiftDown);
    QTest::keyClicks(window->TxtText, u"a"_s);
    QTest::keyClick(window->TxtText, Qt::Key_Return);
    QCOMPARE(window->TxtText->toPlainText(), u"a\n"_s);
    QVERIFY(a->staysQuiet(50));

    QTest::keyPress(window->TxtText, Qt::Key_Shift);
    QTest::keyRelease(window->TxtText, Qt::Key_Shift);
    QTest::keyClick(window->TxtText, Qt::Key_Return);
    QVERIFY(a->waitForBytes(frame("Server", "a\r\n").size()));
}
#endif

void TestServer::shutdownNotifiesAndClosesInOrder()
{
    auto a = connectPeer();
    auto gone = connectPeer();
    auto b = connectPeer();
    gone->close();
    QTRY_VERIFY(Socket()[2].State() != SocketComponent::Connected);

    // 0: nothing yet, 1: the notice, 2: the notice and the end of stream.
    const QByteArray notice = Wire::shutdownNotice();
    auto stage = [&](TestPeer &peer) {
        return peer.ended() ? 2 : peer.received().isEmpty() ? 0 : 1;
    };
    QList<QPair<int, int>> seen;
    auto probe = std::make_unique<EveryPass>([&] {
        const QPair<int, int> now(stage(*a), stage(*b));
        if (seen.isEmpty() || seen.last() != now)
            seen.append(now);
    });
    closeServer();
    QVERIFY(a->waitForEnd());
    QVERIFY(b->waitForEnd());
    probe.reset();

    QCOMPARE(a->received(), notice);
    QCOMPARE(b->received(), notice);
    QCOMPARE(notice, QByteArray("Server: Servern st\xE4ngs nu"));
    for (const auto &now : seen)
        QVERIFY2(now.second == 0 || now.first == 2, "slot 3 was told before slot 1 was closed");
    for (int i = 0; i <= Socket().UBound(); ++i)
        QCOMPARE(Socket()[qint16(i)].State(), int(SocketComponent::Closed));
    // The listener is closed too.
    TestPeer late(port());
    QVERIFY(!late.isConnected());
}

QTEST_MAIN(TestServer)
#include "tst_server.moc"
