// The server window under full-speed chat from many raw clients. The clients
// run on a helper thread; the window runs on the main thread, as in the
// program, and meets them only over loopback TCP.
#include "loadkit.h"
#include "redrawlock.h"
#include "server/frmmain.h"
#include "sockethub.h"
#include "wire.h"

#include <QDir>
#include <QElapsedTimer>
#include <QHash>
#include <QScopeGuard>
#include <QTest>

#include <linux/sockios.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <thread>
#include <tuple>

using namespace Qt::Literals::StringLiterals;
using namespace LoadKit;
using server::FrmMain;

namespace {

QByteArray nameOf(int client)
{
    return "K" + QByteArray::number(client).rightJustified(2, '0');
}

QByteArray token(int client, int seq)
{
    return nameOf(client) + "-" + QByteArray::number(seq).rightJustified(4, '0');
}

// "Kcc-ssss" back to its client and number; false for anything else.
bool parseToken(QByteArrayView text, int &client, int &seq)
{
    if (text.size() != 8 || text[0] != 'K' || text[3] != '-')
        return false;
    bool okClient = false;
    bool okSeq = false;
    client = text.sliced(1, 2).toInt(&okClient);
    seq = text.sliced(4).toInt(&okSeq);
    return okClient && okSeq;
}

int remotePortOf(int fd)
{
    sockaddr_storage address {};
    socklen_t length = sizeof address;
    if (getpeername(fd, reinterpret_cast<sockaddr *>(&address), &length) != 0)
        return -1;
    return int(ntohs(address.ss_family == AF_INET6
                         ? reinterpret_cast<const sockaddr_in6 &>(address).sin6_port
                         : reinterpret_cast<const sockaddr_in &>(address).sin_port));
}

// The server's ends, in this process, of the loopback connections fds.
std::vector<int> serverEndsOf(const std::vector<int> &fds)
{
    QHash<QPair<int, int>, int> byPorts; // local and remote port -> descriptor
    const QDir fdDir(u"/proc/self/fd"_s);
    for (const QString &entry :
         fdDir.entryList(QDir::AllEntries | QDir::System | QDir::NoDotAndDotDot)) {
        const int fd = entry.toInt();
        byPorts.insert({localPort(fd), remotePortOf(fd)}, fd);
    }
    std::vector<int> ends;
    for (int fd : fds)
        ends.push_back(byPorts.value({remotePortOf(fd), localPort(fd)}, -1));
    return ends;
}

// Whether text stands at offset of the flooder's stream: lines of lineSize
// bytes, each its number in eight digits and then x.
bool isFloodAt(QByteArrayView text, qint64 offset, qsizetype lineSize)
{
    for (qsizetype i = 0; i < text.size(); ++i) {
        const qint64 at = offset + i;
        const qint64 inLine = at % lineSize;
        const char expected = inLine < 8
            ? QByteArray::number(at / lineSize).rightJustified(8, '0')[qsizetype(inLine)]
            : 'x';
        if (text[i] != expected)
            return false;
    }
    return true;
}

} // namespace

class TestFlood : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();

    void everyLineReachesEveryClientOnce();
    void nestedRelaysLeaveNothingUnread();
    void linesDuringARelayStayApart_data();
    void linesDuringARelayStayApart();
    void aRelayThatStartedFirstKeepsMoving();
    void moreLinesThanTheServerRelaysAtOnce();
    void everyFrameLeavesInASendOfItsOwn();
    void aFlooderIsReadAtItsReadersPace_data();
    void aFlooderIsReadAtItsReadersPace();
    void aReaderThatTakesALittleMoreHoldsNobodyForEver();

private:
    // Connects count raw clients, slots 1..count, each named by nameOf().
    std::vector<int> connectNamed(int count, const std::function<QByteArray(int)> &name);
    // Connects count raw clients that say nothing, in the slots after the
    // ones taken; empty if the server did not take them all.
    std::vector<int> connectIdle(int count);
    // Named senders whose lines leave at once, then idle listeners after
    // them; either is empty if the server did not take them all.
    struct Crowd
    {
        std::vector<int> senders;
        std::vector<int> listeners;
    };
    Crowd connectCrowd(int senders, int listeners);
    void checkAnswersTime();
    int port() const { return window->Socket[0].LocalPort(); }

    std::unique_ptr<FrmMain> window;
    std::vector<int> fds;
    int deepest = 0;
};

void TestFlood::initTestCase()
{
    QVERIFY(raiseOpenFileLimit() >= 256);
}

void TestFlood::init()
{
    window = std::make_unique<FrmMain>();
    window->show();
    QVERIFY(QTest::qWaitForWindowExposed(window.get()));
    deepest = 0;
    connect(&window->Socket, &SocketArray::DataArrivalEvent, this,
            [this] { deepest = std::max(deepest, SocketHub::instance()->dispatchDepth()); });
}

void TestFlood::cleanup()
{
    window.reset();
    for (int fd : fds)
        ::close(fd);
    fds.clear();
}

