// The desktop notifications of the real programs, each a process of its own
// on the suite's display: the suite serves the session's notification
// service itself (notificationrecorder.h) and reads what the programs ask
// of it. A program in use tells nothing; one that the user has left tells
// of every line that someone else says, in one notification that each new
// line replaces, and a click on it brings the window back.
//
// That a program asked for nothing is seen once it has ended: when its
// connections have left the bus, everything that it sent has been delivered.
#include "join.h"
#include "notificationrecorder.h"
#include "programs.h"
#include "rawpeers.h"
#include "wiretext.h"
#include "xsession.h"

#include <QTest>

#include <arpa/inet.h>
#include <csignal>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>

using namespace EndToEnd;
using namespace Qt::Literals::StringLiterals;

namespace {

const QByteArray CommandMarker(1, '\x01');

// Waits until desktopstate.py finds the program so: "active", "inactive",
// or "shows" and a text of its log view.
bool desktopState(const Program &program, const QStringList &state)
{
    const ToolResult result = runTool(
        u"/usr/bin/python3"_s,
        QStringList {QStringLiteral(PRATLIN_DESKTOPSTATE_PATH), QString::number(program.pid())}
            + state,
        QProcessEnvironment::systemEnvironment(), 60000);
    if (!result.ok)
        qWarning("%s", qPrintable(result.failure));
    return result.ok;
}

// Moves the focus to another program's window and waits until the program
// knows that it is not in use.
bool leave(const Program &program, const Program &elsewhere)
{
    return program.desktop().activate(elsewhere.window()) && desktopState(program, {u"inactive"_s});
}

// Ends a program and waits until its connections have left the bus, so
// that every call it made has reached the recorder; returns how many it made,
// or -1 if it did not end.
int callsUntilTheEnd(Program &program, const NotificationRecorder &recorder)
{
    const QStringList connections = recorder.connectionsOf(program.pid());
    ::kill(pid_t(program.pid()), SIGTERM);
    if (!QTest::qWaitFor([&] { return !program.running() && !recorder.onTheBus(connections); },
                         60000))
        return -1;
    // The calls that came before the end are answered in the event loop.
    QCoreApplication::processEvents();
    return recorder.callsFrom(connections);
}

// A server, a client named Kalle joined to it, and a raw client, Anna, who
// speaks.
struct Chat
{
    explicit Chat(const XSession &session, const Launch &launch = {})
        : server(session, {}, launch), klient(session, {}, launch)
    {
        if (!server.failure().isEmpty() || !klient.failure().isEmpty()) {
            failure = server.failure() + klient.failure();
            return;
        }
        anna = std::make_unique<Observer>(server.port(), "Anna");
        failure = join(klient, JoinBy::AccessKeys,
                       {u"Kalle"_s, QString::number(server.port()), u"127.0.0.1"_s});
        // The name announcement and the log request, after which Kalle is
        // among those the server relays to.
        const quint64 greeting =
            quint64((CommandMarker + "anv:Kalle" + CommandMarker + "log").size());
        if (failure.isEmpty() && !klient.waitForSent(server.port(), greeting, 30000))
            failure = u"the client did not connect; "_s + klient.report();
    }
    Program &program(const QString &name)
    {
        return name == u"klient" ? static_cast<Program &>(klient) : server;
    }
    Program &other(const QString &name)
    {
        return name == u"klient" ? static_cast<Program &>(server) : klient;
    }

    ServerProgram server;
    KlientProgram klient;
    std::unique_ptr<Observer> anna;
    QString failure;
};

// A server of the suite's own for one client, which says what the suite
// wants when it wants.
class RawServer
{
public:
    RawServer()
    {
        m_listener = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        sockaddr_in address {};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t size = sizeof address;
        if (::bind(m_listener, reinterpret_cast<sockaddr *>(&address), size) == 0
            && ::listen(m_listener, 4) == 0
            && ::getsockname(m_listener, reinterpret_cast<sockaddr *>(&address), &size) == 0)
            m_port = ntohs(address.sin_port);
    }
    ~RawServer()
    {
        for (const int fd : {m_listener, m_client})
            if (fd >= 0)
                ::close(fd);
    }
    RawServer(const RawServer &) = delete;
    RawServer &operator=(const RawServer &) = delete;

