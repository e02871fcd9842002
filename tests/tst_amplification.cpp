// What is said, said in the costliest ways: a name of 1 MiB or of line
// feeds, then one-byte lines; 32 MiB of line feeds as chat. The name a slot
// keeps is bounded, every relay frame carries at most that much of it, and
// each program's memory stays within twice its log, at its peak too: the log
// is all that grows with what is said.
#include "cp1252.h"
#include "klient/frminst.h"
#include "klient/frmmain.h"
#include "loadkit.h"
#include "modalscript.h"
#include "rawtcp.h"
#include "server/frmmain.h"
#include "testpeer.h"
#include "wire.h"

#include <QLineEdit>
#include <QPushButton>
#include <QTest>
#include <QTimer>

#include <linux/sockios.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <memory>
#include <thread>

using namespace Qt::Literals::StringLiterals;
using namespace LoadKit;
using server::FrmMain;

namespace {

constexpr qint64 MiB = 1024 * 1024;

// The last line of every case, to tell when all has come.
const QByteArray Last = "slut";

// Bytes that the kernel still holds to send on fd.
int unsent(int fd)
{
    int bytes = 0;
    ioctl(fd, SIOCOUTQ, &bytes);
    return bytes;
}

// Growth of the heap and of the resident memory from where it starts, at
// most and now.
class MemoryWatch : public QObject
{
public:
    MemoryWatch()
    {
        m_timer.setInterval(5);
        connect(&m_timer, &QTimer::timeout, this, &MemoryWatch::sample);
    }
    void start()
    {
        m_heapBase = heapBytes();
        m_residentBase = residentBytes(true);
        m_peakHeap = m_peakResident = 0;
        m_timer.start();
    }
    void sample()
    {
        m_peakHeap = std::max(m_peakHeap, heapBytes() - m_heapBase);
        m_peakResident = std::max(m_peakResident, residentBytes() - m_residentBase);
    }
    void stop()
    {
        sample();
        m_timer.stop();
    }
    qint64 peakHeap() const { return m_peakHeap; }
    qint64 peakResident() const { return m_peakResident; }
    qint64 heap() const { return heapBytes() - m_heapBase; }
    qint64 resident() const { return residentBytes(true) - m_residentBase; }

    // Checks the growth against twice the log, with slack for what is in
    // flight at the peak and for what the process moves about at the end.
    void check(qint64 log, const char *program) const
    {
        const qint64 heapNow = heap();
        const qint64 residentNow = resident();
        qInfo("%s: log %.2f MiB; the heap grew by %.2f MiB (%.2f at most), resident memory by "
              "%.2f MiB (%.2f at most)",
              program, double(log) / MiB, double(heapNow) / MiB, double(m_peakHeap) / MiB,
              double(residentNow) / MiB, double(m_peakResident) / MiB);
        if (log >= 4 * MiB)
            qInfo("%s: memory per byte of log: %.2f of heap (%.2f at most), %.2f resident (%.2f "
                  "at most)",
                  program, double(heapNow) / double(log), double(m_peakHeap) / double(log),
                  double(residentNow) / double(log), double(m_peakResident) / double(log));
        auto report = [&](const char *what, qint64 bytes) {
            return u"%1 grew by %2 MiB for a log of %3 MiB"_s.arg(QLatin1String(what))
                .arg(double(bytes) / MiB, 0, 'f', 1)
                .arg(double(log) / MiB, 0, 'f', 1);
        };
        QVERIFY2(heapNow <= 2 * log + 4 * MiB, qPrintable(report("the heap", heapNow)));
        QVERIFY2(m_peakHeap <= 2 * log + 16 * MiB,
                 qPrintable(report("the heap at its peak", m_peakHeap)));
        // Under a sanitizer resident memory holds the sanitizer's own
        // shadow and caches too; its allocator's count of the heap is exact.
        if (sanitized())
            return;
        QVERIFY2(residentNow <= 2 * log + 8 * MiB,
                 qPrintable(report("resident memory", residentNow)));
        QVERIFY2(m_peakResident <= 2 * log + 32 * MiB,
                 qPrintable(report("resident memory at its peak", m_peakResident)));
    }

private:
    QTimer m_timer;
    qint64 m_heapBase = 0;
    qint64 m_residentBase = 0;
    qint64 m_peakHeap = 0;
    qint64 m_peakResident = 0;
};

// Reads relay frames as they come, keeping nothing but the name of the frame
// at hand, so that reading costs the process no memory of its own. Names and
// texts hold no CR.
class FrameTally
{
public:
    explicit FrameTally(const QByteArray &name) : m_name(name) { }

