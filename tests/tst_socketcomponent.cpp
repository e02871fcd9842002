// The socket component on its own, over real TCP on loopback: connecting and
// the ways it fails, listening and accepting, the two ways a peer ends a
// connection, what a read hands over, partial sends and the send queue,
// handlers that yield or destroy their own socket, Close in every state, the
// error numbers, and the server's array. The peers are raw sockets, so that
// each end is seen as the system sees it.
//
// The connect timeout (SocketComponent::ConnectTimeoutMs, 20 s) is not waited
// for here: the component has no shorter one to ask for, and
// tst_klientfaults::connectThatHangs waits it out against a full backlog.
#include "loadkit.h"
#include "messageboundary.h"
#include "outputqueue.h"
#include "socketarray.h"
#include "socketcomponent.h"
#include "socketerror.h"
#include "sockethub.h"
#include "testpeer.h"
#include "yield.h"

#include <QDeadlineTimer>
#include <QElapsedTimer>
#include <QHostAddress>
#include <QPointer>
#include <QRegularExpression>
#include <QScopeGuard>
#include <QTest>
#include <QThread>
#include <QTimer>

#include <arpa/inet.h>
#include <cerrno>
#include <climits>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <limits>
#include <memory>
#include <set>
#include <thread>
#include <utility>

using namespace Qt::Literals::StringLiterals;
using LoadKit::End;

namespace {

constexpr int Timeout = 10000;
constexpr qsizetype MiB = 1024 * 1024;
// More than the kernel takes in one go (Linux lets a send buffer grow to
// 4 MiB, tcp_wmem), so that a send to a peer that does not read leaves a rest.
constexpr qsizetype Flood = 8 * MiB;

const QString Connect = u"Connect"_s;
const QString DataArrival = u"DataArrival"_s;
const QString Close = u"Close"_s;
const QString Request = u"ConnectionRequest"_s;

QString errorEvent(int number)
{
    return u"Error "_s + QString::number(number);
}

bool isNeitherClosedNorConnected(int state)
{
    return state != SocketComponent::Closed && state != SocketComponent::Connected;
}

// The number of the SocketException that call throws; 0 if it throws none.
int thrownBy(const std::function<void()> &call)
{
    try {
        call();
    } catch (const SocketException &e) {
        return e.number();
    }
    return 0;
}

// Bytes that tell where in a stream they stand: runs of 251 values (a prime,
// so that no buffer size lines up with them) starting from seed.
QByteArray pattern(qsizetype size, char seed)
{
    QByteArray bytes(size, Qt::Uninitialized);
    char *data = bytes.data();
    for (qsizetype i = 0; i < size; ++i)
        data[i] = char(seed + char(i % 251));
    return bytes;
}

// Waits without running the event loop, so that the sockets under test see
// nothing of what happens meanwhile.
bool waitQuietly(const std::function<bool()> &done, int timeoutMs = Timeout)
{
    const QDeadlineTimer deadline(timeoutMs);
    while (!done()) {
        if (deadline.hasExpired())
            return false;
        QThread::msleep(1);
    }
    return true;
}

// Lets whatever is under way run its course: stale events, posted ones, a
// host name's answer.
void settle()
{
    for (int i = 0; i < 10; ++i)
        yieldToEventLoop();
    QTest::qWait(50);
    for (int i = 0; i < 10; ++i)
        yieldToEventLoop();
}

bool hasIpv6Loopback()
{
    const int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return false;
    sockaddr_in6 address {};
    address.sin6_family = AF_INET6;
    address.sin6_addr = in6addr_loopback;
    const bool bound = ::bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0;
    ::close(fd);
    return bound;
}

// Every event of one socket in order, as "Connect", "DataArrival", "Close",
// "Error 10061" or "ConnectionRequest", with the state seen inside each
// handler. Unless told otherwise, each DataArrival takes what has arrived.
class Events : public QObject
{
public:
    explicit Events(SocketComponent &socket, bool takeData = true, QObject *parent = nullptr)
        : QObject(parent), m_socket(socket)
    {
        connect(&socket, &SocketComponent::ConnectionRequestEvent, this, [this](qint32 id) {
            requests.append(id);
            add(Request);
        });
        connect(&socket, &SocketComponent::ConnectEvent, this, [this] { add(Connect); });
        connect(&socket, &SocketComponent::DataArrivalEvent, this, [this, takeData](qint32 bytes) {
            counts.append(bytes);
            if (takeData) {
                const QByteArray got = m_socket.GetData();
                reads.append(got);
                received += got;
            }
            add(DataArrival);
        });
        connect(&socket, &SocketComponent::CloseEvent, this, [this] { add(Close); });
        connect(&socket, &SocketComponent::ErrorEvent, this,
                [this](qint16 number, const QString &text) {
                    description = text;
                    add(errorEvent(number));
                });
    }

    bool waitFor(const QString &name, int timeoutMs = Timeout)
    {
        return QTest::qWaitFor([&] { return names.contains(name); }, timeoutMs);
    }
    bool waitForBytes(qsizetype count, int timeoutMs = Timeout)
    {
        return QTest::qWaitFor([&] { return received.size() >= count; }, timeoutMs);
    }
    void clear()
    {
        names.clear();
        states.clear();
        requests.clear();
        counts.clear();
        reads.clear();
        received.clear();
        description.clear();
    }

    QStringList names;
    QList<int> states;
    QList<qint32> requests;
    QList<qint32> counts; // the byte counts that DataArrival carried
    QList<QByteArray> reads;
    QByteArray received;
    QString description;

private:
    void add(const QString &name)
    {
        names.append(name);
        states.append(m_socket.State());
    }

    SocketComponent &m_socket;
};

// One end of a loopback connection, driven with system calls; closed with it.
class RawEnd
{
public:
    RawEnd() = default;
    explicit RawEnd(int fd) : m_fd(fd) { }
    RawEnd(RawEnd &&other) noexcept : m_fd(std::exchange(other.m_fd, -1)) { }
    RawEnd &operator=(RawEnd &&other) noexcept
    {
        std::swap(m_fd, other.m_fd);
        return *this;
    }
    ~RawEnd()
    {
        if (m_fd >= 0)
            ::close(m_fd);
    }

    bool isOpen() const { return m_fd >= 0; }
    int fd() const { return m_fd; }
    int localPort() const { return LoadKit::localPort(m_fd); }

    // For what the kernel takes at once: it does not run the event loop.
    bool send(QByteArrayView bytes) { return LoadKit::sendAll(m_fd, bytes, Timeout); }
    // The end of what this side sends (FIN); it still reads.
    void endOrderly() { ::shutdown(m_fd, SHUT_WR); }
    // A reset (RST) instead of an orderly close.
    void reset()
    {
        LoadKit::resetAndClose(m_fd);
        m_fd = -1;
    }

    // Reads, running the event loop between reads, until count bytes have
    // come, the other side has gone (then ended tells how) or time is up.
    QByteArray read(qsizetype count, End *ended = nullptr, int timeoutMs = Timeout)
    {
        QByteArray got;
        End end = End::None;
        const QDeadlineTimer deadline(timeoutMs);
        while (got.size() < count && LoadKit::readAvailable(m_fd, got, &end)
               && !deadline.hasExpired()) {
            QCoreApplication::processEvents();
            pollfd p {m_fd, POLLIN, 0};
            ::poll(&p, 1, 1);
        }
        if (ended)
            *ended = end;
        return got;
    }
    QByteArray readToEnd(End *ended, int timeoutMs = Timeout)
    {
        return read(std::numeric_limits<qsizetype>::max(), ended, timeoutMs);
    }

private:
    int m_fd = -1;
};

// A listener on 127.0.0.1 driven with system calls, with the backlog asked for.
class RawListener
{
public:
    // maxSegment, when given, is the largest segment that either end of its
    // connections sends (TCP_MAXSEG, announced in the handshake).
    explicit RawListener(int backlog = 16, int receiveBuffer = 0, int maxSegment = 0)
    {
        m_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        if (receiveBuffer > 0) // taken over by what it accepts
            setsockopt(m_fd, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
        if (maxSegment > 0)
            setsockopt(m_fd, IPPROTO_TCP, TCP_MAXSEG, &maxSegment, sizeof maxSegment);
        sockaddr_in address {};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (::bind(m_fd, reinterpret_cast<sockaddr *>(&address), length) == 0
            && ::listen(m_fd, backlog) == 0
            && getsockname(m_fd, reinterpret_cast<sockaddr *>(&address), &length) == 0)
            m_port = ntohs(address.sin_port);
    }
    ~RawListener() { ::close(m_fd); }
    RawListener(const RawListener &) = delete;
    RawListener &operator=(const RawListener &) = delete;

    int port() const { return m_port; }

    // Waits for a connection, running the event loop; not open if none came.
    RawEnd accept(int timeoutMs = Timeout)
    {
        int fd = -1;
        [[maybe_unused]] const bool came = QTest::qWaitFor(
            [&] {
                fd = ::accept4(m_fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
                return fd >= 0;
            },
            timeoutMs);
        return RawEnd(fd);
    }

    // Connections that the kernel holds ready to be accepted.
    qint64 waiting() const { return LoadKit::receiveQueue(m_port, 0); }

private:
    int m_fd = -1;
    int m_port = 0;
};

// Bytes that have reached the socket's side of the connection to peer and
// wait there unread; -1 once the kernel has given the connection up.
qint64 unreadBy(const SocketComponent &socket, const RawEnd &peer)
{
    return LoadKit::receiveQueue(socket.LocalPort(), peer.localPort());
}

// A listening socket component that takes every request into a socket of
// its own, with a record of that socket's events.
class Acceptor : public QObject
{
public:
    struct Taken
    {
        QPointer<SocketComponent> socket;
        QPointer<Events> events;
    };

    explicit Acceptor(bool takeData = true)
    {
        connect(&listener, &SocketComponent::ConnectionRequestEvent, this,
                [this, takeData](qint32 id) {
                    auto *socket = new SocketComponent(this);
                    if (const int failure = thrownBy([&] { socket->Accept(id); })) {
                        failures.append(failure);
                        delete socket;
                        return;
                    }
                    taken.append({socket, new Events(*socket, takeData, socket)});
                });
        listener.setLocalPort(0);
        listener.Listen();
    }

    int port() const { return listener.LocalPort(); }
    bool waitFor(qsizetype count)
    {
        return QTest::qWaitFor([&] { return taken.size() >= count; }, Timeout);
    }
    // The socket that took the connection of peer.
    Taken takenFrom(const RawEnd &peer) const
    {
        for (const Taken &t : taken) {
            if (t.socket && t.socket->RemotePort() == peer.localPort())
                return t;
        }
        return {};
    }

    SocketComponent listener;
    QList<Taken> taken;
    QList<int> failures;
};

// The socket under test on one end of a loopback connection, a raw peer on
// the other.
struct Link
{
    std::unique_ptr<Acceptor> acceptor; // when the socket took the peer's request
    std::unique_ptr<RawListener> listener; // when the socket connected to the peer
    std::unique_ptr<SocketComponent> own;
    std::unique_ptr<Events> ownEvents;
    SocketComponent *socket = nullptr;
    Events *events = nullptr;
    RawEnd peer;
};

// Connects a socket to a raw peer, which reads into a buffer of
// peerReceiveBuffer bytes if given; what happened on the way is forgotten.
// With maxSegment the socket connects to the peer, and the two ends send
// segments of at most that size.
bool openLink(Link &link, bool accepted, bool takeData = true, int peerReceiveBuffer = 0,
              int maxSegment = 0)
{
    if (accepted) {
        link.acceptor = std::make_unique<Acceptor>(takeData);
        link.peer = RawEnd(LoadKit::connectTo(link.acceptor->port(), 1, true, peerReceiveBuffer));
        if (!link.peer.isOpen() || !link.acceptor->waitFor(1))
            return false;
        link.socket = link.acceptor->taken[0].socket;
        link.events = link.acceptor->taken[0].events;
    } else {
        link.listener = std::make_unique<RawListener>(16, peerReceiveBuffer, maxSegment);
        link.own = std::make_unique<SocketComponent>();
        link.ownEvents = std::make_unique<Events>(*link.own, takeData);
        link.own->setRemoteHost(u"127.0.0.1"_s);
        link.own->setRemotePort(link.listener->port());
        link.own->Connect();
        link.peer = link.listener->accept();
        if (!link.peer.isOpen() || !link.ownEvents->waitFor(Connect))
            return false;
        link.socket = link.own.get();
        link.events = link.ownEvents.get();
    }
    link.events->clear();
    return link.socket->State() == SocketComponent::Connected;
}

// The size of the segments that fd sends.
int segmentSizeOf(int fd)
{
    tcp_info info {};
    socklen_t length = sizeof info;
    return getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &length) == 0 ? int(info.tcpi_snd_mss) : 0;
}

// Pieces of a message as a row gives them, "|" between pieces: "2s" is two
// whole segments, "2s+1" one byte more, "5" five bytes; anything else is
// the piece's own text. Made bytes hold no line break.
QList<QByteArray> piecesOf(const QString &spec, int segment)
{
    QList<QByteArray> pieces;
    static const QRegularExpression sized(u"^(?:(\\d+)s)?(?:\\+?(\\d+))?$"_s);
    for (const QString &part : spec.split(u'|')) {
        const QRegularExpressionMatch match = sized.match(part);
        if (!match.hasMatch() || part.isEmpty()) {
            pieces.append(part.toLatin1());
            continue;
        }
        const qsizetype size =
            match.captured(1).toLongLong() * segment + match.captured(2).toLongLong();
        QByteArray piece(size, Qt::Uninitialized);
        for (qsizetype i = 0; i < size; ++i)
            piece[i] = char('a' + (pieces.size() + i) % 26);
        pieces.append(piece);
    }
    return pieces;
}

QList<qsizetype> sizesOf(const QList<QByteArray> &messages)
{
    QList<qsizetype> sizes;
    for (const QByteArray &message : messages)
        sizes.append(message.size());
    return sizes;
}

// What an owner whose peer ends every message with a line break tells its socket.
class EndsWithNewline final : public MessageBoundary
{
public:
    void begin() override { m_last = 0; }
    void add(QByteArrayView bytes) override
    {
        if (!bytes.isEmpty())
            m_last = bytes.back();
    }
    bool mayEndHere() const override { return m_last == '\n'; }
    void handedOn() override { begin(); }

private:
    char m_last = 0;
};

// The largest segment of the links whose pieces the tests count.
constexpr int ClampedSegment = 1000;

// A link whose socket joins the pieces of its messages. One that the
// socket made sends segments of at most ClampedSegment both ways; with
// ownerKnowsLines, the socket's owner says that a message ends with a line
// break.
struct PiecedLink
{
    PiecedLink(bool accepted, bool ownerKnowsLines)
    {
        opened = openLink(link, accepted, true, 0, accepted ? 0 : ClampedSegment);
        if (opened && ownerKnowsLines)
            link.socket->setMessageBoundary(&boundary);
    }
    ~PiecedLink()
    {
        if (link.socket)
            link.socket->setMessageBoundary(nullptr);
    }
    // The size of the segments that the peer sends.
    int segment() const { return segmentSizeOf(link.peer.fd()); }

