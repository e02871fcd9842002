// The programs as people run them: the real server and client executables,
// each a process of its own, on a virtual X display with a window manager,
// driven by real key and mouse events. Raw TCP peers on loopback check what
// goes over the wire; the clipboard tells what a client's log view shows.
#include "busyload.h"
#include "join.h"
#include "logviewcopy.h"
#include "programs.h"
#include "rawpeers.h"
#include "socketcomponent.h"
#include "testpeer.h"
#include "wiretext.h"
#include "xsession.h"

#include <QElapsedTimer>
#include <QFile>
#include <QMap>
#include <QScopeGuard>
#include <QTest>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <functional>
#include <memory>
#include <vector>

using namespace EndToEnd;

Q_DECLARE_METATYPE(EndToEnd::JoinBy)

namespace {

const QByteArray CommandMarker(1, '\x01');
const QString HostName = QStringLiteral("Värd");
const QString Welcome = QStringLiteral("Välkomna! Här pratar vi om allt.");

struct Joiner
{
    const char16_t *name;
    const char16_t *address;
};

// Twenty people who join one after another: Swedish letters in many names,
// a space in one; half type "localhost", half the address.
const Joiner Joiners[] = {
    {u"Åsa", u"localhost"},   {u"Björn", u"127.0.0.1"}, {u"Cecilia", u"localhost"},
    {u"Örjan", u"127.0.0.1"}, {u"Märta", u"localhost"}, {u"Dag", u"127.0.0.1"},
    {u"Åke", u"localhost"},   {u"Göran", u"127.0.0.1"}, {u"Lisa", u"localhost"},
    {u"Pär", u"127.0.0.1"},   {u"Sören", u"localhost"}, {u"Anna Berg", u"127.0.0.1"},
    {u"Kalle", u"localhost"}, {u"Östen", u"127.0.0.1"}, {u"Väinö", u"localhost"},
    {u"Nils", u"127.0.0.1"},  {u"Tove", u"localhost"},  {u"Ulla-Britt", u"127.0.0.1"},
    {u"Yngve", u"localhost"}, {u"Ärla", u"127.0.0.1"},
};

// The line a joiner types at once. It holds no space: a space typed where
// the focus is not in the input box would press a button, and what followed
// could land in other windows and muddle the next rows.
QString lineOf(int joiner)
{
    return QStringLiteral("Hallå!Här-är-nr%1,åäö.").arg(joiner + 1);
}

// What the client sends on connecting: the name announcement and the log request.
quint64 greetingSize(const QByteArray &name)
{
    return quint64((CommandMarker + "anv:" + name).size() + (CommandMarker + "log").size());
}

// Failures by kind, for one message that tells how a run went.
class Faults
{
public:
    void add(const QString &kind, const QString &fault) { m_byKind[kind].append(fault); }
    bool isEmpty() const { return m_byKind.isEmpty(); }
    // How many of each kind, for the failure message (Qt Test cuts long
    // messages); the faults themselves go to the log first.
    QString summary(int of) const
    {
        QStringList counts;
        for (auto kind = m_byKind.cbegin(); kind != m_byKind.cend(); ++kind) {
            counts.append(
                QStringLiteral("%1: %2 of %3").arg(kind.key()).arg(kind.value().size()).arg(of));
            for (const QString &fault : kind.value())
                qWarning("%s: %s", qPrintable(kind.key()), qPrintable(fault));
        }
        return counts.join(QStringLiteral("; "));
    }

private:
    QMap<QString, QStringList> m_byKind;
};

// A server with a host who has opened the conversation, so that every
// newcomer has a history to get.
struct Room
{
    explicit Room(const XSession &session) : server(session)
    {
        if (!server.failure().isEmpty()) {
            failure = server.failure();
            return;
        }
        host = std::make_unique<Observer>(server.port(), wireText(HostName));
        if (!host->isConnected() || !host->say(wireText(Welcome)))
            failure = QStringLiteral("the host's welcome did not come back from the server");
    }
    int port() const { return server.port(); }

