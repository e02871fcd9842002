// A storm of short connections against the server window: 20,000 opened and
// closed, a quarter by reset, some before sending anything, or 4,000 that
// each say a line and reset, while three clients that stay connected chat
// on.
#include "loadkit.h"
#include "server/frmmain.h"
#include "wire.h"

#include <QDir>
#include <QHash>
#include <QTest>
#include <QTimer>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <thread>

using namespace Qt::Literals::StringLiterals;
using namespace LoadKit;
using server::FrmMain;

namespace {

constexpr int Stayers = 3;
constexpr int Connections = 20000;
constexpr int InFlight = 64; // storm connections open at once, at most

// What storm connection i does before it goes: a quarter reset, the rest
// close; most send nothing or a command, and with lines a few send a chat
// line, which is then relayed to every slot still connected.
enum class Kind { ResetSilent, ResetAfterLine, CloseSilent, CloseAfterLine, CloseAfterCommand };

// The storms of the suite: what their connections do.
enum class Storm { SilentAndCommands, WithChatLines, ALineAndAResetEach };

Kind kindOf(int i, Storm storm)
{
    if (storm == Storm::ALineAndAResetEach)
        return Kind::ResetAfterLine;
    const bool lines = storm == Storm::WithChatLines;
    if (lines && i % 32 == 1)
        return Kind::ResetAfterLine;
    if (lines && i % 32 == 4)
        return Kind::CloseAfterLine;
    switch (i % 16) {
    case 0:
    case 1:
    case 8:
    case 9:
        return Kind::ResetSilent;
    case 2:
    case 3:
    case 4:
    case 10:
    case 11:
    case 12:
        return Kind::CloseSilent;
    default:
        return Kind::CloseAfterCommand;
    }
}

QByteArray commandOf(int i)
{
    switch (i % 16) {
    case 5:
    case 13:
        return Wire::timeRequest();
    case 6:
        return Wire::logRequest();
    case 14:
        return QByteArray(1, Wire::CommandMarker) + "xyz";
    default:
        return Wire::nameAnnouncement(u"N%1"_s.arg(i));
    }
}

// The highest descriptor open in this process.
int highestDescriptor()
{
    int highest = 0;
    const QStringList fds =
        QDir(u"/proc/self/fd"_s).entryList(QDir::Files | QDir::System | QDir::NoDotAndDotDot);
    for (const QString &fd : fds)
        highest = std::max(highest, fd.toInt());
    return highest;
}

QByteArray stormLine(int i)
{
    return "storm-" + QByteArray::number(i);
}

QByteArray stayerLine(int c, int seq)
{
    return "L" + QByteArray::number(c) + "-" + QByteArray::number(seq);
}

} // namespace

Q_DECLARE_METATYPE(Storm)

class TestStorm : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void stormOfShortConnections_data();
    void stormOfShortConnections();
    void outOfDescriptors();

private:
    int port() const { return window->Socket[0].LocalPort(); }

    std::unique_ptr<FrmMain> window;
};

void TestStorm::initTestCase()
{
    QVERIFY(raiseOpenFileLimit() >= 1024);
}

void TestStorm::stormOfShortConnections_data()
{
    QTest::addColumn<Storm>("storm");
    QTest::addColumn<int>("connections");
    QTest::newRow("silent and commands") << Storm::SilentAndCommands << Connections;
    // Each storm line is relayed with a yield after every send, and relays
    // that start inside those yields finish first: the stayers' own relays
    // wait for the burst to pass, so here they are not required to get a
    // word in during the storm, only to lose nothing.
    QTest::newRow("with chat lines") << Storm::WithChatLines << Connections;
    // Each says a line and resets, as a client that floods the chat with
    // new connections would: every relay sends to peers that have reset,
    // and the stayers' lines still get through while it lasts.
    QTest::newRow("a line and a reset each") << Storm::ALineAndAResetEach << 4000;
}