    int port() const { return m_port; }
    bool accept()
    {
        return LoadKit::waitUntil(
            [&] { return (m_client = ::accept4(m_listener, nullptr, nullptr, SOCK_CLOEXEC)) >= 0; },
            30000);
    }
    // Waits until the client has sent bytes that hold text.
    bool waitFor(const QByteArray &text)
    {
        return QTest::qWaitFor(
            [&] {
                LoadKit::readAvailable(m_client, m_received);
                return m_received.contains(text);
            },
            30000);
    }
    // Sends bytes as one write, and waits until the client has read them,
    // so that each piece arrives as a read of its own.
    bool send(const QByteArray &bytes)
    {
        return LoadKit::sendAll(m_client, bytes) && LoadKit::waitUntilRead(m_client, 30000);
    }

private:
    int m_listener = -1;
    int m_client = -1;
    int m_port = 0;
    QByteArray m_received;
};

} // namespace

class TestNotifications : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();

    void lineFromSomeoneElse_data();
    void lineFromSomeoneElse();
    void linesInARowReplaceOne_data();
    void linesInARowReplaceOne();
    void nothingTold_data();
    void nothingTold();
    void ownLineIsNotTold_data();
    void ownLineIsNotTold();
    void nothingWaitsForTheService_data();
    void nothingWaitsForTheService();

private:
    std::unique_ptr<XSession> session;
};

void TestNotifications::initTestCase()
{
    session = std::make_unique<XSession>();
    QVERIFY2(session->failure().isEmpty(), qPrintable(session->failure()));
}

void TestNotifications::cleanupTestCase()
{
    session.reset();
}

void TestNotifications::lineFromSomeoneElse_data()
{
    QTest::addColumn<QString>("program");
    QTest::addColumn<bool>("clicked"); // back by a click on the notification, or by hand
    QTest::newRow("klient, the notification clicked") << u"klient"_s << true;
    QTest::newRow("server, back by hand") << u"server"_s << false;
}

// A line from someone else while the user is in another window: one
// notification, titled as the window, with who spoke and what, the text
// as text. Back in the window, by a click on it or by hand, it goes.
void TestNotifications::lineFromSomeoneElse()
{
    QFETCH(QString, program);
    QFETCH(bool, clicked);
    NotificationRecorder recorder;
    QVERIFY2(recorder.failure().isEmpty(), qPrintable(recorder.failure()));
    Chat chat(*session);
    QVERIFY2(chat.failure.isEmpty(), qPrintable(chat.failure));
    Program &told = chat.program(program);
    const QString name = u"pratlin-"_s + program;
    QVERIFY(leave(told, chat.other(program)));

    QVERIFY(chat.anna->say(wireText(u"<b>Hej</b> & välkomna!"_s)));
    QVERIFY2(QTest::qWaitFor([&] { return !recorder.notificationsOf(told.pid()).empty(); }, 30000),
             "no notification came");
    const NotificationRecorder::Notification shown = recorder.notificationsOf(told.pid()).front();
    QCOMPARE(shown.summary, told.title());
    // The recorder reads markup: the text's own markup characters are escaped.
    QCOMPARE(shown.body, u"Anna: \n&lt;b&gt;Hej&lt;/b&gt; &amp; välkomna!"_s);
    QCOMPARE(shown.appName, name);
    QCOMPARE(shown.appIcon, name);
    QCOMPARE(shown.hints.value(u"desktop-entry"_s).toString(), name);
    QCOMPARE(shown.replacesId, 0u);
    QVERIFY2(shown.actions.size() == 2 && shown.actions.first() == u"default",
             qPrintable(shown.actions.join(u", ")));

    const Desktop &desktop = told.desktop();
    if (clicked) {
        recorder.click(shown.id);
        QVERIFY2(desktop.waitActive(told.window()), "the click did not bring the window back");
    } else {
        QVERIFY(desktop.activate(told.window()));
        QVERIFY2(QTest::qWaitFor(
                     [&] {
                         const std::vector<uint> &closed = recorder.closedByCaller();
                         return std::find(closed.begin(), closed.end(), shown.id) != closed.end();
                     },
                     30000),
                 "the notification stayed when the window was active again");
    }
    QCOMPARE(recorder.notificationsOf(told.pid()).size(), std::size_t(1));
}

