// The programs on hosts apart, as on a LAN: the server, the real client and
// the suite's raw peers each on a host of their own (tests/e2e/netlab), on a
// switch whose links delay every frame by a few milliseconds with jitter, so
// that an ACK takes as long to come back as it does between two machines.
// Needs root and the packages of ./run test; skipped where the machine
// cannot make the network. Runs under tests/xsession, whose accessibility
// bus tells what the client's status line says.
#include "childprocess.h"
#include "connectionwatch.h"
#include "join.h"
#include "logviewcopy.h"
#include "network.h"
#include "programs.h"
#include "promptreader.h"
#include "rawpeers.h"
#include "rawtcp.h"
#include "socketcomponent.h"
#include "testpeer.h"
#include "wiretext.h"
#include "xsession.h"

#include <QElapsedTimer>
#include <QScopeGuard>
#include <QTest>
#include <QTimer>

#include <memory>
#include <vector>

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

using namespace EndToEnd;
using namespace Qt::StringLiterals;

Q_DECLARE_METATYPE(EndToEnd::JoinBy)

namespace {

const QByteArray CommandMarker(1, '\x01');
const QString Welcome = QStringLiteral("Välkomna! Här pratar vi om allt.");

// Each link delays a frame by 1 to 3 ms, both ways: a round trip between two
// hosts takes 4 to 12 ms, about what a LAN under load gives.
constexpr int DelayMs = 2;
constexpr int JitterMs = 1;

// The client gives a connection attempt this long (README.md), then says so.
constexpr int ConnectTimeoutMs = 20000;
const QString TimedOut = QStringLiteral("Status: Vilar - det gick ej att hitta servern");

// A raw reader on a host of its own, named: it reads the moment bytes arrive
// and keeps every read apart, as the client's read handler sees them.
std::unique_ptr<PromptReader> promptReader(const Network &network, const QString &host,
                                           const QString &address, int port, const QByteArray &name)
{
    int fd = -1;
    {
        const OnHost there(network, host);
        RawTcp::Options options;
        options.address = address.toStdString();
        options.blocking = true;
        fd = there.entered() ? RawTcp::connect(port, options) : -1;
    }
    if (fd >= 0) {
        const QByteArray announcement = CommandMarker + "anv:" + name;
        ::send(fd, announcement.constData(), std::size_t(announcement.size()), MSG_NOSIGNAL);
    }
    return std::make_unique<PromptReader>(fd);
}

// The reads among these that hold more than one frame, or part of one.
QStringList joinedReads(const std::vector<QByteArray> &reads)
{
    QStringList joined;
    for (const QByteArray &read : reads) {
        LoadKit::FrameSplitter splitter;
        int frames = 0;
        qsizetype whole = 0;
        splitter.feed(read, [&](const Frame &frame) {
            ++frames;
            whole += relayFrame(frame.name, frame.text).size();
        });
        if (frames != 1 || whole != read.size())
            joined.append(printable(read, 160));
    }
    return joined;
}

// What a client's connection from the suite's host sent and got back.
std::optional<Frame> typeALine(const KlientProgram &klient, int port, Observer &host,
                               const QString &line, QString *problem)
{
    const Desktop &desktop = klient.desktop();
    if (!desktop.waitActive(klient.window()))
        desktop.activate(klient.window());
    const std::optional<TcpCounts> before = klient.connection(port);
    if (!before) {
        *problem = QStringLiteral("the client had no connection to the server");
        return std::nullopt;
    }
    desktop.type(line);
    desktop.keys({QStringLiteral("Return")});
    if (!klient.waitForSent(port, before->sent + quint64(wireText(line).size()), 20000)) {
        *problem =
            QStringLiteral("the line typed after connecting was never sent; ") + klient.report();
        return std::nullopt;
    }
    std::optional<Frame> frame = host.waitForText(wireText(line), 20000);
    if (!frame)
        *problem = QStringLiteral("the line was sent but never came back to the host");
    return frame;
}

// What the client sends on connecting: the name announcement and the log request.
quint64 greetingSize(const QByteArray &name)
{
    return quint64((CommandMarker + "anv:" + name).size() + (CommandMarker + "log").size());
}

// The link delays of the tables below: a switch alone, a LAN under load,
// and a link as slow as a LAN ever is. Each frame is delayed by this, give
// or take the jitter, each way.
void addDelays()
{
    QTest::addColumn<int>("delayMs");
    QTest::newRow("no delay") << 0;
    QTest::newRow("2 ms") << 2;
    QTest::newRow("20 ms") << 20;
}

// A chat line as a person pastes a page into the input box: lines of 78
// characters, numbered, whose line breaks go on the wire as CR LF, so many
// that the line is size bytes on the wire.
QString pastedPage(qsizetype size)
{
    QString page;
    qsizetype wire = 0;
    for (int line = 1; wire < size; ++line) {
        if (!page.isEmpty()) {
            page += u'\n';
            wire += 2;
        }
        QString text = QStringLiteral("%1: Här står en rad av en inklistrad sida, lång nog att "
                                      "fylla ut raden ända hit.")
                           .arg(line, 5, 10, QChar(u'0'));
        text = text.leftJustified(78, u'.', true);
        text.truncate(qsizetype(std::min<qsizetype>(78, size - wire)));
        page += text;
        wire += text.size();
    }
    return page;
}

// Lines said one after another by a client on the server's host, each once
// the one before has come back, so that the log holds them in order. The
// wait for each is the socket's own: the server is a process of its own.
// Empty once the log holds the lines; otherwise what went wrong, and where.
QString fillLog(const Network &network, const QString &address, int port, int lines)
{
    const OnHost there(network, u"server"_s);
    const QByteArray name = wireText(u"Fyllare"_s);
    RawTcp::Options options;
    options.address = address.toStdString();
    options.blocking = true;
    const int fd = RawTcp::connect(port, options);
    if (fd < 0)
        return QStringLiteral("the filler could not connect: %1").arg(qt_error_string(errno));
    const auto closeFd = qScopeGuard([fd] { ::close(fd); });
    QElapsedTimer sinceStart;
    sinceStart.start();
    QByteArray got;
    QString problem;
    auto failed = [&](int line, const QString &what) {
        problem = QStringLiteral("the filler's line %1 of %2, after %3 ms: %4; it had %5")
                      .arg(line)
                      .arg(lines)
                      .arg(sinceStart.elapsed())
                      .arg(what, printable(got.right(200)));
        return false;
    };
    auto sendLine = [&](int line, const QByteArray &bytes) {
        return ::send(fd, bytes.constData(), std::size_t(bytes.size()), MSG_NOSIGNAL)
            == bytes.size()
            || failed(line, u"send: "_s + qt_error_string(errno));
    };
    auto waitFor = [&](int line, QByteArrayView text) {
        char buffer[65536];
        while (!got.contains(text)) {
            pollfd p {fd, POLLIN, 0};
            const int ready = ::poll(&p, 1, 20000);
            if (ready != 1)
                return failed(line,
                              ready == 0 ? u"nothing came for 20 s"_s
                                         : u"poll: "_s + qt_error_string(errno));
            const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
            if (n <= 0)
                return failed(
                    line, n == 0 ? u"the server closed"_s : u"recv: "_s + qt_error_string(errno));
            got.append(buffer, qsizetype(n));
        }
        got.clear();
        return true;
    };
    // The server has the name once a time request behind it is answered.
    if (!sendLine(0, CommandMarker + "anv:" + name) || !sendLine(0, CommandMarker + "tim")
        || !waitFor(0, "Klockan: "))
        return problem;
    for (int i = 1; i <= lines; ++i) {
        const QByteArray line = wireText(QStringLiteral("Rad %1 av %2 i en lång eftermiddag.")
                                             .arg(i, 5, 10, QChar(u'0'))
                                             .arg(lines));
        if (!sendLine(i, line) || !waitFor(i, relayFrame(name, line)))
            return problem;
    }
    return {};
}

// The server's log as a new connection gets it, waiting until size bytes
// have come: a log reply has no end of its own to wait for.
QByteArray fetchLogOfSize(const Network &network, const QString &host, const QString &address,
                          int port, qsizetype size)
{
    const OnHost there(network, host);
    TestPeer peer(address, port);
    peer.send(CommandMarker + "log");
    peer.waitForBytes(size, 30000);
    // Nothing comes after it.
    peer.staysQuiet(200);
    return peer.received();
}

} // namespace

