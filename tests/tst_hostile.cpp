// Hostile bytes against the server window: random bytes, NUL bytes, lone
// command markers, 100,000 commands in a row, a 50 MB chat line, a 1 MB name.
// The server survives, its log holds exactly what the protocol's rules make
// of the bytes as they arrived, and the other clients are served throughout.
#include "cp1252.h"
#include "loadkit.h"
#include "server/frmmain.h"
#include "socketcomponent.h"
#include "sockethub.h"
#include "wire.h"

#include <QRandomGenerator>
#include <QRegularExpression>
#include <QTest>

#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <thread>

using namespace Qt::Literals::StringLiterals;
using namespace LoadKit;
using server::FrmMain;

namespace {

constexpr int Observer = 1; // slot of the client that only listens
constexpr int Hostile = 2;

QByteArray frame(const QByteArray &name, const QByteArray &text)
{
    return name + ": \r\n" + text + "\r\n";
}

// The protocol's rules for one message, as a reader of the rules would
// apply them, kept apart from the server's own code.
struct Model
{
    QByteArray log;
    qsizetype entries = 0;
    QByteArray names[3];

    enum class Reply { None, Time, Date, Log };
    struct Effect
    {
        Reply reply = Reply::None;
        QByteArray logReply; // the log as it stood, for Reply::Log
        QByteArray relay; // the frame every connected client gets
    };

    Effect apply(int slot, const QByteArray &message)
    {
        Effect effect;
        if (message.startsWith('\x01')) {
            // A marker and a known code begin the next command of the read.
            static const QByteArrayList known = {"\x01"
                                                 "anv",
                                                 "\x01tim", "\x01log",
                                                 "\x01"
                                                 "dat"};
            qsizetype begin = 0;
            while (begin < message.size()) {
                qsizetype end = message.size();
                for (const QByteArray &start : known) {
                    const qsizetype at = message.indexOf(start, begin + 1);
                    if (at > 0)
                        end = std::min(end, at);
                }
                applyCommand(slot, message.sliced(begin, end - begin), effect);
                begin = end;
            }
            return effect;
        }
        effect.relay = frame(names[slot], message);
        log = effect.relay + log + "\r\n";
        ++entries;
        return effect;
    }

    void applyCommand(int slot, const QByteArray &command, Effect &effect)
    {
        const QByteArray code = command.mid(1, 3);
        if (code == "anv") {
            // The server keeps the first MaxNameBytes of a name.
            names[slot] = command.mid(5, FrmMain::MaxNameBytes);
        } else if (code == "tim") {
            effect.reply = Reply::Time;
        } else if (code == "dat") {
            effect.reply = Reply::Date;
        } else if (code == "log") {
            effect.reply = Reply::Log;
            effect.logReply = log;
        }
    }
};

// Whether bytes are whole time and date replies and unnamed relay frames,
// one after the other; counts the replies.
bool wholeReplies(QByteArrayView bytes, qsizetype &replies)
{
    auto skip = [&](const char *allowed) {
        qsizetype n = 0;
        while (n < bytes.size() && std::strchr(allowed, bytes[n]) && bytes[n] != 0)
            ++n;
        bytes = bytes.sliced(n);
        return n > 0;
    };
    while (!bytes.isEmpty()) {
        if (bytes.startsWith("Klockan: ")) {
            bytes = bytes.sliced(9);
            if (!skip("0123456789:."))
                return false;
            ++replies;
        } else if (bytes.startsWith("Datum: ")) {
            bytes = bytes.sliced(7);
            if (!skip("0123456789/.-"))
                return false;
            ++replies;
        } else if (bytes.startsWith(": \r\n")) {
            const qsizetype end = bytes.indexOf("\r\n", 4);
            if (end < 0)
                return false;
            bytes = bytes.sliced(end + 2);
        } else {
            return false;
        }
    }
    return true;
}

} // namespace