    ServerProgram server;
    std::unique_ptr<Observer> host;
    QString failure;
};

// The client's windows and the active one, for a failure message; a dialog
// "Skicka" tells that a space pressed "Skicka ett kommando".
QString windowsOf(const KlientProgram &klient)
{
    const Desktop &desktop = klient.desktop();
    const QStringList titles = desktop.titles(klient.pid());
    QString windows = QStringLiteral("the client's windows: [%1], the active window: \"%2\"")
                          .arg(titles.join(QStringLiteral(", ")), desktop.active().title);
    if (titles.contains(QStringLiteral("Skicka")))
        windows += QStringLiteral("; a space pressed \"Skicka ett kommando\"");
    return windows;
}

// What became of a line typed at once after connecting.
struct Said
{
    bool sent = false; // the line left the client
    QString problem; // what went wrong on the way, if anything
};

// Types a line and Enter the moment the client has connected, with no
// click into the input box.
Said sayStraightAway(const KlientProgram &klient, int port, const QString &line)
{
    const Desktop &desktop = klient.desktop();
    Said said;
    if (!desktop.waitActive(klient.window())) {
        said.problem = QStringLiteral("the client's window did not get the focus back when the "
                                      "settings dialog closed (%1); ")
                           .arg(windowsOf(klient));
        desktop.activate(klient.window());
    }
    const std::optional<TcpCounts> before = klient.connection(port);
    if (!before) {
        said.problem += QStringLiteral("the connection was gone");
        return said;
    }
    desktop.type(line);
    desktop.keys({QStringLiteral("Return")});
    // A line that reaches the input box leaves within a fraction of a second;
    // keys that missed it never leave. The bound is for two loaded cores
    // running the sanitized build.
    said.sent = klient.waitForSent(port, before->sent + quint64(wireText(line).size()), 30000);
    if (!said.sent)
        said.problem += QStringLiteral("the keys did not reach the input box: the line typed "
                                       "straight after connecting was never sent (%1)")
                            .arg(windowsOf(klient));
    return said;
}

// Closes the client's dialogs, as a person does with Alt+F4.
void closeDialogs(const KlientProgram &klient)
{
    const Desktop &desktop = klient.desktop();
    for (const WindowId window : desktop.windows(klient.pid(), QStringLiteral("."))) {
        if (window != klient.window() && desktop.activate(window))
            desktop.keys({QStringLiteral("alt+F4")});
    }
}

// After lost keys: closes what they opened, clicks into the input box and
// types the line again, so that the rest of the join can still be checked.
bool sayAfterAClick(const KlientProgram &klient, int port, const QString &line)
{
    const Desktop &desktop = klient.desktop();
    closeDialogs(klient);
    const std::optional<TcpCounts> before = klient.connection(port);
    if (!before || !desktop.activate(klient.window()))
        return false;
    desktop.click(klient.window(), klient.inputBox());
    desktop.type(line);
    desktop.keys({QStringLiteral("Return")});
    return klient.waitForSent(port, before->sent + quint64(wireText(line).size()), 30000);
}

// Whether the process still runs: it exists and has not yet ended (a
// process that has ended stays a zombie until its parent has seen it).
bool stillRunning(qint64 pid)
{
    QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!stat.open(QIODevice::ReadOnly))
        return false;
    const QByteArray line = stat.readAll();
    const qsizetype state = line.lastIndexOf(") ");
    return state >= 0 && line.size() > state + 2 && line[state + 2] != 'Z';
}