class TestNetwork : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();

    void serverTitleShowsItsHostsAddress();
    void joinFromAnotherHost_data();
    void joinFromAnotherHost();
    void burstReachesEveryReaderFrameByFrame();
    void newcomerGetsTheWholeHistory_data() { addDelays(); }
    void newcomerGetsTheWholeHistory();
    void pastedPageReachesEveryoneWhole_data() { addDelays(); }
    void pastedPageReachesEveryoneWhole();
    void connectingToAHostThatDropsEverythingTimesOut();

private:
    // A server on its host, with a host of the conversation on the
    // readers' host who has said the welcome.
    struct Room
    {
        std::unique_ptr<ServerProgram> server;
        std::unique_ptr<Observer> host;
        QString failure;
        QString address;
        int port = 0;
    };
    std::unique_ptr<Room> openRoom(const Network &on) const;
    std::unique_ptr<Room> openRoom() const { return openRoom(*network); }
    // The suite's network, or one of its own for the row's link delay.
    const Network *networkFor(int delayMs);

    std::unique_ptr<XSession> session;
    std::unique_ptr<Network> network;
    std::unique_ptr<Network> rowNetwork;
};

void TestNetwork::initTestCase()
{
    network = std::make_unique<Network>(
        DelayMs, JitterMs,
        QStringList {u"server"_s, u"klient"_s, u"readers"_s, u"speakers"_s, u"silent:drop"_s});
    if (network->unavailable())
        QSKIP(qPrintable(u"no network of hosts on this machine: "_s + network->failure()));
    QVERIFY2(network->failure().isEmpty(), qPrintable(network->failure()));
    session = std::make_unique<XSession>();
    QVERIFY2(session->failure().isEmpty(), qPrintable(session->failure()));
    qInfo("display %s; the server's host is %s", qPrintable(session->display()),
          qPrintable(network->address(u"server"_s)));
}