std::vector<int> TestFlood::connectNamed(int count, const std::function<QByteArray(int)> &name)
{
    std::vector<int> made;
    for (int i = 0; i < count; ++i) {
        const int fd = connectTo(port());
        [&] { QVERIFY(fd >= 0); }();
        if (fd < 0)
            return {};
        fds.push_back(fd);
        made.push_back(fd);
        // One at a time, so that client i holds slot i + 1.
        if (!waitUntil([&] { return window->Socket.UBound() == i + 1; }, 30000))
            return {};
        const QByteArray announcement = QByteArray(1, Wire::CommandMarker) + "anv:" + name(i);
        sendAll(fd, announcement);
        if (!waitUntil([&] { return window->Socket[qint16(i + 1)].Tag().toLatin1() == name(i); },
                       30000))
            return {};
    }
    return made;
}

std::vector<int> TestFlood::connectIdle(int count)
{
    const int before = window->Socket.UBound();
    std::vector<int> made;
    for (int i = 0; i < count; ++i) {
        const int fd = connectTo(port());
        if (fd < 0)
            return {};
        fds.push_back(fd);
        made.push_back(fd);
    }
    if (!waitUntil([&] { return window->Socket.UBound() == before + count; }, 30000))
        return {};
    return made;
}

namespace {

// Each line leaves at once, as from the real client, and not joined to the
// next by the sender's own kernel.
void sendAtOnce(const std::vector<int> &fds)
{
    for (int fd : fds) {
        const int one = 1;
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    }
}

} // namespace

TestFlood::Crowd TestFlood::connectCrowd(int senders, int listeners)
{
    Crowd crowd {connectNamed(senders, nameOf), {}};
    if (int(crowd.senders.size()) == senders)
        crowd.listeners = connectIdle(listeners);
    sendAtOnce(crowd.senders);
    return crowd;
}

void TestFlood::checkAnswersTime()
{
    const int fd = connectTo(port());
    QVERIFY(fd >= 0);
    fds.push_back(fd);
    QVERIFY(sendAll(fd, Wire::timeRequest()));
    QByteArray reply;
    QVERIFY(waitUntil(
        [&] {
            readAvailable(fd, reply);
            return reply.size() >= 10;
        },
        30000));
    QVERIFY2(reply.startsWith("Klockan: "), reply.constData());
}

// 50 clients, each sending 1,000 lines as fast as its own echoes come back.
void TestFlood::everyLineReachesEveryClientOnce()
{
    constexpr int Clients = 50;
    constexpr int Lines = 1000;
    const std::vector<int> clients = connectNamed(Clients, nameOf);
    QCOMPARE(int(clients.size()), Clients);

    Faults faults;
    std::atomic<bool> done {false};
    std::atomic<bool> stop {false};
    std::thread load([&] {
        struct State
        {
            int fd = -1;
            int next = 0; // the line whose echo it waits for
            FrameSplitter in;
            std::vector<int> last = std::vector<int>(Clients, -1);
            qint64 frames = 0;
        };
        std::vector<State> state;
        const int epoll = epoll_create1(EPOLL_CLOEXEC);
        for (int c = 0; c < Clients; ++c) {
            state.emplace_back();
            state.back().fd = clients[std::size_t(c)];
            epoll_event ev {};
            ev.events = EPOLLIN;
            ev.data.u32 = std::uint32_t(c);
            epoll_ctl(epoll, EPOLL_CTL_ADD, clients[std::size_t(c)], &ev);
        }
        for (int c = 0; c < Clients; ++c) {
            if (!sendAll(state[std::size_t(c)].fd, token(c, 0)))
                faults.add(u"client %1 could not send"_s.arg(c));
        }
        qint64 total = 0;
        const qint64 expected = qint64(Clients) * Clients * Lines;
        QByteArray bytes;
        while (total < expected && !stop) {
            epoll_event events[64];
            const int n = epoll_wait(epoll, events, 64, 100);
            // Reading in batches spares the machine a wake-up per frame.
            ::usleep(2000);
            for (int e = 0; e < n; ++e) {
                const int c = int(events[e].data.u32);
                State &me = state[std::size_t(c)];
                bytes.clear();
                if (!readAvailable(me.fd, bytes)) {
                    faults.add(u"client %1 lost its connection"_s.arg(c));
                    stop = true;
                }
                me.in.feed(bytes, [&](const Frame &frame) {
                    ++me.frames;
                    ++total;
                    int from = -1;
                    int seq = -1;
                    if (!parseToken(frame.text, from, seq) || from >= Clients
                        || frame.name != nameOf(from)) {
                        faults.add(u"client %1 got a stray frame"_s.arg(c));
                        return;
                    }
                    if (seq != me.last[std::size_t(from)] + 1)
                        faults.add(u"client %1 got line %2 of %3 after line %4"_s.arg(c)
                                       .arg(seq)
                                       .arg(from)
                                       .arg(me.last[std::size_t(from)]));
                    me.last[std::size_t(from)] = seq;
                    if (from == c && seq == me.next && ++me.next < Lines) {
                        if (!sendAll(me.fd, token(c, me.next)))
                            faults.add(u"client %1 could not send"_s.arg(c));
                    }
                });
                if (me.in.malformed()) {
                    faults.add(u"client %1 got a malformed frame"_s.arg(c));
                    stop = true;
                }
            }
        }
        ::close(epoll);
        for (int c = 0; c < Clients; ++c) {
            if (state[std::size_t(c)].frames != qint64(Clients) * Lines)
                faults.add(u"client %1 got %2 frames"_s.arg(c).arg(state[std::size_t(c)].frames));
        }
        done = true;
    });
    // A guard against a hang, not a measure of speed.
    const bool finished = waitUntil([&] { return done.load(); }, 480000);
    stop = true;
    load.join();
    QVERIFY2(finished, "the flood did not finish");
    QVERIFY2(!faults.any(), qPrintable(faults.summary()));

    // The log holds every line once, each under its sender's name.
    std::vector<Frame> entries;
    QVERIFY(splitLog(window->TxtLog->logText(), entries));
    QCOMPARE(qsizetype(entries.size()), qsizetype(Clients) * Lines);
    std::vector<std::vector<bool>> logged(Clients, std::vector<bool>(Lines, false));
    for (const Frame &entry : entries) {
        int from = -1;
        int seq = -1;
        QVERIFY2(parseToken(entry.text, from, seq) && from < Clients && seq < Lines,
                 entry.text.constData());
        QCOMPARE(entry.name, nameOf(from));
        QVERIFY2(!logged[std::size_t(from)][std::size_t(seq)], entry.text.constData());
        logged[std::size_t(from)][std::size_t(seq)] = true;
    }
    qInfo("deepest nesting of socket events: %d", deepest);

    QCOMPARE(window->LblStatus->text(), u"Status: Lyssnar"_s);
    QCOMPARE(RedrawLock::holder(), nullptr);
    checkAnswersTime();
}