void TestStorm::stormOfShortConnections()
{
    QFETCH(Storm, storm);
    QFETCH(int, connections);
    window = std::make_unique<FrmMain>();
    window->show();
    QVERIFY(QTest::qWaitForWindowExposed(window.get()));

    std::vector<int> stayers;
    for (int c = 0; c < Stayers; ++c) {
        const int fd = connectTo(port());
        QVERIFY(fd >= 0);
        stayers.push_back(fd);
        QVERIFY(waitUntil([&] { return window->Socket.UBound() == c + 1; }, 10000));
        QVERIFY(sendAll(fd, Wire::nameAnnouncement(u"L%1"_s.arg(c))));
        QVERIFY(waitUntil([&] { return window->Socket[qint16(c + 1)].Tag() == u"L%1"_s.arg(c); },
                          10000));
    }

    const int baseline = openDescriptors();
    const int socketsBefore = openSockets();
    int mostDescriptors = baseline;
    QTimer sampler;
    sampler.setInterval(10);
    connect(&sampler, &QTimer::timeout, this,
            [&] { mostDescriptors = std::max(mostDescriptors, openDescriptors()); });
    sampler.start();

    Faults faults;
    std::atomic<bool> stormDone {false};
    std::atomic<bool> chatDone {false};
    std::atomic<bool> drained {false};
    std::atomic<bool> stop {false};
    // Connections the server has taken. The kernel drops handshakes once the
    // listen queue is full, so the storm keeps its lead over the server
    // below the queue's length: what is measured is the server, not the
    // kernel's overflow.
    std::atomic<int> taken {0};
    connect(&window->Socket, &SocketArray::ConnectionRequestEvent, this,
            [&] { taken = window->Socket.UBound() - Stayers; });

    const int serverPort = port();
    std::thread stormer([&] {
        const int epoll = epoll_create1(EPOLL_CLOEXEC);
        int opened = 0;
        int open = 0;
        int failed = 0;
        while ((opened < connections || open > 0) && !stop) {
            while (opened < connections && open < InFlight && opened - taken < 1024) {
                const int i = opened++;
                const int fd = connectTo(serverPort, 2 + i % 8, false);
                if (fd < 0) {
                    ++failed;
                    continue;
                }
                epoll_event ev {};
                ev.events = EPOLLOUT;
                ev.data.u64 = (quint64(quint32(i)) << 32) | quint32(fd);
                epoll_ctl(epoll, EPOLL_CTL_ADD, fd, &ev);
                ++open;
            }
            epoll_event events[InFlight];
            const int n = epoll_wait(epoll, events, InFlight, open > 0 ? 100 : 1);
            for (int e = 0; e < n; ++e) {
                const int fd = int(events[e].data.u64 & 0xffffffffu);
                const int i = int(events[e].data.u64 >> 32);
                epoll_ctl(epoll, EPOLL_CTL_DEL, fd, nullptr);
                --open;
                if (!waitConnected(fd, 0)) {
                    ++failed;
                    ::close(fd);
                    continue;
                }
                switch (kindOf(i, storm)) {
                case Kind::ResetSilent:
                    resetAndClose(fd);
                    break;
                case Kind::ResetAfterLine:
                    sendAll(fd, stormLine(i));
                    resetAndClose(fd);
                    break;
                case Kind::CloseSilent:
                    ::close(fd);
                    break;
                case Kind::CloseAfterLine:
                    sendAll(fd, stormLine(i));
                    ::close(fd);
                    break;
                case Kind::CloseAfterCommand:
                    sendAll(fd, commandOf(i));
                    ::close(fd);
                    break;
                }
            }
        }
        ::close(epoll);
        if (failed > 0)
            faults.add(u"%1 storm connections failed"_s.arg(failed));
        stormDone = true;
    });

    // The stayers chat, each waiting for its own echo, until the storm is over.
    std::vector<QHash<int, int>> stormSeen(Stayers); // storm line -> times seen
    std::vector<int> sentDuringStorm(Stayers, 0);
    std::vector<int> sent(Stayers, 0);
    std::thread chat([&] {
        std::vector<FrameSplitter> in(Stayers);
        std::vector<std::vector<int>> last(Stayers, std::vector<int>(Stayers, -1));
        for (int c = 0; c < Stayers; ++c) {
            sendAll(stayers[std::size_t(c)], stayerLine(c, 0));
            sent[std::size_t(c)] = 1;
        }
        auto settled = [&] {
            for (int r = 0; r < Stayers; ++r) {
                for (int s = 0; s < Stayers; ++s) {
                    if (last[std::size_t(r)][std::size_t(s)] != sent[std::size_t(s)] - 1)
                        return false;
                }
            }
            return true;
        };
        QByteArray bytes;
        // Once the server has sent all, one more line from each stayer: on
        // every connection its frame comes after all that was sent before.
        bool finalSent = false;
        while (!stop && !(finalSent && settled())) {
            if (stormDone && drained && !finalSent && settled()) {
                for (int c = 0; c < Stayers; ++c) {
                    sendAll(stayers[std::size_t(c)], stayerLine(c, sent[std::size_t(c)]));
                    ++sent[std::size_t(c)];
                }
                finalSent = true;
            }
            for (int r = 0; r < Stayers; ++r) {
                bytes.clear();
                if (!readAvailable(stayers[std::size_t(r)], bytes)) {
                    faults.add(u"stayer %1 lost its connection"_s.arg(r));
                    stop = true;
                }
                in[std::size_t(r)].feed(bytes, [&](const Frame &frame) {
                    if (frame.text.startsWith("storm-")) {
                        ++stormSeen[std::size_t(r)][frame.text.mid(6).toInt()];
                        return;
                    }
                    const int s = frame.name.mid(1).toInt();
                    const int seq = frame.text.mid(frame.text.indexOf('-') + 1).toInt();
                    if (frame.name != "L" + QByteArray::number(s) || s < 0 || s >= Stayers
                        || frame.text != stayerLine(s, seq)) {
                        faults.add(u"stayer %1 got a stray frame: %2"_s.arg(r).arg(
                            QString::fromLatin1(QByteArray(frame.name + ": " + frame.text.left(60))
                                                    .toPercentEncoding(" :"))));
                        return;
                    }
                    int &seen = last[std::size_t(r)][std::size_t(s)];
                    if (seq != seen + 1)
                        faults.add(
                            u"stayer %1 got line %2 of %3 after %4"_s.arg(r).arg(seq).arg(s).arg(
                                seen));
                    seen = seq;
                });
                if (in[std::size_t(r)].malformed()) {
                    faults.add(u"stayer %1 got a malformed frame"_s.arg(r));
                    stop = true;
                }
                // Its own echo is back: the next line, while the storm lasts.
                if (!stormDone
                    && last[std::size_t(r)][std::size_t(r)] == sent[std::size_t(r)] - 1) {
                    sendAll(stayers[std::size_t(r)], stayerLine(r, sent[std::size_t(r)]));
                    ++sent[std::size_t(r)];
                    ++sentDuringStorm[std::size_t(r)];
                }
            }
            ::usleep(500);
        }
        chatDone = true;
    });

    // Every connection got a slot, and every storm slot has departed: a slot
    // departs only after its last line has been relayed. Then the stayers
    // read until the server has nothing left queued for them.
    const bool stormFinished = waitUntil([&] { return bool(stormDone); }, 280000);
    // Generous: under the sanitizers on two busy cores the last storm
    // slots take tens of seconds to depart.
    const bool allSlots =
        waitUntil([&] { return window->Socket.UBound() == Stayers + connections; }, 120000);
    const bool allDeparted = waitUntil(
        [&] {
            for (int i = Stayers + 1; i <= window->Socket.UBound(); ++i) {
                if (window->Socket[qint16(i)].State() == SocketComponent::Connected)
                    return false;
            }
            for (int i = 1; i <= Stayers; ++i) {
                if (window->Socket[qint16(i)].PendingOutput() > 0)
                    return false;
            }
            return true;
        },
        120000);
    drained = true;
    const bool finished = waitUntil([&] { return bool(chatDone); }, 120000);
    stop = true;
    stormer.join();
    chat.join();
    QVERIFY2(stormFinished, "the storm's connections were not all made within 280 s");
    // Where each stayer's traffic stands, for a failure to tell.
    QString stayerStates;
    for (int c = 0; c < Stayers; ++c) {
        const SocketComponent &slot = window->Socket[qint16(c + 1)];
        const int peerPort = LoadKit::localPort(stayers[std::size_t(c)]);
        stayerStates += u"\nstayer %1: sent %2 lines; slot state %3, input %4, output %5; "
                        "kernel: %6 unread by the server, %7 unread by the stayer"_s.arg(c)
                            .arg(sent[std::size_t(c)])
                            .arg(slot.State())
                            .arg(slot.PendingInput())
                            .arg(slot.PendingOutput())
                            .arg(LoadKit::receiveQueue(slot.LocalPort(), peerPort))
                            .arg(LoadKit::receiveQueue(peerPort, slot.LocalPort()));
    }
    QVERIFY2(
        finished,
        qPrintable(u"the stayers' last lines did not all come back within 120 s (every "
                   "slot %1, every storm slot departed %2)"_s.arg(
                       allSlots ? u"taken"_s : u"not taken"_s, allDeparted ? u"yes"_s : u"no"_s)
                   + stayerStates + u"\n"_s + faults.summary()));
    QVERIFY2(!faults.any(), qPrintable(faults.summary()));
    QVERIFY(allSlots);
    QVERIFY(allDeparted);
    sampler.stop();
    qInfo("descriptors: %d before, %d at most during the storm, %d after", baseline,
          mostDescriptors, openDescriptors());
    // Bounded by the connections open at once, not by the 20,000.
    QVERIFY(mostDescriptors <= baseline + 2 * InFlight + 600);
    // Every storm socket is given back (Qt's own threads may keep a few
    // wake-up descriptors of theirs).
    QCOMPARE(openSockets(), socketsBefore);

    qInfo("the stayers chatted %d, %d and %d lines during the storm", sentDuringStorm[0],
          sentDuringStorm[1], sentDuringStorm[2]);
    for (int c = 0; c < Stayers; ++c)
        QVERIFY2(sentDuringStorm[std::size_t(c)] > 0, "a stayer never chatted during the storm");
    // A line sent before an orderly close is relayed once; one sent before a
    // reset may be lost with the connection, but never doubled.
    for (int i = 0; i < connections; ++i) {
        const Kind kind = kindOf(i, storm);
        for (int c = 0; c < Stayers; ++c) {
            const int seen = stormSeen[std::size_t(c)].value(i);
            if (kind == Kind::CloseAfterLine)
                QVERIFY2(seen == 1, qPrintable(u"storm line %1 seen %2 times"_s.arg(i).arg(seen)));
            else if (kind == Kind::ResetAfterLine)
                QVERIFY(seen <= 1);
            else
                QCOMPARE(seen, 0);
        }
    }
    // The log holds what was relayed, once.
    std::vector<Frame> entries;
    QVERIFY(splitLog(window->TxtLog->logText(), entries));
    QHash<QByteArray, int> logged;
    for (const Frame &entry : entries)
        ++logged[entry.name + "|" + entry.text];
    for (int c = 0; c < Stayers; ++c) {
        for (int seq = 0; seq < sent[std::size_t(c)]; ++seq)
            QCOMPARE(logged.value("L" + QByteArray::number(c) + "|" + stayerLine(c, seq)), 1);
    }
    for (int i = 0; i < connections; ++i) {
        if (kindOf(i, storm) == Kind::CloseAfterLine || kindOf(i, storm) == Kind::ResetAfterLine)
            QCOMPARE(logged.value("|" + stormLine(i)), stormSeen[0].value(i));
    }

    // Still accepting and answering.
    const int late = connectTo(port());
    QVERIFY(late >= 0);
    QVERIFY(sendAll(late, Wire::timeRequest()));
    QByteArray reply;
    QVERIFY(waitUntil(
        [&] {
            readAvailable(late, reply);
            return reply.size() >= 10;
        },
        10000));
    QVERIFY(reply.startsWith("Klockan: "));
    ::close(late);
    for (int fd : stayers)
        ::close(fd);
    window.reset();
}