void TestNetwork::cleanupTestCase()
{
    session.reset();
    rowNetwork.reset();
    network.reset();
}

const Network *TestNetwork::networkFor(int delayMs)
{
    rowNetwork.reset();
    if (delayMs == DelayMs)
        return network.get();
    rowNetwork = std::make_unique<Network>(
        delayMs, delayMs > 0 ? JitterMs : 0,
        QStringList {u"server"_s, u"klient"_s, u"readers"_s, u"speakers"_s});
    return rowNetwork->failure().isEmpty() ? rowNetwork.get() : nullptr;
}

std::unique_ptr<TestNetwork::Room> TestNetwork::openRoom(const Network &on) const
{
    auto room = std::make_unique<Room>();
    room->server = std::make_unique<ServerProgram>(*session, on.runOn(u"server"_s));
    if (!room->server->failure().isEmpty()) {
        room->failure = room->server->failure();
        return room;
    }
    room->address = on.address(u"server"_s);
    room->port = room->server->port();
    const OnHost readers(on, u"readers"_s);
    if (!readers.entered()) {
        room->failure = QStringLiteral("the suite could not enter the readers' host");
        return room;
    }
    room->host = std::make_unique<Observer>(room->port, wireText(u"Värd"_s), room->address);
    if (!room->host->isConnected() || !room->host->say(wireText(Welcome), 20000))
        room->failure = QStringLiteral("the host's welcome did not come back from the server at %1")
                            .arg(room->address);
    return room;
}

// The server names the address it has on the network, where the clients
// find it, not loopback.
void TestNetwork::serverTitleShowsItsHostsAddress()
{
    ServerProgram server(*session, network->runOn(u"server"_s));
    QVERIFY2(server.failure().isEmpty(), qPrintable(server.failure()));
    QCOMPARE(server.localIP(), network->address(u"server"_s));
}

void TestNetwork::joinFromAnotherHost_data()
{
    QTest::addColumn<JoinBy>("by");
    QTest::addColumn<QString>("name");
    QTest::newRow("access keys") << JoinBy::AccessKeys << u"Åsa"_s;
    QTest::newRow("Tab and Space") << JoinBy::TabAndSpace << u"Örjan Ek"_s;
}