// A listener on 127.0.0.1 whose connections take in only a few kilobytes
// while nobody reads: the receive buffer is set before the handshake, so
// the window that the peer is offered stays small.
class SmallListener
{
public:
    SmallListener()
    {
        m_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        const int small = 4096;
        ::setsockopt(m_fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
        sockaddr_in address {};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t size = sizeof address;
        if (::bind(m_fd, reinterpret_cast<sockaddr *>(&address), size) != 0
            || ::listen(m_fd, 8) != 0
            || ::getsockname(m_fd, reinterpret_cast<sockaddr *>(&address), &size) != 0)
            return;
        m_port = ntohs(address.sin_port);
    }
    ~SmallListener()
    {
        for (const int fd : {m_fd, m_accepted})
            if (fd >= 0)
                ::close(fd);
    }
    SmallListener(const SmallListener &) = delete;
    SmallListener &operator=(const SmallListener &) = delete;

    int port() const { return m_port; }
    bool accept(int timeoutMs)
    {
        return LoadKit::waitUntil(
            [&] { return (m_accepted = ::accept4(m_fd, nullptr, nullptr, SOCK_CLOEXEC)) >= 0; },
            timeoutMs);
    }

private:
    int m_fd = -1;
    int m_port = 0;
    int m_accepted = -1;
};

// A line of size characters in which no line may break: capitals and
// Swedish letters joined by no-break spaces, which must leave as they are
// (A0), not as spaces. Word wrapping measures the whole rest of such a line
// for every row it fills.
QString unbreakableLine(qsizetype size)
{
    const QString words =
        QStringLiteral("ÖVERLÅNGT\u00a0ORD\u00a0UTAN\u00a0BRYTNING\u00a0ÅÄÖ\u00a0");
    QString line = words.repeated(size / words.size() + 1);
    line.truncate(size);
    return line;
}

// Waits until a screen reader finds count characters in the program's
// input box (tests/e2e/desktopstate.py): the program answers the
// accessibility bus, which it does only from its event loop.
QString inputBoxHolds(const Program &program, qsizetype count, int seconds)
{
    const ToolResult result =
        runTool(QStringLiteral("/usr/bin/python3"),
                {QStringLiteral(PRATLIN_DESKTOPSTATE_PATH), QString::number(program.pid()),
                 QStringLiteral("holds"), QString::number(count), QString::number(seconds)},
                QProcessEnvironment::systemEnvironment(), (seconds + 60) * 1000);
    return result.ok ? QString() : result.failure;
}

// What a window asks of the window manager's frame, as its _MOTIF_WM_HINTS
// tell it: the functions and decorations of the Motif hints, which Qt sets
// on X11 from the window's flags.
struct FrameHints
{
    bool read = false;
    bool title = false;
    bool minimize = false;
    bool maximize = false;
    bool close = false;
};

FrameHints frameHintsOf(const XSession &session, WindowId window)
{
    enum { Functions = 1, Decorations = 2 }; // flags
    enum { All = 1, Minimize = 8, Maximize = 16, Close = 32 }; // functions
    enum { Title = 8, MinimizeButton = 32, MaximizeButton = 64 }; // decorations
    const ToolResult result =
        runTool(QStringLiteral("xprop"),
                {QStringLiteral("-id"), QString::number(window), QStringLiteral("-notype"),
                 QStringLiteral("_MOTIF_WM_HINTS")},
                session.environment());
    // "_MOTIF_WM_HINTS = 0x3, 0x26, 0x1e, 0x0, 0x0"
    const QStringList values =
        QString::fromLatin1(result.output).section(u'=', 1).split(u',', Qt::SkipEmptyParts);
    FrameHints hints;
    if (!result.ok || values.size() < 3)
        return hints;
    const uint flags = values[0].trimmed().toUInt(nullptr, 16);
    const uint functions = values[1].trimmed().toUInt(nullptr, 16);
    const uint decorations = values[2].trimmed().toUInt(nullptr, 16);
    // Without its flag a field asks for everything; with All, for all but
    // what it names.
    auto offers = [](bool given, uint field, uint bit) {
        return !given || ((field & All) != 0) != ((field & bit) != 0);
    };
    hints.read = true;
    hints.title = offers(flags & Decorations, decorations, Title);
    hints.minimize = offers(flags & Functions, functions, Minimize)
        && offers(flags & Decorations, decorations, MinimizeButton);
    hints.maximize = offers(flags & Functions, functions, Maximize)
        && offers(flags & Decorations, decorations, MaximizeButton);
    hints.close = offers(flags & Functions, functions, Close);
    return hints;
}

} // namespace

class TestEndToEnd : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();

    void twentyJoinsInARow_data();
    void twentyJoinsInARow();
    void rawJoinWithoutAPause_data();
    void rawJoinWithoutAPause();
    void joinByHand_data();
    void joinByHand();
    void windowGoesAsTheCloseBegins_data();
    void windowGoesAsTheCloseBegins();
    void pastedMegabyteLineLeavesWhole_data();
    void pastedMegabyteLineLeavesWhole();
    void framesAsDesigned_data();
    void framesAsDesigned();

private:
    std::unique_ptr<XSession> session;
};

void TestEndToEnd::initTestCase()
{
    session = std::make_unique<XSession>();
    QVERIFY2(session->failure().isEmpty(), qPrintable(session->failure()));
    qInfo("display %s", qPrintable(session->display()));
}

void TestEndToEnd::cleanupTestCase()
{
    session.reset();
}

void TestEndToEnd::twentyJoinsInARow_data()
{
    QTest::addColumn<bool>("busy");
    QTest::newRow("quiet server") << false;
    // Hundreds of idle connections and two raw clients chatting without a
    // pause: every relay takes a while, and the newcomer's greeting waits
    // in the kernel meanwhile.
    QTest::newRow("busy server") << true;
}