class TestHostile : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();

    void messages_data();
    void messages();
    void commandsInARow_data();
    void commandsInARow();
    void aReadOfCommandsTakesItsTurn();
    void logRequestsNobodyReads();
    void chatLineOf50MB();
    void nameOf1MB();

private:
    void connectPair();
    // Sends one message and waits until the server has handled it.
    bool sendHandled(int fd, int slot, const QByteArray &message);
    // The observer chats and is echoed; a newcomer gets the exact log.
    void checkOthersServed();
    int port() const { return window->Socket[0].LocalPort(); }
    QByteArray tagBytes(int slot) const
    {
        return Cp1252::encode(window->Socket[qint16(slot)].Tag());
    }

    std::unique_ptr<FrmMain> window;
    int observer = -1;
    int hostile = -1;
    std::vector<int> fds;
    std::atomic<int> handled[4] {};
};

void TestHostile::initTestCase()
{
    QVERIFY(raiseOpenFileLimit() >= 64);
}

void TestHostile::init()
{
    window = std::make_unique<FrmMain>();
    window->show();
    QVERIFY(QTest::qWaitForWindowExposed(window.get()));
    for (auto &count : handled)
        count = 0;
    // Connected after the window's own handler: it counts handled messages.
    connect(&window->Socket, &SocketArray::DataArrivalEvent, this, [this](qint16 index) {
        if (index < 4)
            ++handled[index];
    });
    connectPair();
}

void TestHostile::cleanup()
{
    window.reset();
    for (int fd : fds)
        ::close(fd);
    fds.clear();
}

void TestHostile::connectPair()
{
    for (int slot : {Observer, Hostile}) {
        const int fd = connectTo(port());
        QVERIFY(fd >= 0);
        fds.push_back(fd);
        QVERIFY(waitUntil([&] { return window->Socket.UBound() == slot; }, 10000));
        (slot == Observer ? observer : hostile) = fd;
    }
}

bool TestHostile::sendHandled(int fd, int slot, const QByteArray &message)
{
    const int before = handled[slot];
    return sendAll(fd, message) && waitUntil([&] { return handled[slot] > before; }, 10000);
}

void TestHostile::checkOthersServed()
{
    QByteArray scrap;
    readAvailable(observer, scrap);
    readAvailable(hostile, scrap);
    const QByteArray line = "och jag d\xE5?";
    QVERIFY(sendHandled(observer, Observer, line));
    const QByteArray expected = frame(tagBytes(Observer), line);
    // Replies the server still had queued for the hostile client arrive
    // before the line, on the same stream: the line comes last.
    for (int fd : {observer, hostile}) {
        QByteArray got;
        const bool arrived = waitUntil(
            [&] {
                readAvailable(fd, got);
                return got.endsWith(expected);
            },
            30000);
        QVERIFY2(arrived,
                 qPrintable(QStringLiteral("the observer's line did not come last to %1; the last "
                                           "bytes were %2")
                                .arg(fd == observer ? u"the observer"_s : u"the hostile client"_s,
                                     QString::fromLatin1(got.right(80).toPercentEncoding()))));
    }
    const QByteArray log = window->TxtLog->logText();
    const int newcomer = connectTo(port());
    QVERIFY(newcomer >= 0);
    fds.push_back(newcomer);
    QVERIFY(sendAll(newcomer, Wire::logRequest()));
    QByteArray got;
    QVERIFY(waitUntil(
        [&] {
            readAvailable(newcomer, got);
            return got.size() >= log.size();
        },
        60000));
    QVERIFY(got == log);
}

