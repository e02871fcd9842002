// A run that uses every one of the 32,767 slot indexes: the next connection
// is refused, and the clients still connected chat on, the one in the last
// slot among them.
#include "loadkit.h"
#include "server/frmmain.h"
#include "socketarray.h"
#include "wire.h"

#include <QTest>

#include <unistd.h>

#include <memory>

using namespace Qt::Literals::StringLiterals;
using namespace LoadKit;
using server::FrmMain;

class TestSlotLimit : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void everyIndexUsedThenRefused();

private:
    int connectNamed(const QString &name);
    // A connection past the last index: accepted by the kernel, then closed
    // by the server at once, with nothing sent.
    void checkRefused();
    int port() const { return window->Socket[0].LocalPort(); }

    std::unique_ptr<FrmMain> window;
    std::vector<int> fds;
};

void TestSlotLimit::initTestCase()
{
    QVERIFY(raiseOpenFileLimit() >= 1024);
}

int TestSlotLimit::connectNamed(const QString &name)
{
    const int slot = window->Socket.UBound() + 1;
    const int fd = connectTo(port());
    if (fd < 0 || !waitUntil([&] { return window->Socket.UBound() == slot; }, 10000))
        return -1;
    fds.push_back(fd);
    sendAll(fd, Wire::nameAnnouncement(name));
    if (!waitUntil([&] { return window->Socket[qint16(slot)].Tag() == name; }, 10000))
        return -1;
    return fd;
}

void TestSlotLimit::checkRefused()
{
    const int fd = connectTo(port(), 9);
    QVERIFY(fd >= 0);
    End end = End::None;
    QByteArray got;
    waitUntil([&] { return !readAvailable(fd, got, &end); }, 10000);
    ::close(fd);
    QVERIFY2(end != End::None, "the connection past the last index stayed open");
    QVERIFY(got.isEmpty());
    QCOMPARE(int(window->Socket.UBound()), SocketArray::MaxIndex);
}

void TestSlotLimit::everyIndexUsedThenRefused()
{
    window = std::make_unique<FrmMain>();
    window->show();
    QVERIFY(QTest::qWaitForWindowExposed(window.get()));
    const int sockets = openSockets();

    const int first = connectNamed(u"A"_s);
    const int second = connectNamed(u"B"_s);
    QVERIFY(first >= 0 && second >= 0);

    // Fill the indexes up to the last but one in batches: connect, wait until
    // the server has given each a slot, then reset them all (a reset leaves no
    // TIME_WAIT behind, and the sources spread over 127.0.0.2-9).
    constexpr int Batch = 256;
    int source = 0;
    while (window->Socket.UBound() < SocketArray::MaxIndex - 1) {
        const int before = window->Socket.UBound();
        const int count = std::min(Batch, SocketArray::MaxIndex - 1 - before);
        std::vector<int> batch;
        for (int i = 0; i < count; ++i) {
            const int fd = connectTo(port(), 2 + source++ % 8, false);
            QVERIFY(fd >= 0);
            batch.push_back(fd);
        }
        for (int fd : batch)
            QVERIFY(waitConnected(fd, 10000));
        QVERIFY(waitUntil([&] { return window->Socket.UBound() == before + count; }, 30000));
        for (int fd : batch)
            resetAndClose(fd);
    }
    const int last = connectNamed(u"Sist"_s);
    QVERIFY(last >= 0);
    QCOMPARE(int(window->Socket.UBound()), SocketArray::MaxIndex);
    QCOMPARE(window->Socket[SocketArray::MaxIndex].State(), int(SocketComponent::Connected));

    checkRefused();
    if (QTest::currentTestFailed())
        return;

    // The three connected clients, the last slot among them, chat on.
    QVERIFY(sendAll(first, "fr\xE5n ett"));
    for (int fd : {first, second, last}) {
        QByteArray got;
        QVERIFY(waitUntil(
            [&] {
                readAvailable(fd, got);
                return got.size() >= 13;
            },
            30000));
        QCOMPARE(got, QByteArray("A: \r\nfr\xE5n ett\r\n"));
    }
    QVERIFY(sendAll(last, "fr\xE5n sist"));
    for (int fd : {first, second, last}) {
        QByteArray got;
        QVERIFY(waitUntil(
            [&] {
                readAvailable(fd, got);
                return got.size() >= 16;
            },
            30000));
        QCOMPARE(got, QByteArray("Sist: \r\nfr\xE5n sist\r\n"));
    }
    QCOMPARE(window->TxtLog->logText(),
             QByteArray("Sist: \r\nfr\xE5n sist\r\nA: \r\nfr\xE5n ett\r\n\r\n\r\n"));

    // Still refusing after the relay, and still answering.
    checkRefused();
    if (QTest::currentTestFailed())
        return;
    QVERIFY(sendAll(second, Wire::timeRequest()));
    QByteArray reply;
    QVERIFY(waitUntil(
        [&] {
            readAvailable(second, reply);
            return reply.size() >= 10;
        },
        10000));
    QVERIFY(reply.startsWith("Klockan: "));

    // Departed slots keep their index, not their descriptor.
    QVERIFY(waitUntil([&] { return openSockets() == sockets + 6; }, 30000));
    qInfo("every index used; %d sockets open at the end", openSockets());
    for (int fd : fds)
        ::close(fd);
    window.reset();
}

QTEST_MAIN(TestSlotLimit)
#include "tst_slotlimit.moc"