// Each joiner starts a client, joins with the keyboard alone and types a
// line at once. Every line must come back under its sender's exact name,
// and every client must show the history it was sent on joining.
void TestEndToEnd::twentyJoinsInARow()
{
    QFETCH(bool, busy);
    QElapsedTimer clock;
    clock.start();
    Room room(*session);
    QVERIFY2(room.failure.isEmpty(), qPrintable(room.failure));
    const int port = room.port();
    std::unique_ptr<BusyLoad> load;
    if (busy) {
        load = std::make_unique<BusyLoad>(port);
        QVERIFY2(load->failure().isEmpty(), qPrintable(load->failure()));
        load->startChatting();
    }

    Faults faults;
    std::vector<std::unique_ptr<KlientProgram>> klients;
    std::vector<ServerLog> histories; // the server's log as each joined
    std::vector<bool> connected;
    std::vector<std::optional<Frame>> frames; // each joiner's line as the host saw it
    for (int i = 0; i < int(std::size(Joiners)); ++i) {
        const QString name = QString::fromUtf16(Joiners[i].name);
        const QString line = lineOf(i);
        QByteArray got;
        const std::optional<ServerLog> log = fetchLog(port, 20000, &got);
        QVERIFY2(
            log,
            qPrintable(QStringLiteral("no log reply to the suite's own peer: ") + printable(got)));
        histories.push_back(*log);
        connected.push_back(false);
        frames.emplace_back();

        klients.push_back(std::make_unique<KlientProgram>(*session));
        const KlientProgram &klient = *klients.back();
        QVERIFY2(klient.failure().isEmpty(), qPrintable(klient.failure()));
        const QString joined =
            join(klient, JoinBy::AccessKeys,
                 {name, QString::number(port), QString::fromUtf16(Joiners[i].address)});
        if (!joined.isEmpty()) {
            faults.add(QStringLiteral("join failed"), name + QStringLiteral(": ") + joined);
            continue;
        }
        if (!klient.waitForSent(port, greetingSize(wireText(name)), 20000)) {
            faults.add(QStringLiteral("never connected"),
                       QStringLiteral("%1: no connection that sent the name and the log "
                                      "request; %2")
                           .arg(name, klient.report()));
            continue;
        }
        connected.back() = true;

        const Said said = sayStraightAway(klient, port, line);
        if (!said.problem.isEmpty()) {
            faults.add(said.sent ? QStringLiteral("focus not given back")
                                 : QStringLiteral("keys lost after joining"),
                       name + QStringLiteral(": ") + said.problem);
        }
        if (!said.sent) {
            if (!sayAfterAClick(klient, port, line)) {
                faults.add(QStringLiteral("line never sent"),
                           QStringLiteral("%1: not even after a click into the input box (%2)")
                               .arg(name, windowsOf(klient)));
                continue;
            }
        }
        frames.back() = room.host->waitForText(wireText(line));
        if (!frames.back()) {
            faults.add(QStringLiteral("line not relayed"),
                       QStringLiteral("%1: %2 never came back to the host")
                           .arg(name, printable(wireText(line))));
            continue;
        }
        if (frames.back()->name != wireText(name)) {
            faults.add(QStringLiteral("name garbled"),
                       QStringLiteral("%1: the line came back under the name %2 instead of %3")
                           .arg(name, printable(frames.back()->name), printable(wireText(name))));
        }
        // The next joiner must find this line in the history.
        if (!waitForEntry(port, frames.back()->name, frames.back()->text)) {
            faults.add(QStringLiteral("line not logged"),
                       QStringLiteral("%1: the server's log never got the line").arg(name));
        }
    }
    if (load) {
        load->stopChatting();
        qInfo("lines chatted while the clients joined: %lld and %lld", load->linesChatted(0),
              load->linesChatted(1));
        QVERIFY2(load->linesChatted(0) > 0 && load->linesChatted(1) > 0,
                 "a chatter got no line through");
    }
    qInfo("%d joins in %lld ms", int(klients.size()), clock.elapsed());

    // What each client's log view shows: the history it was sent on
    // joining, its own line and every line after it. On a busy server the
    // history is long and can come in pieces, each shown as a message of
    // its own, the later piece above; then its lines are looked for one by one.
    QString previous;
    for (std::size_t i = 0; i < klients.size(); ++i) {
        const QString name = QString::fromUtf16(Joiners[i].name);
        if (!connected[i])
            continue;
        if (!klients[i]->running()) {
            faults.add(QStringLiteral("program ended"),
                       name + QStringLiteral(": the client ended"));
            continue;
        }
        const std::optional<QString> shown = copyLogView(*klients[i], previous);
        if (!shown) {
            faults.add(QStringLiteral("log view not copied"),
                       name
                           + QStringLiteral(": Ctrl+A, Ctrl+C in the log view put nothing new on "
                                            "the clipboard"));
            continue;
        }
        previous = *shown;
        const QSet<QString> lines = linesOf(*shown);
        auto shows = [&](const QByteArray &bytes) {
            return busy ? showsLines(lines, bytes) : showsBlock(*shown, bytes);
        };
        if (!shows(histories[i].bytes)) {
            faults.add(QStringLiteral("no history"),
                       QStringLiteral("%1: the log view does not show the history, the server's "
                                      "log of %2 entries when %1 joined: %3; it shows %4")
                           .arg(name)
                           .arg(histories[i].entries.size())
                           .arg(printable(histories[i].bytes), printable(*shown)));
        }
        QStringList missing;
        for (std::size_t j = i; j < frames.size(); ++j) {
            if (frames[j] && !shows(relayFrame(frames[j]->name, frames[j]->text)))
                missing.append(printable(relayFrame(frames[j]->name, frames[j]->text)));
        }
        if (!missing.isEmpty()) {
            faults.add(QStringLiteral("lines not shown"),
                       QStringLiteral("%1: the log view lacks %2 of the lines relayed after %1 "
                                      "joined: %3")
                           .arg(name)
                           .arg(missing.size())
                           .arg(missing.join(QStringLiteral(", "))));
        }
    }
    QVERIFY2(room.server.running(), "the server ended");
    QVERIFY2(faults.isEmpty(), qPrintable(faults.summary(int(std::size(Joiners)))));
}

