// A run that hands out every one of the 32,767 slot indexes, as one host can
// with connect-and-reset: until then indexes ascend; from then on a newcomer
// takes the lowest slot whose client has gone, afresh (no name, nothing
// queued), and everybody chats on. A line relayed while a newcomer takes a
// slot does not reach the newcomer, whatever the slot's index. A connection is
// refused only with every slot connected at once.
#include "loadkit.h"
#include "server/frmmain.h"
#include "slotbook.h"
#include "socketarray.h"
#include "wire.h"

#include <QElapsedTimer>
#include <QTest>

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <memory>

using namespace Qt::Literals::StringLiterals;
using namespace LoadKit;
using server::FrmMain;

namespace {

QByteArray frame(const QByteArray &name, const QByteArray &text)
{
    return name + ": \r\n" + text + "\r\n";
}

} // namespace

class TestSlotLimit : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();

    void bookHandsOutTheLowestGone();
    void departedSlotsHandedOutAgain();
    void lineRelayedWhileANewcomerJoins();
    void refusedOnlyWithEverySlotConnected();
    void aSlotStillSendingIsNotTaken();

private:
    // Connects, waits for the server to take it into the given slot and, with
    // a name, until the name is announced.
    int connectInto(int slot, const QByteArray &name = {}, int source = 1);
    // Connects and resets until every index but the last has been handed
    // out; those given stay connected.
    void handOutAllButTheLast(bool reset = true);
    // What fd has received until it holds `size` bytes.
    QByteArray receive(int fd, qsizetype size);
    void sayAndHear(int speaker, const std::vector<int> &hearers, const QByteArray &line,
                    const QByteArray &name);
    int port() const { return window->Socket[0].LocalPort(); }
    int uBound() const { return window->Socket.UBound(); }

    std::unique_ptr<FrmMain> window;
    std::vector<int> fds;
};

void TestSlotLimit::initTestCase()
{
    QVERIFY(raiseOpenFileLimit() >= 1024);
}

void TestSlotLimit::init()
{
    window = std::make_unique<FrmMain>();
    window->show();
    QVERIFY(QTest::qWaitForWindowExposed(window.get()));
}

void TestSlotLimit::cleanup()
{
    window.reset();
    for (int fd : fds)
        ::close(fd);
    fds.clear();
}

int TestSlotLimit::connectInto(int slot, const QByteArray &name, int source)
{
    const int fd = connectTo(port(), source);
    if (fd < 0)
        return -1;
    fds.push_back(fd);
    if (!waitUntil(
            [&] {
                return uBound() >= slot
                    && window->Socket[qint16(slot)].State() == SocketComponent::Connected
                    && window->Socket[qint16(slot)].RemotePort() == localPort(fd);
            },
            10000))
        return -1;
    if (name.isEmpty())
        return fd;
    sendAll(fd, QByteArray(QByteArray(1, Wire::CommandMarker) + "anv:" + name));
    if (!waitUntil([&] { return window->Socket[qint16(slot)].Tag().toLatin1() == name; }, 10000))
        return -1;
    return fd;
}

void TestSlotLimit::handOutAllButTheLast(bool reset)
{
    QElapsedTimer clock;
    clock.start();
    // In batches: connect, wait until the server has given each the next
    // index, then reset them all (a reset leaves no TIME_WAIT behind, and the
    // sources spread over 127.0.0.2-9).
    constexpr int Batch = 256;
    int source = 0;
    while (uBound() < SocketArray::MaxIndex - 1) {
        const int before = uBound();
        const int count = std::min(Batch, SocketArray::MaxIndex - 1 - before);
        std::vector<int> batch;
        for (int i = 0; i < count; ++i) {
            const int fd = connectTo(port(), 2 + source++ % 8, false);
            QVERIFY(fd >= 0);
            batch.push_back(fd);
        }
        for (int fd : batch)
            QVERIFY(waitConnected(fd, 10000));
        QVERIFY(waitUntil([&] { return uBound() == before + count; }, 30000));
        // Indexes ascend: each took the next one.
        for (int i = 0; i < count; ++i) {
            QCOMPARE(window->Socket[qint16(before + 1 + i)].RemotePort(),
                     localPort(batch[std::size_t(i)]));
        }
        for (int fd : batch) {
            if (reset)
                resetAndClose(fd);
            else
                fds.push_back(fd);
        }
    }
    qInfo("indexes handed out up to %d in %lld ms", uBound(), qint64(clock.elapsed()));
}