// With the process's descriptors used up, connections that come are taken
// and dropped instead of left to wake the server for ever; the clients
// already connected chat on, and once descriptors are free again the server
// accepts as before.
void TestStorm::outOfDescriptors()
{
    window = std::make_unique<FrmMain>();
    window->show();
    QVERIFY(QTest::qWaitForWindowExposed(window.get()));
    const int stayer = connectTo(port());
    QVERIFY(stayer >= 0);
    QVERIFY(waitUntil([&] { return window->Socket.UBound() == 1; }, 10000));

    // The clients' sockets are made first: connecting needs no new descriptor.
    constexpr int Late = 40;
    std::vector<int> late;
    for (int i = 0; i < Late; ++i)
        late.push_back(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    rlimit limit {};
    QVERIFY(getrlimit(RLIMIT_NOFILE, &limit) == 0);
    const rlim_t before = limit.rlim_cur;
    // Fill the holes below the highest descriptor, then leave room for two
    // that the server takes before it runs out.
    std::vector<int> fillers;
    const int highest = highestDescriptor();
    for (int fd = 0; fd < highest;) {
        fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
        QVERIFY(fd >= 0);
        fillers.push_back(fd);
    }
    limit.rlim_cur = rlim_t(highestDescriptor() + 3);
    QVERIFY(setrlimit(RLIMIT_NOFILE, &limit) == 0);

    sockaddr_in to {};
    to.sin_family = AF_INET;
    to.sin_port = htons(quint16(port()));
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    for (int fd : late)
        ::connect(fd, reinterpret_cast<sockaddr *>(&to), sizeof to);
    // Every late client is either taken or dropped: none is left waiting.
    int ended = 0;
    const bool settled = waitUntil(
        [&] {
            ended = 0;
            for (int fd : late) {
                QByteArray scrap;
                if (!readAvailable(fd, scrap))
                    ++ended;
            }
            return ended == Late - (window->Socket.UBound() - 1);
        },
        30000);
    const int taken = window->Socket.UBound() - 1;
    limit.rlim_cur = before;
    QVERIFY(setrlimit(RLIMIT_NOFILE, &limit) == 0);
    qInfo("out of descriptors: %d late clients taken, %d dropped", taken, ended);
    QVERIFY(settled);
    QVERIFY(taken < Late);

    // The stayer chats on, and a newcomer is taken again.
    QVERIFY(sendAll(stayer, "fortfarande h\xE4r"));
    QByteArray got;
    QVERIFY(waitUntil(
        [&] {
            readAvailable(stayer, got);
            return got.size() >= 21;
        },
        10000));
    QCOMPARE(got, QByteArray(": \r\nfortfarande h\xE4r\r\n"));
    const int inUse = window->Socket.UBound();
    const int newcomer = connectTo(port());
    QVERIFY(newcomer >= 0);
    QVERIFY(waitUntil([&] { return window->Socket.UBound() == inUse + 1; }, 10000));
    QCOMPARE(window->Socket[qint16(inUse + 1)].State(), int(SocketComponent::Connected));
    ::close(newcomer);
    ::close(stayer);
    for (int fd : late)
        ::close(fd);
    for (int fd : fillers)
        ::close(fd);
    window.reset();
}

QTEST_MAIN(TestStorm)
#include "tst_storm.moc"
