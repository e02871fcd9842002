// A client that connects and never reads, while others move hundreds of
// megabytes through the server: the others are served in full, the stalled
// slot is cut off once its queue passes server::FrmMain::SlotSendQueueLimit,
// and the server's memory stays within that bound. Hundreds of clients that
// never read their log reply cost a relay no system calls: only the readers'
// sends.
#include "loadkit.h"
#include "namedclient.h"
#include "server/frmmain.h"
#include "sockethub.h"
#include "wire.h"

#include <QTest>
#include <QTimer>

#include <sys/epoll.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <thread>

using namespace Qt::Literals::StringLiterals;
using namespace LoadKit;
using server::FrmMain;

namespace {

constexpr qint64 MiB = 1024 * 1024;
constexpr int Actives = 3;
constexpr qsizetype LineSize = 256 * 1024;

QByteArray header(int c, int i)
{
    return "C" + QByteArray::number(c) + ":" + QByteArray::number(i) + ":";
}

// Byte k of line i after its header.
char filler(int i, qsizetype k)
{
    return char('a' + (k + i) % 26);
}

// Line i of active client c: a header, then letters; no CR LF.
QByteArray line(int c, int i)
{
    QByteArray bytes = header(c, i);
    bytes.reserve(LineSize);
    while (bytes.size() < LineSize)
        bytes.append(filler(i, bytes.size()));
    return bytes;
}

// Checks that piece stands at offset in the stream of c's lines.
bool matchesStream(int c, qint64 offset, QByteArrayView piece)
{
    for (qsizetype at = 0; at < piece.size(); ++at, ++offset) {
        const int i = int(offset / LineSize);
        const qsizetype k = qsizetype(offset % LineSize);
        const QByteArray head = k < 16 ? header(c, i) : QByteArray();
        const char expected = k < head.size() ? head[k] : filler(i, k);
        if (piece[at] != expected)
            return false;
    }
    return true;
}

} // namespace

class TestSlowReader : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();

    void stalledReaderOfRelays();
    void stalledReaderOfLogReplies();
    void stalledReadersCostARelayNoSends_data();
    void stalledReadersCostARelayNoSends();

private:
    int connectNamed(const QByteArray &name, int receiveBuffer = 0);
    void sample();
    int port() const { return window->Socket[0].LocalPort(); }

    std::unique_ptr<FrmMain> window;
    std::vector<int> fds;
    QTimer sampler;
    qint64 peakResident = 0;
    qint64 peakQueue = 0; // of slot 1, the stalled reader
    std::atomic<bool> stalledCutOff {false};
    std::atomic<int> handled[8] {};
};

void TestSlowReader::initTestCase()
{
    QVERIFY(raiseOpenFileLimit() >= 64);
    sampler.setInterval(5);
    connect(&sampler, &QTimer::timeout, this, &TestSlowReader::sample);
}

void TestSlowReader::init()
{
    window = std::make_unique<FrmMain>();
    window->show();
    QVERIFY(QTest::qWaitForWindowExposed(window.get()));
    for (auto &count : handled)
        count = 0;
    stalledCutOff = false;
    peakQueue = 0;
    connect(&window->Socket, &SocketArray::DataArrivalEvent, this, [this](qint16 index) {
        if (index < 8)
            ++handled[index];
        sample();
    });
}

void TestSlowReader::cleanup()
{
    sampler.stop();
    window.reset();
    for (int fd : fds)
        ::close(fd);
    fds.clear();
}

int TestSlowReader::connectNamed(const QByteArray &name, int receiveBuffer)
{
    return connectNamedClient(*window, name, fds, receiveBuffer);
}

void TestSlowReader::sample()
{
    SocketComponent &stalled = window->Socket[1];
    if (stalled.State() == SocketComponent::Connected)
        peakQueue = std::max(peakQueue, stalled.PendingOutput());
    else
        stalledCutOff = true;
    peakResident = std::max(peakResident, residentBytes());
}