// A person on another host joins with the keyboard, gets the history and
// says a line, which comes back to the host under the person's name.
void TestNetwork::joinFromAnotherHost()
{
    QFETCH(JoinBy, by);
    QFETCH(QString, name);
    const std::unique_ptr<Room> room = openRoom();
    QVERIFY2(room->failure.isEmpty(), qPrintable(room->failure));
    std::optional<ServerLog> history;
    {
        const OnHost readers(*network, u"readers"_s);
        history = fetchLog(room->port, 20000, nullptr, room->address);
    }
    QVERIFY2(history, "the server's log did not come to the readers' host");

    KlientProgram klient(*session, network->runOn(u"klient"_s));
    QVERIFY2(klient.failure().isEmpty(), qPrintable(klient.failure()));
    const QString joined = join(klient, by, {name, QString::number(room->port), room->address});
    QVERIFY2(joined.isEmpty(), qPrintable(joined));
    if (!klient.waitForSent(room->port, greetingSize(wireText(name)), 20000))
        QFAIL(qPrintable(u"no connection from the client's host that sent the name and the log "
                         u"request; "_s
                         + klient.report()));

    QString problem;
    const QString line = u"Hej från en annan dator!"_s;
    const std::optional<Frame> frame = typeALine(klient, room->port, *room->host, line, &problem);
    QVERIFY2(frame, qPrintable(problem));
    QCOMPARE(frame->name, wireText(name));

    const std::optional<QString> shown = copyLogView(klient, klient.desktop().clipboard());
    QVERIFY2(shown, "Ctrl+A, Ctrl+C in the log view put nothing new on the clipboard");
    QVERIFY2(showsBlock(*shown, history->bytes),
             qPrintable(QStringLiteral("the log view does not show the history %1; it shows %2")
                            .arg(printable(history->bytes), printable(*shown))));
    QVERIFY2(showsBlock(*shown, relayFrame(frame->name, frame->text)),
             qPrintable(u"the log view does not show the line: "_s + printable(*shown)));
}