void TestEndToEnd::rawJoinWithoutAPause_data()
{
    QTest::addColumn<bool>("oneWrite");
    QTest::addColumn<QString>("name");
    QTest::newRow("one write") << true << QStringLiteral("Råa Ek");
    QTest::newRow("two writes, no gap") << false << QStringLiteral("Östen Öst");
}

// A client that writes its name announcement and its log request back to
// back, as a program without a pause between its sends does.
void TestEndToEnd::rawJoinWithoutAPause()
{
    QFETCH(bool, oneWrite);
    QFETCH(QString, name);
    Room room(*session);
    QVERIFY2(room.failure.isEmpty(), qPrintable(room.failure));
    const std::optional<ServerLog> log = fetchLog(room.port());
    QVERIFY(log);

    TestPeer peer(room.port());
    const QByteArray announcement = CommandMarker + "anv:" + wireText(name);
    const QByteArray request = CommandMarker + "log";
    if (oneWrite) {
        peer.send(announcement + request);
    } else {
        peer.send(announcement);
        peer.send(request);
    }
    QStringList problems;
    if (!peer.waitForBytes(log->bytes.size(), 30000) || !peer.received().startsWith(log->bytes)) {
        problems.append(QStringLiteral("no log reply: the client got %1 instead of the server's "
                                       "log %2")
                            .arg(printable(peer.received()), printable(log->bytes)));
    }
    const QByteArray line = wireText(QStringLiteral("Hallå, här är jag."));
    peer.send(line);
    const std::optional<Frame> frame = room.host->waitForText(line);
    QVERIFY2(frame, "the chat line never came back to the host");
    if (frame->name != wireText(name)) {
        problems.append(QStringLiteral("the chat line came back under the name %1 instead of %2")
                            .arg(printable(frame->name), printable(wireText(name))));
    }
    QVERIFY2(problems.isEmpty(), qPrintable(problems.join(u'\n')));
}

void TestEndToEnd::joinByHand_data()
{
    QTest::addColumn<JoinBy>("by");
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("address");
    QTest::addColumn<QString>("shownName"); // the name the server must get

    QTest::newRow("access keys") << JoinBy::AccessKeys << QStringLiteral("Åsa")
                                 << QStringLiteral("localhost") << QStringLiteral("Åsa");
    QTest::newRow("Tab and Space") << JoinBy::TabAndSpace << QStringLiteral("Örjan Ek")
                                   << QStringLiteral("127.0.0.1") << QStringLiteral("Örjan Ek");
    QTest::newRow("mouse") << JoinBy::Mouse << QStringLiteral("Märta")
                           << QStringLiteral("localhost") << QStringLiteral("Märta");
    // An emptied name box: the dialog puts "Användare" back.
    QTest::newRow("access keys, no name")
        << JoinBy::AccessKeys << QString() << QStringLiteral("127.0.0.1")
        << QStringLiteral("Användare");
}