// Senders that never pause make relays nest, up to the socket component's
// depth limit; once they stop, every byte they sent must have been relayed to
// every client and logged. The first client only listens: every relay sends
// to it before it yields, so it sees each sender's pieces in the order in
// which the server read them.
void TestFlood::nestedRelaysLeaveNothingUnread()
{
    constexpr int Senders = 8;
    constexpr int Listeners = 8;
    constexpr int Records = 20000;
    constexpr int Clients = 1 + Listeners + Senders;
    auto name = [](int c) -> QByteArray {
        return c <= Listeners ? "L" + QByteArray::number(c) : "S" + QByteArray::number(c);
    };
    const std::vector<int> clients = connectNamed(Clients, name);
    QCOMPARE(int(clients.size()), Clients);
    auto record = [](int c, int r) -> QByteArray {
        return "S" + QByteArray::number(c) + ":" + QByteArray::number(r).rightJustified(6, '0')
            + ";";
    };
    std::vector<QByteArray> streams(Clients);
    for (int c = Listeners + 1; c < Clients; ++c) {
        for (int r = 0; r < Records; ++r)
            streams[std::size_t(c)] += record(c, r);
    }

    // Per receiving client, per sender: the pieces relayed.
    std::vector<std::vector<Multiset>> pieces(Clients, std::vector<Multiset>(Clients));
    QByteArray witnessed[Clients];
    Faults faults;
    std::atomic<bool> done {false};
    std::atomic<bool> stop {false};
    std::thread load([&] {
        std::vector<FrameSplitter> in(Clients);
        std::vector<int> sentRecords(Clients, 0);
        std::vector<qsizetype> inRecord(Clients, 0); // bytes of the current record sent
        std::vector<qint64> received(Clients, 0);
        qint64 streamBytes = 0;
        for (const QByteArray &s : streams)
            streamBytes += s.size();
        const qint64 expected = streamBytes * Clients;
        qint64 total = 0;
        QByteArray bytes;
        while (total < expected && !stop) {
            // Send what the kernel takes, one send per record, no pauses.
            bool sending = false;
            for (int c = Listeners + 1; c < Clients; ++c) {
                for (int burst = 0; burst < 64 && sentRecords[std::size_t(c)] < Records; ++burst) {
                    const QByteArray r = record(c, sentRecords[std::size_t(c)]);
                    const qsizetype from = inRecord[std::size_t(c)];
                    const ssize_t n =
                        ::send(clients[std::size_t(c)], r.constData() + from,
                               std::size_t(r.size() - from), MSG_NOSIGNAL | MSG_DONTWAIT);
                    if (n <= 0)
                        break;
                    if (from + n < r.size()) {
                        inRecord[std::size_t(c)] = from + n;
                        break;
                    }
                    inRecord[std::size_t(c)] = 0;
                    ++sentRecords[std::size_t(c)];
                }
                sending = sending || sentRecords[std::size_t(c)] < Records;
            }
            for (int c = 0; c < Clients; ++c) {
                bytes.clear();
                if (!readAvailable(clients[std::size_t(c)], bytes)) {
                    faults.add(u"client %1 lost its connection"_s.arg(c));
                    stop = true;
                }
                in[std::size_t(c)].feed(bytes, [&](const Frame &frame) {
                    const int from = frame.name.startsWith('S') ? frame.name.mid(1).toInt() : -1;
                    if (from <= Listeners || from >= Clients) {
                        faults.add(u"client %1 got a stray frame"_s.arg(c));
                        return;
                    }
                    pieces[std::size_t(c)][std::size_t(from)].add(frame.text);
                    if (c == 0)
                        witnessed[from] += frame.text;
                    total += frame.text.size();
                });
                if (in[std::size_t(c)].malformed()) {
                    faults.add(u"client %1 got a malformed frame"_s.arg(c));
                    stop = true;
                }
            }
            if (!sending)
                ::usleep(200);
        }
        done = true;
    });
    const bool finished = waitUntil([&] { return done.load(); }, 480000);
    stop = true;
    load.join();
    QVERIFY2(finished, "the load did not finish");
    QVERIFY2(!faults.any(), qPrintable(faults.summary()));

    std::vector<Frame> entries;
    QVERIFY(splitLog(window->TxtLog->logText(), entries));
    std::vector<Multiset> logged(Clients);
    for (const Frame &entry : entries)
        logged[std::size_t(entry.name.mid(1).toInt())].add(entry.text);
    for (int s = Listeners + 1; s < Clients; ++s) {
        QVERIFY2(witnessed[s] == streams[std::size_t(s)], qPrintable(u"sender %1"_s.arg(s)));
        for (int c = 1; c < Clients; ++c)
            QVERIFY(pieces[std::size_t(c)][std::size_t(s)] == pieces[0][std::size_t(s)]);
        QVERIFY(logged[std::size_t(s)] == pieces[0][std::size_t(s)]);
    }
    qInfo("%lld relays, deepest nesting of socket events: %d (limit %d)", qint64(entries.size()),
          deepest, SocketHub::MaxDispatchDepth);
    QVERIFY2(deepest >= 2, "the relays never nested");
    QVERIFY(deepest <= SocketHub::MaxDispatchDepth);
    QCOMPARE(window->LblStatus->text(), u"Status: Lyssnar"_s);
    QCOMPARE(RedrawLock::holder(), nullptr);
    checkAnswersTime();
}