    void feed(QByteArrayView bytes)
    {
        for (const char c : bytes) {
            if (m_crSeen) {
                m_crSeen = false;
                if (c != '\n')
                    m_malformed = true;
                else if (m_inName)
                    endName();
                else
                    endText();
                continue;
            }
            if (c == '\r') {
                m_crSeen = true;
            } else if (m_inName) {
                if (m_line.size() < m_name.size() + 2)
                    m_line.append(c);
                else
                    m_wrongName = true;
            } else {
                m_last = (m_last << 8) | quint8(c);
            }
        }
    }
    // Frames whose text ended in "slut".
    int lastSeen() const { return m_lastSeen; }
    bool wrongName() const { return m_wrongName; }
    bool malformed() const { return m_malformed; }

private:
    void endName()
    {
        if (m_line != m_name + ": ")
            m_wrongName = true;
        m_line.clear();
        m_inName = false;
        m_last = 0;
    }
    void endText()
    {
        if (m_last == 0x736c7574) // "slut"
            ++m_lastSeen;
        m_inName = true;
    }

    const QByteArray m_name;
    QByteArray m_line;
    quint32 m_last = 0;
    bool m_inName = true;
    bool m_crSeen = false;
    bool m_wrongName = false;
    bool m_malformed = false;
    int m_lastSeen = 0;
};

QByteArray lineFeeds(qsizetype size)
{
    return QByteArray(size, '\n');
}

} // namespace

class TestAmplification : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void serverHears_data();
    void serverHears();
    void klientHears_data();
    void klientHears();
};

void TestAmplification::initTestCase()
{
    QVERIFY(raiseOpenFileLimit() >= 64);
}

void TestAmplification::serverHears_data()
{
    // The name announced; the lines said one by one, each handled before the
    // next, or else one stream said at once.
    QTest::addColumn<QByteArray>("name");
    QTest::addColumn<QByteArray>("line");
    QTest::addColumn<int>("lines");
    QTest::addColumn<QByteArray>("stream");

    QTest::newRow("a name of 1 MiB, then 50 one-byte lines")
        << QByteArray(MiB, 'n') << QByteArray("x") << 50 << QByteArray();
    QTest::newRow("a name of 64 KiB of LF, then 200 one-byte lines")
        << lineFeeds(64 * 1024) << QByteArray("x") << 200 << QByteArray();
    QTest::newRow("a name of 256 LF, then 500 lines of 4 KiB of LF")
        << lineFeeds(256) << lineFeeds(4096) << 500 << QByteArray();
    QTest::newRow("32 MiB of LF at once")
        << QByteArray("N") << QByteArray() << 0 << lineFeeds(32 * MiB);
}

void TestAmplification::serverHears()
{
    QFETCH(QByteArray, name);
    QFETCH(QByteArray, line);
    QFETCH(int, lines);
    QFETCH(QByteArray, stream);
    stream += Last;

    auto window = std::make_unique<FrmMain>();
    window->show();
    QVERIFY(QTest::qWaitForWindowExposed(window.get()));
    const int port = window->Socket[0].LocalPort();
    const int observer = connectTo(port);
    const int speaker = connectTo(port);
    QVERIFY(observer >= 0 && speaker >= 0);
    QVERIFY(waitUntil([&] { return window->Socket.UBound() == 2; }, 10000));
    std::atomic<int> handled {0};
    MemoryWatch memory;
    // Connected after the window's own handler: it counts handled messages.
    connect(&window->Socket, &SocketArray::DataArrivalEvent, this, [&](qint16 index) {
        if (index == 2)
            ++handled;
        memory.sample();
    });
    memory.start();

    // The announcement, read to its end: the first read is the announcement,
    // any further ones chat.
    const QByteArray announcement = QByteArray(1, Wire::CommandMarker) + "anv:" + name;
    QVERIFY(sendAll(speaker, announcement));
    QVERIFY(waitUntil(
        [&] {
            return unsent(speaker) == 0 && receiveQueue(port, localPort(speaker)) == 0
                && !window->Socket[2].Tag().isEmpty();
        },
        60000));
    const QByteArray kept = name.left(FrmMain::MaxNameBytes);
    QVERIFY(Cp1252::encode(window->Socket[2].Tag()) == kept);

    Faults faults;
    std::atomic<bool> done {false};
    std::thread load([&] {
        // Lines one by one, each handled before the next; a stream in pieces
        // as the kernel takes them, read back meanwhile.
        auto say = [&](const QByteArray &bytes) {
            const int before = handled;
            if (!sendAll(speaker, bytes))
                faults.add(u"the speaker could not send"_s);
            const QDeadlineTimer deadline(60000);
            while (handled == before && !deadline.hasExpired())
                ::usleep(100);
        };
        FrameTally tally[2] = {FrameTally(kept), FrameTally(kept)};
        qsizetype streamed = 0;
        int said = 0;
        const QDeadlineTimer deadline(280000);
        while (!(tally[0].lastSeen() && tally[1].lastSeen()) && !deadline.hasExpired()) {
            if (said < lines) {
                say(line);
                ++said;
            } else if (stream == Last && streamed == 0) {
                say(Last);
                streamed = stream.size();
            } else if (streamed < stream.size()) {
                const ssize_t n =
                    ::send(speaker, stream.constData() + streamed,
                           std::size_t(std::min<qsizetype>(stream.size() - streamed, MiB)),
                           MSG_NOSIGNAL | MSG_DONTWAIT);
                if (n > 0)
                    streamed += n;
            }
            for (int r = 0; r < 2; ++r) {
                const bool open = RawTcp::readAvailable(
                    r == 0 ? observer : speaker, [&](const char *piece, std::size_t size) {
                        tally[r].feed(QByteArrayView(piece, qsizetype(size)));
                    });
                if (!open)
                    faults.add(u"client %1 lost its connection"_s.arg(r));
                // Every frame carries the name kept, whatever came before.
                if (tally[r].wrongName() || tally[r].malformed())
                    faults.add(u"client %1 got a frame not under the name kept"_s.arg(r));
            }
            if (streamed == stream.size())
                ::usleep(200);
        }
        if (!(tally[0].lastSeen() && tally[1].lastSeen()))
            faults.add(u"the last line did not reach both clients"_s);
        done = true;
    });
    const bool finished = waitUntil([&] { return done.load(); }, 300000);
    load.join();
    memory.stop();
    QVERIFY(finished);
    QVERIFY2(!faults.any(), qPrintable(faults.summary()));
    memory.check(window->TxtLog->logSize(), "server");

    // Every entry of the log is under the name kept.
    std::vector<Frame> entries;
    QVERIFY(splitLog(window->TxtLog->logText(), entries));
    QVERIFY(entries.size() >= std::size_t(lines + 1));
    for (const Frame &entry : entries)
        QVERIFY(entry.name == kept);
    window.reset();
    ::close(observer);
    ::close(speaker);
}