QByteArray TestSlotLimit::receive(int fd, qsizetype size)
{
    QByteArray got;
    waitUntil(
        [&] {
            readAvailable(fd, got);
            return got.size() >= size;
        },
        30000);
    return got;
}

void TestSlotLimit::sayAndHear(int speaker, const std::vector<int> &hearers, const QByteArray &line,
                               const QByteArray &name)
{
    QVERIFY(sendAll(speaker, line));
    const QByteArray expected = frame(name, line);
    for (int fd : hearers)
        QCOMPARE(receive(fd, expected.size()), expected);
}

void TestSlotLimit::bookHandsOutTheLowestGone()
{
    SlotBook book;
    for (int i = 1; i <= 6; ++i)
        book.joined(i);
    QCOMPARE(book.takeLowestGone(), 0); // all there: a newcomer is refused
    book.left(5);
    book.left(2);
    book.left(4);
    book.left(2); // told twice, counted once
    book.setHandling(2, true);
    QCOMPARE(book.takeLowestGone(), 4); // 2's handler still runs
    book.joined(4);
    book.setHandling(2, false);
    QCOMPARE(book.takeLowestGone(), 2);
    book.joined(2);
    QCOMPARE(book.takeLowestGone(), 5);
    book.joined(5);
    QCOMPARE(book.takeLowestGone(), 0);

    // A relay goes to those who had joined when it began.
    const quint64 said = book.joins();
    QVERIFY(book.joinedBy(1, said) && book.joinedBy(6, said));
    book.left(3);
    QCOMPARE(book.takeLowestGone(), 3);
    book.joined(3);
    QVERIFY(!book.joinedBy(3, said));
    QVERIFY(book.joinedBy(3, book.joins()));
    QVERIFY(!book.joinedBy(7, book.joins()));

    // A relay passes over a client whose log reply already holds its line.
    const quint64 line = book.lineLogged();
    QVERIFY(book.takesLine(1, book.joins(), line));
    book.logSent(1);
    QVERIFY(!book.takesLine(1, book.joins(), line));
    QVERIFY(book.takesLine(1, book.joins(), book.lineLogged()));
    // A newcomer in a slot afresh has been sent no log.
    book.logSent(2);
    book.left(2);
    QCOMPARE(book.takeLowestGone(), 2);
    book.joined(2);
    QVERIFY(book.takesLine(2, book.joins(), book.lineLogged()));
}