// Three clients chat 256 KiB lines (150 MiB in all; 450 MiB relayed to them)
// while the client of slot 1 reads nothing.
void TestSlowReader::stalledReaderOfRelays()
{
    constexpr int Lines = 200;
    const int stalled = connectNamed("S", 4096);
    QVERIFY(stalled >= 0);
    std::vector<int> active;
    for (int c = 0; c < Actives; ++c) {
        active.push_back(connectNamed("C" + QByteArray::number(c)));
        QVERIFY(active.back() >= 0);
    }
    const qint64 before = residentBytes(true);
    peakResident = before;
    sampler.start();

    Faults faults;
    std::atomic<bool> done {false};
    std::atomic<bool> stop {false};
    std::thread load([&] {
        // received[r][s]: bytes of s's stream that r has, in order.
        qint64 received[Actives][Actives] = {};
        FrameSplitter in[Actives];
        int sent[Actives] = {};
        for (int c = 0; c < Actives; ++c) {
            sendAll(active[std::size_t(c)], line(c, 0));
            sent[c] = 1;
        }
        const qint64 full = qint64(Lines) * LineSize;
        auto finished = [&] {
            for (int r = 0; r < Actives; ++r) {
                for (int s = 0; s < Actives; ++s) {
                    if (received[r][s] < full)
                        return false;
                }
            }
            return true;
        };
        QByteArray bytes;
        while (!finished() && !stop) {
            for (int r = 0; r < Actives; ++r) {
                bytes.clear();
                if (!readAvailable(active[std::size_t(r)], bytes)) {
                    faults.add(u"client %1 lost its connection"_s.arg(r));
                    stop = true;
                }
                in[r].feed(bytes, [&](const Frame &frame) {
                    const int s = frame.name.startsWith('C') ? frame.name.mid(1).toInt() : -1;
                    if (s < 0 || s >= Actives || frame.name != "C" + QByteArray::number(s)) {
                        faults.add(u"client %1 got a stray frame"_s.arg(r));
                        return;
                    }
                    // A line may come in several reads, so in several frames.
                    if (!matchesStream(s, received[r][s], frame.text))
                        faults.add(u"client %1 got %2's bytes out of place"_s.arg(r).arg(s));
                    received[r][s] += frame.text.size();
                });
                // A whole echo of its own line: the next one.
                if (received[r][r] >= qint64(sent[r]) * LineSize && sent[r] < Lines) {
                    if (!sendAll(active[std::size_t(r)], line(r, sent[r])))
                        faults.add(u"client %1 could not send"_s.arg(r));
                    ++sent[r];
                }
            }
            ::usleep(500);
        }
        done = true;
    });
    const bool finished = waitUntil([&] { return done.load(); }, 600000);
    stop = true;
    load.join();
    sampler.stop();
    sample();
    QVERIFY2(finished, "the traffic did not finish");
    QVERIFY2(!faults.any(), qPrintable(faults.summary()));

    const qint64 limit = FrmMain::SlotSendQueueLimit;
    qInfo("resident: %lld MiB before, %lld MiB at most; log %lld MiB; stalled queue at most "
          "%lld MiB",
          before / MiB, peakResident / MiB, qint64(window->TxtLog->logSize()) / MiB,
          peakQueue / MiB);
    QVERIFY2(stalledCutOff, "the stalled reader was never cut off");
    QVERIFY(window->Socket[1].State() != SocketComponent::Connected);
    // The check comes before a message is queued, so one message may pass it.
    QVERIFY(peakQueue <= limit + LineSize + 64);
    // The server holds the log, which keeps every line by design, and at most
    // the limit and one line in the stalled queue; without the cut-off the
    // queue would hold all 150 MiB.
    const qint64 log = window->TxtLog->logSize();
    QVERIFY2(peakResident - before <= log + limit + LineSize + 24 * MiB,
             qPrintable(u"grew by %1 MiB"_s.arg((peakResident - before) / MiB)));
    // The log holds every line in order per sender.
    std::vector<Frame> entries;
    QVERIFY(splitLog(window->TxtLog->logText(), entries));
    qint64 logged[Actives] = {};
    for (auto entry = entries.rbegin(); entry != entries.rend(); ++entry) {
        const int s = entry->name.mid(1).toInt();
        QVERIFY(s >= 0 && s < Actives);
        QVERIFY(matchesStream(s, logged[s], entry->text));
        logged[s] += entry->text.size();
    }
    for (qint64 bytes : logged)
        QCOMPARE(bytes, qint64(Lines) * LineSize);
}