    Link link;
    EndsWithNewline boundary;
    bool opened = false;
};

// Sends each piece and has the socket read it before the next is sent, with
// no pass of the event loop in between: no timer can hand a piece on before
// its rest is there. lastRead, if given, starts just before the last read.
bool sendReadByRead(Link &link, const QList<QByteArray> &pieces, QElapsedTimer *lastRead = nullptr)
{
    for (const QByteArray &piece : pieces) {
        if (!link.peer.send(piece)
            || !waitQuietly([&] { return unreadBy(*link.socket, link.peer) == piece.size(); }))
            return false;
        if (lastRead)
            lastRead->start();
        SocketHub::instance()->pollSockets();
        if (unreadBy(*link.socket, link.peer) != 0)
            return false;
    }
    return true;
}

// What a socket needs around it to be brought into each of its states.
class Scene
{
public:
    // Brings a closed socket into state; the events on the way are forgotten.
    bool bring(SocketComponent &socket, Events &events, int state)
    {
        switch (state) {
        case SocketComponent::Closed:
            break;
        case SocketComponent::Listening:
            socket.setLocalPort(0);
            socket.Listen();
            break;
        case SocketComponent::ResolvingHost:
            // The answer comes through the event loop, which has not run yet.
            socket.setRemoteHost(u"localhost"_s);
            socket.setRemotePort(TestListener::unusedPort());
            socket.Connect();
            break;
        case SocketComponent::Connecting:
            // A listener whose backlog is full drops the handshake, so the
            // attempt goes on until its timeout.
            listener = std::make_unique<RawListener>(1);
            for (int i = 0; i < 2; ++i) {
                fillers.emplace_back(LoadKit::connectTo(listener->port()));
                if (!waitQuietly([&] { return listener->waiting() == i + 1; }))
                    return false;
            }
            socket.setRemoteHost(u"127.0.0.1"_s);
            socket.setRemotePort(listener->port());
            socket.Connect();
            break;
        case SocketComponent::Connected:
        case SocketComponent::PeerClosed:
            listener = std::make_unique<RawListener>();
            socket.setRemoteHost(u"127.0.0.1"_s);
            socket.setRemotePort(listener->port());
            socket.Connect();
            peer = listener->accept();
            if (!peer.isOpen() || !events.waitFor(Connect))
                return false;
            if (state == SocketComponent::PeerClosed) {
                peer.endOrderly();
                if (!events.waitFor(Close))
                    return false;
            }
            break;
        case SocketComponent::Failed:
            socket.setRemoteHost(u"127.0.0.1"_s);
            socket.setRemotePort(TestListener::unusedPort());
            socket.Connect();
            if (!events.waitFor(errorEvent(SocketErrors::ConnectionRefused)))
                return false;
            break;
        default:
            return false;
        }
        events.clear();
        return socket.State() == state;
    }

