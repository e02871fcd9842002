// Newcomers that join the server program while it relays, as the real
// client joins: each announces its name and asks for the log in one write
// the moment it is connected, while a chatter's lines go out to a few
// hundred clients one after the other. Every newcomer must get every line
// exactly once: in its log reply, or from the relay after it. The server
// is the real program in a process of its own; every client is a raw
// loopback socket of this one.
#include "loadkit.h"
#include "wire.h"

#include <QDeadlineTimer>
#include <QProcess>
#include <QTest>

#include <csignal>
#include <unistd.h>

#include <deque>
#include <optional>

using namespace Qt::Literals::StringLiterals;
using namespace LoadKit;

namespace {

constexpr int Readers = 300;
constexpr int Newcomers = 300;
// Newcomers joining at once.
constexpr int AtOnce = 4;
constexpr int MaxIndex = 32767;

QByteArray lineText(int number)
{
    return "rad " + QByteArray::number(number);
}

// What a newcomer got: the frames relayed to it before its log request was
// handled, the log reply (newest entry first), then the frames relayed to
// it after, each the chatter's numbered line.
struct Heard
{
    std::vector<int> early; // the lines relayed before the log reply, in order
    std::vector<int> logged; // the lines of the log reply, newest first
    std::vector<int> relayed; // the lines relayed after it, in order
};

// Parses what a newcomer has got so far; nothing while the log reply is not
// whole yet. fault tells what is wrong with it, if anything.
std::optional<Heard> parse(const QByteArray &got, QString &fault)
{
    QList<QByteArray> lines = got.split('\n');
    lines.removeLast(); // the part after the last line break
    for (QByteArray &line : lines) {
        if (!line.endsWith('\r')) {
            fault = u"a line feed without a carriage return"_s;
            return {};
        }
        line.chop(1);
    }
    Heard heard;
    qsizetype i = 0;
    // Entries and frames alike: "C: ", then "rad <number>".
    auto pairs = [&](std::vector<int> &into) {
        while (i + 1 < lines.size() && lines[i] == "C: ") {
            bool ok = false;
            const int number = lines[i + 1].startsWith("rad ") ? lines[i + 1].mid(4).toInt(&ok) : 0;
            if (!ok) {
                fault = u"not a line of the chatter's: "_s + QString::fromLatin1(lines[i + 1]);
                return;
            }
            into.push_back(number);
            i += 2;
        }
    };
    std::vector<int> before; // early frames and log entries look alike
    pairs(before);
    if (!fault.isEmpty())
        return {};
    if (i + 1 == lines.size() && lines[i] == "C: ")
        return {}; // an entry on its way
    // One CR LF for each entry ends the log reply; the frames before its
    // entries came from the relay.
    std::size_t breaks = 0;
    while (i < lines.size() && lines[i].isEmpty()) {
        ++breaks;
        ++i;
    }
    if (breaks > before.size()) {
        fault = u"the log reply ends in more CR LFs than it has entries"_s;
        return {};
    }
    if (i == lines.size() && (breaks == 0 || breaks < before.size()))
        return {}; // the end of the reply on its way, or what follows it
    heard.early.assign(before.begin(), before.end() - qsizetype(breaks));
    heard.logged.assign(before.end() - qsizetype(breaks), before.end());
    pairs(heard.relayed);
    if (!fault.isEmpty())
        return {};
    if (i < lines.size() && !(i + 1 == lines.size() && lines[i] == "C: ")) {
        fault = u"after the log reply came "_s + QString::fromLatin1(lines[i]);
        return {};
    }
    return heard;
}

QString numbers(const std::vector<int> &list)
{
    QStringList text;
    for (const int n : list)
        text.append(QString::number(n));
    return text.join(u' ');
}

// Every line from 1 on, once: the log reply holds lines n down to 1, and the
// relay brings n + 1 and on. A line said after the newcomer took its slot but
// before its log request was handled reaches it from the relay first and is
// in its log reply as well, since a log reply is the whole log: those come
// in order, before the reply, and the reply holds them.
QString exactlyOnce(const Heard &heard)
{
    const int newest = heard.logged.empty() ? 0 : heard.logged.front();
    for (std::size_t k = 0; k < heard.early.size(); ++k) {
        if (heard.early[k] > newest || (k > 0 && heard.early[k] != heard.early[k - 1] + 1))
            return u"the relay brought lines %1 before a log reply that ends at line %2"_s
                .arg(numbers(heard.early))
                .arg(newest);
    }
    for (std::size_t k = 0; k < heard.logged.size(); ++k) {
        if (heard.logged[k] != newest - int(k))
            return u"the log reply holds lines %1"_s.arg(numbers(heard.logged));
    }
    if (std::size_t(newest) != heard.logged.size())
        return u"the log reply holds lines %1"_s.arg(numbers(heard.logged));
    for (std::size_t k = 0; k < heard.relayed.size(); ++k) {
        if (heard.relayed[k] != newest + 1 + int(k))
            return u"the log reply ends at line %1, then the relay brought lines %2"_s.arg(newest)
                .arg(numbers(heard.relayed));
    }
    return {};
}

struct Newcomer
{
    int fd = -1;
    int number = 0;
    int inFlight = 0; // the chatter's line whose echo had not come back when it connected
    int sentBefore = 0; // lines the chatter had sent by then
    QByteArray got;
    QDeadlineTimer deadline;
};

} // namespace