// Twenty people on another host say a line at once. Every frame reaches the
// raw readers, on a host of their own, as a read of its own, and the real
// client shows each line as an entry of its own, the newest on top.
void TestNetwork::burstReachesEveryReaderFrameByFrame()
{
    constexpr int Speakers = 20, Readers = 3;
    const std::unique_ptr<Room> room = openRoom();
    QVERIFY2(room->failure.isEmpty(), qPrintable(room->failure));

    std::vector<std::unique_ptr<PromptReader>> readers;
    for (int r = 0; r < Readers; ++r) {
        readers.push_back(promptReader(*network, u"readers"_s, room->address, room->port,
                                       wireText(QStringLiteral("Läsare %1").arg(r + 1))));
        QVERIFY2(readers.back()->isConnected(), "a reader could not connect from its host");
    }
    KlientProgram klient(*session, network->runOn(u"klient"_s));
    QVERIFY2(klient.failure().isEmpty(), qPrintable(klient.failure()));
    const QString joined =
        join(klient, JoinBy::AccessKeys, {u"Kalle"_s, QString::number(room->port), room->address});
    QVERIFY2(joined.isEmpty(), qPrintable(joined));
    if (!klient.waitForSent(room->port, greetingSize("Kalle"), 20000))
        QFAIL(qPrintable(u"no connection from the client's host that sent the name and the log "
                         u"request; "_s
                         + klient.report()));

    std::vector<std::unique_ptr<TestPeer>> speakers;
    {
        const OnHost there(*network, u"speakers"_s);
        QVERIFY(there.entered());
        for (int s = 0; s < Speakers; ++s) {
            speakers.push_back(std::make_unique<TestPeer>(room->address, room->port));
            QVERIFY2(speakers.back()->isConnected(), "a speaker could not connect from its host");
            speakers.back()->send(CommandMarker
                                  + "anv:" + wireText(QStringLiteral("Talare %1").arg(s + 1)));
        }
    }
    // Every speaker is named once a line of the last one comes back under
    // its name: the server reads each connection in turn.
    for (int s = 0; s < Speakers; ++s) {
        const QByteArray line = wireText(QStringLiteral("Här är talare %1.").arg(s + 1));
        speakers[std::size_t(s)]->send(line);
        const std::optional<Frame> frame = room->host->waitForText(line, 20000);
        QVERIFY2(frame, "a speaker's first line did not come back to the host");
        QCOMPARE(frame->name, wireText(QStringLiteral("Talare %1").arg(s + 1)));
    }
    // The readers have had the lines so far; the burst is what follows.
    const QByteArray lastFirst = wireText(QStringLiteral("Här är talare %1.").arg(Speakers));
    for (const auto &reader : readers) {
        QVERIFY2(QTest::qWaitFor(
                     [&] {
                         const std::vector<Frame> frames = reader->frames();
                         return !frames.empty() && frames.back().text == lastFirst;
                     },
                     20000),
                 "the last speaker's first line did not reach a reader");
    }
    // The frames leave the server in segments of their own: the slots send
    // each frame at once, never holding one back for the ACK of the last to
    // join it to the next, which put a burst of 20 into 3 segments. The
    // kernel may still add a frame to one it has queued and not yet sent
    // when the host's queue is full (TCP small queues): on a loaded machine
    // one burst in a few has 19 segments, or 14. So the bursts go on until
    // two of them have kept their frames apart, or two have not: most of
    // them must. Whether the reads keep the frames apart as well is up to the
    // link: one that delays by a timer's tick hands on the frames of one tick
    // together, and the client takes them apart again.
    constexpr quint32 FewestSegments = Speakers * 3 / 4;
    int apart = 0;
    int together = 0;
    QStringList joinedSegments;
    for (int burst = 1; apart < 2 && together < 2; ++burst) {
        std::vector<std::size_t> before;
        std::vector<quint32> segmentsBefore;
        for (const auto &reader : readers) {
            before.push_back(reader->reads().size());
            segmentsBefore.push_back(reader->dataSegmentsIn());
        }
        const QString head = QStringLiteral("Samtidigt-%1-").arg(burst);
        for (int s = 0; s < Speakers; ++s)
            speakers[std::size_t(s)]->send(wireText(head + QStringLiteral("%1!").arg(s + 1)));
        const QByteArray last = wireText(head);
        auto burstOf = [&](const PromptReader &reader) {
            std::vector<Frame> frames;
            for (const Frame &frame : reader.frames()) {
                if (frame.text.startsWith(last))
                    frames.push_back(frame);
            }
            return frames;
        };
        for (const auto &reader : readers) {
            QVERIFY2(QTest::qWaitFor([&] { return burstOf(*reader).size() >= Speakers; }, 30000),
                     "the burst's lines did not all reach a reader");
        }

        if (burst == 1) {
            // The client has every line of the burst, each an entry of its own.
            const std::vector<Frame> order = burstOf(*readers.front());
            const QByteArray newest = relayFrame(order.back().name, order.back().text);
            std::optional<QString> shown;
            const bool seen = copyLogViewUntil(
                klient, [&](const QString &text) { return showsBlock(text, newest); }, shown,
                30000);
            QVERIFY2(seen, "the client never showed the burst's last line");
            for (const Frame &frame : order)
                QVERIFY2(showsBlock(*shown, relayFrame(frame.name, frame.text) + "\r\n"),
                         qPrintable(u"the client does not show the line "_s + printable(frame.text)
                                    + u" as an entry of its own"_s));
        }

        QStringList thisBurst;
        for (std::size_t r = 0; r < readers.size(); ++r) {
            const quint32 segments = readers[r]->dataSegmentsIn() - segmentsBefore[r];
            if (segments < FewestSegments) {
                const std::vector<QByteArray> reads = readers[r]->reads();
                thisBurst.append(
                    QStringLiteral("burst %1: reader %2 got the %3 frames in %4 segments; reads "
                                   "that were not one frame: %5")
                        .arg(burst)
                        .arg(r + 1)
                        .arg(Speakers)
                        .arg(segments)
                        .arg(joinedReads(std::vector<QByteArray>(
                                             reads.begin() + qsizetype(before[r]), reads.end()))
                                 .join(u", ")));
            }
        }
        if (thisBurst.isEmpty()) {
            ++apart;
        } else {
            ++together;
            joinedSegments += thisBurst;
        }
    }
    QVERIFY2(apart >= 2, qPrintable(joinedSegments.join(u'\n')));
}