// One join by hand, then a line with spaces typed at once, with no click
// into the input box: after connecting, whichever way, what is typed goes
// into the input box, and a space is a space, not a press of a button.
void TestEndToEnd::joinByHand()
{
    QFETCH(JoinBy, by);
    QFETCH(QString, name);
    QFETCH(QString, address);
    QFETCH(QString, shownName);
    Room room(*session);
    QVERIFY2(room.failure.isEmpty(), qPrintable(room.failure));
    const int port = room.port();
    const std::optional<ServerLog> history = fetchLog(port);
    QVERIFY(history);
    const std::size_t framesBefore = room.host->frames().size();

    KlientProgram klient(*session);
    QVERIFY2(klient.failure().isEmpty(), qPrintable(klient.failure()));
    const QString joined = join(klient, by, {name, QString::number(port), address});
    QVERIFY2(joined.isEmpty(), qPrintable(joined));
    if (!klient.waitForSent(port, greetingSize(wireText(shownName)), 20000))
        QFAIL(qPrintable(QStringLiteral("no connection that sent the name and the log request; ")
                         + klient.report()));

    QStringList problems;
    const QString line = QStringLiteral("Hej på er alla!");
    const Said said = sayStraightAway(klient, port, line);
    if (!said.problem.isEmpty())
        problems.append(said.problem);
    std::optional<Frame> frame;
    if (said.sent) {
        frame = room.host->waitForText(wireText(line));
        if (!frame)
            problems.append(QStringLiteral("the line was sent but never came back to the host"));
        else if (frame->name != wireText(shownName))
            problems.append(QStringLiteral("the line came back under the name %1 instead of %2")
                                .arg(printable(frame->name), printable(wireText(shownName))));
    } else {
        // Keys that miss the input box press buttons and land in other windows.
        QTest::qWait(500);
        room.host->pump();
        QStringList seen;
        for (std::size_t f = framesBefore; f < room.host->frames().size(); ++f) {
            const Frame &other = room.host->frames()[f];
            seen.append(printable(relayFrame(other.name, other.text)));
        }
        if (!seen.isEmpty())
            problems.append(QStringLiteral("meanwhile the host got: ") + seen.join(u", "));
        closeDialogs(klient);
    }

    const std::optional<QString> shown = copyLogView(klient, klient.desktop().clipboard());
    if (!shown) {
        problems.append(QStringLiteral("Ctrl+A, Ctrl+C in the log view put nothing new on the "
                                       "clipboard"));
    } else {
        if (!showsBlock(*shown, history->bytes))
            problems.append(QStringLiteral("the log view does not show the history %1; it shows %2")
                                .arg(printable(history->bytes), printable(*shown)));
        else if (!said.sent)
            problems.append(QStringLiteral("the log view shows %1").arg(printable(*shown)));
        if (frame && !showsBlock(*shown, relayFrame(frame->name, frame->text)))
            problems.append(
                QStringLiteral("the log view does not show the line: %1").arg(printable(*shown)));
    }
    QVERIFY2(problems.isEmpty(), qPrintable(problems.join(u'\n')));
}

void TestEndToEnd::windowGoesAsTheCloseBegins_data()
{
    QTest::addColumn<QString>("program");
    QTest::newRow("klient") << QStringLiteral("klient");
    QTest::newRow("server") << QStringLiteral("server");
}