class TestNewcomers : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanup();

    void everyLineOnce_data();
    void everyLineOnce();

private:
    // The server's port once it listens; 0 on failure.
    int startServer();
    // Connects count clients that each ask for the time, waits for every
    // reply (each has taken a slot), then resets them all.
    bool takeAndGiveBack(int count);

    QProcess server;
    std::vector<int> fds;
    int port = 0;
};

void TestNewcomers::initTestCase()
{
    QVERIFY(raiseOpenFileLimit() >= 2 * Readers + 64);
}

void TestNewcomers::cleanup()
{
    for (const int fd : fds)
        ::close(fd);
    fds.clear();
    if (server.state() != QProcess::NotRunning) {
        ::kill(pid_t(server.processId()), SIGTERM);
        if (!server.waitForFinished(30000))
            server.kill();
    }
    server.waitForFinished(30000);
}

int TestNewcomers::startServer()
{
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(u"QT_QPA_PLATFORM"_s, u"offscreen"_s);
    server.setProcessEnvironment(environment);
    server.setProgram(QStringLiteral(PRATLIN_SERVER));
    server.setProcessChannelMode(QProcess::ForwardedChannels);
    server.start();
    if (!server.waitForStarted())
        return 0;
    int listening = 0;
    waitUntil([&] { return (listening = listeningPort(server.processId())) > 0; }, 30000);
    return listening;
}

bool TestNewcomers::takeAndGiveBack(int count)
{
    int source = 0;
    for (int done = 0; done < count;) {
        const int batch = std::min(256, count - done);
        std::vector<int> clients;
        for (int i = 0; i < batch; ++i) {
            const int fd = connectTo(port, 2 + source++ % 8, false);
            if (fd < 0)
                return false;
            clients.push_back(fd);
        }
        bool ok = true;
        for (const int fd : clients)
            ok = ok && waitConnected(fd, 10000) && sendAll(fd, Wire::timeRequest());
        std::vector<QByteArray> replies(clients.size());
        ok = ok
            && waitUntil(
                 [&] {
                     bool all = true;
                     for (std::size_t c = 0; c < clients.size(); ++c) {
                         readAvailable(clients[c], replies[c]);
                         all = all && replies[c].startsWith("Klockan: ");
                     }
                     return all;
                 },
                 30000);
        for (const int fd : clients)
            resetAndClose(fd);
        if (!ok)
            return false;
        done += batch;
    }
    return true;
}

void TestNewcomers::everyLineOnce_data()
{
    QTest::addColumn<bool>("reusedSlots");
    // Each newcomer takes the next index, above every reader's.
    QTest::newRow("fresh slots") << false;
    // Every index has been handed out: each newcomer takes the lowest slot
    // whose client has gone, below every reader's, which each relay reaches
    // first.
    QTest::newRow("reused slots") << true;
}