    std::unique_ptr<RawListener> listener;
    std::vector<RawEnd> fillers;
    RawEnd peer;
};

// Calls socket.Accept from the handler of a real connection request: the
// socket's own, when it listens, or another listener's.
int acceptInRequestHandler(SocketComponent &socket)
{
    SocketComponent other;
    SocketComponent *listener = &socket;
    if (socket.State() != SocketComponent::Listening) {
        other.setLocalPort(0);
        other.Listen();
        listener = &other;
    }
    int number = -1;
    QObject context;
    QObject::connect(listener, &SocketComponent::ConnectionRequestEvent, &context,
                     [&](qint32 id) { number = thrownBy([&] { socket.Accept(id); }); });
    const RawEnd peer(LoadKit::connectTo(listener->LocalPort()));
    if (!peer.isOpen() || !QTest::qWaitFor([&] { return number >= 0; }, Timeout))
        return -1;
    return number;
}

} // namespace

class TestSocketComponent : public QObject
{
    Q_OBJECT

private slots:
    // Connecting.
    void connects_data();
    void connects();
    void connectFails_data();
    void connectFails();
    // Listening and accepting.
    void listensAndAccepts_data();
    void listensAndAccepts();
    void requestNotTakenIsRefused();
    // The ends of a connection.
    void peerEnds_data();
    void peerEnds();
    void closeInEveryState_data();
    void closeInEveryState();
    // Reading.
    void aReadTakesEverythingThatCame();
    void aReadTakesAtMostMaxReadSize();
    void dataNotTakenIsRaisedAgain_data();
    void dataNotTakenIsRaisedAgain();
    void dataLeftWaitsForTheNextPass();
    void partOfAReadLeavesTheRestForLater_data();
    void partOfAReadLeavesTheRestForLater();
    void aResetWhileItsHandlerYieldsIsReadOnce();
    void piecesOfOneMessageAreJoined_data();
    void piecesOfOneMessageAreJoined();
    void aReaderThatLagsGetsWholeMessages_data();
    void aReaderThatLagsGetsWholeMessages();
    void aPieceWaitsForItsRestAtMostABound_data();
    void aPieceWaitsForItsRestAtMostABound();
    void aMessageStopsAtItsLimit_data();
    void aMessageStopsAtItsLimit();
    void yieldingHandlerGetsItsOwnEventsAfterwards_data();
    void yieldingHandlerGetsItsOwnEventsAfterwards();
    // Sending.
    void sendKeepsWhatTheKernelCannotTake_data();
    void sendKeepsWhatTheKernelCannotTake();
    void sendQueueLimit_data();
    void sendQueueLimit();
    void aCutOffConnectionLetsGoOfItsInput();
    void aStoppedPeerHoldsWhatItsQueueCounts_data();
    void aStoppedPeerHoldsWhatItsQueueCounts();
    void aFullKernelBufferCostsNoSends_data();
    void aFullKernelBufferCostsNoSends();
    void aSendCutShortEndsOnAWholeSegment();
    // Sockets destroyed by handlers.
    void destroyedInItsOwnHandler_data();
    void destroyedInItsOwnHandler();
    void destroyedWithAnEventToCome_data();
    void destroyedWithAnEventToCome();
    void destroyedByAnotherHandlerInTheSamePass();
    // Properties, calls and numbers.
    void portProperties_data();
    void portProperties();
    void localIpIsADottedAddress();
    void callsInAWrongStateThrow_data();
    void callsInAWrongStateThrow();
    void sendAndGetOutsideAConnection_data();
    void sendAndGetOutsideAConnection();
    void errorNumbers_data();
    void errorNumbers();
    void everyNumberHasADescriptionOfItsOwn();
    // The server's array.
    void arrayRaisesEventsWithTheIndex();
};

void TestSocketComponent::connects_data()
{
    QTest::addColumn<QString>("host");
    QTest::addColumn<bool>("ipv6");

    QTest::newRow("dotted address") << u"127.0.0.1"_s << false;
    QTest::newRow("host name") << u"localhost"_s << false;
    QTest::newRow("IPv6 address") << u"::1"_s << true;
    QTest::newRow("IPv6 address in brackets") << u"[::1]"_s << true;
}

// The attempt's outcome comes later, from the event loop: the Connect event,
// in state 7, with the ports of both ends as the system has them.
void TestSocketComponent::connects()
{
    QFETCH(QString, host);
    QFETCH(bool, ipv6);
    if (ipv6 && !hasIpv6Loopback())
        QSKIP("this machine has no IPv6 loopback address");

    Acceptor acceptor;
    SocketComponent socket;
    Events events(socket);
    socket.setRemoteHost(host);
    socket.setRemotePort(acceptor.port());
    socket.Connect();
    QVERIFY2(events.names.isEmpty(), "an event was raised inside Connect");
    QVERIFY(isNeitherClosedNorConnected(socket.State()));

    QVERIFY(events.waitFor(Connect));
    QCOMPARE(events.names, QStringList {Connect});
    QCOMPARE(events.states, QList<int> {SocketComponent::Connected});
    QCOMPARE(socket.State(), int(SocketComponent::Connected));
    QCOMPARE(socket.RemoteHost(), host);
    QCOMPARE(socket.RemotePort(), acceptor.port());
    QVERIFY(socket.LocalPort() > 0);

    QVERIFY(acceptor.waitFor(1));
    SocketComponent &other = *acceptor.taken[0].socket;
    QCOMPARE(other.RemotePort(), socket.LocalPort());
    QCOMPARE(other.LocalPort(), acceptor.port());
    QVERIFY2(QHostAddress(other.RemoteHost()).isLoopback(), qPrintable(other.RemoteHost()));

    QVERIFY(socket.SendData("fr\xE5ga"));
    QVERIFY(other.SendData("svar"));
    QVERIFY(acceptor.taken[0].events->waitForBytes(5));
    QVERIFY(events.waitForBytes(4));
    QCOMPARE(acceptor.taken[0].events->received, QByteArray("fr\xE5ga"));
    QCOMPARE(events.received, QByteArray("svar"));
    QCOMPARE(events.names, (QStringList {Connect, DataArrival}));
}

void TestSocketComponent::connectFails_data()
{
    QTest::addColumn<QString>("host");
    QTest::addColumn<bool>("listened"); // a port where nobody listens, or none at all
    QTest::addColumn<int>("number");
    QTest::addColumn<QString>("description");

    const QString refused = u"Anslutningen nekades"_s;
    const QString notFound = u"Värddatorn hittades inte"_s;
    QTest::newRow("refused at a dotted address")
        << u"127.0.0.1"_s << true << int(SocketErrors::ConnectionRefused) << refused;
    QTest::newRow("refused at a host name")
        << u"localhost"_s << true << int(SocketErrors::ConnectionRefused) << refused;
    // Names that cannot be host names fail before any lookup, so nothing is
    // asked of a name server.
    QTest::newRow("host name with an empty label")
        << u"bad..name"_s << false << int(SocketErrors::HostNotFound) << notFound;
    QTest::newRow("host name with a space")
        << u"no such host"_s << false << int(SocketErrors::HostNotFound) << notFound;
    // The system refuses a multicast address at once, inside the connect
    // call, and sends nothing.
    QTest::newRow("multicast address")
        << u"224.0.0.1"_s << false << int(SocketErrors::NetworkUnreachable)
        << u"Nätverket kan inte nås"_s;
    QTest::newRow("host name label of 64 letters") << QString(64, u'a') + u".invalid"_s << false
                                                   << int(SocketErrors::HostNotFound) << notFound;
}

// One Error event and nothing else; the state tells neither closed nor
// connected until Close.
void TestSocketComponent::connectFails()
{
    QFETCH(QString, host);
    QFETCH(int, number);
    QFETCH(QString, description);

    SocketComponent socket;
    Events events(socket);
    socket.setRemoteHost(host);
    socket.setRemotePort(TestListener::unusedPort());
    socket.Connect();
    QVERIFY2(events.names.isEmpty(), "an event was raised inside Connect");

    QVERIFY(events.waitFor(errorEvent(number)));
    QCOMPARE(events.description, description);
    QVERIFY(isNeitherClosedNorConnected(events.states[0]));
    settle();
    QCOMPARE(events.names, QStringList {errorEvent(number)});
    QVERIFY(isNeitherClosedNorConnected(socket.State()));
    socket.Close();
    QCOMPARE(socket.State(), int(SocketComponent::Closed));
}

void TestSocketComponent::listensAndAccepts_data()
{
    QTest::addColumn<bool>("ipv6");
    QTest::addColumn<QString>("peerAddress");

    QTest::newRow("IPv4 peer") << false << u"127.0.0.1"_s;
    QTest::newRow("IPv6 peer") << true << u"::1"_s;
}

// Listen on port 0 gives the port that the system chose; a request taken by
// Accept is a connection in state 7 at once, with no Connect event, and what
// the peer sent before it was taken is there to read.
void TestSocketComponent::listensAndAccepts()
{
    QFETCH(bool, ipv6);
    QFETCH(QString, peerAddress);
    if (ipv6 && !hasIpv6Loopback())
        QSKIP("this machine has no IPv6 loopback address");

    SocketComponent listener;
    Events listenerEvents(listener);
    listener.setLocalPort(0);
    listener.Listen();
    QVERIFY(isNeitherClosedNorConnected(listener.State()));
    const int port = listener.LocalPort();
    QVERIFY2(port > 0 && port <= 65535, qPrintable(QString::number(port)));

    SocketComponent accepted;
    Events events(accepted);
    int failure = -1;
    int stateAfterAccept = -1;
    connect(&listener, &SocketComponent::ConnectionRequestEvent, this, [&](qint32 id) {
        failure = thrownBy([&] { accepted.Accept(id); });
        stateAfterAccept = accepted.State();
    });

    RawEnd peer(ipv6 ? LoadKit::connectToIpv6(port) : LoadKit::connectTo(port));
    QVERIFY(peer.isOpen());
    QVERIFY(peer.send("tidigt"));
    QVERIFY(listenerEvents.waitFor(Request));
    QCOMPARE(failure, 0);
    QCOMPARE(stateAfterAccept, int(SocketComponent::Connected));
    QCOMPARE(accepted.RemoteHost(), peerAddress);
    QCOMPARE(accepted.RemotePort(), peer.localPort());
    QCOMPARE(accepted.LocalPort(), port);

    QVERIFY(events.waitForBytes(6));
    QCOMPARE(events.received, QByteArray("tidigt"));
    QVERIFY(accepted.SendData("svar"));
    QCOMPARE(peer.read(4), QByteArray("svar"));
    QCOMPARE(events.names, QStringList {DataArrival});

    // A request is taken once.
    SocketComponent late;
    QCOMPARE(thrownBy([&] { late.Accept(listenerEvents.requests[0]); }),
             SocketErrors::InvalidArgument);
    QCOMPARE(late.State(), int(SocketComponent::Closed));
    QCOMPARE(listenerEvents.names, QStringList {Request});
    QCOMPARE(listener.LocalPort(), port);
}

// A request that its handler does not take is refused: the peer sees the
// end, and the request cannot be taken afterwards.
void TestSocketComponent::requestNotTakenIsRefused()
{
    SocketComponent listener;
    Events events(listener);
    listener.setLocalPort(0);
    listener.Listen();

    RawEnd peer(LoadKit::connectTo(listener.LocalPort()));
    QVERIFY(peer.isOpen());
    QVERIFY(events.waitFor(Request));
    End ended = End::None;
    QCOMPARE(peer.readToEnd(&ended), QByteArray());
    QVERIFY(ended != End::None);

    SocketComponent late;
    QCOMPARE(thrownBy([&] { late.Accept(events.requests[0]); }), SocketErrors::InvalidArgument);
    QCOMPARE(late.State(), int(SocketComponent::Closed));

    // The listener goes on.
    SocketComponent taker;
    connect(&listener, &SocketComponent::ConnectionRequestEvent, this,
            [&](qint32 id) { taker.Accept(id); });
    RawEnd next(LoadKit::connectTo(listener.LocalPort()));
    QVERIFY(QTest::qWaitFor([&] { return taker.State() == SocketComponent::Connected; }, Timeout));
    QCOMPARE(taker.RemotePort(), next.localPort());
}

void TestSocketComponent::peerEnds_data()
{
    QTest::addColumn<bool>("accepted"); // the socket took the peer's request, or connected to it
    QTest::addColumn<QString>("end");
    QTest::addColumn<QByteArray>("sent"); // by the peer before its end
    QTest::addColumn<QStringList>("expected");

    const QStringList reset {errorEvent(SocketErrors::ConnectionReset)};
    QTest::newRow("orderly, connected to the peer")
        << false << u"orderly"_s << QByteArray("sista orden") << QStringList {DataArrival, Close};
    QTest::newRow("orderly, accepted from the peer")
        << true << u"orderly"_s << QByteArray("sista orden") << QStringList {DataArrival, Close};
    QTest::newRow("orderly, nothing sent")
        << false << u"orderly"_s << QByteArray() << QStringList {Close};
    QTest::newRow("reset, connected to the peer") << false << u"reset"_s << QByteArray() << reset;
    QTest::newRow("reset, accepted from the peer") << true << u"reset"_s << QByteArray() << reset;
    // The send takes the kernel's report of the reset; the read after it
    // only finds the stream ended.
    QTest::newRow("reset that a send meets first")
        << true << u"reset, then a send"_s << QByteArray() << reset;
    QTest::newRow("reset that a send meets first, connected to the peer")
        << false << u"reset, then a send"_s << QByteArray() << reset;
    QTest::newRow("reset with output waiting")
        << true << u"reset, output waiting"_s << QByteArray() << reset;
}

// An orderly end is the Close event, after everything that came before it; a
// reset is Error 10054, never Close. Either way the state tells neither
// closed nor connected until Close.
void TestSocketComponent::peerEnds()
{
    QFETCH(bool, accepted);
    QFETCH(QString, end);
    QFETCH(QByteArray, sent);
    QFETCH(QStringList, expected);

    Link link;
    QVERIFY(openLink(link, accepted));
    SocketComponent &socket = *link.socket;
    Events &events = *link.events;

    if (!sent.isEmpty())
        QVERIFY(link.peer.send(sent));
    if (end == u"reset, output waiting") {
        QVERIFY(socket.SendData(pattern(Flood, 'w')));
        QVERIFY(socket.PendingOutput() > 0);
    }
    if (end == u"orderly") {
        link.peer.endOrderly();
    } else {
        const int peerPort = link.peer.localPort();
        link.peer.reset();
        if (end == u"reset, then a send") {
            QVERIFY(waitQuietly(
                [&] { return LoadKit::receiveQueue(socket.LocalPort(), peerPort) < 0; }));
            // Sent at once it fails; left on its way, its sender meets the
            // reset. Either way it is reported as the reset, from the read.
            socket.SendData("efter");
            QVERIFY(events.names.isEmpty());
        }
    }

    QVERIFY(events.waitFor(expected.last()));
    QCOMPARE(events.received, sent);
    if (expected.last() != Close)
        QCOMPARE(events.description, u"Anslutningen återställdes av fjärrdatorn"_s);
    QVERIFY(isNeitherClosedNorConnected(events.states.last()));
    settle();
    QCOMPARE(events.names, expected);
    QVERIFY(isNeitherClosedNorConnected(socket.State()));
    QVERIFY(!socket.SendData("efter"));
    socket.Close();
    QCOMPARE(socket.State(), int(SocketComponent::Closed));
}

void TestSocketComponent::closeInEveryState_data()
{
    QTest::addColumn<int>("state");
    QTest::addColumn<bool>("unreadInput"); // the peer's bytes wait unread in the kernel

    QTest::newRow("closed") << int(SocketComponent::Closed) << false;
    QTest::newRow("listening") << int(SocketComponent::Listening) << false;
    QTest::newRow("resolving a host name") << int(SocketComponent::ResolvingHost) << false;
    QTest::newRow("connecting") << int(SocketComponent::Connecting) << false;
    QTest::newRow("connected") << int(SocketComponent::Connected) << false;
    QTest::newRow("connected, input not read") << int(SocketComponent::Connected) << true;
    QTest::newRow("peer closed") << int(SocketComponent::PeerClosed) << false;
    QTest::newRow("failed") << int(SocketComponent::Failed) << false;
}

// Close leaves state 0 in every state, raises nothing then or later (no late
// answer of a lookup or a handshake), gives up what the socket held, and the
// socket connects afresh.
void TestSocketComponent::closeInEveryState()
{
    QFETCH(int, state);
    QFETCH(bool, unreadInput);

    Scene scene;
    SocketComponent socket;
    Events events(socket);
    QVERIFY(scene.bring(socket, events, state));
    const int port = socket.LocalPort();

    if (state == SocketComponent::Connected) {
        if (unreadInput) {
            QVERIFY(scene.peer.send("ol\xE4st"));
            QVERIFY(waitQuietly([&] { return unreadBy(socket, scene.peer) == 5; }));
        }
        QVERIFY(socket.SendData("hej d\xE5"));
    }
    socket.Close();
    QCOMPARE(socket.State(), int(SocketComponent::Closed));
    socket.Close();
    QCOMPARE(socket.State(), int(SocketComponent::Closed));

    if (state == SocketComponent::Connected) {
        // What was sent arrives, then an orderly end: unread input must not
        // turn the close into a reset.
        End ended = End::None;
        QCOMPARE(scene.peer.readToEnd(&ended), QByteArray("hej d\xE5"));
        QCOMPARE(int(ended), int(End::Orderly));
    }
    if (state == SocketComponent::Listening)
        QVERIFY2(!RawEnd(LoadKit::connectTo(port)).isOpen(), "the port still listens");
    settle();
    QCOMPARE(events.names, QStringList());
    QCOMPARE(socket.GetData(), QByteArray());

    Acceptor acceptor;
    socket.setRemoteHost(u"127.0.0.1"_s);
    socket.setRemotePort(acceptor.port());
    socket.Connect();
    QVERIFY(events.waitFor(Connect));
    QCOMPARE(socket.State(), int(SocketComponent::Connected));
    QCOMPARE(events.names, QStringList {Connect});
}

// Everything that has arrived is one read, however many sends it came in.
void TestSocketComponent::aReadTakesEverythingThatCame()
{
    Link link;
    QVERIFY(openLink(link, true));
    for (const char *piece : {"ett ", "tv\xE5 ", "tre"})
        QVERIFY(link.peer.send(piece));
    QVERIFY(waitQuietly([&] { return unreadBy(*link.socket, link.peer) == 11; }));

    QVERIFY(link.events->waitForBytes(11));
    QCOMPARE(link.events->reads, QList<QByteArray> {"ett tv\xE5 tre"});
    QCOMPARE(link.events->counts, QList<qint32> {11});
    QCOMPARE(link.socket->GetData(), QByteArray());
}

// A stream of 3.5 MiB, then the end: every read holds at most MaxReadSize,
// the reads together are the stream, and Close comes after the last.
void TestSocketComponent::aReadTakesAtMostMaxReadSize()
{
    Link link;
    QVERIFY(openLink(link, true));
    const QByteArray stream = pattern(SocketComponent::MaxReadSize * 7 / 2, 'r');
    const int fd = link.peer.fd();
    std::thread sender([&] {
        LoadKit::sendAll(fd, stream, 60000);
        ::shutdown(fd, SHUT_WR);
    });
    const bool closed = link.events->waitFor(Close, 60000);
    sender.join();
    QVERIFY(closed);

    const Events &events = *link.events;
    QCOMPARE(events.names.count(Close), 1);
    QCOMPARE(events.names.last(), Close);
    QVERIFY(events.received == stream);
    QVERIFY(events.reads.size() >= 4);
    for (const QByteArray &read : events.reads)
        QVERIFY2(!read.isEmpty() && read.size() <= SocketComponent::MaxReadSize,
                 qPrintable(QString::number(read.size())));
    for (const qint32 count : events.counts)
        QVERIFY(count > 0 && count <= SocketComponent::MaxReadSize);
    qInfo("3.5 MiB in %d reads", int(events.reads.size()));
}

void TestSocketComponent::dataNotTakenIsRaisedAgain_data()
{
    QTest::addColumn<int>("ignored"); // raises that take nothing
    QTest::addColumn<bool>("thenEnd"); // the peer's end is already there

    QTest::newRow("left once") << 1 << false;
    QTest::newRow("left three times") << 3 << false;
    QTest::newRow("left once, with the end behind it") << 1 << true;
}

// A handler that does not take the data gets DataArrival again, with all of
// it still there; the peer's end waits behind it.
void TestSocketComponent::dataNotTakenIsRaisedAgain()
{
    QFETCH(int, ignored);
    QFETCH(bool, thenEnd);

    Link link;
    QVERIFY(openLink(link, true, false));
    SocketComponent &socket = *link.socket;
    int raised = 0;
    QByteArray got;
    connect(&socket, &SocketComponent::DataArrivalEvent, this, [&] {
        if (++raised > ignored)
            got += socket.GetData();
    });

    QVERIFY(link.peer.send("v\xE4ntar"));
    if (thenEnd)
        link.peer.endOrderly();
    QVERIFY(QTest::qWaitFor([&] { return !got.isEmpty(); }, Timeout));
    QCOMPARE(got, QByteArray("v\xE4ntar"));
    QStringList expected(ignored + 1, DataArrival);
    if (thenEnd) {
        expected.append(Close);
        QVERIFY(link.events->waitFor(Close));
    }
    settle();
    QCOMPARE(raised, ignored + 1);
    QCOMPARE(link.events->names, expected);
}

// Data that a handler leaves is raised again on a later pass of the event
// loop, not over and over within one: the rest of the program (here an event
// that the first raise queued) runs in between.
void TestSocketComponent::dataLeftWaitsForTheNextPass()
{
    Link link;
    QVERIFY(openLink(link, true, false));
    SocketComponent &socket = *link.socket;
    constexpr int Bound = 100; // raises before the handler gives in and takes the data
    QObject context;
    int raised = 0;
    bool queuedRan = false;
    bool ranBeforeTaken = false;
    QByteArray got;
    connect(&socket, &SocketComponent::DataArrivalEvent, &context, [&] {
        if (++raised == 1) {
            QMetaObject::invokeMethod(
                &context, [&] { queuedRan = true; }, Qt::QueuedConnection);
            return;
        }
        if (!queuedRan && raised < Bound)
            return;
        ranBeforeTaken = queuedRan;
        got = socket.GetData();
    });

    QVERIFY(link.peer.send("kvar"));
    QVERIFY(QTest::qWaitFor([&] { return !got.isEmpty(); }, Timeout));
    QCOMPARE(got, QByteArray("kvar"));
    QVERIFY2(ranBeforeTaken, qPrintable(u"raised %1 times first"_s.arg(raised)));
}

void TestSocketComponent::partOfAReadLeavesTheRestForLater_data()
{
    QTest::addColumn<int>("take"); // bytes a handler takes at most
    QTest::addColumn<bool>("thenEnd"); // the peer ends after its second send

    QTest::newRow("a byte at a time") << 1 << false;
    QTest::newRow("three at a time, then the end") << 3 << true;
}

// A handler that takes part of a read gets the rest with a DataArrival of
// its own (in a later pass: dataLeftWaitsForTheNextPass), before anything
// that was read after it; the
// count is what is left, and the peer's end waits behind all of it.
void TestSocketComponent::partOfAReadLeavesTheRestForLater()
{
    QFETCH(int, take);
    QFETCH(bool, thenEnd);

    Link link;
    QVERIFY(openLink(link, true, false));
    SocketComponent &socket = *link.socket;
    QObject context;
    QList<QByteArray> parts;
    QList<qint32> counts;
    QList<qint64> pendingBefore;
    bool secondSent = false;
    connect(&socket, &SocketComponent::DataArrivalEvent, &context, [&](qint32 count) {
        counts.append(count);
        pendingBefore.append(socket.PendingInput());
        if (parts.isEmpty()) {
            // Sent while the first read is being handed over: it is read
            // behind the rest of the first.
            secondSent = link.peer.send("XYZ");
            if (thenEnd)
                link.peer.endOrderly();
            QVERIFY(QTest::qWaitFor([&] { return unreadBy(socket, link.peer) == 0; }, Timeout));
        }
        const qsizetype shown = socket.PeekData().size();
        parts.append(socket.GetData(take));
        QCOMPARE(shown, qsizetype(count));
    });

    QVERIFY(link.peer.send("abcdefg"));
    QVERIFY2(QTest::qWaitFor([&] { return parts.join().size() == 10; }, Timeout),
             "waited for all ten bytes to be handed over");
    if (thenEnd)
        QVERIFY2(link.events->waitFor(Close), "waited for the peer's end");
    settle();
    QVERIFY(secondSent);
    QCOMPARE(parts.join(), QByteArray("abcdefgXYZ"));
    for (const QByteArray &part : parts)
        QVERIFY(part.size() >= 1 && part.size() <= take);
    // Each raise counts what is left of its read; the second read begins
    // only once the first is all taken.
    QList<qint32> expected;
    for (const qsizetype size : {7, 3}) {
        for (qsizetype left = size; left > 0; left -= take)
            expected.append(qint32(left));
    }
    QCOMPARE(counts, expected);
    // Before the second send, then with the second read queued behind.
    QCOMPARE(pendingBefore.first(), qint64(7));
    QCOMPARE(pendingBefore.at(1), qint64(10 - take));
    QCOMPARE(socket.PendingInput(), qint64(0));
    QCOMPARE(link.events->names.count(Close), thenEnd ? 1 : 0);
    if (thenEnd)
        QCOMPARE(link.events->names.last(), Close);
}

// A peer that resets while its socket's handler yields: the reset is read
// once and waits for the handler to return. The socket watches nothing
// meanwhile, and epoll, which reports a hang-up whatever was asked for, does
// not hand it to the socket again in every pass.
void TestSocketComponent::aResetWhileItsHandlerYieldsIsReadOnce()
{
    Link link;
    QVERIFY(openLink(link, true, false));
    SocketComponent &socket = *link.socket;
    constexpr int Yields = 300;
    std::uint64_t events = 0;
    bool endRead = false;
    int raised = 0;
    connect(&socket, &SocketComponent::DataArrivalEvent, this, [&] {
        if (++raised > 1)
            return;
        QCOMPARE(socket.GetData(), QByteArray("f\xF6rst"));
        const int peerPort = link.peer.localPort();
        link.peer.reset();
        // Until the kernel has given the connection up, and a few passes
        // more to read the reset; then the yields are counted.
        const auto gone = [&] { return LoadKit::receiveQueue(socket.LocalPort(), peerPort) < 0; };
        for (int i = 0; i < 100000 && !gone(); ++i)
            yieldToEventLoop();
        for (int i = 0; i < 100; ++i)
            yieldToEventLoop();
        endRead = gone();
        const std::uint64_t before = SocketHub::socketEvents();
        for (int i = 0; i < Yields; ++i)
            yieldToEventLoop();
        events = SocketHub::socketEvents() - before;
    });
    QVERIFY(link.peer.send("f\xF6rst"));
    QVERIFY2(
        link.events->waitFor(errorEvent(SocketErrors::ConnectionReset)),
        qPrintable(u"waited for the reset's Error; got %1"_s.arg(link.events->names.join(u", "))));
    QVERIFY2(endRead, "the kernel kept the connection while the handler yielded");
    qInfo("%llu socket events in %d yields after the reset", qulonglong(events), Yields);
    QVERIFY2(events <= 5, qPrintable(u"%1 events in %2 yields"_s.arg(events).arg(Yields)));
    QCOMPARE(raised, 1);
    QCOMPARE(link.events->names.count(errorEvent(SocketErrors::ConnectionReset)), 1);
}

void TestSocketComponent::piecesOfOneMessageAreJoined_data()
{
    QTest::addColumn<QString>("pieces");
    QTest::addColumn<bool>("ownerKnowsLines"); // EndsWithNewline
    QTest::addColumn<QString>("messages");

    QTest::newRow("two whole segments, then the rest") << u"2s|5"_s << false << u"2s+5"_s;
    QTest::newRow("one segment, another, then the rest") << u"1s|1s|5"_s << false << u"2s+5"_s;
    QTest::newRow("a byte past the segments: whole") << u"2s+1|5"_s << false << u"2s+1|5"_s;
    QTest::newRow("a short piece: whole") << u"5|2s+1"_s << false << u"5|2s+1"_s;
    // TCP's estimate of the segments that come is the longest so far.
    QTest::newRow("a line longer than any before it: whole")
        << u"100|700|5"_s << false << u"100|700|5"_s;
    QTest::newRow("lines as long as the one before: whole")
        << u"600|600|600"_s << false << u"600|600|600"_s;
    QTest::newRow("a piece its owner calls cut") << u"abc|def\n"_s << true << u"7"_s;
    QTest::newRow("a piece its owner calls whole") << u"abc\n|def\n"_s << true << u"4|4"_s;
}

// The pieces of a message come in reads of their own. One that ends on a
// segment's end, or that the socket's owner calls cut, is joined to what
// comes next, and the message is raised once; one that does not stands as a
// message of its own. ("messages" gives the sizes of what is raised.)
void TestSocketComponent::piecesOfOneMessageAreJoined()
{
    QFETCH(QString, pieces);
    QFETCH(bool, ownerKnowsLines);
    QFETCH(QString, messages);

    PiecedLink pieced(false, ownerKnowsLines);
    QVERIFY(pieced.opened);
    Link &link = pieced.link;
    const int segment = pieced.segment();
    QVERIFY2(segment > 0 && segment <= ClampedSegment, qPrintable(QString::number(segment)));

    const QList<QByteArray> sent = piecesOf(pieces, segment);
    QVERIFY(sendReadByRead(link, sent));
    QVERIFY(link.events->waitForBytes(sent.join().size()));
    settle();
    QCOMPARE(sizesOf(link.events->reads), sizesOf(piecesOf(messages, segment)));
    QVERIFY(link.events->received == sent.join());
}

void TestSocketComponent::aReaderThatLagsGetsWholeMessages_data()
{
    QTest::addColumn<bool>("accepted");

    QTest::newRow("segments of a LAN") << false;
    QTest::newRow("loopback's segments") << true;
}

// A reader that lags lets its window fill, and at the window's edge the
// peer's kernel sends what fits: a piece of a segment, in the middle of a
// message. The window thread here sleeps most of the time while a peer sends
// each message in one go; every message still comes as one.
void TestSocketComponent::aReaderThatLagsGetsWholeMessages()
{
    QFETCH(bool, accepted);

    PiecedLink pieced(accepted, false);
    QVERIFY(pieced.opened);
    Link &link = pieced.link;
    constexpr int Messages = 12;
    constexpr qsizetype Size = 300000;

    std::atomic<int> handled {0};
    std::atomic<bool> failed {false};
    std::thread peer([&] {
        const int fd = link.peer.fd();
        for (int i = 0; i < Messages && !failed; ++i) {
            const QByteArray message(Size, char('a' + i));
            int on = 1;
            setsockopt(fd, IPPROTO_TCP, TCP_CORK, &on, sizeof on);
            if (!RawTcp::sendAll(fd, message.constData(), std::size_t(message.size())))
                failed = true;
            on = 0;
            setsockopt(fd, IPPROTO_TCP, TCP_CORK, &on, sizeof on);
            // The next message once this one has been handled.
            for (int ms = 0; handled.load() <= i && ms < Timeout && !failed; ++ms)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    });
    const auto stopPeer = qScopeGuard([&] {
        failed = true;
        peer.join();
    });
    QTimer lag;
    connect(&lag, &QTimer::timeout,
            [] { std::this_thread::sleep_for(std::chrono::milliseconds(3)); });
    lag.start(0);
    connect(link.socket, &SocketComponent::DataArrivalEvent, this, [&] {
        if (link.events->received.size() % Size == 0)
            handled = int(link.events->received.size() / Size);
    });
    QVERIFY(link.events->waitForBytes(Messages * Size, 60000));
    lag.stop();
    settle();
    QCOMPARE(sizesOf(link.events->reads), QList<qsizetype>(Messages, Size));
}

void TestSocketComponent::aPieceWaitsForItsRestAtMostABound_data()
{
    QTest::addColumn<QString>("piece");
    QTest::addColumn<bool>("ownerKnowsLines");
    QTest::addColumn<QString>("end"); // what the peer does after it: "", "end", "reset"
    QTest::addColumn<QStringList>("events");

    QTest::newRow("whole segments, and no more")
        << u"2s"_s << false << QString() << QStringList {DataArrival};
    QTest::newRow("cut by its owner's rule, and no more")
        << u"abc"_s << true << QString() << QStringList {DataArrival};
    QTest::newRow("whole segments, then the end")
        << u"2s"_s << false << u"end"_s << QStringList {DataArrival, Close};
    QTest::newRow("cut by its owner's rule, then the end")
        << u"abc"_s << true << u"end"_s << QStringList {DataArrival, Close};
    QTest::newRow("whole segments, then a reset")
        << u"2s"_s << false << u"reset"_s
        << QStringList {DataArrival, errorEvent(SocketErrors::ConnectionReset)};
}

// A piece that looks cut and gets no rest is raised as it came: once the
// bound has passed, not before, or as soon as the peer has ended its stream
// or reset it, before the end is raised.
void TestSocketComponent::aPieceWaitsForItsRestAtMostABound()
{
    QFETCH(QString, piece);
    QFETCH(bool, ownerKnowsLines);
    QFETCH(QString, end);
    QFETCH(QStringList, events);

    PiecedLink pieced(false, ownerKnowsLines);
    QVERIFY(pieced.opened);
    Link &link = pieced.link;
    const QList<QByteArray> sent = piecesOf(piece, pieced.segment());
    QElapsedTimer sinceRead;
    qint64 raisedAfter = -1;
    QObject context;
    connect(link.socket, &SocketComponent::DataArrivalEvent, &context,
            [&] { raisedAfter = sinceRead.elapsed(); });
    QVERIFY(sendReadByRead(link, sent, &sinceRead));
    QCOMPARE(link.events->names, QStringList());
    if (end == u"end")
        link.peer.endOrderly();
    else if (end == u"reset")
        link.peer.reset();

    QVERIFY(QTest::qWaitFor([&] { return link.events->names.size() == events.size(); }, Timeout));
    settle();
    QCOMPARE(link.events->names, events);
    QCOMPARE(link.events->reads, sent);
    if (end.isEmpty()) {
        // A timer may fire a little early, never a whole tenth.
        QVERIFY2(raisedAfter >= SocketComponent::RestWaitMs * 9 / 10,
                 qPrintable(u"raised %1 ms after its read"_s.arg(raisedAfter)));
    }
}

void TestSocketComponent::aMessageStopsAtItsLimit_data()
{
    QTest::addColumn<qsizetype>("limit"); // 0: the default
    QTest::addColumn<qsizetype>("size"); // sent in one send, no line break in it
    QTest::addColumn<QList<qsizetype>>("messages");

    QTest::newRow("at a limit of 1000")
        << qsizetype(1000) << qsizetype(1000) << QList<qsizetype> {1000};
    QTest::newRow("past a limit of 1000")
        << qsizetype(1000) << qsizetype(2500) << QList<qsizetype> {1000, 1000, 500};
    QTest::newRow("at the default, MaxReadSize") << qsizetype(0) << SocketComponent::MaxReadSize
                                                 << QList<qsizetype> {SocketComponent::MaxReadSize};
    QTest::newRow("past the default") << qsizetype(0) << SocketComponent::MaxReadSize + 10
                                      << QList<qsizetype> {SocketComponent::MaxReadSize, 10};
}

// A message that its owner would still call cut is handed on once it has
// reached its limit, and what follows is the next.
void TestSocketComponent::aMessageStopsAtItsLimit()
{
    QFETCH(qsizetype, limit);
    QFETCH(qsizetype, size);
    QFETCH(QList<qsizetype>, messages);

    PiecedLink pieced(true, true);
    QVERIFY(pieced.opened);
    Link &link = pieced.link;
    if (limit > 0)
        link.socket->setMessageLimit(limit);
    const QByteArray stream = piecesOf(QString::number(size), 0).constFirst();
    QVERIFY(link.peer.send(stream));
    QVERIFY(link.events->waitForBytes(size));
    settle();
    QCOMPARE(sizesOf(link.events->reads), messages);
    QVERIFY(link.events->received == stream);
}

void TestSocketComponent::yieldingHandlerGetsItsOwnEventsAfterwards_data()
{
    QTest::addColumn<QString>("meanwhile"); // what the socket's peer does during the yield
    QTest::addColumn<QString>("afterwards");

    QTest::newRow("more data") << u"sends"_s << u"A: tv\xE5"_s;
    QTest::newRow("the end") << u"ends"_s << u"A Close"_s;
    QTest::newRow("a reset") << u"resets"_s << u"A Error 10054"_s;
}

// A DataArrival handler that yields does not see its own socket's next event
// nested inside it: that comes after it has returned. Another socket's data
// is handled inside the yield.
void TestSocketComponent::yieldingHandlerGetsItsOwnEventsAfterwards()
{
    QFETCH(QString, meanwhile);
    QFETCH(QString, afterwards);

    Acceptor acceptor(false);
    RawEnd peerA(LoadKit::connectTo(acceptor.port()));
    RawEnd peerB(LoadKit::connectTo(acceptor.port()));
    QVERIFY(acceptor.waitFor(2));
    SocketComponent *a = acceptor.takenFrom(peerA).socket;
    SocketComponent *b = acceptor.takenFrom(peerB).socket;
    QVERIFY(a && b);

    QStringList log;
    connect(a, &SocketComponent::DataArrivalEvent, this, [&] {
        const QString got = QString::fromLatin1(a->GetData());
        if (!log.isEmpty()) {
            log.append(u"A: "_s + got);
            return;
        }
        log.append(u"A begins: "_s + got);
        if (meanwhile == u"sends")
            peerA.send("tv\xE5");
        else if (meanwhile == u"ends")
            peerA.endOrderly();
        else
            peerA.reset();
        peerB.send("b");
        const QDeadlineTimer deadline(Timeout);
        while (!log.contains(u"B: b"_s) && !deadline.hasExpired())
            yieldToEventLoop();
        log.append(u"A ends"_s);
    });
    connect(a, &SocketComponent::CloseEvent, this, [&] { log.append(u"A Close"_s); });
    connect(a, &SocketComponent::ErrorEvent, this,
            [&](qint16 number) { log.append(u"A Error "_s + QString::number(number)); });
    connect(b, &SocketComponent::DataArrivalEvent, this,
            [&] { log.append(u"B: "_s + QString::fromLatin1(b->GetData())); });

    QVERIFY(peerA.send("ett"));
    QVERIFY(QTest::qWaitFor([&] { return log.size() >= 4; }, Timeout));
    settle();
    QCOMPARE(log, (QStringList {u"A begins: ett"_s, u"B: b"_s, u"A ends"_s, afterwards}));
}

void TestSocketComponent::sendKeepsWhatTheKernelCannotTake_data()
{
    QTest::addColumn<bool>("pieces"); // each message sent as shared pieces, or as one text

    QTest::newRow("texts") << false;
    QTest::newRow("pieces") << true;
}

// A peer that does not read: SendData hands the kernel what it takes and
// keeps the rest, PendingOutput grows by each further message, and once the
// peer reads, everything arrives, in order.
void TestSocketComponent::sendKeepsWhatTheKernelCannotTake()
{
    QFETCH(bool, pieces);

    Link link;
    QVERIFY(openLink(link, true, true, 64 * 1024));
    SocketComponent &socket = *link.socket;
    auto send = [&](const QByteArray &message) {
        if (!pieces)
            return socket.SendData(message);
        const qsizetype half = message.size() / 2;
        return socket.SendData(std::vector<SharedBytes> {
            {message, 0, half}, {message, half, half}, {message, half, message.size()}});
    };

    const QList<QByteArray> messages {pattern(Flood, 'a'), pattern(100000, 'b'), "slut"};
    QVERIFY(send(messages[0]));
    const qint64 kept = socket.PendingOutput();
    QVERIFY2(kept > 0 && kept <= Flood, qPrintable(QString::number(kept)));
    QVERIFY(send(messages[1]));
    QCOMPARE(socket.PendingOutput(), kept + messages[1].size());
    QVERIFY(send(messages[2]));
    QCOMPARE(socket.PendingOutput(), kept + messages[1].size() + messages[2].size());

    const QByteArray all = messages[0] + messages[1] + messages[2];
    const QByteArray got = link.peer.read(all.size(), nullptr, 60000);
    QCOMPARE(got.size(), all.size());
    QVERIFY(got == all);
    QVERIFY(QTest::qWaitFor([&] { return socket.PendingOutput() == 0; }, Timeout));
    QCOMPARE(socket.State(), int(SocketComponent::Connected));
    QVERIFY(link.events->names.isEmpty());
}

void TestSocketComponent::sendQueueLimit_data()
{
    QTest::addColumn<qint64>("limit");
    QTest::addColumn<QList<qsizetype>>("sizes"); // of the messages, in order
    QTest::addColumn<int>("refused"); // the send that cuts the connection off; -1 none

    // A queued message of one piece costs its bytes and a fixed overhead.
    constexpr qsizetype Overhead =
        SocketComponent::QueuedPieceOverhead + SocketComponent::QueuedMessageOverhead;
    QTest::newRow("no limit") << qint64(0) << QList<qsizetype> {Flood, MiB, MiB, 1} << -1;
    QTest::newRow("the message being sent does not count")
        << qint64(64 * 1024) << QList<qsizetype> {Flood, 64 * 1024 - Overhead, 1} << -1;
    QTest::newRow("what waits behind it does")
        << qint64(64 * 1024) << QList<qsizetype> {Flood, 64 * 1024 - Overhead, 1, 1} << 3;
    // 661 of them cost 65,439 bytes; 662 more than 64 KiB.
    QList<qsizetype> small {Flood};
    small.insert(1, 1010, 1);
    QTest::newRow("one-byte messages at what they cost")
        << qint64(64 * 1024) << small << int(1 + 64 * 1024 / (1 + Overhead) + 1);
}

// With a limit, a send that finds more than the limit waiting behind the
// message being sent cuts the connection off: the send fails, and Error
// 10055 follows from the event loop.
void TestSocketComponent::sendQueueLimit()
{
    QFETCH(qint64, limit);
    QFETCH(QList<qsizetype>, sizes);
    QFETCH(int, refused);

    Link link;
    QVERIFY(openLink(link, true, true, 64 * 1024));
    SocketComponent &socket = *link.socket;
    Events &events = *link.events;
    socket.setSendQueueLimit(limit);

    QByteArray sent;
    for (int i = 0; i < sizes.size(); ++i) {
        const QByteArray message = pattern(sizes[i], char('a' + i));
        const bool taken = socket.SendData(message);
        if (i == 0)
            QVERIFY2(socket.PendingOutput() > 0, "the kernel took the whole first message");
        QCOMPARE(taken, i != refused);
        QVERIFY2(events.names.isEmpty(), "an event was raised inside SendData");
        if (!taken)
            break;
        sent += message;
    }

    if (refused < 0) {
        QVERIFY(link.peer.read(sent.size(), nullptr, 60000) == sent);
        QVERIFY(socket.SendData("mer"));
        QCOMPARE(link.peer.read(3), QByteArray("mer"));
        QCOMPARE(socket.State(), int(SocketComponent::Connected));
        QVERIFY(events.names.isEmpty());
        return;
    }

    QVERIFY(isNeitherClosedNorConnected(socket.State()));
    QCOMPARE(socket.PendingOutput(), 0);
    QVERIFY(!socket.SendData("mer"));
    const QString cutOff = errorEvent(SocketErrors::NoBufferSpace);
    QVERIFY(events.waitFor(cutOff));
    QCOMPARE(events.description, u"Slut på buffertutrymme"_s);
    QVERIFY(isNeitherClosedNorConnected(events.states[0]));
    // The connection is given up: the peer reads what the kernel had
    // taken, a beginning of what was sent, and then the end.
    End ended = End::None;
    const QByteArray got = link.peer.readToEnd(&ended, 60000);
    QVERIFY(ended != End::None);
    QVERIFY(sent.startsWith(got));
    settle();
    QCOMPARE(events.names, QStringList {cutOff});
    socket.Close();
    QCOMPARE(socket.State(), int(SocketComponent::Closed));
}

void TestSocketComponent::aStoppedPeerHoldsWhatItsQueueCounts_data()
{
    QTest::addColumn<qsizetype>("size");
    QTest::newRow("time replies, 17 bytes") << qsizetype(17);
    QTest::newRow("frames of 1 KiB") << qsizetype(1024);
    QTest::newRow("frames of 64 KiB") << qsizetype(64 * 1024);
    QTest::newRow("frames of 1 MiB") << MiB;
}

// Messages of one size, each in a buffer of its own as a reply is, or a
// frame once the other clients have had it, sent to a peer that never
// reads, until its send queue limit cuts it off: what the process's heap
// held then is the limit and the message being sent, within a few percent.
void TestSocketComponent::aStoppedPeerHoldsWhatItsQueueCounts()
{
    QFETCH(qsizetype, size);
    if (LoadKit::sanitized())
        QSKIP("the sanitizers' allocators hand out blocks of sizes of their own");
    constexpr qint64 Limit = 16 * MiB;
    Link link;
    QVERIFY(openLink(link, true, true, 4096));
    SocketComponent &socket = *link.socket;
    socket.setSendQueueLimit(Limit);
    settle();
    const qint64 before = LoadKit::heapBytes();
    qint64 peak = before;
    const qint64 every = std::max<qint64>(1, Limit / (size + 100) / 2000);
    qint64 sent = 0;
    for (;; ++sent) {
        QByteArray message(size, char('a' + sent % 26));
        if (!socket.SendData(message))
            break;
        message = QByteArray();
        if (sent % every == 0)
            peak = std::max(peak, LoadKit::heapBytes());
        QVERIFY2(sent < Limit, "never cut off");
    }
    const qint64 held = peak - before;
    qInfo("%lld messages of %lld bytes sent; the heap held %lld bytes more, %.3f x the limit", sent,
          qint64(size), held, double(held) / double(Limit));
    QVERIFY2(held <= Limit + size + Limit / 50, "the queue held more than it counted");
    QVERIFY2(held >= Limit - Limit / 20, "the queue counted more than it held");
    QVERIFY(link.events->waitFor(errorEvent(SocketErrors::NoBufferSpace)));
}

// A connection cut off by its send queue limit while input waits behind its
// handler: the input goes with it, before anyone calls Close().
void TestSocketComponent::aCutOffConnectionLetsGoOfItsInput()
{
    Link link;
    QVERIFY(openLink(link, true, false, 64 * 1024));
    SocketComponent &socket = *link.socket;
    const QByteArray more = pattern(256 * 1024, 'm');
    qint64 queuedInput = 0;
    bool refused = false;
    int raised = 0;
    connect(&socket, &SocketComponent::DataArrivalEvent, this, [&] {
        if (++raised > 1)
            return;
        socket.GetData();
        std::thread sender([&] { LoadKit::sendAll(link.peer.fd(), more, 60000); });
        for (int i = 0; i < 100000 && socket.PendingInput() < more.size(); ++i)
            yieldToEventLoop();
        sender.join();
        queuedInput = socket.PendingInput();
        socket.setSendQueueLimit(1);
        // The first message does not count, the second is the first behind
        // it, the third finds that one waiting.
        refused = socket.SendData(pattern(4 * 1024 * 1024, 'u')) && socket.SendData("a")
            && !socket.SendData("b");
    });
    QVERIFY(link.peer.send("f\xF6rst"));
    QVERIFY2(link.events->waitFor(errorEvent(SocketErrors::NoBufferSpace)),
             "waited for the cut-off's Error");
    QCOMPARE(queuedInput, more.size());
    QVERIFY(refused);
    QVERIFY(isNeitherClosedNorConnected(socket.State()));
    QCOMPARE(socket.PendingInput(), qint64(0));
    QCOMPARE(socket.PendingOutput(), qint64(0));
    QCOMPARE(socket.GetData(), QByteArray());
    settle();
    QCOMPARE(raised, 1);
}

void TestSocketComponent::aFullKernelBufferCostsNoSends_data()
{
    QTest::addColumn<int>("sockets");
    QTest::addColumn<bool>("sendBetween"); // each yield follows a message queued on every socket

    QTest::newRow("one socket") << 1 << false;
    QTest::newRow("fifty sockets") << 50 << false;
    QTest::newRow("fifty sockets, a message queued before each yield") << 50 << true;
}

// Sockets whose peers do not read, with more queued than the kernel takes:
// the kernel holds at most about MaxKernelUnsent of each, and a yield tries
// none of them again (no sendmsg at all) until epoll reports one writable.
// Once the peers read, everything arrives, in order.
void TestSocketComponent::aFullKernelBufferCostsNoSends()
{
    QFETCH(int, sockets);
    QFETCH(bool, sendBetween);
    constexpr int Yields = 200;

    Acceptor acceptor;
    std::vector<RawEnd> peers;
    for (int i = 0; i < sockets; ++i) {
        peers.emplace_back(LoadKit::connectTo(acceptor.port(), 1, true, 4096));
        QVERIFY(peers.back().isOpen());
    }
    QVERIFY(acceptor.waitFor(sockets));
    std::vector<SocketComponent *> taken;
    for (const RawEnd &peer : peers) {
        taken.push_back(acceptor.takenFrom(peer).socket);
        QVERIFY(taken.back());
    }
    const QByteArray flood = pattern(Flood, 'f');
    for (SocketComponent *socket : taken) {
        QVERIFY(socket->SendData(flood));
        QVERIFY(socket->PendingOutput() > 0);
    }
    // What the kernel still takes of the first message, it takes now. It
    // holds little of it: what the peer's window lets through, and at most
    // MaxKernelUnsent (and one buffer of up to 64 KiB) that it has not sent.
    settle();
    for (std::size_t i = 0; i < peers.size(); ++i) {
        const qint64 held = LoadKit::sendQueue(taken[i]->LocalPort(), peers[i].localPort());
        QVERIFY2(held > 0 && held <= SocketComponent::MaxKernelUnsent + 128 * 1024,
                 qPrintable(u"the kernel holds %1 bytes for peer %2"_s.arg(held).arg(i)));
    }

    const std::uint64_t before = SocketHub::sendCalls();
    QByteArray expected = flood;
    for (int i = 0; i < Yields; ++i) {
        if (sendBetween) {
            const QByteArray line = "rad " + QByteArray::number(i) + "\r\n";
            for (SocketComponent *socket : taken)
                QVERIFY(socket->SendData(line));
            expected += line;
        }
        yieldToEventLoop();
    }
    const std::uint64_t calls = SocketHub::sendCalls() - before;
    qInfo("%d yields over %d full sockets: %llu sendmsg calls", Yields, sockets,
          static_cast<unsigned long long>(calls));
    QCOMPARE(calls, std::uint64_t(0));

    for (std::size_t i = 0; i < peers.size(); ++i) {
        const QByteArray got = peers[i].read(expected.size(), nullptr, 60000);
        QVERIFY2(got == expected,
                 qPrintable(
                     u"peer %1 got %2 of %3 bytes"_s.arg(i).arg(got.size()).arg(expected.size())));
    }
    QVERIFY(SocketHub::sendCalls() > before);
    QVERIFY(QTest::qWaitFor(
        [&] {
            return std::all_of(taken.begin(), taken.end(), [](SocketComponent *socket) {
                return socket->PendingOutput() == 0;
            });
        },
        Timeout));
}

// A message sent in parts, corked, leaves no piece of a segment at the
// kernel's end when a send is cut short: the kernel would send it by itself
// if the sender thread came back late.
void TestSocketComponent::aSendCutShortEndsOnAWholeSegment()
{
    PiecedLink pieced(false, false);
    QVERIFY(pieced.opened);
    const int fd = pieced.link.peer.fd();
    const int segment = pieced.segment();
    QVERIFY(segment > 0);
    const int roomy = 8 * 1024 * 1024;
    QCOMPARE(setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &roomy, sizeof roomy), 0);

    OutputQueue queue;
    const QByteArray message(1024 * 1024, 'x');
    queue.push({{message, 0, message.size()}}, nullptr);
    constexpr qint64 Budget = 300000;
    QVERIFY(Budget % segment != 0);
    const ssize_t sent = queue.sendFront(fd, Budget);
    QVERIFY2(sent > Budget - segment && sent <= Budget, qPrintable(QString::number(sent)));
    QCOMPARE(sent % segment, 0);
}

void TestSocketComponent::destroyedInItsOwnHandler_data()
{
    QTest::addColumn<QString>("event");

    QTest::newRow("ConnectionRequest") << u"ConnectionRequest"_s;
    QTest::newRow("Connect") << u"Connect"_s;
    QTest::newRow("DataArrival") << u"DataArrival"_s;
    QTest::newRow("DataArrival, after a yield") << u"DataArrival, after a yield"_s;
    QTest::newRow("DataArrival, with output waiting") << u"DataArrival, with output waiting"_s;
    QTest::newRow("Close") << u"Close"_s;
    QTest::newRow("Error") << u"Error"_s;
    QTest::newRow("Error, after a cut-off") << u"Error, after a cut-off"_s;
}

// A handler that destroys its own socket: nothing of the socket is touched
// afterwards (the sanitizer build sees to that), and its descriptor goes
// with it, so that the peer sees the end.
void TestSocketComponent::destroyedInItsOwnHandler()
{
    QFETCH(QString, event);

    QPointer<SocketComponent> socket = new SocketComponent;
    const auto cleanup = qScopeGuard([&] { delete socket.data(); });
    RawListener listener;
    RawEnd peer;
    int listenedPort = 0;
    bool destroyed = false;

    auto destroy = [&] {
        if (event.endsWith(u"after a yield"))
            yieldToEventLoop();
        if (event.endsWith(u"with output waiting"))
            socket->SendData(pattern(Flood, 'o'));
        delete socket.data();
        destroyed = true;
    };
    auto connectTo = [&](int port) {
        socket->setRemoteHost(u"127.0.0.1"_s);
        socket->setRemotePort(port);
        socket->Connect();
    };
    auto connectToPeer = [&] {
        connectTo(listener.port());
        peer = listener.accept();
        return QTest::qWaitFor([&] { return socket->State() == SocketComponent::Connected; },
                               Timeout);
    };

    if (event == u"ConnectionRequest") {
        connect(socket, &SocketComponent::ConnectionRequestEvent, this, destroy);
        socket->setLocalPort(0);
        socket->Listen();
        listenedPort = socket->LocalPort();
        peer = RawEnd(LoadKit::connectTo(listenedPort));
    } else if (event == u"Connect") {
        connect(socket, &SocketComponent::ConnectEvent, this, destroy);
        connectTo(listener.port());
        peer = listener.accept();
    } else if (event.startsWith(u"DataArrival")) {
        connect(socket, &SocketComponent::DataArrivalEvent, this, destroy);
        QVERIFY(connectToPeer());
        QVERIFY(peer.send("hej"));
    } else if (event == u"Close") {
        connect(socket, &SocketComponent::CloseEvent, this, destroy);
        QVERIFY(connectToPeer());
        peer.endOrderly();
    } else if (event == u"Error") {
        connect(socket, &SocketComponent::ErrorEvent, this, destroy);
        connectTo(TestListener::unusedPort());
    } else {
        connect(socket, &SocketComponent::ErrorEvent, this, destroy);
        QVERIFY(connectToPeer());
        socket->setSendQueueLimit(1);
        QVERIFY(socket->SendData(pattern(Flood, 'c')));
        QVERIFY(socket->SendData("ab"));
        QVERIFY(!socket->SendData("c"));
    }

    QVERIFY(QTest::qWaitFor([&] { return destroyed; }, Timeout));
    QVERIFY(socket.isNull());
    settle();
    if (peer.isOpen()) {
        End ended = End::None;
        peer.readToEnd(&ended, 30000);
        QVERIFY(ended != End::None);
    }
    if (listenedPort)
        QVERIFY2(!RawEnd(LoadKit::connectTo(listenedPort)).isOpen(), "the port still listens");
}

void TestSocketComponent::destroyedWithAnEventToCome_data()
{
    QTest::addColumn<QString>("toCome");

    QTest::newRow("Error of a cut-off") << u"cut-off"_s;
    QTest::newRow("Error of an address refused at once") << u"refused at once"_s;
    QTest::newRow("Connect") << u"Connect"_s;
    QTest::newRow("DataArrival") << u"DataArrival"_s;
}

// A socket destroyed with one of its events posted or waiting in the kernel:
// the event never comes, and nothing of the socket is touched.
void TestSocketComponent::destroyedWithAnEventToCome()
{
    QFETCH(QString, toCome);

    auto socket = std::make_unique<SocketComponent>();
    int raised = 0;
    QObject context;
    for (auto event : {&SocketComponent::ConnectEvent, &SocketComponent::CloseEvent})
        connect(socket.get(), event, &context, [&] { ++raised; });
    connect(socket.get(), &SocketComponent::DataArrivalEvent, &context, [&] { ++raised; });
    connect(socket.get(), &SocketComponent::ErrorEvent, &context, [&] { ++raised; });

    RawListener listener;
    RawEnd peer;
    socket->setRemoteHost(u"127.0.0.1"_s);
    if (toCome == u"refused at once") {
        socket->setRemoteHost(u"224.0.0.1"_s);
        socket->setRemotePort(9);
        socket->Connect();
    } else {
        socket->setRemotePort(listener.port());
        socket->Connect();
        // Taken without running the event loop, which would raise Connect.
        QVERIFY(waitQuietly([&] { return listener.waiting() == 1; }));
        peer = listener.accept();
        QVERIFY(peer.isOpen());
        if (toCome != u"Connect") {
            QVERIFY(QTest::qWaitFor([&] { return raised == 1; }, Timeout));
            raised = 0;
        }
        if (toCome == u"cut-off") {
            socket->setSendQueueLimit(1);
            QVERIFY(socket->SendData(pattern(Flood, 'c')));
            QVERIFY(socket->SendData("ab"));
            QVERIFY(!socket->SendData("c"));
        } else if (toCome == u"DataArrival") {
            QVERIFY(peer.send("hej"));
            QVERIFY(waitQuietly([&] { return unreadBy(*socket, peer) == 3; }));
        }
    }
    socket.reset();
    settle();
    QCOMPARE(raised, 0);
    if (peer.isOpen()) {
        End ended = End::None;
        peer.readToEnd(&ended, 30000);
        QVERIFY(ended != End::None);
    }
}

// Two sockets with data in the same pass of the event loop, each handler
// destroying the other: only the first handler runs.
void TestSocketComponent::destroyedByAnotherHandlerInTheSamePass()
{
    Acceptor acceptor;
    RawEnd peers[2] = {RawEnd(LoadKit::connectTo(acceptor.port())),
                       RawEnd(LoadKit::connectTo(acceptor.port()))};
    QVERIFY(acceptor.waitFor(2));
    QPointer<SocketComponent> sockets[2] = {acceptor.takenFrom(peers[0]).socket,
                                            acceptor.takenFrom(peers[1]).socket};
    QVERIFY(sockets[0] && sockets[1]);
    int raised = 0;
    for (int i = 0; i < 2; ++i) {
        connect(sockets[i], &SocketComponent::DataArrivalEvent, this, [&, other = 1 - i] {
            ++raised;
            delete sockets[other].data();
        });
    }

    for (int i = 0; i < 2; ++i)
        QVERIFY(peers[i].send("hej"));
    QVERIFY(waitQuietly([&] {
        return unreadBy(*sockets[0], peers[0]) == 3 && unreadBy(*sockets[1], peers[1]) == 3;
    }));
    QVERIFY(QTest::qWaitFor([&] { return raised > 0; }, Timeout));
    settle();
    QCOMPARE(raised, 1);
    QVERIFY(sockets[0].isNull() != sockets[1].isNull());
    const int gone = sockets[0].isNull() ? 0 : 1;
    End ended = End::None;
    peers[gone].readToEnd(&ended);
    QVERIFY(ended != End::None);
    QCOMPARE(sockets[1 - gone]->State(), int(SocketComponent::Connected));
}

void TestSocketComponent::portProperties_data()
{
    QTest::addColumn<QString>("property");
    QTest::addColumn<qint32>("value");
    QTest::addColumn<bool>("valid");

    for (const QString &property : {u"RemotePort"_s, u"LocalPort"_s}) {
        const QByteArray name = property.toLatin1();
        for (const qint32 value : {0, 1, 65535})
            QTest::addRow("%s %d", name.constData(), value) << property << value << true;
        for (const qint32 value : {-1, 65536, INT_MIN, INT_MAX})
            QTest::addRow("%s %d", name.constData(), value) << property << value << false;
    }
}

// A port outside 0..65535 is refused with InvalidPropertyValue and leaves
// the property as it was.
void TestSocketComponent::portProperties()
{
    QFETCH(QString, property);
    QFETCH(qint32, value);
    QFETCH(bool, valid);

    SocketComponent socket;
    const bool remote = property == u"RemotePort";
    auto set = [&](qint32 port) {
        remote ? socket.setRemotePort(port) : socket.setLocalPort(port);
    };
    auto get = [&] { return remote ? socket.RemotePort() : socket.LocalPort(); };

    set(4242);
    QCOMPARE(thrownBy([&] { set(value); }), valid ? 0 : SocketErrors::InvalidPropertyValue);
    QCOMPARE(get(), valid ? value : 4242);
    QCOMPARE(socket.State(), int(SocketComponent::Closed));
}

// Readable before any connection: the machine's address in dotted form.
void TestSocketComponent::localIpIsADottedAddress()
{
    const QString ip = SocketComponent::LocalIP();
    QHostAddress address;
    QVERIFY2(address.setAddress(ip), qPrintable(ip));
    QCOMPARE(address.protocol(), QAbstractSocket::IPv4Protocol);
    QCOMPARE(address.toString(), ip);
}

void TestSocketComponent::callsInAWrongStateThrow_data()
{
    QTest::addColumn<int>("state");
    QTest::addColumn<QString>("call");
    QTest::addColumn<int>("number");

    const int wrong = SocketErrors::WrongState;
    const struct
    {
        const char *name;
        int state;
    } states[] = {
        {"listening", SocketComponent::Listening},
        {"resolving a host name", SocketComponent::ResolvingHost},
        {"connecting", SocketComponent::Connecting},
        {"connected", SocketComponent::Connected},
        {"peer closed", SocketComponent::PeerClosed},
        {"failed", SocketComponent::Failed},
    };
    for (const auto &s : states)
        QTest::addRow("Connect, %s", s.name) << s.state << u"Connect"_s << wrong;
    for (const auto &s : states)
        QTest::addRow("Listen, %s", s.name) << s.state << u"Listen"_s << wrong;
    QTest::newRow("Accept on the listener itself")
        << int(SocketComponent::Listening) << u"Accept"_s << wrong;
    QTest::newRow("Accept, connected") << int(SocketComponent::Connected) << u"Accept"_s << wrong;
    QTest::newRow("Accept, peer closed")
        << int(SocketComponent::PeerClosed) << u"Accept"_s << wrong;
    QTest::newRow("Accept, failed") << int(SocketComponent::Failed) << u"Accept"_s << wrong;
    QTest::newRow("Accept of a request never made")
        << int(SocketComponent::Closed) << u"Accept 12345"_s << int(SocketErrors::InvalidArgument);
    QTest::newRow("Connect with no remote host")
        << int(SocketComponent::Closed) << u"Connect"_s << int(SocketErrors::DestinationRequired);
    QTest::newRow("Listen on a port in use")
        << int(SocketComponent::Closed) << u"Listen on a port in use"_s
        << int(SocketErrors::AddressInUse);
}

// A call that the state does not allow throws, raises nothing and leaves the
// socket as it was.
void TestSocketComponent::callsInAWrongStateThrow()
{
    QFETCH(int, state);
    QFETCH(QString, call);
    QFETCH(int, number);

    Scene scene;
    SocketComponent socket;
    Events events(socket);
    QVERIFY(scene.bring(socket, events, state));

    int thrown = -1;
    if (call == u"Connect") {
        if (state != SocketComponent::Closed && socket.RemoteHost().isEmpty())
            socket.setRemoteHost(u"127.0.0.1"_s);
        thrown = thrownBy([&] { socket.Connect(); });
    } else if (call == u"Listen") {
        thrown = thrownBy([&] { socket.Listen(); });
    } else if (call == u"Accept") {
        thrown = acceptInRequestHandler(socket);
    } else if (call == u"Accept 12345") {
        thrown = thrownBy([&] { socket.Accept(12345); });
    } else {
        const RawListener inUse;
        socket.setLocalPort(inUse.port());
        thrown = thrownBy([&] { socket.Listen(); });
    }
    QCOMPARE(thrown, number);
    QCOMPARE(socket.State(), state);
    events.names.removeAll(Request); // the listener's own, for Accept
    QCOMPARE(events.names, QStringList());
}

void TestSocketComponent::sendAndGetOutsideAConnection_data()
{
    QTest::addColumn<int>("state");

    QTest::newRow("closed") << int(SocketComponent::Closed);
    QTest::newRow("listening") << int(SocketComponent::Listening);
    QTest::newRow("resolving a host name") << int(SocketComponent::ResolvingHost);
    QTest::newRow("connecting") << int(SocketComponent::Connecting);
    QTest::newRow("peer closed") << int(SocketComponent::PeerClosed);
    QTest::newRow("failed") << int(SocketComponent::Failed);
}

// Outside a connection SendData fails and drops the text, and GetData has
// nothing; neither throws.
void TestSocketComponent::sendAndGetOutsideAConnection()
{
    QFETCH(int, state);

    Scene scene;
    SocketComponent socket;
    Events events(socket);
    QVERIFY(scene.bring(socket, events, state));

    const QByteArray text("ingen lyssnar");
    QVERIFY(!socket.SendData(text));
    QVERIFY(!socket.SendData(std::vector<SharedBytes> {{text, 0, text.size()}}));
    QVERIFY(!socket.SendData(QByteArray()));
    QCOMPARE(socket.PendingOutput(), 0);
    QCOMPARE(socket.GetData(), QByteArray());
    QCOMPARE(socket.State(), state);
    QCOMPARE(events.names, QStringList());
}

void TestSocketComponent::errorNumbers_data()
{
    QTest::addColumn<int>("number");
    QTest::addColumn<int>("windowsNumber"); // as the Windows Sockets number it
    QTest::addColumn<QList<int>>("errnos"); // the system's errors that map to it
    QTest::addColumn<QString>("description");

    using namespace SocketErrors;
    QTest::newRow("refused") << int(ConnectionRefused) << 10061 << QList<int> {ECONNREFUSED}
                             << u"Anslutningen nekades"_s;
    QTest::newRow("timed out") << int(TimedOut) << 10060 << QList<int> {ETIMEDOUT}
                               << u"Tidsgränsen för anslutningen överskreds"_s;
    QTest::newRow("reset") << int(ConnectionReset) << 10054 << QList<int> {ECONNRESET, EPIPE}
                           << u"Anslutningen återställdes av fjärrdatorn"_s;
    QTest::newRow("aborted") << int(ConnectionAborted) << 10053 << QList<int> {ECONNABORTED}
                             << u"Anslutningen avbröts"_s;
    QTest::newRow("no buffer space") << int(NoBufferSpace) << 10055 << QList<int> {ENOBUFS, ENOMEM}
                                     << u"Slut på buffertutrymme"_s;
    QTest::newRow("host not found")
        << int(HostNotFound) << 11001 << QList<int> {} << u"Värddatorn hittades inte"_s;
    QTest::newRow("host unreachable")
        << int(HostUnreachable) << 10065 << QList<int> {EHOSTUNREACH, EHOSTDOWN}
        << u"Ingen väg till värddatorn"_s;
    QTest::newRow("network unreachable") << int(NetworkUnreachable) << 10051
                                         << QList<int> {ENETUNREACH} << u"Nätverket kan inte nås"_s;
    QTest::newRow("network down") << int(NetworkDown) << 10050 << QList<int> {ENETDOWN}
                                  << u"Nätverket är nere"_s;
    QTest::newRow("not connected")
        << int(NotConnected) << 10057 << QList<int> {ENOTCONN} << u"Inte ansluten"_s;
    QTest::newRow("address in use")
        << int(AddressInUse) << 10048 << QList<int> {EADDRINUSE} << u"Adressen används redan"_s;
    QTest::newRow("address not available")
        << int(AddressNotAvailable) << 10049 << QList<int> {EADDRNOTAVAIL}
        << u"Adressen är inte tillgänglig"_s;
    QTest::newRow("too many sockets")
        << int(TooManyOpenSockets) << 10024 << QList<int> {EMFILE, ENFILE}
        << u"För många öppna anslutningar"_s;
    QTest::newRow("access denied")
        << int(AccessDenied) << 10013 << QList<int> {EACCES, EPERM} << u"Åtkomst nekad"_s;
    QTest::newRow("interrupted") << int(Interrupted) << 10004 << QList<int> {EINTR}
                                 << u"Anropet avbröts"_s;
    QTest::newRow("no destination")
        << int(DestinationRequired) << 10039 << QList<int> {} << u"Ingen fjärrvärd angiven"_s;
    // Errors of the system with no number of their own.
    QTest::newRow("invalid argument")
        << int(InvalidArgument) << 10022 << QList<int> {EINVAL, EBADF, ENOTSOCK, EPROTO}
        << u"Ogiltigt argument"_s;
    QTest::newRow("invalid property value")
        << InvalidPropertyValue << 380 << QList<int> {} << u"Ogiltigt egenskapsvärde"_s;
    QTest::newRow("wrong state") << WrongState << 40020 << QList<int> {}
                                 << u"Otillåten åtgärd i nuvarande läge"_s;
}

// The numbers that the client tests and shows, the system's errors behind
// them, and the Swedish text that goes with each.
void TestSocketComponent::errorNumbers()
{
    QFETCH(int, number);
    QFETCH(int, windowsNumber);
    QFETCH(QList<int>, errnos);
    QFETCH(QString, description);

    QCOMPARE(number, windowsNumber);
    for (const int error : errnos)
        QCOMPARE(int(SocketErrors::fromErrno(error)), number);
    QCOMPARE(SocketErrors::description(number), description);
    const SocketException exception(number);
    QCOMPARE(exception.number(), number);
    QCOMPARE(QString::fromUtf8(exception.what()), description);
}

void TestSocketComponent::everyNumberHasADescriptionOfItsOwn()
{
    using namespace SocketErrors;
    const int numbers[] = {Interrupted,         AccessDenied,
                           InvalidArgument,     TooManyOpenSockets,
                           DestinationRequired, AddressInUse,
                           AddressNotAvailable, NetworkDown,
                           NetworkUnreachable,  ConnectionAborted,
                           ConnectionReset,     NoBufferSpace,
                           NotConnected,        TimedOut,
                           ConnectionRefused,   HostUnreachable,
                           HostNotFound,        InvalidPropertyValue,
                           WrongState};
    const QString unknown = description(0);
    QCOMPARE(unknown, u"Okänt fel"_s);
    QCOMPARE(description(12345), unknown);
    std::set<QString> seen;
    for (const int number : numbers) {
        const QString text = description(number);
        QVERIFY2(!text.isEmpty() && text != unknown, qPrintable(QString::number(number)));
        QVERIFY2(seen.insert(text).second, qPrintable(text));
    }
}

// Events of the elements arrive through the array, with the element's index
// first; elements are added one after the highest only.
void TestSocketComponent::arrayRaisesEventsWithTheIndex()
{
    SocketArray array;
    QCOMPARE(array.UBound(), 0);
    QCOMPARE(array[0].State(), int(SocketComponent::Closed));
    QVERIFY(array[0].Tag().isEmpty());
    QCOMPARE(thrownBy([&] { array.Load(0); }), SocketErrors::InvalidArgument);
    QCOMPARE(thrownBy([&] { array.Load(2); }), SocketErrors::InvalidArgument);
    QCOMPARE(array.UBound(), 0);

    QStringList log;
    int ownEvents = 0;
    auto watchOwn = [&](SocketComponent &element) {
        connect(&element, &SocketComponent::ConnectionRequestEvent, this, [&] { ++ownEvents; });
        connect(&element, &SocketComponent::ConnectEvent, this, [&] { ++ownEvents; });
        connect(&element, &SocketComponent::DataArrivalEvent, this, [&] { ++ownEvents; });
        connect(&element, &SocketComponent::CloseEvent, this, [&] { ++ownEvents; });
        connect(&element, &SocketComponent::ErrorEvent, this, [&] { ++ownEvents; });
    };
    watchOwn(array[0]);
    connect(&array, &SocketArray::ConnectionRequestEvent, this, [&](qint16 index, qint32 id) {
        log.append(u"ConnectionRequest %1"_s.arg(index));
        SocketComponent &element = array.Load(array.UBound() + 1);
        watchOwn(element);
        if (thrownBy([&] { element.Accept(id); }))
            log.append(u"Accept failed"_s);
    });
    connect(&array, &SocketArray::ConnectEvent, this,
            [&](qint16 index) { log.append(u"Connect %1"_s.arg(index)); });
    connect(&array, &SocketArray::DataArrivalEvent, this, [&](qint16 index) {
        log.append(u"DataArrival %1: "_s.arg(index) + QString::fromLatin1(array[index].GetData()));
    });
    connect(&array, &SocketArray::CloseEvent, this,
            [&](qint16 index) { log.append(u"Close %1"_s.arg(index)); });
    connect(&array, &SocketArray::ErrorEvent, this, [&](qint16 index, qint16 number) {
        log.append(u"Error %1: %2"_s.arg(index).arg(number));
    });

    array[0].setLocalPort(0);
    array[0].Listen();
    RawEnd peer(LoadKit::connectTo(array[0].LocalPort()));
    QVERIFY(QTest::qWaitFor([&] { return !log.isEmpty(); }, Timeout));
    QCOMPARE(array.UBound(), 1);
    QCOMPARE(array[1].State(), int(SocketComponent::Connected));
    QVERIFY(peer.send("hej"));
    peer.endOrderly();
    QVERIFY(QTest::qWaitFor([&] { return log.contains(u"Close 1"_s); }, Timeout));
    QCOMPARE(log, (QStringList {u"ConnectionRequest 0"_s, u"DataArrival 1: hej"_s, u"Close 1"_s}));

    // An element that connects out (to the array's own listener), and one
    // that fails.
    log.clear();
    SocketComponent &out = array.Load(2);
    watchOwn(out);
    out.setRemoteHost(u"127.0.0.1"_s);
    out.setRemotePort(array[0].LocalPort());
    out.Connect();
    QVERIFY(QTest::qWaitFor([&] { return log.size() == 2; }, Timeout));
    QCOMPARE(array.UBound(), 3);
    SocketComponent &failing = array.Load(4);
    watchOwn(failing);
    failing.setRemoteHost(u"127.0.0.1"_s);
    failing.setRemotePort(TestListener::unusedPort());
    failing.Connect();
    QVERIFY(QTest::qWaitFor([&] { return log.size() == 3; }, Timeout));
    log.sort();
    QCOMPARE(log, (QStringList {u"Connect 2"_s, u"ConnectionRequest 0"_s, u"Error 4: 10061"_s}));
    QCOMPARE(ownEvents, 0);
}

QTEST_GUILESS_MAIN(TestSocketComponent)
#include "tst_socketcomponent.moc"