void TestFlood::linesDuringARelayStayApart_data()
{
    QTest::addColumn<bool>("nested");
    // The sender's next lines come while its own line is being relayed.
    QTest::newRow("during the sender's own relay") << false;
    // Another client's lines come while a relay runs nested inside another:
    // past the nesting depth, where no handler may start.
    QTest::newRow("past the nesting depth") << true;
}

// Lines that the server has read one by one while it relays to 1,000 idle
// clients stay one message each: one frame and one log entry of their own.
// Each line is sent once the server has read the one before, or, if it does
// not read it, once the relay running meanwhile is well on: left unread in
// the kernel, the two lines would join.
void TestFlood::linesDuringARelayStayApart()
{
    QFETCH(bool, nested);
    constexpr int Idle = 1000;
    constexpr int Rounds = 10;
    if (raiseOpenFileLimit() < 2 * Idle + 200)
        QSKIP("not enough descriptors for the idle clients");
    // Slot 1 starts each round's relay, slot 2 relays a line nested in it,
    // slot 3 sends the lines that must stay apart in the nested case.
    const std::vector<int> named = connectNamed(3, nameOf);
    QCOMPARE(int(named.size()), 3);
    const std::vector<int> idle = connectIdle(Idle);
    QCOMPARE(int(idle.size()), Idle);

    const int sender = nested ? 2 : 0;
    const int apart = named[std::size_t(sender)];
    const int serverSide = serverEndsOf({apart}).front();
    QVERIFY(serverSide >= 0);
    const std::vector<int> idleEnds = serverEndsOf(idle);
    QVERIFY(std::find(idleEnds.begin(), idleEnds.end(), -1) == idleEnds.end());
    std::vector<SocketComponent *> idleSlots;
    {
        QHash<int, SocketComponent *> byPeerPort;
        for (qint16 i = 1; i <= window->Socket.UBound(); ++i)
            byPeerPort.insert(window->Socket[i].RemotePort(), &window->Socket[i]);
        for (int fd : idle)
            idleSlots.push_back(byPeerPort.value(localPort(fd)));
    }
    QVERIFY(std::find(idleSlots.begin(), idleSlots.end(), nullptr) == idleSlots.end());
    const qsizetype frameSize = Wire::relayFrame(nameOf(0), token(0, 0)).size();
    // Whether the relay has handed idle client i n frames: what the client
    // has, what still waits unsent in the server's kernel, and what waits
    // for the connection's sender thread. A sender thread may move a frame
    // on between two of the three reads, which would then miss it, so they
    // are read until two rounds agree: nothing moved meanwhile.
    auto reached = [&](int i, int n) {
        const auto where = [&] {
            int received = 0;
            int unsent = 0;
            ioctl(idle[std::size_t(i)], FIONREAD, &received);
            ioctl(idleEnds[std::size_t(i)], SIOCOUTQNSD, &unsent);
            const qint64 queued = idleSlots[std::size_t(i)]->PendingOutput();
            return std::tuple {received, unsent, queued};
        };
        for (auto last = where();;) {
            const auto now = where();
            if (now == last) {
                const auto [received, unsent, queued] = now;
                return received + unsent + queued >= n * frameSize;
            }
            last = now;
        }
    };
    sendAtOnce(named);
    // Whether what was sent on apart has reached the server's end: it waits
    // there, or the server's kernel has acknowledged it.
    auto waitingForServer = [serverSide] {
        int waiting = 0;
        ioctl(serverSide, FIONREAD, &waiting);
        return waiting;
    };
    auto acknowledged = [apart] {
        int unacknowledged = 0;
        ioctl(apart, SIOCOUTQ, &unacknowledged);
        return unacknowledged == 0;
    };
    auto arrived = [&] { return waitingForServer() > 0 || acknowledged(); };
    auto readByServer = [&] { return acknowledged() && waitingForServer() == 0; };
    std::atomic<bool> stop {false};
    Faults faults;
    auto waitFor = [&](const std::function<bool()> &done, const char *what, int round) {
        QElapsedTimer waited;
        waited.start();
        bool met = false;
        while (!(met = done()) && !stop && waited.elapsed() < 120000)
            ::usleep(50);
        if (!met && !stop) {
            int received[3] = {};
            for (int i = 0; i < 3; ++i)
                ioctl(idle[std::size_t(i * (Idle - 1) / 2)], FIONREAD, &received[i]);
            faults.add(u"round %1: %2 (after %3 ms; the first, middle and last idle clients "
                       "have %4, %5 and %6 bytes)"_s.arg(round)
                           .arg(QLatin1String(what))
                           .arg(waited.elapsed())
                           .arg(received[0])
                           .arg(received[1])
                           .arg(received[2]));
        }
    };

    std::atomic<bool> done {false};
    std::thread load([&] {
        int frames = 0;
        int seq = 0;
        for (int r = 0; r < Rounds && !stop && !faults.any(); ++r) {
            // Frame number first reaches the clients first with the relay
            // that runs innermost.
            const int first = frames + 1;
            sendAll(named[0], token(0, seq++));
            ++frames;
            if (nested) {
                // It comes during the first line's first yields, and is
                // relayed inside that relay.
                sendAll(named[1], token(1, seq++));
                ++frames;
            }
            waitFor([&] { return reached(100, first); }, "the relay did not start", r);
            sendAll(apart, token(sender, seq++));
            waitFor(arrived, "the line did not reach the server", r);
            // Where the relay stands now that the line is there to be read:
            // 50 sends and yields later, it has been read, or never will be
            // while the relay runs.
            int at = 100;
            while (at < Idle && reached(at, first))
                ++at;
            const int later = std::min(at + 50, Idle);
            waitFor([&] { return readByServer() || (later < Idle && reached(later, first)); },
                    "the server did not read the line", r);
            sendAll(apart, token(sender, seq++));
            frames += 2;
            waitFor([&] { return reached(Idle - 1, frames); },
                    "not every client got every line as a frame of its own", r);
        }
        done = true;
    });

    const int expected = Rounds * (nested ? 4 : 3);
    FrameSplitter in;
    std::vector<Frame> got;
    bool joined = false;
    const bool finished = waitUntil(
        [&] {
            QByteArray bytes;
            readAvailable(named[0], bytes);
            in.feed(bytes, [&](const Frame &f) {
                joined = joined || f.text.size() != token(0, 0).size();
                got.push_back(f);
            });
            return joined || faults.any() || (done && int(got.size()) >= expected);
        },
        600000);
    stop = true;
    load.join();

    std::vector<int> last(3, -1);
    for (const Frame &f : got) {
        int from = -1;
        int seq = -1;
        QVERIFY2(parseToken(f.text, from, seq) && from < 3 && f.name == nameOf(from),
                 qPrintable(u"lines joined into one: "_s + QString::fromLatin1(f.text)));
        QVERIFY(seq > last[std::size_t(from)]);
        last[std::size_t(from)] = seq;
    }
    QVERIFY2(!faults.any(), qPrintable(faults.summary()));
    QVERIFY(finished);
    QCOMPARE(int(got.size()), expected);
    std::vector<Frame> entries;
    QVERIFY(splitLog(window->TxtLog->logText(), entries));
    QCOMPARE(int(entries.size()), expected);
}