void TestNewcomers::everyLineOnce()
{
    QFETCH(bool, reusedSlots);
    port = startServer();
    QVERIFY2(port > 0, "the server did not start listening");
    if (reusedSlots)
        QVERIFY2(takeAndGiveBack(MaxIndex - Readers - 1), "the slots were not all handed out");

    // The readers and the chatter, who says the first line before anyone
    // else joins: the log is never empty.
    std::vector<int> readers;
    for (int r = 0; r < Readers; ++r) {
        const int fd = connectTo(port, 2 + r % 8);
        QVERIFY(fd >= 0);
        fds.push_back(fd);
        readers.push_back(fd);
        QVERIFY(sendAll(fd, Wire::nameAnnouncement(u"L%1"_s.arg(r))));
    }
    const int chatter = connectTo(port);
    QVERIFY(chatter >= 0);
    fds.push_back(chatter);
    // The time reply tells that the name has been taken.
    QByteArray echoes;
    QVERIFY(sendAll(chatter, QByteArray(Wire::nameAnnouncement(u"C"_s) + Wire::timeRequest())));
    QVERIFY(waitUntil(
        [&] {
            readAvailable(chatter, echoes);
            return echoes.startsWith("Klockan: ");
        },
        30000));
    echoes.clear();
    // The readers were taken before the chatter: its first line reaches all.
    int sent = 0;
    int echoed = 0;
    auto say = [&] { return sendAll(chatter, lineText(++sent)); };
    QVERIFY(say());
    QByteArray last;
    QVERIFY2(waitUntil(
                 [&] {
                     readAvailable(readers.back(), last);
                     return last.contains("rad 1\r\n");
                 },
                 30000),
             "the first line did not reach the last reader");

    // The chatter says its next line the moment its last one comes back;
    // newcomers join meanwhile, AtOnce at a time.
    std::deque<Newcomer> joining;
    int started = 0;
    int finished = 0;
    int inFlightFromLog = 0;
    int inFlightRelayed = 0;
    QStringList faults;
    QDeadlineTimer drain(0);
    const QDeadlineTimer deadline(300000);
    const QByteArray echo = "C: \r\n";
    while (finished < Newcomers && !deadline.hasExpired()) {
        bool busy = false;
        if (!readAvailable(chatter, echoes)) {
            faults.append(u"the chatter's connection ended"_s);
            break;
        }
        // One frame per line: "C: " CR LF "rad <n>" CR LF.
        while (echoes.count("\r\n") >= 2) {
            const qsizetype end = echoes.indexOf("\r\n", echo.size()) + 2;
            echoes.remove(0, end);
            ++echoed;
        }
        if (echoed == sent) {
            if (!say()) {
                faults.append(u"the chatter could not send"_s);
                break;
            }
            busy = true;
        }
        while (int(joining.size()) < AtOnce && started < Newcomers) {
            Newcomer newcomer;
            newcomer.number = ++started;
            newcomer.sentBefore = sent;
            newcomer.inFlight = echoed < sent ? sent : 0;
            newcomer.fd = connectTo(port, 2 + started % 8);
            // As the real client joins: the name and the log request at once.
            if (newcomer.fd < 0
                || !sendAll(newcomer.fd,
                            QByteArray(Wire::nameAnnouncement(u"N%1"_s.arg(started))
                                       + Wire::logRequest()))) {
                faults.append(u"newcomer %1 could not connect"_s.arg(started));
                ::close(newcomer.fd);
                ++finished;
                continue;
            }
            newcomer.deadline.setRemainingTime(60000);
            joining.push_back(std::move(newcomer));
            busy = true;
        }
        for (auto it = joining.begin(); it != joining.end();) {
            readAvailable(it->fd, it->got);
            QString fault;
            const std::optional<Heard> heard = parse(it->got, fault);
            // Done once it has heard the line after the one in flight when
            // it joined.
            const int newest = !heard     ? 0
                : !heard->relayed.empty() ? heard->relayed.back()
                : !heard->logged.empty()  ? heard->logged.front()
                                          : 0;
            const bool done = heard && newest >= it->sentBefore + 1;
            if (!fault.isEmpty() || done || it->deadline.hasExpired()) {
                if (fault.isEmpty() && !done)
                    fault = u"it heard no more than line %1 in time"_s.arg(newest);
                if (fault.isEmpty())
                    fault = exactlyOnce(*heard);
                if (!fault.isEmpty()) {
                    faults.append(
                        u"newcomer %1 (joined while line %2 was out): %3"_s.arg(it->number)
                            .arg(it->inFlight)
                            .arg(fault));
                } else if (it->inFlight > 0) {
                    const bool inLog =
                        !heard->logged.empty() && heard->logged.front() >= it->inFlight;
                    ++(inLog ? inFlightFromLog : inFlightRelayed);
                }
                ::close(it->fd);
                it = joining.erase(it);
                ++finished;
                busy = true;
            } else {
                ++it;
            }
        }
        // The readers read along, now and then.
        if (drain.hasExpired()) {
            QByteArray discard;
            for (const int fd : readers) {
                readAvailable(fd, discard);
                discard.clear();
            }
            drain.setRemainingTime(100);
        }
        if (!busy)
            ::usleep(50);
    }
    for (const Newcomer &newcomer : joining)
        ::close(newcomer.fd);
    qInfo("%d newcomers while %d lines went to %d readers; of the line in flight as each joined, "
          "%d got it in the log reply, %d from the relay",
          finished, sent, Readers, inFlightFromLog, inFlightRelayed);
    for (const QString &fault : faults.mid(0, 20))
        qWarning("%s", qPrintable(fault));
    QVERIFY2(
        faults.isEmpty(),
        qPrintable(
            u"%1 of %2 newcomers did not get every line once"_s.arg(faults.size()).arg(finished)));
    QCOMPARE(finished, Newcomers);
    QVERIFY2(inFlightFromLog > 0, "no newcomer joined while a line was being relayed");
}

QTEST_GUILESS_MAIN(TestNewcomers)
#include "tst_newcomers.moc"