void TestNotifications::linesInARowReplaceOne_data()
{
    QTest::addColumn<QString>("program");
    QTest::newRow("klient") << u"klient"_s;
    QTest::newRow("server") << u"server"_s;
}

// Five lines while the user is elsewhere: one notification, updated to
// each in turn. Each line is said once the one before has been told.
void TestNotifications::linesInARowReplaceOne()
{
    QFETCH(QString, program);
    NotificationRecorder recorder;
    QVERIFY2(recorder.failure().isEmpty(), qPrintable(recorder.failure()));
    Chat chat(*session);
    QVERIFY2(chat.failure.isEmpty(), qPrintable(chat.failure));
    Program &told = chat.program(program);
    QVERIFY(leave(told, chat.other(program)));

    for (int line = 1; line <= 5; ++line) {
        const QString text = u"Rad nummer %1"_s.arg(line);
        QVERIFY(chat.anna->say(wireText(text)));
        QVERIFY2(QTest::qWaitFor(
                     [&] {
                         const auto shown = recorder.notificationsOf(told.pid());
                         return !shown.empty() && shown.back().body == u"Anna: \n"_s + text;
                     },
                     30000),
                 qPrintable(u"line %1 was not told"_s.arg(line)));
    }
    const auto shown = recorder.notificationsOf(told.pid());
    QCOMPARE(shown.front().replacesId, 0u);
    for (std::size_t i = 1; i < shown.size(); ++i) {
        QCOMPARE(shown[i].replacesId, shown.front().id);
        QCOMPARE(shown[i].id, shown.front().id);
    }
}

void TestNotifications::nothingTold_data()
{
    QTest::addColumn<QString>("program");
    QTest::addColumn<bool>("active");
    QTest::addColumn<QStringList>("arguments");
    QTest::newRow("klient, in use") << u"klient"_s << true << QStringList();
    QTest::newRow("server, in use") << u"server"_s << true << QStringList();
    QTest::newRow("klient --no-notifications, left")
        << u"klient"_s << false << QStringList {u"--no-notifications"_s};
    QTest::newRow("server --no-notifications, left")
        << u"server"_s << false << QStringList {u"--no-notifications"_s};
}

// A line while the program is in use, or in a program started with
// --no-notifications: the service hears nothing from it.
void TestNotifications::nothingTold()
{
    QFETCH(QString, program);
    QFETCH(bool, active);
    QFETCH(QStringList, arguments);
    NotificationRecorder recorder;
    QVERIFY2(recorder.failure().isEmpty(), qPrintable(recorder.failure()));
    Launch launch;
    launch.arguments = arguments;
    Chat chat(*session, launch);
    QVERIFY2(chat.failure.isEmpty(), qPrintable(chat.failure));
    Program &told = chat.program(program);
    if (active) {
        QVERIFY(told.desktop().activate(told.window()));
        QVERIFY(desktopState(told, {u"active"_s}));
    } else {
        QVERIFY(leave(told, chat.other(program)));
    }

    QVERIFY(chat.anna->say(wireText(u"Är någon här?"_s)));
    QVERIFY(desktopState(told, {u"shows"_s, u"Är någon här?"_s}));
    QCOMPARE(callsUntilTheEnd(told, recorder), 0);
}

void TestNotifications::ownLineIsNotTold_data()
{
    QTest::addColumn<QList<QByteArray>>("pieces"); // what the server sends, read by read
    QTest::addColumn<QString>("lastShown"); // a text of the last piece, as the log view shows it
    QTest::addColumn<QString>("told"); // the body of the notification; none if empty

    const QByteArray own = relayFrame("Kalle", wireText(u"Hej-från-mig"_s));
    const QByteArray other = relayFrame("Bertil", "Efter-dig");
    QTest::newRow("alone") << QList<QByteArray> {own} << u"Hej-från-mig"_s << QString();
    QTest::newRow("in two pieces")
        << QList<QByteArray> {own.first(10), own.sliced(10)} << u"j-från-mig"_s << QString();
    QTest::newRow("then another's line, in one read")
        << QList<QByteArray> {own + other} << u"Efter-dig"_s << u"Bertil: \nEfter-dig"_s;
    QTest::newRow("another's line, then the own, in one read")
        << QList<QByteArray> {other + own} << u"Hej-från-mig"_s << u"Bertil: \nEfter-dig"_s;
}