// A relay that started first keeps moving while a chatter's lines keep
// coming: the chatter sends its next line as soon as its last comes back to
// it, so that there is always a line to relay inside the first relay's
// yields. Each nested relay takes as many yields as there are slots; the
// first relay then has as many of its own before the next one starts. So the
// last slot gets the first line after a few of the chatter's lines, not
// after one of them for every slot before it.
void TestFlood::aRelayThatStartedFirstKeepsMoving()
{
    constexpr int Idle = 300;
    constexpr int ChatterLines = 60;
    constexpr int MostBefore = 6;
    if (raiseOpenFileLimit() < 2 * Idle + 100)
        QSKIP("not enough descriptors for the idle clients");
    // Slot 1 says the first line, slot 2 chats, the last slot listens.
    const std::vector<int> named = connectNamed(2, nameOf);
    QCOMPARE(int(named.size()), 2);
    const std::vector<int> idle = connectIdle(Idle);
    QCOMPARE(int(idle.size()), Idle);
    sendAtOnce(named);

    const QByteArray first = token(0, 0);
    Faults faults;
    std::atomic<bool> stop {false};
    std::thread chatter([&] {
        // The chatter begins once the first relay has reached it (slot 2),
        // and then sends each line as its last comes back.
        FrameSplitter in;
        int sent = 0;
        int back = 0;
        bool begun = false;
        QByteArray bytes;
        QElapsedTimer waited;
        waited.start();
        while (back < ChatterLines && !stop && waited.elapsed() < 120000) {
            bytes.clear();
            if (!readAvailable(named[1], bytes)) {
                faults.add(u"the chatter's connection ended"_s);
                return;
            }
            in.feed(bytes, [&](const Frame &f) {
                if (f.text == first)
                    begun = true;
                else if (f.name == nameOf(1))
                    ++back;
            });
            if (begun && sent == back && sent < ChatterLines)
                sendAll(named[1], token(1, ++sent));
            if (bytes.isEmpty())
                ::usleep(50);
        }
        if (back < ChatterLines && !stop)
            faults.add(u"the chatter got %1 of its %2 lines back"_s.arg(back).arg(sent));
    });
    QVERIFY(sendAll(named[0], first));

    // What the last slot gets before the first line.
    FrameSplitter in;
    int chatterBefore = 0;
    bool firstArrived = false;
    const bool ended = waitUntil(
        [&] {
            QByteArray bytes;
            readAvailable(idle.back(), bytes);
            in.feed(bytes, [&](const Frame &f) {
                if (f.text == first)
                    firstArrived = true;
                else if (!firstArrived)
                    ++chatterBefore;
            });
            return firstArrived || faults.any();
        },
        120000);
    stop = true;
    chatter.join();
    QVERIFY2(!faults.any(), qPrintable(faults.summary()));
    QVERIFY(ended);
    QVERIFY2(chatterBefore <= MostBefore,
             qPrintable(u"the last slot got %1 of the chatter's lines before the first line"_s.arg(
                 chatterBefore)));
}

