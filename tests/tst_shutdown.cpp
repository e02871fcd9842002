// The server window closed with 1,000 clients connected: every one gets the
// shutdown notice and then the end of the stream.
#include "loadkit.h"
#include "server/frmmain.h"
#include "wire.h"

#include <QElapsedTimer>
#include <QRegularExpression>
#include <QTest>

#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <thread>

using namespace Qt::Literals::StringLiterals;
using namespace LoadKit;
using server::FrmMain;

class TestShutdown : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void everyClientToldThenClosed_data();
    void everyClientToldThenClosed();
    void newcomersAtTheShutdown_data();
    void newcomersAtTheShutdown();

private:
    static constexpr int Clients = 1000;
};

void TestShutdown::initTestCase()
{
    if (raiseOpenFileLimit() < 2 * Clients + 64)
        QSKIP("this process may not open the 2,064 descriptors it needs");
}

void TestShutdown::everyClientToldThenClosed_data()
{
    // What each client sends just before the window closes; it is handled
    // during the shutdown's yields, or read and dropped at the close.
    // Every client asks; one in ten chats (each line is relayed to all).
    QTest::addColumn<QByteArray>("inFlight");
    QTest::addColumn<int>("every");
    QTest::newRow("idle") << QByteArray() << 1;
    QTest::newRow("time requests in flight") << Wire::timeRequest() << 1;
    QTest::newRow("chat lines in flight") << QByteArray("hej d\xE5") << 10;
}

void TestShutdown::everyClientToldThenClosed()
{
    QFETCH(QByteArray, inFlight);
    QFETCH(int, every);
    auto window = std::make_unique<FrmMain>();
    window->show();
    QVERIFY(QTest::qWaitForWindowExposed(window.get()));
    const int port = window->Socket[0].LocalPort();

    std::vector<int> clients;
    for (int i = 0; i < Clients; ++i) {
        const int fd = connectTo(port, 2 + i % 8);
        QVERIFY(fd >= 0);
        clients.push_back(fd);
    }
    QVERIFY(waitUntil([&] { return window->Socket.UBound() == Clients; }, 30000));
    if (!inFlight.isEmpty()) {
        for (int i = 0; i < Clients; i += every)
            QVERIFY(sendAll(clients[std::size_t(i)], inFlight));
    }

    QElapsedTimer clock;
    clock.start();
    window->close();
    const qint64 took = clock.elapsed();
    qInfo("the shutdown took %lld ms", took);

    // What may come before the notice: replies and relay frames of what was
    // in flight, whole.
    const QByteArray notice = Wire::shutdownNotice();
    const QRegularExpression before(u"^(Klockan: [0-9:.]+|: \r\nhej d\u00e5\r\n)*$"_s);
    for (int i = 0; i < Clients; ++i) {
        End end = End::None;
        const QByteArray got = readToEnd(clients[std::size_t(i)], 10000, &end);
        ::close(clients[std::size_t(i)]);
        QVERIFY2(end == End::Orderly, qPrintable(u"client %1 saw no orderly end"_s.arg(i)));
        QVERIFY2(got.endsWith(notice),
                 qPrintable(u"client %1 got %2"_s.arg(i).arg(QString::fromLatin1(got.right(80)))));
        const QString head = QString::fromLatin1(got.chopped(notice.size()));
        QVERIFY2(inFlight.isEmpty() ? head.isEmpty() : before.match(head).hasMatch(),
                 qPrintable(u"client %1 got %2"_s.arg(i).arg(head.right(80))));
    }
    for (int i = 0; i <= window->Socket.UBound(); ++i)
        QCOMPARE(window->Socket[qint16(i)].State(), int(SocketComponent::Closed));
}

void TestShutdown::newcomersAtTheShutdown_data()
{
    QTest::addColumn<int>("connected"); // clients that the server has taken in before
    QTest::addColumn<bool>("storm"); // more connect while the server shuts down
    QTest::newRow("100 waiting to be accepted") << 0 << false;
    QTest::newRow("10 connected, 100 waiting") << 10 << false;
    QTest::newRow("10 connected, 100 waiting, more coming") << 10 << true;
}

// Connections that wait to be accepted as the window closes, as they do
// for a server that was stopped for a while, and connections that keep
// coming meanwhile: each one that the server took in gets the notice last
// and then the end of the stream; any other is refused, with nothing sent.
// Each client says its name once it is connected, as the real client does:
// a connection that the kernel let go of as the listener closed, with no
// word to a peer that had nothing to send, is then refused too.
void TestShutdown::newcomersAtTheShutdown()
{
    QFETCH(int, connected);
    QFETCH(bool, storm);
    constexpr int Waiting = 100;
    auto window = std::make_unique<FrmMain>();
    window->show();
    QVERIFY(QTest::qWaitForWindowExposed(window.get()));
    const int port = window->Socket[0].LocalPort();
    const QByteArray announcement = QByteArray(1, Wire::CommandMarker) + "anv:Ny";
    auto announce = [&](int fd) {
        return fd >= 0
            && ::send(fd, announcement.constData(), std::size_t(announcement.size()), MSG_NOSIGNAL)
            == announcement.size();
    };

    std::vector<int> clients;
    for (int i = 0; i < connected; ++i) {
        clients.push_back(connectTo(port));
        QVERIFY(announce(clients.back()));
    }
    QVERIFY(waitUntil([&] { return window->Socket.UBound() == connected; }, 30000));
    // Connected in the kernel, not yet accepted: the event loop does not run.
    for (int i = 0; i < Waiting; ++i) {
        clients.push_back(connectTo(port, 2 + i % 8));
        QVERIFY(announce(clients.back()));
    }
    std::atomic<bool> stop {false};
    std::atomic<int> attempts {0};
    std::vector<int> stormed;
    std::thread stormer;
    if (storm) {
        stormer = std::thread([&] {
            for (int i = 0; i < 300 && !stop; ++i) {
                const int fd = connectTo(port, 2 + i % 8);
                if (announce(fd))
                    stormed.push_back(fd);
                else if (fd >= 0)
                    ::close(fd);
                ++attempts;
            }
        });
        // The storm is under way as the window closes.
        while (attempts < 20)
            std::this_thread::yield();
    }
    window->close();
    stop = true;
    if (stormer.joinable())
        stormer.join();
    clients.insert(clients.end(), stormed.begin(), stormed.end());

    const QByteArray notice = Wire::shutdownNotice();
    int told = 0;
    for (std::size_t i = 0; i < clients.size(); ++i) {
        End end = End::None;
        const QByteArray got = readToEnd(clients[i], 10000, &end);
        ::close(clients[i]);
        if (got.isEmpty() && end == End::Error)
            continue; // refused
        QVERIFY2(
            got == notice && end == End::Orderly,
            qPrintable(u"client %1 got %2 bytes (%3) and %4"_s.arg(i)
                           .arg(got.size())
                           .arg(QString::fromLatin1(got.right(40)))
                           .arg(end == End::Orderly ? u"an orderly end"_s : u"no orderly end"_s)));
        ++told;
    }
    QVERIFY(told >= connected);
    qInfo("%d of %zu connections were told, the others refused", told, clients.size());
}

QTEST_MAIN(TestShutdown)
#include "tst_shutdown.moc"