// A server on one host has a log of 10,000 lines, said one after another by
// a client on its own host. A person on another host joins: the client shows
// the history as the server has it, every line, newest first, as one entry,
// however the link cut the reply. A second person joins while a third host
// chats at 10 lines a second: the history is as whole, and every line said
// once that client has joined is an entry of its own.
void TestNetwork::newcomerGetsTheWholeHistory()
{
    constexpr int Lines = 10000;
    QFETCH(int, delayMs);
    const Network *on = networkFor(delayMs);
    QVERIFY2(on, qPrintable(rowNetwork ? rowNetwork->failure() : QString()));
    const std::unique_ptr<Room> room = openRoom(*on);
    QVERIFY2(room->failure.isEmpty(), qPrintable(room->failure));
    const QString filled = fillLog(*on, room->address, room->port, Lines);
    QVERIFY2(filled.isEmpty(),
             qPrintable(filled
                        + (room->server->running() ? u"; the server runs"_s
                                                   : u"; the server has ended"_s)));
    std::optional<ServerLog> history;
    {
        const OnHost readers(*on, u"readers"_s);
        history = fetchLog(room->port, 30000, nullptr, room->address);
    }
    QVERIFY2(history && history->entries.size() == Lines + 1,
             "the server's log did not come whole to the readers' host");

    KlientProgram first(*session, on->runOn(u"klient"_s));
    QVERIFY2(first.failure().isEmpty(), qPrintable(first.failure()));
    QString joined =
        join(first, JoinBy::AccessKeys, {u"Åsa"_s, QString::number(room->port), room->address});
    QVERIFY2(joined.isEmpty(), qPrintable(joined));
    QVERIFY2(first.waitForSent(room->port, greetingSize(wireText(u"Åsa"_s)), 20000),
             qPrintable(first.report()));
    // One entry: the reply and the line break after it, nothing else.
    const QString whole = asShown(history->bytes + "\r\n");
    std::optional<QString> shown;
    const bool came = copyLogViewUntil(
        first, [&](const QString &text) { return text.size() >= whole.size() - 2; }, shown, 60000);
    QVERIFY2(came, "the client never showed a history as long as the server's");
    QVERIFY2(*shown == whole || *shown + u'\n' == whole,
             qPrintable(u"the client shows %1 bytes, not the history of %2 as one entry: %3"_s
                            .arg(shown->size())
                            .arg(whole.size())
                            .arg(printable(shown->left(600)))));

    // The chat goes on while the second person joins.
    std::unique_ptr<TestPeer> chatter;
    {
        const OnHost there(*on, u"speakers"_s);
        chatter = std::make_unique<TestPeer>(room->address, room->port);
        QVERIFY(chatter->isConnected());
        QVERIFY(chatter->announce(wireText(u"Pratare"_s)));
    }
    int said = 0;
    QList<QByteArray> lines;
    QTimer talk;
    talk.setInterval(100);
    connect(&talk, &QTimer::timeout, this, [&] {
        lines.append(wireText(QStringLiteral("Pratar på, rad %1.").arg(++said)));
        chatter->send(lines.back());
    });
    talk.start();
    QTest::qWait(300);

    KlientProgram second(*session, on->runOn(u"klient"_s));
    QVERIFY2(second.failure().isEmpty(), qPrintable(second.failure()));
    joined =
        join(second, JoinBy::AccessKeys, {u"Örjan"_s, QString::number(room->port), room->address});
    QVERIFY2(joined.isEmpty(), qPrintable(joined));
    QVERIFY2(second.waitForSent(room->port, greetingSize(wireText(u"Örjan"_s)), 20000),
             qPrintable(second.report()));
    QTest::qWait(1500);
    talk.stop();
    const QByteArray lastLine = lines.back();
    room->host->waitForText(lastLine, 20000);

    const QByteArray lastEntry = relayFrame(wireText(u"Pratare"_s), lastLine) + "\r\n";
    const bool lastShown = copyLogViewUntil(
        second, [&](const QString &text) { return showsBlock(text, lastEntry); }, shown, 60000);
    QVERIFY2(lastShown, "the second client never showed the last line said");
    // The history as it was before the chat, entries and the line breaks
    // after them: the reply holds the lines said before it, above them.
    const qsizetype entriesEnd = history->bytes.size() - 2 * history->entries.size();
    const QString before = asShown(history->bytes.left(entriesEnd));
    qsizetype replyStart = shown->indexOf(before);
    QVERIFY2(replyStart >= 0,
             "the second client does not show the history as one stretch, newest first");
    // The lines said before the reply was made stand in it, newest first,
    // right above that history.
    int inReply = 0;
    for (int n = 1; n <= said; ++n) {
        const QString entry = asShown(relayFrame(wireText(u"Pratare"_s), lines[n - 1]));
        if (replyStart < entry.size()
            || QStringView(*shown).sliced(0, replyStart).endsWith(entry) == false)
            break;
        replyStart -= entry.size();
        inReply = n;
    }
    // Each line said after that stands by itself: its frame, then the line
    // break that the client puts after each entry. (One relayed to the client
    // just before its reply, and read with the reply's beginning, would stand
    // in one entry with it.)
    QVERIFY2(inReply < said, "every line was in the history: the test says nothing");
    for (int n = inReply + 1; n <= said; ++n) {
        const QByteArray entry = relayFrame(wireText(u"Pratare"_s), lines[n - 1]) + "\r\n";
        QVERIFY2(
            showsBlock(*shown, entry),
            qPrintable(u"the line %1, said after the history, is not an entry of its own: %2"_s.arg(
                printable(lines[n - 1]), printable(shown->left(800)))));
    }
}