// Ten clients say a line every 20 ms each, 2 ms apart, to 300 listeners:
// more than the server relays one line at a time, so that lines wait in the
// sockets' queues and in posted raises while relays nest and yields are
// held. However long they wait, every line reaches every listener.
void TestFlood::moreLinesThanTheServerRelaysAtOnce()
{
    constexpr int Senders = 10;
    constexpr int Listeners = 300;
    constexpr int Lines = 60; // each
    constexpr int PeriodUs = 20000;
    if (raiseOpenFileLimit() < 2 * (Senders + Listeners) + 100)
        QSKIP("not enough descriptors for the listeners");
    const auto [senders, listeners] = connectCrowd(Senders, Listeners);
    QCOMPARE(int(senders.size()), Senders);
    QCOMPARE(int(listeners.size()), Listeners);

    // Lines that reach the server together are one line; a text made of
    // several tokens counts for each of them.
    auto tokensOf = [](const QByteArray &text, const std::function<void(int, int)> &each) {
        const qsizetype size = token(0, 0).size();
        for (qsizetype at = 0; at + size <= text.size(); at += size) {
            int client = -1;
            int seq = -1;
            if (parseToken(QByteArrayView(text).sliced(at, size), client, seq) && client < Senders
                && seq < Lines)
                each(client, seq);
        }
    };
    std::atomic<bool> stop {false};
    std::atomic<int> complete {0}; // listeners that have every line
    std::atomic<int> fewest {0};
    std::thread listening([&] {
        std::vector<FrameSplitter> in(Listeners);
        std::vector<std::vector<bool>> seen(Listeners, std::vector<bool>(Senders * Lines));
        std::vector<int> count(Listeners, 0);
        QByteArray bytes;
        while (!stop && complete < Listeners) {
            bool any = false;
            for (int i = 0; i < Listeners; ++i) {
                bytes.clear();
                readAvailable(listeners[std::size_t(i)], bytes);
                if (bytes.isEmpty())
                    continue;
                any = true;
                in[std::size_t(i)].feed(bytes, [&](const Frame &f) {
                    tokensOf(f.text, [&](int client, int seq) {
                        auto bit = seen[std::size_t(i)][std::size_t(client * Lines + seq)];
                        if (!bit) {
                            bit = true;
                            if (++count[std::size_t(i)] == Senders * Lines)
                                ++complete;
                        }
                    });
                });
            }
            fewest = *std::min_element(count.begin(), count.end());
            if (!any)
                ::usleep(200);
        }
    });
    std::thread saying([&] {
        QElapsedTimer clock;
        clock.start();
        for (int k = 0; k < Lines && !stop; ++k) {
            for (int c = 0; c < Senders && !stop; ++c) {
                const qint64 due = qint64(k) * PeriodUs + qint64(c) * PeriodUs / Senders;
                const qint64 now = clock.nsecsElapsed() / 1000;
                if (due > now)
                    ::usleep(useconds_t(due - now));
                sendAll(senders[std::size_t(c)], token(c, k));
            }
        }
    });
    const bool everyLine = waitUntil([&] { return complete == Listeners; }, 180000);
    stop = true;
    saying.join();
    listening.join();
    QVERIFY2(everyLine,
             qPrintable(u"%1 of %2 listeners have every line; the one with fewest has %3 of %4"_s
                            .arg(complete.load())
                            .arg(Listeners)
                            .arg(fewest.load())
                            .arg(Senders * Lines)));
}