// The server relays the client's line back to it: that frame is not told,
// however it comes, while a line of someone else's with it is. The suite is
// the server here, so that the frame comes once the user has left.
void TestNotifications::ownLineIsNotTold()
{
    QFETCH(QList<QByteArray>, pieces);
    QFETCH(QString, lastShown);
    QFETCH(QString, told);
    NotificationRecorder recorder;
    QVERIFY2(recorder.failure().isEmpty(), qPrintable(recorder.failure()));
    ServerProgram elsewhere(*session);
    QVERIFY2(elsewhere.failure().isEmpty(), qPrintable(elsewhere.failure()));
    RawServer server;
    KlientProgram klient(*session);
    QVERIFY2(klient.failure().isEmpty(), qPrintable(klient.failure()));
    const QString joined = join(klient, JoinBy::AccessKeys,
                                {u"Kalle"_s, QString::number(server.port()), u"127.0.0.1"_s});
    QVERIFY2(joined.isEmpty(), qPrintable(joined));
    QVERIFY2(server.accept(), "the client did not connect");
    QVERIFY(server.waitFor(CommandMarker + "log"));

    const Desktop &desktop = klient.desktop();
    QVERIFY(desktop.activate(klient.window()));
    desktop.click(klient.window(), klient.inputBox());
    desktop.type(u"Hej-från-mig"_s);
    desktop.keys({u"Return"_s});
    QVERIFY2(server.waitFor(wireText(u"Hej-från-mig"_s)), "the line did not leave the client");
    QVERIFY(leave(klient, elsewhere));

    for (const QByteArray &piece : std::as_const(pieces))
        QVERIFY(server.send(piece));
    QVERIFY(desktopState(klient, {u"shows"_s, lastShown}));
    if (told.isEmpty()) {
        QCOMPARE(callsUntilTheEnd(klient, recorder), 0);
        return;
    }
    QVERIFY2(
        QTest::qWaitFor([&] { return !recorder.notificationsOf(klient.pid()).empty(); }, 30000),
        "no notification came");
    QCOMPARE(recorder.notificationsOf(klient.pid()).front().body, told);
}

void TestNotifications::nothingWaitsForTheService_data()
{
    QTest::addColumn<bool>("service"); // a service that answers nothing; else none at all
    QTest::newRow("no service") << false;
    QTest::newRow("a service that never answers") << true;
}

// Without a service that answers, the client goes on as before: every line
// is shown, what the user types goes out, nothing is printed, and no more
// than one call is ever out.
void TestNotifications::nothingWaitsForTheService()
{
    QFETCH(bool, service);
    std::unique_ptr<NotificationRecorder> recorder;
    if (service) {
        recorder = std::make_unique<NotificationRecorder>(NotificationRecorder::Answers::Never);
        QVERIFY2(recorder->failure().isEmpty(), qPrintable(recorder->failure()));
    }
    Launch launch;
    launch.keepErrors = true;
    Chat chat(*session, launch);
    QVERIFY2(chat.failure.isEmpty(), qPrintable(chat.failure));
    KlientProgram &klient = chat.klient;
    QVERIFY(leave(klient, chat.server));

    for (int line = 1; line <= 3; ++line)
        QVERIFY(chat.anna->say(wireText(u"Hallå nummer %1"_s.arg(line))));
    QVERIFY(desktopState(klient, {u"shows"_s, u"Hallå nummer 3"_s}));
    const Desktop &desktop = klient.desktop();
    QVERIFY(desktop.activate(klient.window()));
    desktop.click(klient.window(), klient.inputBox());
    desktop.type(u"Jag-är-kvar"_s);
    desktop.keys({u"Return"_s});
    QVERIFY2(chat.anna->waitForText(wireText(u"Jag-är-kvar"_s)),
             "what the user typed did not reach the server");

    QCOMPARE(klient.errors(), QByteArray());
    if (recorder) {
        // The call comes on its own time, later on a busy machine; a second
        // one would come within the client's quarter second between calls.
        const auto calls = [&] {
            return recorder->callsFrom(recorder->connectionsOf(klient.pid()));
        };
        QVERIFY2(QTest::qWaitFor([&] { return calls() >= 1; }, 30000),
                 "the client never called the service");
        QTest::qWait(1000);
        QCOMPARE(calls(), 1);
    }
}

QTEST_GUILESS_MAIN(TestNotifications)
#include "tst_notifications.moc"