void TestHostile::messages_data()
{
    QTest::addColumn<QList<QByteArray>>("sequence");
    const QByteArray marker(1, '\x01');
    auto bytes = [](const char *text, qsizetype size) { return QByteArray(text, size); };

    QTest::newRow("NUL alone") << QList<QByteArray> {bytes("\0", 1)};
    QTest::newRow("NULs inside a line") << QList<QByteArray> {bytes("a\0b\0\0c", 6)};
    QTest::newRow("lone marker") << QList<QByteArray> {marker, marker, "efter"};
    QTest::newRow("markers only") << QList<QByteArray> {marker + marker + marker};
    QTest::newRow("marker and NULs") << QList<QByteArray> {marker + bytes("\0\0\0", 3)};
    QTest::newRow("marker at the end of a line") << QList<QByteArray> {"abc" + marker};
    QTest::newRow("name of NULs") << QList<QByteArray> {marker + bytes("anv:\0\0", 6), "x"};
    QTest::newRow("name holding CR LF and a marker")
        << QList<QByteArray> {marker + "anv:a\r\nb" + marker + "tim", "x", marker + "log"};
    QTest::newRow("name code, nothing after")
        << QList<QByteArray> {marker + "anv:Bo", marker + "anv", "x"};
    QTest::newRow("commands with NULs after the code") << QList<QByteArray> {
        "x", marker + bytes("log\0", 4), marker + bytes("tim\0", 4), marker + bytes("dat\0\0", 5)};
    QTest::newRow("a code cut short") << QList<QByteArray> {marker + "lo", marker + "ti", "x"};
    QTest::newRow("line breaks only") << QList<QByteArray> {"\r\n", "\r", "\n", "\r\n\r\n"};
    QTest::newRow("high bytes") << QList<QByteArray> {"\xff\xfe\x81\x8d\x8f\x90\x9d", "\x80"};
    QTest::newRow("empty log asked for") << QList<QByteArray> {marker + "log", marker + "log"};

    // Random messages from a fixed seed; a third open with the marker.
    const quint32 seed = 20261222;
    QRandomGenerator random(seed);
    const QByteArray codes[] = {"anv", "tim", "log", "dat", "TIM", "an", "", "xyz"};
    QList<QByteArray> sequence;
    for (int i = 0; i < 400; ++i) {
        QByteArray message;
        if (random.bounded(3) == 0) {
            message = marker + codes[random.bounded(int(std::size(codes)))];
            if (random.bounded(2) == 0)
                message.append(':');
        }
        const int size = random.bounded(message.isEmpty() ? 1 : 0, 600);
        for (int b = 0; b < size; ++b)
            message.append(char(random.bounded(256)));
        sequence.append(message);
    }
    QTest::newRow(qPrintable(u"random, seed %1"_s.arg(seed))) << sequence;
}

// One message at a time, each handled before the next.
void TestHostile::messages()
{
    QFETCH(QList<QByteArray>, sequence);
    Model model;
    const QRegularExpression time(u"^Klockan: [0-9:.]+$"_s);
    const QRegularExpression date(u"^Datum: [0-9/.-]+$"_s);
    for (int i = 0; i < sequence.size(); ++i) {
        const QByteArray &message = sequence[i];
        const QString where =
            u"message %1: %2"_s.arg(i).arg(QString::fromLatin1(message.left(40).toHex()));
        const Model::Effect effect = model.apply(Hostile, message);
        QVERIFY2(sendHandled(hostile, Hostile, message), qPrintable(where));

        // The sends are made when the handler returns; a long reply may still
        // be on its way.
        const qsizetype expected = effect.reply == Model::Reply::Log ? effect.logReply.size()
            : effect.reply == Model::Reply::None                     ? effect.relay.size()
                                                                     : 9;
        QByteArray toObserver;
        QByteArray toHostile;
        waitUntil(
            [&] {
                readAvailable(observer, toObserver);
                readAvailable(hostile, toHostile);
                return toObserver.size() >= effect.relay.size() && toHostile.size() >= expected;
            },
            10000);
        QVERIFY2(toObserver == effect.relay, qPrintable(where));
        switch (effect.reply) {
        case Model::Reply::None:
            QVERIFY2(toHostile == effect.relay, qPrintable(where));
            break;
        case Model::Reply::Time:
            QVERIFY2(time.match(QString::fromLatin1(toHostile)).hasMatch(), qPrintable(where));
            break;
        case Model::Reply::Date:
            QVERIFY2(date.match(QString::fromLatin1(toHostile)).hasMatch(), qPrintable(where));
            break;
        case Model::Reply::Log:
            QVERIFY2(toHostile == effect.logReply, qPrintable(where));
            break;
        }
        QVERIFY2(window->TxtLog->logText() == model.log, qPrintable(where));
        QVERIFY2(tagBytes(Hostile) == model.names[Hostile], qPrintable(where));
        QCOMPARE(window->LblStatus->text(), u"Status: Lyssnar"_s);
    }
    checkOthersServed();
}