// Lines from twenty clients that have all come before the server reads the
// first, so that the server is behind for the whole burst: still every frame
// leaves in a send of its own. The client shows each read as one entry,
// newest first; frames joined in one send would reach it as one read, shown
// oldest first within it. Every client gets every line once.
void TestFlood::everyFrameLeavesInASendOfItsOwn()
{
    constexpr int Senders = 20;
    constexpr int Listeners = 200;
    if (raiseOpenFileLimit() < 2 * (Senders + Listeners) + 100)
        QSKIP("not enough descriptors for the listeners");
    const auto [senders, listeners] = connectCrowd(Senders, Listeners);
    QCOMPARE(int(senders.size()), Senders);
    QCOMPARE(int(listeners.size()), Listeners);

    qsizetype burst = 0;
    for (int i = 0; i < Senders; ++i)
        burst += Wire::relayFrame(nameOf(i), token(i, 0)).size();
    const std::uint64_t before = SocketHub::sendCalls();
    // The window's thread runs no event until all have been sent.
    for (int i = 0; i < Senders; ++i)
        QVERIFY(sendAll(senders[std::size_t(i)], token(i, 0)));
    std::vector<QByteArray> got(Listeners);
    QVERIFY(waitUntil(
        [&] {
            bool all = true;
            for (int i = 0; i < Listeners; ++i) {
                readAvailable(listeners[std::size_t(i)], got[std::size_t(i)]);
                all = all && got[std::size_t(i)].size() >= burst;
            }
            return all;
        },
        30000));
    const std::uint64_t calls = SocketHub::sendCalls() - before;

    for (const QByteArray &stream : got) {
        QCOMPARE(stream.size(), burst);
        for (int i = 0; i < Senders; ++i)
            QCOMPARE(stream.count(Wire::relayFrame(nameOf(i), token(i, 0))), 1);
    }
    const std::uint64_t frames = std::uint64_t(Senders) * (Senders + Listeners);
    QVERIFY2(calls >= frames, qPrintable(u"%1 frames left in %2 sends"_s.arg(frames).arg(calls)));
}

void TestFlood::aFlooderIsReadAtItsReadersPace_data()
{
    QTest::addColumn<int>("readers");
    QTest::addColumn<qint64>("rate"); // what each reader takes, bytes a second
    QTest::addColumn<qsizetype>("lineSize");
    QTest::newRow("10 readers at 10 MB/s, lines of 1 MiB")
        << 10 << qint64(10'000'000) << qsizetype(1024 * 1024);
    QTest::newRow("10 readers at 40 MB/s, lines of 64 KiB")
        << 10 << qint64(40'000'000) << qsizetype(64 * 1024);
}