// A stalled reader that asks for the log again and again; others fetch it
// 70 times each (210 MiB). Here the log does not grow, so the whole of the
// server's growth is what it queues.
void TestSlowReader::stalledReaderOfLogReplies()
{
    constexpr int Requests = 200;
    constexpr int Fetches = 70;
    const int stalled = connectNamed("S", 4096);
    QVERIFY(stalled >= 0);
    std::vector<int> active;
    for (int c = 0; c < Actives; ++c) {
        active.push_back(connectNamed("C" + QByteArray::number(c)));
        QVERIFY(active.back() >= 0);
    }
    // A log of 1 MiB (and the stalled reader's first 1 MiB of relays).
    for (int i = 0; i < 4; ++i) {
        const int arrivals = handled[2];
        QVERIFY(sendAll(active[0], line(0, i)));
        QVERIFY(waitUntil([&] { return handled[2] > arrivals; }, 10000));
    }
    QVERIFY(waitUntil([&] { return window->TxtLog->logSize() >= 4 * LineSize; }, 10000));
    const QByteArray log = window->TxtLog->logText();
    for (int fd : active) {
        QByteArray relayed;
        QVERIFY(waitUntil(
            [&] {
                readAvailable(fd, relayed);
                return relayed.size() >= 4 * LineSize;
            },
            10000));
    }
    const qint64 before = residentBytes(true);
    peakResident = before;
    sampler.start();

    Faults faults;
    std::atomic<int> running {Actives + 1};
    std::atomic<int> asked {0};
    std::vector<std::thread> load;
    load.emplace_back([&] {
        // One request at a time, each handled before the next, until cut off.
        for (int i = 0; i < Requests && !stalledCutOff; ++i) {
            const int arrivals = handled[1];
            if (!sendAll(stalled, Wire::logRequest(), 2000))
                break;
            ++asked;
            while (handled[1] == arrivals && !stalledCutOff)
                ::usleep(200);
        }
        --running;
    });
    for (int c = 0; c < Actives; ++c) {
        load.emplace_back([&, c] {
            const int fd = active[std::size_t(c)];
            for (int i = 0; i < Fetches; ++i) {
                if (!sendAll(fd, Wire::logRequest())) {
                    faults.add(u"client %1 could not ask"_s.arg(c));
                    break;
                }
                QByteArray reply;
                while (reply.size() < log.size()) {
                    if (!readAvailable(fd, reply)) {
                        faults.add(u"client %1 lost its connection"_s.arg(c));
                        break;
                    }
                    ::usleep(100);
                }
                if (reply != log) {
                    faults.add(u"client %1 got a wrong log of %2 bytes"_s.arg(c).arg(reply.size()));
                    break;
                }
            }
            --running;
        });
    }
    const bool finished = waitUntil([&] { return running == 0; }, 600000);
    stalledCutOff = true; // ends the stalled reader's loop in any case
    for (std::thread &t : load)
        t.join();
    sampler.stop();
    sample();
    QVERIFY2(finished, "the traffic did not finish");
    QVERIFY2(!faults.any(), qPrintable(faults.summary()));

    const qint64 limit = FrmMain::SlotSendQueueLimit;
    qInfo("resident: %lld MiB before, %lld MiB at most; stalled reader asked %d times, queue at "
          "most %lld MiB",
          before / MiB, peakResident / MiB, asked.load(), peakQueue / MiB);
    QVERIFY(window->Socket[1].State() != SocketComponent::Connected);
    QVERIFY(peakQueue <= limit + log.size());
    // Up to the limit plus one reply in the stalled queue, and one reply on
    // its way to each of the others; without the cut-off, 200 MiB.
    QVERIFY2(peakResident - before <= limit + 4 * log.size() + 32 * MiB,
             qPrintable(u"grew by %1 MiB"_s.arg((peakResident - before) / MiB)));

    // The others chat on.
    for (int c = 0; c < Actives; ++c) {
        QByteArray scrap;
        readAvailable(active[std::size_t(c)], scrap);
    }
    QVERIFY(sendAll(active[1], "still here"));
    for (int fd : active) {
        QByteArray got;
        QVERIFY(waitUntil(
            [&] {
                readAvailable(fd, got);
                return got.endsWith(": \r\nstill here\r\n");
            },
            10000));
    }
}