void TestSlotLimit::departedSlotsHandedOutAgain()
{
    const int sockets = openSockets();
    const int a = connectInto(1, "A");
    const int b = connectInto(2, "B");
    // Slot 3's client has a name when it goes.
    const int old = connectInto(3, "Gammal");
    QVERIFY(a >= 0 && b >= 0 && old >= 0);
    sayAndHear(a, {a, b, old}, "f\xF6rsta", "A");
    resetAndClose(old);
    fds.erase(std::find(fds.begin(), fds.end(), old));
    QVERIFY(
        waitUntil([&] { return window->Socket[3].State() != SocketComponent::Connected; }, 10000));

    handOutAllButTheLast();
    if (QTest::currentTestFailed())
        return;
    const int last = connectInto(SocketArray::MaxIndex, "Sist");
    QVERIFY(last >= 0);

    // Every index is handed out: the newcomer takes slot 3, the lowest whose
    // client has gone, with no name and nothing of the last client's.
    const int c = connectInto(3);
    QVERIFY(c >= 0);
    QCOMPARE(uBound(), SocketArray::MaxIndex);
    QCOMPARE(window->Socket[3].Tag(), QString());
    QCOMPARE(window->Socket[3].PendingOutput(), 0);
    sayAndHear(c, {a, b, c, last}, "ny h\xE4r", "");
    // The next one takes slot 4.
    const int d = connectInto(4, "D");
    QVERIFY(d >= 0);
    sayAndHear(last, {a, b, c, d, last}, "fr\xE5n sist", "Sist");

    // A leaves: its slot, the lowest gone now, goes to the next newcomer.
    ::close(a);
    fds.erase(std::find(fds.begin(), fds.end(), a));
    QVERIFY(
        waitUntil([&] { return window->Socket[1].State() != SocketComponent::Connected; }, 10000));
    const int e = connectInto(1, "E");
    QVERIFY(e >= 0);
    sayAndHear(e, {b, c, d, e, last}, "jag med", "E");
    QCOMPARE(uBound(), SocketArray::MaxIndex);

    // As many connect-and-resets again: each takes the lowest slot gone and
    // gives it back, and the room stays open to the next comer, in slot 5.
    QElapsedTimer clock;
    clock.start();
    int requests = 0;
    connect(&window->Socket, &SocketArray::ConnectionRequestEvent, this, [&] { ++requests; });
    for (int done = 0, source = 0; done < SocketArray::MaxIndex;) {
        const int count = std::min(256, SocketArray::MaxIndex - done);
        const int before = requests;
        std::vector<int> batch;
        for (int i = 0; i < count; ++i) {
            batch.push_back(connectTo(port(), 2 + source++ % 8, false));
            QVERIFY(batch.back() >= 0);
        }
        for (int fd : batch)
            QVERIFY(waitConnected(fd, 10000));
        QVERIFY(waitUntil([&] { return requests == before + count; }, 30000));
        // The batch holds the lowest slots gone, 5 and up.
        std::vector<int> ports;
        std::vector<int> taken;
        for (int i = 0; i < count; ++i) {
            ports.push_back(localPort(batch[std::size_t(i)]));
            taken.push_back(window->Socket[qint16(5 + i)].RemotePort());
        }
        std::sort(ports.begin(), ports.end());
        std::sort(taken.begin(), taken.end());
        QVERIFY(ports == taken);
        for (int fd : batch)
            resetAndClose(fd);
        QVERIFY(waitUntil(
            [&] {
                for (int i = 0; i < count; ++i) {
                    if (window->Socket[qint16(5 + i)].State() == SocketComponent::Connected)
                        return false;
                }
                return true;
            },
            30000));
        done += count;
    }
    qInfo("%d more connect-and-resets in %lld ms", SocketArray::MaxIndex, qint64(clock.elapsed()));
    QCOMPARE(uBound(), SocketArray::MaxIndex);
    const int f = connectInto(5, "F");
    QVERIFY(f >= 0);
    sayAndHear(f, {b, c, d, e, f, last}, "och jag", "F");

    // The log holds every line, the newcomer's reply is the whole of it, and
    // the time replies go where they are asked for.
    const QByteArray log = frame("F", "och jag") + frame("E", "jag med")
        + frame("Sist", "fr\xE5n sist") + frame("", "ny h\xE4r") + frame("A", "f\xF6rsta")
        + "\r\n\r\n\r\n\r\n\r\n";
    QVERIFY(window->TxtLog->logText() == log);
    QVERIFY(sendAll(e, Wire::logRequest()));
    QCOMPARE(receive(e, log.size()), log);
    QVERIFY(sendAll(c, Wire::timeRequest()));
    QVERIFY(receive(c, 10).startsWith("Klockan: "));

    // Slots of departed clients keep no descriptor: six clients, six slots.
    QVERIFY(waitUntil([&] { return openSockets() == sockets + 12; }, 30000));
}

// The operator's line goes out while a newcomer joins and asks for the log:
// the newcomer takes slot 3, which the relay has not reached yet when it
// joins, and gets the line once, in its log reply, not from the relay; the
// next line reaches it.
void TestSlotLimit::lineRelayedWhileANewcomerJoins()
{
    const int a = connectInto(1, "A");
    const int b = connectInto(2, "B");
    QVERIFY(a >= 0 && b >= 0);
    handOutAllButTheLast();
    if (QTest::currentTestFailed())
        return;
    const int last = connectInto(SocketArray::MaxIndex, "Sist");
    QVERIFY(last >= 0);

    // The newcomer's handshake is done and its log request sent; the server
    // takes it at the first yield of the relay, after its send to slot 1.
    bool pressing = false;
    bool joinedDuringTheRelay = false;
    connect(&window->Socket, &SocketArray::ConnectionRequestEvent, this,
            [&] { joinedDuringTheRelay = pressing; });
    window->TxtText->setPlainText(u"hej"_s);
    const int newcomer = connectTo(port());
    QVERIFY(newcomer >= 0);
    fds.push_back(newcomer);
    QVERIFY(sendAll(newcomer, Wire::logRequest()));
    pressing = true;
    QTest::keyClick(window->TxtText, Qt::Key_Return);
    pressing = false;
    QVERIFY(joinedDuringTheRelay);
    QCOMPARE(window->Socket[3].State(), int(SocketComponent::Connected));
    QCOMPARE(window->Socket[3].RemotePort(), localPort(newcomer));
    const QByteArray hej = frame("Server", "hej");
    for (int fd : {a, b, last})
        QCOMPARE(receive(fd, hej.size()), hej);

    window->TxtText->setPlainText(u"nästa"_s);
    QTest::keyClick(window->TxtText, Qt::Key_Return);
    const QByteArray next = frame("Server", "n\xE4sta");
    for (int fd : {a, b, last})
        QCOMPARE(receive(fd, next.size()), next);
    // The log reply, with the line said as it joined, then the next line.
    QCOMPARE(receive(newcomer, hej.size() + 2 + next.size()), hej + "\r\n" + next);
    QVERIFY(window->TxtLog->logText() == next + hej + "\r\n\r\n");
}