// A person on another host pastes a page into the input box and sends it:
// 3,000 bytes, 64,000, and as much as the server reads at most. It reaches a
// raw reader on a third host as one relay frame, byte for byte, a second
// person's client on a fourth as one entry, and the server's log as one
// entry, however the links cut it.
void TestNetwork::pastedPageReachesEveryoneWhole()
{
    QFETCH(int, delayMs);
    const Network *on = networkFor(delayMs);
    QVERIFY2(on, qPrintable(rowNetwork ? rowNetwork->failure() : QString()));
    const std::unique_ptr<Room> room = openRoom(*on);
    QVERIFY2(room->failure.isEmpty(), qPrintable(room->failure));
    std::unique_ptr<TestPeer> reader;
    {
        const OnHost there(*on, u"readers"_s);
        reader = std::make_unique<TestPeer>(room->address, room->port);
        QVERIFY(reader->isConnected());
        QVERIFY(reader->announce(wireText(u"Läsare"_s)));
    }
    KlientProgram sender(*session, on->runOn(u"klient"_s));
    QVERIFY2(sender.failure().isEmpty(), qPrintable(sender.failure()));
    const QString name = u"Klistrare"_s;
    QString joined =
        join(sender, JoinBy::AccessKeys, {name, QString::number(room->port), room->address});
    QVERIFY2(joined.isEmpty(), qPrintable(joined));
    QVERIFY2(sender.waitForSent(room->port, greetingSize(wireText(name)), 20000),
             qPrintable(sender.report()));
    KlientProgram other(*session, on->runOn(u"speakers"_s));
    QVERIFY2(other.failure().isEmpty(), qPrintable(other.failure()));
    joined = join(other, JoinBy::AccessKeys, {u"Bo"_s, QString::number(room->port), room->address});
    QVERIFY2(joined.isEmpty(), qPrintable(joined));
    QVERIFY2(other.waitForSent(room->port, greetingSize("Bo"), 20000), qPrintable(other.report()));

    QByteArray log;
    {
        const OnHost readers(*on, u"readers"_s);
        const std::optional<ServerLog> before = fetchLog(room->port, 30000, nullptr, room->address);
        QVERIFY(before);
        log = before->bytes;
    }
    int pasted = 0;
    for (const qsizetype size : {qsizetype(3000), qsizetype(64000), SocketComponent::MaxReadSize}) {
        const QString page = pastedPage(size);
        const QByteArray line = wireText(QString(page).replace(u'\n', u"\r\n"_s));
        QCOMPARE(line.size(), size);
        const QByteArray frame = relayFrame(wireText(name), line);

        // As a person does it: copy, a click into the input box, Ctrl+V, Enter.
        reader->take();
        QVERIFY(sender.desktop().setClipboard(page));
        QVERIFY(sender.desktop().activate(sender.window()));
        sender.desktop().click(sender.window(), sender.inputBox());
        sender.desktop().keys({u"ctrl+v"_s, u"Return"_s});
        ++pasted;

        QVERIFY2(reader->waitForBytes(frame.size(), 60000),
                 qPrintable(u"the reader got %1 of %2 bytes of the %3-byte line"_s
                                .arg(reader->received().size())
                                .arg(frame.size())
                                .arg(size)));
        QVERIFY(reader->staysQuiet(300));
        if (reader->received() != frame) {
            // Where each frame began, to tell a cut from a change of bytes.
            QStringList heads;
            const QByteArray head = wireText(name) + ": \r\n";
            for (qsizetype at = reader->received().indexOf(head); at >= 0;
                 at = reader->received().indexOf(head, at + 1))
                heads.append(QString::number(at));
            QFAIL(qPrintable(u"the %1-byte line did not come as one frame of %2 bytes but as %3 "
                             u"bytes, frames at %4"_s.arg(size)
                                 .arg(frame.size())
                                 .arg(reader->received().size())
                                 .arg(heads.join(u", "))));
        }

        // One entry more in the log, this one on top.
        log = frame + log + "\r\n";
        const QByteArray now =
            fetchLogOfSize(*on, u"readers"_s, room->address, room->port, log.size());
        QVERIFY2(now == log,
                 qPrintable(u"after the %1-byte line the log is %2 bytes, not %3 "
                            u"with the line as one entry"_s.arg(size)
                                .arg(now.size())
                                .arg(log.size())));

        // The other person sees it as one entry: the name once for each line.
        std::optional<QString> shown;
        const bool seen = copyLogViewUntil(
            other, [&](const QString &text) { return showsBlock(text, frame + "\r\n"); }, shown,
            60000);
        if (!seen) {
            QStringList heads;
            const QString head = asShown(wireText(name) + ": \r\n");
            for (qsizetype at = shown ? shown->indexOf(head) : -1; at >= 0;
                 at = shown->indexOf(head, at + 1))
                heads.append(QString::number(at));
            QFAIL(qPrintable(u"the other client never showed the %1-byte line as one entry; it "
                             u"shows %2 characters, the name at %3"_s.arg(size)
                                 .arg(shown ? shown->size() : -1)
                                 .arg(heads.join(u", "))));
        }
        QCOMPARE(shown->count(asShown(wireText(name) + ": \r\n")), pasted);
    }
}