void TestSlowReader::stalledReadersCostARelayNoSends_data()
{
    QTest::addColumn<int>("stalled");

    QTest::newRow("none stalled") << 0;
    QTest::newRow("50 stalled") << 50;
    QTest::newRow("300 stalled") << 300;
}

// A log of 2 MiB; then K clients ask for it and never read, and 20 readers
// chat in lock-step. Each line is relayed to every slot, the stalled ones
// too, with a yield after each send; but a stalled slot's kernel buffer is
// full, so neither its send nor any yield tries it: a line costs one
// sendmsg per reader, whatever K is, where trying every queue at every
// yield cost K for each of the K + 20 yields.
void TestSlowReader::stalledReadersCostARelayNoSends()
{
    QFETCH(int, stalled);
    constexpr int Readers = 20;
    constexpr int Lines = 20;
    if (raiseOpenFileLimit() < 2 * (stalled + Readers) + 64)
        QSKIP("this process may not open the descriptors it needs");

    // The log, from a client that leaves.
    {
        const int filler = connectNamed("F");
        QVERIFY(filler >= 0);
        for (int i = 0; i < 8; ++i) {
            QVERIFY(sendAll(filler, line(0, i)));
            QVERIFY(
                waitUntil([&] { return window->TxtLog->logSize() >= (i + 1) * LineSize; }, 10000));
        }
        fds.erase(std::find(fds.begin(), fds.end(), filler));
        ::close(filler);
        QVERIFY(waitUntil([&] { return window->Socket[1].State() != SocketComponent::Connected; },
                          10000));
    }
    const qint64 logSize = window->TxtLog->logSize();
    for (int k = 0; k < stalled; ++k) {
        const int fd = connectNamed("S" + QByteArray::number(k), 4096);
        QVERIFY(fd >= 0);
        QVERIFY(sendAll(fd, Wire::logRequest()));
        const qint16 slot = window->Socket.UBound();
        QVERIFY(waitUntil([&] { return window->Socket[slot].PendingOutput() > 0; }, 10000));
    }
    std::vector<int> readers;
    for (int r = 0; r < Readers; ++r) {
        readers.push_back(connectNamed("R" + QByteArray::number(r)));
        QVERIFY(readers.back() >= 0);
    }
    // What the stalled clients' kernels still take of the log, they take now.
    QTest::qWait(200);

    const std::uint64_t before = SocketHub::sendCalls();
    std::vector<QByteArray> got(readers.size());
    for (int i = 0; i < Lines; ++i) {
        const QByteArray said = "rad " + QByteArray::number(i);
        const QByteArray frame = "R0: \r\n" + said + "\r\n";
        QVERIFY(sendAll(readers[0], said));
        for (std::size_t r = 0; r < readers.size(); ++r) {
            QVERIFY2(waitUntil(
                         [&] {
                             readAvailable(readers[r], got[r]);
                             return got[r].endsWith(frame);
                         },
                         30000),
                     qPrintable(u"reader %1 did not get line %2"_s.arg(r).arg(i)));
        }
    }
    const std::uint64_t calls = SocketHub::sendCalls() - before;
    qInfo("%d lines to %d readers past %d stalled clients (a log of %lld bytes each): %llu "
          "sendmsg calls",
          Lines, Readers, stalled, logSize, static_cast<unsigned long long>(calls));
    // One for each reader's frame, and a few spare for a stalled client's
    // kernel that found room for a little more of the log.
    QVERIFY2(calls <= std::uint64_t(Lines * Readers + 10),
             qPrintable(u"%1 sendmsg calls"_s.arg(calls)));
    for (int k = 1; k <= stalled; ++k) {
        const SocketComponent &slot = window->Socket[qint16(1 + k)];
        QCOMPARE(slot.State(), int(SocketComponent::Connected));
        QVERIFY(slot.PendingOutput() > logSize / 2);
    }
}

QTEST_MAIN(TestSlowReader)
#include "tst_slowreader.moc"