void TestAmplification::klientHears_data()
{
    // What a server sends after the log request, in sends of their own.
    QTest::addColumn<QByteArray>("piece");
    QTest::addColumn<int>("pieces");

    QTest::newRow("32 MiB of LF") << lineFeeds(32 * MiB) << 1;
    QTest::newRow("200 relay frames under a name of 64 KiB of LF")
        << Wire::relayFrame(lineFeeds(64 * 1024), "x") << 200;
    QTest::newRow("4,000 lines of 1 KiB of LF") << lineFeeds(1024) << 4000;
}

void TestAmplification::klientHears()
{
    QFETCH(QByteArray, piece);
    QFETCH(int, pieces);

    auto window = std::make_unique<klient::FrmMain>();
    window->endProgram = [] {};
    window->show();
    QVERIFY(QTest::qWaitForWindowExposed(window.get()));
    TestListener listener;
    ModalScript script;
    script.then([&](QWidget *modal) {
        auto *dialog = qobject_cast<klient::FrmInst *>(modal);
        QVERIFY(dialog);
        dialog->TxtAnv->setText(u"Testare"_s);
        dialog->TxtPort->setText(QString::number(listener.port()));
        dialog->TxtIP->setText(u"127.0.0.1"_s);
        dialog->CmdOk->click();
    });
    window->CmdAnslut->click();
    const int fd = listener.accept();
    QVERIFY(fd >= 0);
    QByteArray requests;
    QVERIFY(waitUntil(
        [&] {
            readAvailable(fd, requests);
            return requests.endsWith(Wire::logRequest());
        },
        10000));

    MemoryWatch memory;
    int reads = 0;
    connect(&window->Socket, &SocketComponent::DataArrivalEvent, this, [&] {
        ++reads;
        memory.sample();
    });
    memory.start();
    Faults faults;
    std::atomic<bool> sentAll {false};
    std::thread load([&] {
        for (int i = 0; i < pieces; ++i) {
            if (!sendAll(fd, piece, 280000))
                faults.add(u"the server could not send"_s);
        }
        if (!sendAll(fd, Last))
            faults.add(u"the server could not send"_s);
        sentAll = true;
    });
    // Each read is shown with a CR LF after it.
    const qint64 total = qint64(piece.size()) * pieces + Last.size();
    const bool finished = waitUntil(
        [&] { return sentAll && window->TxtLog->logSize() - 2 * reads == total; }, 300000);
    load.join();
    memory.stop();
    QVERIFY(finished);
    QVERIFY2(!faults.any(), qPrintable(faults.summary()));
    memory.check(window->TxtLog->logSize(), "client");
    window.reset();
}

QTEST_MAIN(TestAmplification)
#include "tst_amplification.moc"