// A program closed with its close box (Alt+F4) while its peer does not read
// waits for what it has queued to leave, for at most five seconds; its
// window, and with it the task-bar entry, goes away as the close begins,
// not when the program ends.
void TestEndToEnd::windowGoesAsTheCloseBegins()
{
    QFETCH(QString, program);
    const Desktop &desktop = session->desktop();
    std::unique_ptr<Program> closed;
    // The test's peers, which stay open until the end.
    SmallListener listener;
    int peer = -1;
    const auto closePeer = qScopeGuard([&] {
        if (peer >= 0)
            ::close(peer);
    });

    if (program == u"klient") {
        auto klient = std::make_unique<KlientProgram>(*session);
        QVERIFY2(klient->failure().isEmpty(), qPrintable(klient->failure()));
        const QString joined = join(*klient, JoinBy::AccessKeys,
                                    {QStringLiteral("Testare"), QString::number(listener.port()),
                                     QStringLiteral("127.0.0.1")});
        QVERIFY2(joined.isEmpty(), qPrintable(joined));
        if (!listener.accept(20000))
            QFAIL(qPrintable(QStringLiteral("the client connects to the test's listener, port "
                                            "%1; %2")
                                 .arg(listener.port())
                                 .arg(klient->report())));
        if (!klient->waitForSent(listener.port(), greetingSize("Testare"), 20000))
            QFAIL(qPrintable(QStringLiteral("the client sends its name and the log request; ")
                             + klient->report()));

        // Far more than the kernels take in while nobody reads: a line
        // typed, then doubled in the input box ten times over (copied and
        // pasted within the client), and sent; the listener never reads.
        QVERIFY2(desktop.activate(klient->window()), "the client's window gets the focus");
        desktop.click(klient->window(), klient->inputBox());
        desktop.type(QStringLiteral("en-rad-som-ingen-laser,-hundra-tecken-lang-"
                                    "0123456789-0123456789-0123456789-0123456789-xyz"));
        for (int i = 0; i < 10; ++i)
            desktop.keys({QStringLiteral("ctrl+a"), QStringLiteral("ctrl+c"), QStringLiteral("End"),
                          QStringLiteral("ctrl+v")});
        desktop.keys({QStringLiteral("Return")});
        QVERIFY2(klient->waitForSent(listener.port(), greetingSize("Testare") + 1000, 30000),
                 "the typed text begins to leave the client");
        closed = std::move(klient);
    } else {
        auto server = std::make_unique<ServerProgram>(*session);
        QVERIFY2(server->failure().isEmpty(), qPrintable(server->failure()));
        // A client that says a lot, reads the first lines that come back
        // and then no more: the rest is more than its kernel takes in. It
        // announces no name: an announcement could reach the server in one
        // read with the lines and take them all in.
        peer = LoadKit::connectTo(server->port(), 1, true, 4096);
        QVERIFY(peer >= 0);
        const QByteArray line(4000, 'x');
        QVERIFY(LoadKit::sendAll(peer, line.repeated(50)));
        QByteArray relayed;
        QVERIFY2(LoadKit::waitUntil(
                     [&] {
                         LoadKit::readAvailable(peer, relayed);
                         return relayed.size() >= 2 * line.size();
                     },
                     30000),
                 "the server relays the client's first lines back to it");
        closed = std::move(server);
    }

    const WindowId window = closed->window();
    const qint64 pid = closed->pid();
    QVERIFY2(desktop.activate(window), "the window gets the focus");
    desktop.keys({QStringLiteral("alt+F4")});
    QElapsedTimer sinceClose;
    sinceClose.start();
    QVERIFY2(
        LoadKit::waitUntil([&] { return !desktop.isShown(window) || !stillRunning(pid); }, 30000),
        "the window goes, or the program ends");
    QVERIFY2(stillRunning(pid),
             "the program still waits for its peer to take what it queued when its window "
             "has gone");
    QVERIFY2(!desktop.isShown(window), "the window has gone");
    QVERIFY2(LoadKit::waitUntil([&] { return !closed->running(); }, 30000),
             "the program ends on its own once its wait is up");
    qInfo("ended %lld ms after the close", sinceClose.elapsed());
}

void TestEndToEnd::pastedMegabyteLineLeavesWhole_data()
{
    QTest::addColumn<QString>("program");
    QTest::newRow("klient") << QStringLiteral("klient");
    QTest::newRow("server") << QStringLiteral("server");
}