void TestHostile::commandsInARow_data()
{
    QTest::addColumn<bool>("waitEach");
    QTest::newRow("one read each") << true;
    // Back to back, the reads merge them, and a read may even begin inside
    // one: then it is a chat line.
    QTest::newRow("back to back") << false;
}

// 100,000 time, date and unknown commands from one client.
void TestHostile::commandsInARow()
{
    QFETCH(bool, waitEach);
    constexpr int Commands = 100000;
    const QByteArray marker(1, '\x01');
    const QByteArray kinds[] = {marker + "tim", marker + "dat", marker + "xyz", marker,
                                marker + "TIM", marker + "ti",  marker + "Log", marker + "tim"};
    QRandomGenerator random(7);
    std::vector<QByteArray> commands;
    QByteArray stream;
    int asks = 0;
    for (int i = 0; i < Commands; ++i) {
        commands.push_back(kinds[random.bounded(int(std::size(kinds)))]);
        stream += commands.back();
        asks += commands.back().startsWith(QByteArray(marker + "tim"))
            || commands.back().startsWith(QByteArray(marker + "dat"));
    }

    Faults faults;
    std::atomic<bool> done {false};
    QByteArray replies;
    std::thread load([&] {
        for (const QByteArray &command : commands) {
            const int before = handled[Hostile];
            if (!sendAll(hostile, command)) {
                faults.add(u"could not send"_s);
                break;
            }
            while (waitEach && handled[Hostile] == before)
                ::usleep(10);
            readAvailable(hostile, replies);
        }
        done = true;
    });
    const bool finished = waitUntil([&] { return done.load(); }, 280000);
    load.join();
    QVERIFY(finished);
    QVERIFY2(!faults.any(), qPrintable(faults.summary()));
    // Until the server has read and handled every byte, and no handler is
    // running (the check may run inside a handler's yield).
    QVERIFY(waitUntil(
        [&] {
            return SocketHub::instance()->dispatchDepth() == 0
                && window->Socket[Hostile].PendingInput() == 0
                && receiveQueue(port(), localPort(hostile)) == 0;
        },
        60000));
    QVERIFY(waitUntil([&] { return SocketHub::instance()->dispatchDepth() == 0; }, 1000));
    // And until every reply has left the server and reached the client.
    QVERIFY2(waitUntil(
                 [&] {
                     readAvailable(hostile, replies);
                     return window->Socket[Hostile].PendingOutput() == 0
                         && sendQueue(port(), localPort(hostile)) == 0;
                 },
                 60000),
             "the replies did not all reach the client");
    readAvailable(hostile, replies);

    // The observer's frames are exactly the chat lines among the reads, in
    // the order they came, and the log holds them, oldest at the bottom.
    QByteArray observed;
    readAvailable(observer, observed);
    std::vector<Frame> relayed;
    FrameSplitter split;
    split.feed(observed, [&](const Frame &f) { relayed.push_back(f); });
    QVERIFY(!split.malformed() && split.rest().isEmpty());
    std::vector<Frame> entries;
    QVERIFY(splitLog(window->TxtLog->logText(), entries));
    QCOMPARE(entries.size(), relayed.size());
    for (std::size_t i = 0; i < relayed.size(); ++i) {
        const Frame &piece = relayed[i];
        QVERIFY(piece.name.isEmpty());
        QCOMPARE(entries[entries.size() - 1 - i].text, piece.text);
        QVERIFY2(!piece.text.startsWith(marker), "a command was relayed");
        QVERIFY(stream.contains(piece.text));
    }
    // Everything else the client got is whole time and date replies, and its
    // own relayed pieces.
    qsizetype answered = 0;
    QVERIFY(wholeReplies(replies, answered));
    qInfo("%d commands (%d asking), %lld answered, %lld pieces relayed", Commands, asks,
          qint64(answered), qint64(relayed.size()));
    if (waitEach) {
        QCOMPARE(answered, qsizetype(asks));
        QVERIFY(relayed.empty());
    } else {
        QVERIFY(answered >= 1 && answered <= asks);
    }
    checkOthersServed();
}