// A host that drops every packet answers nothing: the client gives up after
// its time-out, never before, shows no message box and says in its status
// line that it found no server.
void TestNetwork::connectingToAHostThatDropsEverythingTimesOut()
{
    constexpr int Port = 4000;
    KlientProgram klient(*session, network->runOn(u"klient"_s));
    QVERIFY2(klient.failure().isEmpty(), qPrintable(klient.failure()));
    QElapsedTimer clock;
    clock.start();
    const QString joined = join(klient, JoinBy::AccessKeys,
                                {u"Kalle"_s, QString::number(Port), network->address(u"silent"_s)});
    QVERIFY2(joined.isEmpty(), qPrintable(joined));
    QVERIFY2(QTest::qWaitFor([&] { return klient.isConnecting(Port); }, 20000),
             "the client did not start to connect to the silent host");
    QVERIFY2(QTest::qWaitFor([&] { return !klient.isConnecting(Port); }, ConnectTimeoutMs + 40000),
             "the client went on trying to connect long after its time-out");
    const qint64 tried = clock.elapsed();
    QVERIFY2(tried >= ConnectTimeoutMs,
             qPrintable(
                 QStringLiteral("the client gave up after %1 ms, before its time-out").arg(tried)));
    QVERIFY2(klient.running(), "the client ended");
    QCOMPARE(klient.desktop().titles(klient.pid()), QStringList {klient.title()});
    // What the status line says, as a screen reader reads it.
    const ToolResult status =
        runTool(QStringLiteral("/usr/bin/python3"),
                {QStringLiteral(PRATLIN_STATUSLINE_PATH), QString::number(klient.pid()), TimedOut},
                QProcessEnvironment::systemEnvironment(), 60000);
    QVERIFY2(status.ok, qPrintable(status.failure + u" (the accessibility bus: tests/xsession)"_s));
}

QTEST_GUILESS_MAIN(TestNetwork)
#include "tst_network.moc"