// Refusal needs all 32,767 slots connected at once: twice as many
// descriptors in this process, where the system allows it.
void TestSlotLimit::refusedOnlyWithEverySlotConnected()
{
    if (raiseOpenFileLimit() < 2 * SocketArray::MaxIndex + 256)
        QSKIP("this process may not open the 65,790 descriptors it takes");
    handOutAllButTheLast(false);
    if (QTest::currentTestFailed())
        return;
    const int last = connectInto(SocketArray::MaxIndex, "Sist");
    QVERIFY(last >= 0);

    // Accepted by the kernel, then closed by the server at once, unanswered.
    const int refused = connectTo(port(), 9);
    QVERIFY(refused >= 0);
    End end = End::None;
    QByteArray got;
    waitUntil([&] { return !readAvailable(refused, got, &end); }, 10000);
    ::close(refused);
    QVERIFY2(end != End::None, "a connection with every slot taken stayed open");
    QVERIFY(got.isEmpty());

    // One leaves; the next comer takes its slot.
    ::close(last);
    fds.erase(std::find(fds.begin(), fds.end(), last));
    QVERIFY(waitUntil(
        [&] { return window->Socket[SocketArray::MaxIndex].State() != SocketComponent::Connected; },
        10000));
    QVERIFY(connectInto(SocketArray::MaxIndex, "Ny", 9) >= 0);
}

// A client that has stopped sending (it shut its side) but still reads, and
// slowly, what was queued for it: once every index has been handed out, a
// newcomer takes the lowest slot gone whose output has ended, not this one,
// and the client gets all of it, then the end of the stream, however long it
// takes to read.
void TestSlotLimit::aSlotStillSendingIsNotTaken()
{
    // A log of 4 MB, which waits in the slot's queue: the client's kernel
    // takes 4 KB of it.
    const QByteArray line(1000, 'x');
    for (int i = 0; i < 4000; ++i)
        window->chatServer().logLine("Fyllare", line);
    const QByteArray log = window->TxtLog->logText();
    const int reader = connectTo(port(), 1, true, 4096);
    QVERIFY(reader >= 0);
    fds.push_back(reader);
    QVERIFY(waitUntil([&] { return uBound() == 1; }, 10000));
    QVERIFY(sendAll(reader, Wire::logRequest()));
    QVERIFY(waitUntil([&] { return window->Socket[1].PendingOutput() > 0; }, 10000));
    ::shutdown(reader, SHUT_WR);
    QVERIFY(
        waitUntil([&] { return window->Socket[1].State() != SocketComponent::Connected; }, 10000));

    handOutAllButTheLast();
    if (QTest::currentTestFailed())
        return;
    QVERIFY(connectInto(SocketArray::MaxIndex, "Sist") >= 0);
    // Slot 1 still sends: the newcomer takes slot 2, the lowest gone after it.
    QVERIFY(connectInto(2, "Ny") >= 0);
    QVERIFY(window->Socket[1].PendingOutput() > 0);

    // Read only once the time a closed connection has is past, as a slow
    // reader does.
    QTest::qWait(SocketComponent::CloseTimeoutMs + 500);
    End end = End::None;
    QByteArray got;
    QVERIFY(waitUntil([&] { return !readAvailable(reader, got, &end); }, 60000));
    QCOMPARE(got.size(), log.size());
    QVERIFY(got == log);
    QCOMPARE(end, End::Orderly);
}

QTEST_MAIN(TestSlotLimit)
#include "tst_slotlimit.moc"