// One read of 8,192 commands, and a chat line from another client read in
// the same pass: every command gets its own handler and its reply, in order,
// and the line is relayed after the first few of them, not after them all.
void TestHostile::aReadOfCommandsTakesItsTurn()
{
    constexpr int Commands = 8192;
    QVERIFY(sendHandled(observer, Observer, Wire::nameAnnouncement(u"Obs"_s)));
    QVERIFY(sendHandled(observer, Observer, "f\xF6rst"));
    const QByteArray oldLog = window->TxtLog->logText();
    QRandomGenerator random(18);
    const QByteArray kinds[] = {"\x01tim",
                                "\x01"
                                "dat",
                                "\x01log",
                                "\x01"
                                "anv x"};
    std::vector<int> picked;
    QByteArray blob;
    for (int i = 0; i < Commands; ++i) {
        picked.push_back(random.bounded(int(std::size(kinds))));
        blob += kinds[picked.back()];
    }
    QByteArray scrap;
    QVERIFY(waitUntil([&] { return SocketHub::instance()->dispatchDepth() == 0; }, 10000));
    readAvailable(observer, scrap);
    // The first line's relay may still be on its way to the hostile client:
    // read it off, or it would stand before the first reply.
    QByteArray toHostile;
    QVERIFY(waitUntil(
        [&] {
            readAvailable(hostile, toHostile);
            return toHostile.contains(frame("Obs", "f\xF6rst"));
        },
        10000));

    // Both wait in the kernel before the server reads either: without the
    // event loop running, the server reads nothing.
    const QByteArray line = "mitt i";
    std::thread writer([&] { sendAll(hostile, blob); });
    const auto queued = [&](int fd, qsizetype bytes) {
        for (int i = 0; i < 60000 && receiveQueue(port(), localPort(fd)) < bytes; ++i)
            ::usleep(1000);
        return receiveQueue(port(), localPort(fd)) == bytes;
    };
    const bool blobQueued = queued(hostile, blob.size());
    writer.join();
    QVERIFY2(blobQueued, "waited for the whole blob to reach the server's kernel buffer");
    QVERIFY(sendAll(observer, line));
    QVERIFY2(queued(observer, line.size()), "waited for the line to reach the server");
    const int before = handled[Hostile];

    QVERIFY2(waitUntil([&] { return handled[Hostile] - before == Commands; }, 120000),
             qPrintable(u"waited for %1 handlers of the blob; %2 ran"_s.arg(Commands).arg(
                 handled[Hostile] - before)));
    QVERIFY(waitUntil([&] { return SocketHub::instance()->dispatchDepth() == 0; }, 10000));
    QCOMPARE(window->Socket[Hostile].PendingInput(), qint64(0));
    QCOMPARE(handled[Hostile] - before, Commands);

    // The replies in the order of the commands, with the observer's frame
    // among them; a log reply before the line's entry is written has the
    // old log, after it the new one.
    const QByteArray relay = frame("Obs", line);
    const QByteArray newLog = relay + oldLog + "\r\n";
    QByteArray got;
    QVERIFY2(waitUntil(
                 [&] {
                     readAvailable(hostile, got);
                     return got.contains(relay) && window->Socket[Hostile].PendingOutput() == 0
                         && sendQueue(port(), localPort(hostile)) == 0;
                 },
                 60000),
             "waited for every reply and the frame to reach the client");
    readAvailable(hostile, got);
    QByteArrayView rest(got);
    int frameAt = -1;
    bool newLogSeen = false;
    const auto clockReply = [&](const char *prefix, const char *allowed) {
        if (!rest.startsWith(prefix))
            return false;
        rest = rest.sliced(qsizetype(std::strlen(prefix)));
        qsizetype n = 0;
        while (n < rest.size() && std::strchr(allowed, rest[n]) && rest[n] != 0)
            ++n;
        rest = rest.sliced(n);
        return n > 0;
    };
    for (int i = 0; i <= Commands; ++i) {
        if (frameAt < 0 && rest.startsWith(relay)) {
            frameAt = i;
            rest = rest.sliced(relay.size());
        }
        if (i == Commands)
            break;
        bool ok = true;
        switch (picked[std::size_t(i)]) {
        case 0:
            ok = clockReply("Klockan: ", "0123456789:.");
            break;
        case 1:
            ok = clockReply("Datum: ", "0123456789/.-");
            break;
        case 2:
            if (frameAt >= 0 && rest.startsWith(newLog)) {
                newLogSeen = true;
                rest = rest.sliced(newLog.size());
            } else if (!newLogSeen && rest.startsWith(oldLog)) {
                rest = rest.sliced(oldLog.size());
            } else {
                ok = false;
            }
            break;
        default:
            break;
        }
        QVERIFY2(ok, qPrintable(u"reply %1 is not the command's"_s.arg(i)));
    }
    QVERIFY2(rest.isEmpty(), "more than the replies and the frame");
    QVERIFY2(frameAt >= 0, "the observer's line never reached the client");
    // The line was read in the blob's first pass: a pass gives the blob one
    // command, so it waited only for the few raised before it and inside
    // its relay's yields.
    qInfo("the observer's frame came after %d of %d replies", frameAt, Commands);
    QVERIFY2(frameAt <= 64, qPrintable(u"the line waited for %1 commands"_s.arg(frameAt)));
    QCOMPARE(window->TxtLog->logText(), newLog);
    QCOMPARE(tagBytes(Hostile), QByteArray("x"));
    checkOthersServed();
}

