// The server window closed with 1,000 clients connected: every one gets the
// shutdown notice and then the end of the stream.
#include "loadkit.h"
#include "server/frmmain.h"
#include "wire.h"

#include <QElapsedTimer>
#include <QRegularExpression>
#include <QTest>

#include <unistd.h>

#include <memory>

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

QTEST_MAIN(TestShutdown)
#include "tst_shutdown.moc"