// One client says long lines as fast as the server takes them, while the
// others read at a steady rate, as clients behind a LAN do. The flooder is
// read at about their pace: its input waits in the kernel while what it
// said waits in their queues, so none of them is cut off, and each gets
// every line, whole and in order. (A reader that stops is still cut off:
// tst_slowreader.)
void TestFlood::aFlooderIsReadAtItsReadersPace()
{
    QFETCH(int, readers);
    QFETCH(qint64, rate);
    QFETCH(qsizetype, lineSize);
    constexpr qint64 RunMs = 3000;
    const std::vector<int> clients =
        connectNamed(readers + 1, [](int i) { return i == 0 ? QByteArray("F") : nameOf(i); });
    QCOMPARE(int(clients.size()), readers + 1);

    std::atomic<bool> stop {false};
    std::atomic<qint64> flooded {0}; // lines the flooder has handed to its kernel
    std::thread flooder([&] {
        // The lines are numbered, so that a reader can tell each one.
        QByteArray line(lineSize, 'x');
        QByteArray echoes;
        for (qint64 n = 0; !stop; ++n) {
            const QByteArray number = QByteArray::number(n).rightJustified(8, '0');
            std::copy(number.begin(), number.end(), line.begin());
            if (!sendAll(clients[0], line, 30000))
                break;
            ++flooded;
            echoes.clear();
            readAvailable(clients[0], echoes);
        }
    });
    Faults faults;
    std::vector<qint64> linesRead(std::size_t(readers), 0); // bytes of the stream each has
    std::thread reading([&] {
        std::vector<FrameSplitter> in {std::size_t(readers)};
        std::vector<qint64> taken(std::size_t(readers), qint64(0));
        QElapsedTimer clock;
        clock.start();
        QByteArray bytes;
        while (!stop) {
            // Each reader takes what its rate allows it by now, no more.
            const qint64 allowed = rate * clock.elapsed() / 1000;
            for (int r = 0; r < readers; ++r) {
                const int fd = clients[std::size_t(r + 1)];
                std::size_t i = std::size_t(r);
                char buffer[65536];
                while (taken[i] < allowed) {
                    const ssize_t n =
                        ::recv(fd, buffer,
                               std::size_t(std::min<qint64>(sizeof buffer, allowed - taken[i])),
                               MSG_DONTWAIT);
                    if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) {
                        faults.add(u"reader %1 was cut off"_s.arg(r));
                        stop = true;
                        break;
                    }
                    if (n < 0)
                        break;
                    taken[i] += n;
                    // The flooder writes its lines back to back, and the
                    // server cuts that stream where its reads end: what
                    // comes is the stream, in order, in frames of any size.
                    in[i].feed(QByteArrayView(buffer, n), [&](const Frame &frame) {
                        if (frame.name != "F" || !isFloodAt(frame.text, linesRead[i], lineSize))
                            faults.add(u"reader %1 got bytes out of place at %2"_s.arg(r).arg(
                                linesRead[i]));
                        linesRead[i] += frame.text.size();
                    });
                }
            }
            ::usleep(1000);
        }
    });
    QTest::qWait(int(RunMs));
    stop = true;
    // The flooder may wait in a send that the server no longer reads.
    window->Socket[1].Close();
    flooder.join();
    reading.join();
    QVERIFY2(!faults.any(), qPrintable(faults.summary()));
    for (int r = 0; r < readers; ++r)
        QCOMPARE(window->Socket[qint16(r + 2)].State(), int(SocketComponent::Connected));
    // What the readers took is what the flooder was let say, give or take
    // what stands in their queues and kernels.
    const qint64 said = window->chatServer().log().size();
    const qint64 paced = rate * RunMs / 1000;
    qInfo("the flooder handed over %lld lines; the server took %lld MB in %lld ms, the readers "
          "%lld MB each at most",
          qint64(flooded), said / 1000000, RunMs, paced / 1000000);
    QVERIFY2(said <= 2 * paced + 8 * lineSize + 4 * SenderPace::BehindMark,
             qPrintable(u"the server took %1 MB from the flooder"_s.arg(said / 1000000)));
}

// A reader that has stopped, with much of what the flooder said still in its
// queue, takes some of it once more and stops again. The flooder, quiet
// meanwhile, then says one more line with nobody else speaking: the server
// reads it once the reader has stopped again, however long it waits to tell.
void TestFlood::aReaderThatTakesALittleMoreHoldsNobodyForEver()
{
    constexpr qsizetype LineSize = 64 * 1024;
    constexpr int Lines = 256; // 16 MiB: far more than the two kernels hold
    constexpr qint64 TakenAgain = 8 * 1024 * 1024;
    const std::vector<int> clients =
        connectNamed(2, [](int i) { return QByteArray(i == 0 ? "F" : "R"); });
    QCOMPARE(int(clients.size()), 2);
    const int flooder = clients[0];
    const int reader = clients[1];

    // The flooder takes its own echoes as they come, so that only the
    // reader is behind with its lines.
    std::atomic<bool> stop {false};
    std::thread echoes([&] {
        char buffer[65536];
        while (!stop) {
            pollfd p {flooder, POLLIN, 0};
            if (::poll(&p, 1, 50) == 1 && ::recv(flooder, buffer, sizeof buffer, 0) == 0)
                break;
        }
    });
    const auto joinEchoes = qScopeGuard([&] {
        stop = true;
        echoes.join();
    });
    std::atomic<bool> flooded {false};
    std::thread flooding([&] {
        const QByteArray line(LineSize, 'x');
        bool sent = true;
        for (int n = 0; n < Lines && sent; ++n)
            sent = sendAll(flooder, line, 60000);
        flooded = sent;
    });
    const auto joinFlooding = qScopeGuard([&] { flooding.join(); });
    // The reader takes nothing: once it counts as stopped, the flooder is
    // read to the end.
    const qint64 floodLogged = qint64(Lines) * LineSize;
    QVERIFY2(waitUntil([&] { return window->chatServer().log().size() >= floodLogged; }, 60000),
             qPrintable(u"the server took %1 of the flood's %2 bytes"_s
                            .arg(window->chatServer().log().size())
                            .arg(floodLogged)));

    // It takes some more, then stops again.
    qint64 taken = 0;
    QVERIFY(waitUntil(
        [&] {
            char buffer[65536];
            for (ssize_t n; taken < TakenAgain
                 && (n = ::recv(reader, buffer, sizeof buffer, MSG_DONTWAIT)) > 0;)
                taken += n;
            return taken >= TakenAgain;
        },
        30000));
    QTest::qWait(100);

    const qint64 before = window->chatServer().log().size();
    QVERIFY(sendAll(flooder, "En rad till."));
    QVERIFY2(waitUntil([&] { return window->chatServer().log().size() > before; }, 30000),
             "the flooder's line stayed unread: a queue whose client had stopped held it back");
    QCOMPARE(window->Socket[2].State(), int(SocketComponent::Connected));
}

QTEST_MAIN(TestFlood)
#include "tst_flood.moc"