// Clients that ask for the log after every line and never read: their
// replies share the log's memory, and what they hold goes when they go.
void TestHostile::logRequestsNobodyReads()
{
    constexpr int Stalled = 3;
    constexpr int Lines = 3000;
    std::vector<int> stalled;
    for (int k = 0; k < Stalled; ++k) {
        const int fd = connectTo(port(), 1, true, 4096);
        QVERIFY(fd >= 0);
        fds.push_back(fd);
        stalled.push_back(fd);
    }
    QVERIFY(waitUntil([&] { return window->Socket.UBound() == Hostile + Stalled; }, 10000));
    const qint64 heapBefore = heapBytes();
    const qint64 residentBefore = residentBytes(true);
    qint64 heapPeak = 0;
    qint64 residentPeak = 0;
    const auto note = [&] {
        heapPeak = std::max(heapPeak, heapBytes() - heapBefore);
        residentPeak = std::max(residentPeak, residentBytes() - residentBefore);
    };

    QByteArray echoed;
    for (int i = 0; i < Lines; ++i) {
        QVERIFY(sendAll(observer, "x"));
        // Once the line is back, it is in the log: the requests come after it.
        const qsizetype want = qsizetype(i + 1) * frame({}, "x").size();
        QVERIFY2(waitUntil(
                     [&] {
                         readAvailable(observer, echoed);
                         return echoed.size() >= want;
                     },
                     30000),
                 qPrintable(u"waited for line %1 to come back"_s.arg(i)));
        for (const int fd : stalled)
            QVERIFY(sendAll(fd, Wire::logRequest()));
        if (i % 100 == 0)
            note();
    }
    // The last requests are answered once the observer's time request is.
    QVERIFY(sendAll(observer, Wire::timeRequest()));
    QVERIFY2(waitUntil(
                 [&] {
                     readAvailable(observer, echoed);
                     return echoed.contains("Klockan: ");
                 },
                 30000),
             "waited for the observer's time request to be answered");
    note();
    const qint64 logBytes = window->TxtLog->logText().size();
    qint64 queued = 0;
    for (int slot = Hostile + 1; slot <= Hostile + Stalled; ++slot) {
        QCOMPARE(window->Socket[qint16(slot)].State(), SocketComponent::Connected);
        queued += window->Socket[qint16(slot)].PendingOutput();
    }
    qInfo("log %lld bytes; %lld bytes of replies queued; heap +%lld, VmRSS +%lld at the most",
          logBytes, queued, heapPeak, residentPeak);
    // Far more is queued than the memory it takes: a copy per reply, or a
    // block per entry, would be hundreds of megabytes.
    QVERIFY(queued > 20 * logBytes);
    const qint64 bound = 2 * logBytes + 8 * 1024 * 1024;
    QVERIFY2(heapPeak <= bound, qPrintable(u"heap +%1 bytes"_s.arg(heapPeak)));
    if (!sanitized())
        QVERIFY2(residentPeak <= bound, qPrintable(u"VmRSS +%1 bytes"_s.arg(residentPeak)));

    for (const int fd : stalled)
        resetAndClose(fd);
    for (const int fd : stalled)
        fds.erase(std::find(fds.begin(), fds.end(), fd));
    QVERIFY2(waitUntil(
                 [&] {
                     for (int slot = Hostile + 1; slot <= Hostile + Stalled; ++slot) {
                         if (window->Socket[qint16(slot)].State() == SocketComponent::Connected)
                             return false;
                     }
                     return true;
                 },
                 30000),
             "waited for the reset clients' slots to leave state 7");
    for (int slot = Hostile + 1; slot <= Hostile + Stalled; ++slot)
        QCOMPARE(window->Socket[qint16(slot)].PendingOutput(), qint64(0));
    QVERIFY(heapBytes() - heapBefore <= 2 * logBytes + 4 * 1024 * 1024);
    checkOthersServed();
}