// A line of a megabyte with no place to break it, copied in another program
// and pasted into the input box with Ctrl+V: the window goes on answering,
// the whole line is in the box, and Enter sends it as it is. The client's
// line is read where it leaves the client, by a raw listener in the
// server's place; the server's operator pastes into the same kind of box,
// and a raw client reads the relay frame.
void TestEndToEnd::pastedMegabyteLineLeavesWhole()
{
    QFETCH(QString, program);
    const QString line = unbreakableLine(SocketComponent::MaxReadSize);
    std::unique_ptr<Room> room;
    std::unique_ptr<TestPeer> reader;
    std::unique_ptr<KlientProgram> klient;
    TestListener listener;
    int accepted = -1;
    const Program *sender = nullptr;
    QByteArray wanted; // what the raw peer must read after the greeting
    QByteArray got;
    std::function<void()> read;
    if (program == u"klient") {
        const QString name = QStringLiteral("Klistrare");
        klient = std::make_unique<KlientProgram>(*session);
        QVERIFY2(klient->failure().isEmpty(), qPrintable(klient->failure()));
        const QString joined =
            join(*klient, JoinBy::AccessKeys,
                 {name, QString::number(listener.port()), QStringLiteral("127.0.0.1")});
        QVERIFY2(joined.isEmpty(), qPrintable(joined));
        accepted = listener.accept(20000);
        QVERIFY2(accepted >= 0, qPrintable(klient->report()));
        read = [&] { LoadKit::readAvailable(accepted, got); };
        const qsizetype greeting = qsizetype(greetingSize(wireText(name)));
        QVERIFY2(LoadKit::waitUntil(
                     [&] {
                         read();
                         return got.size() >= greeting;
                     },
                     20000),
                 "the client sends its name and the log request");
        got.clear();
        wanted = wireText(line);
        sender = klient.get();
    } else {
        room = std::make_unique<Room>(*session);
        QVERIFY2(room->failure.isEmpty(), qPrintable(room->failure));
        reader = std::make_unique<TestPeer>(room->port());
        QVERIFY(reader->announce(wireText(QStringLiteral("Läsare"))));
        reader->take();
        read = [&] { got += reader->take(); };
        wanted = relayFrame("Server", wireText(line));
        sender = &room->server;
    }
    const Desktop &desktop = sender->desktop();

    QVERIFY(desktop.setClipboard(line));
    QVERIFY(desktop.activate(sender->window()));
    desktop.click(sender->window(), sender->inputBox());
    desktop.keys({QStringLiteral("ctrl+v")});
    // Laid out by word wrapping, such a line held the window for over a
    // minute; the bound is far above what the paste takes in the sanitized
    // build on two loaded cores.
    QString answer = inputBoxHolds(*sender, line.size(), 20);
    QVERIFY2(answer.isEmpty(),
             qPrintable(QStringLiteral("the window did not answer with the pasted line in its "
                                       "input box: ")
                        + answer));
    desktop.keys({QStringLiteral("Return")});
    QVERIFY2(LoadKit::waitUntil(
                 [&] {
                     read();
                     return got.size() >= wanted.size();
                 },
                 60000),
             qPrintable(QStringLiteral("the raw peer got %1 of the %2 bytes")
                            .arg(got.size())
                            .arg(wanted.size())));
    QTest::qWait(300);
    read();
    if (got != wanted) {
        qsizetype at = 0;
        while (at < got.size() && at < wanted.size() && got[at] == wanted[at])
            ++at;
        QFAIL(qPrintable(QStringLiteral("the raw peer got %1 bytes, not the %2 it should; they "
                                        "differ from byte %3: %4")
                             .arg(got.size())
                             .arg(wanted.size())
                             .arg(at)
                             .arg(printable(got.mid(at, 40)))));
    }
    answer = inputBoxHolds(*sender, 0, 20);
    QVERIFY2(answer.isEmpty(),
             qPrintable(QStringLiteral("the input box was not emptied: ") + answer));
}

void TestEndToEnd::framesAsDesigned_data()
{
    QTest::addColumn<QString>("program");
    QTest::addColumn<QString>("opens"); // the access key that opens a dialog of the client
    QTest::addColumn<QString>("title"); // the window's title
    QTest::addColumn<bool>("minimizeAndMaximize");

    QTest::newRow("the settings dialog") << QStringLiteral("klient") << QStringLiteral("alt+a")
                                         << QStringLiteral("^Instälningar$") << false;
    QTest::newRow("the command dialog") << QStringLiteral("klient") << QStringLiteral("alt+s")
                                        << QStringLiteral("^Skicka$") << false;
    QTest::newRow("the client's window")
        << QStringLiteral("klient") << QString() << QStringLiteral("^Klient - ") << true;
    QTest::newRow("the server's window")
        << QStringLiteral("server") << QString() << QStringLiteral("^Server - ") << true;
}

// The frame each window asks of the window manager: the dialogs a title
// and the close box only, the main windows the minimize and maximize
// buttons too.
void TestEndToEnd::framesAsDesigned()
{
    QFETCH(QString, program);
    QFETCH(QString, opens);
    QFETCH(QString, title);
    QFETCH(bool, minimizeAndMaximize);

    std::unique_ptr<Program> running;
    if (program == u"klient")
        running = std::make_unique<KlientProgram>(*session);
    else
        running = std::make_unique<ServerProgram>(*session);
    QVERIFY2(running->failure().isEmpty(), qPrintable(running->failure()));
    const Desktop &desktop = running->desktop();
    WindowId window = running->window();
    if (!opens.isEmpty()) {
        QVERIFY(desktop.activate(window));
        desktop.keys({opens});
        window = desktop.waitForWindow(running->pid(), title, 30000);
        QVERIFY2(
            window != 0,
            qPrintable(QStringLiteral("no window titled like %1 came; the "
                                      "client's windows: %2")
                           .arg(title, desktop.titles(running->pid()).join(QStringLiteral(", ")))));
    }
    const FrameHints hints = frameHintsOf(*session, window);
    QVERIFY2(hints.read, "the window has no _MOTIF_WM_HINTS");
    QVERIFY(hints.title);
    QVERIFY(hints.close);
    QCOMPARE(hints.minimize, minimizeAndMaximize);
    QCOMPARE(hints.maximize, minimizeAndMaximize);
    if (!opens.isEmpty() && desktop.activate(window))
        desktop.keys({QStringLiteral("alt+F4")});
}

QTEST_GUILESS_MAIN(TestEndToEnd)
#include "tst_endtoend.moc"