// One send of 50,000,000 bytes: the server reads at most SocketComponent::MaxReadSize
// at a time, so the line is relayed and logged as several pieces.
void TestHostile::chatLineOf50MB()
{
    constexpr qsizetype Size = 50'000'000;
    QVERIFY(sendHandled(hostile, Hostile, Wire::nameAnnouncement(u"H"_s)));
    QByteArray line(Size, Qt::Uninitialized);
    for (qsizetype i = 0; i < Size; ++i)
        line[i] = char('A' + (i / 7 + i % 7) % 26);

    Faults faults;
    std::atomic<bool> done {false};
    std::vector<QByteArray> seen[2]; // pieces relayed to observer and hostile
    std::thread load([&] {
        qint64 total[2] = {};
        FrameSplitter in[2];
        const int fds2[2] = {observer, hostile};
        qsizetype sent = 0;
        QByteArray bytes;
        while (total[0] < Size || total[1] < Size) {
            if (sent < Size) {
                const ssize_t n = ::send(hostile, line.constData() + sent,
                                         std::size_t(std::min<qsizetype>(Size - sent, 1 << 20)),
                                         MSG_NOSIGNAL | MSG_DONTWAIT);
                if (n > 0)
                    sent += n;
            }
            for (int r = 0; r < 2; ++r) {
                bytes.clear();
                if (!readAvailable(fds2[r], bytes)) {
                    faults.add(u"client %1 lost its connection"_s.arg(r));
                    done = true;
                    return;
                }
                in[r].feed(bytes, [&](const Frame &f) {
                    if (f.name != "H")
                        faults.add(u"a frame from %1"_s.arg(QString::fromLatin1(f.name)));
                    total[r] += f.text.size();
                    seen[r].push_back(f.text);
                });
            }
            if (sent == Size)
                ::usleep(1000);
        }
        done = true;
    });
    const bool finished = waitUntil([&] { return done.load(); }, 280000);
    load.join();
    QVERIFY(finished);
    QVERIFY2(!faults.any(), qPrintable(faults.summary()));

    // The observer's slot comes first, so it got the pieces in the order the
    // server read them: together they are the line.
    QVERIFY(seen[0] == seen[1]);
    QByteArray joined;
    for (const QByteArray &piece : seen[0]) {
        QVERIFY(piece.size() <= SocketComponent::MaxReadSize);
        joined += piece;
    }
    QVERIFY(joined == line);
    QVERIFY(seen[0].size() >= std::size_t((Size + SocketComponent::MaxReadSize - 1)
                                          / SocketComponent::MaxReadSize));
    qInfo("the line came in %d pieces", int(seen[0].size()));
    // The log holds each piece once, as its own entry, oldest at the bottom.
    std::vector<Frame> entries;
    QVERIFY(splitLog(window->TxtLog->logText(), entries));
    QCOMPARE(entries.size(), seen[0].size());
    for (std::size_t i = 0; i < entries.size(); ++i) {
        QCOMPARE(entries[i].name, QByteArray("H"));
        QVERIFY(entries[i].text == seen[0][entries.size() - 1 - i]);
    }
    checkOthersServed();
}

// "\x01anv:" and a name of 1 MiB: the first read is the announcement, of
// which the slot keeps the first FrmMain::MaxNameBytes of the name and drops
// the rest; whatever of the name comes in later reads is chat, under the
// name kept.
void TestHostile::nameOf1MB()
{
    constexpr qsizetype Size = 1024 * 1024;
    QByteArray name(Size, Qt::Uninitialized);
    for (qsizetype i = 0; i < Size; ++i)
        name[i] = char("abcdefgh\xE5\xE4\xF6 "[i % 12]);
    // An end that stands nowhere else in the name, to tell when all has come.
    const QByteArray end = "SLUT";
    name.replace(Size - end.size(), end.size(), end);
    const QByteArray announcement = Wire::nameAnnouncement(Cp1252::decode(name));
    QCOMPARE(announcement.size(), Size + 5);

    QByteArray observed;
    auto pieces = [&] {
        readAvailable(observer, observed);
        std::vector<Frame> frames;
        FrameSplitter split;
        split.feed(observed, [&](const Frame &f) { frames.push_back(f); });
        return frames;
    };
    auto joined = [](const std::vector<Frame> &frames) {
        QByteArray bytes;
        for (const Frame &f : frames)
            bytes += f.text;
        return bytes;
    };
    QVERIFY(sendAll(hostile, announcement));
    QVERIFY(waitUntil([&] { return joined(pieces()).endsWith(end); }, 60000));
    const QByteArray tag = tagBytes(Hostile);
    QVERIFY(tag == name.left(FrmMain::MaxNameBytes));
    const std::vector<Frame> rest = pieces();
    for (const Frame &f : rest)
        QCOMPARE(f.name, tag);
    // What was relayed is the end of the name, from where the first read
    // ended: the rest of that read is gone, and no byte came twice.
    const QByteArray relayed = joined(rest);
    QVERIFY(name.endsWith(relayed));
    QVERIFY(relayed.size() >= announcement.size() - SocketComponent::MaxReadSize);
    QVERIFY(relayed.size() <= Size - FrmMain::MaxNameBytes);
    qInfo("the name came in %d reads; %lld bytes of the first were dropped", int(rest.size() + 1),
          Size - FrmMain::MaxNameBytes - qint64(relayed.size()));

    QVERIFY(sendHandled(hostile, Hostile, "x"));
    QByteArray log;
    for (const Frame &f : rest)
        log = frame(tag, f.text) + log + "\r\n";
    log = frame(tag, "x") + log + "\r\n";
    QVERIFY(window->TxtLog->logText() == log);
    QByteArray tail;
    QVERIFY(waitUntil(
        [&] {
            readAvailable(observer, tail);
            return tail.size() >= tag.size() + 7;
        },
        10000));
    QVERIFY(tail.endsWith(frame(tag, "x")));
    checkOthersServed();
}

QTEST_MAIN(TestHostile)
#include "tst_hostile.moc"
