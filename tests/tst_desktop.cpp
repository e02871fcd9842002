// The windows on a desktop, under tests/xsession: an X display with a window
// manager (openbox) and the accessibility bus. The settings dialog's task-bar
// entry as the window manager's client list and the windows' own properties
// tell it, the X primary selection of the log view, the accessibility events
// of new entries and of the status line, the mark of a window that a new
// line arrived in while the user was elsewhere, and the notifier's talk with
// a notification service.
#include "desktopnotifier.h"
#include "klient/modvariabler.h"
#include "logaccessible.h"
#include "logupdate.h"
#include "logview.h"
#include "mainwindows.h"
#include "modalscript.h"
#include "notificationrecorder.h"
#include "testpeer.h"
#include "wire.h"

#include <QAbstractButton>
#include <QAccessible>
#include <QApplication>
#include <QClipboard>
#include <QProcess>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QTest>

using namespace Qt::Literals::StringLiterals;

namespace {

QString xprop(const QStringList &arguments)
{
    QProcess process;
    process.start(u"xprop"_s, arguments);
    process.waitForFinished(10000);
    return QString::fromLatin1(process.readAllStandardOutput());
}

// The windows that the window manager manages: the list task bars are made from.
QList<quint64> clientList()
{
    QList<quint64> windows;
    const QString line = xprop({u"-root"_s, u"_NET_CLIENT_LIST"_s});
    static const QRegularExpression id(u"0x[0-9a-f]+"_s);
    for (const QRegularExpressionMatch &match : id.globalMatch(line))
        windows.append(match.captured().toULongLong(nullptr, 16));
    return windows;
}

// Whether a task bar shows the window: one the window manager manages, not
// marked to be left out, and no dialog that is transient for another window
// (or for its whole application), which is how libwnck, mutter and xfwm4
// leave dialogs out.
struct TaskBarEntry
{
    bool managed = false;
    bool skipTaskbar = false;
    bool transientDialog = false;
    bool shown() const { return managed && !skipTaskbar && !transientDialog; }
};

TaskBarEntry taskBarEntryOf(QWidget *window)
{
    const quint64 id = window->winId();
    TaskBarEntry entry;
    // The window manager takes a mapped window on in a moment.
    entry.managed = QTest::qWaitFor([&] { return clientList().contains(id); }, 10000);
    const QString properties = xprop({u"-id"_s, QString::number(id), u"WM_TRANSIENT_FOR"_s,
                                      u"_NET_WM_WINDOW_TYPE"_s, u"_NET_WM_STATE"_s});
    entry.skipTaskbar = properties.contains(u"_NET_WM_STATE_SKIP_TASKBAR"_s);
    const bool transient = properties.contains(u"WM_TRANSIENT_FOR(WINDOW)"_s);
    const bool dialog = properties.contains(u"_NET_WM_WINDOW_TYPE_DIALOG"_s);
    entry.transientDialog = transient && dialog;
    return entry;
}

struct TextEvent
{
    QAccessible::Event type;
    int position;
    QString text;
};
QList<TextEvent> g_events;

void recordEvent(QAccessibleEvent *event)
{
    if (event->type() == QAccessible::TextInserted) {
        auto *inserted = static_cast<QAccessibleTextInsertEvent *>(event);
        g_events.append({event->type(), inserted->changePosition(), inserted->textInserted()});
    } else if (event->type() == QAccessible::TextSelectionChanged) {
        auto *selected = static_cast<QAccessibleTextSelectionEvent *>(event);
        g_events.append(
            {event->type(), selected->selectionStart(), QString::number(selected->selectionEnd())});
    }
}

// The events of one object alone, with what a text update tells.
struct ObjectEvent
{
    QAccessible::Event type;
    QString removed;
    QString inserted;
};
QObject *g_watched = nullptr;
QList<ObjectEvent> g_objectEvents;

void recordObjectEvent(QAccessibleEvent *event)
{
    if (event->object() != g_watched)
        return;
    ObjectEvent recorded {event->type(), {}, {}};
    if (event->type() == QAccessible::TextUpdated) {
        auto *update = static_cast<QAccessibleTextUpdateEvent *>(event);
        recorded.removed = update->textRemoved();
        recorded.inserted = update->textInserted();
    }
    g_objectEvents.append(recorded);
}

// Whether the window asks for attention: the window manager's state, or
// the urgency of the window's own hints.
bool demandsAttention(QWidget *window)
{
    const QString properties =
        xprop({u"-id"_s, QString::number(window->winId()), u"_NET_WM_STATE"_s, u"WM_HINTS"_s});
    return properties.contains(u"_NET_WM_STATE_DEMANDS_ATTENTION"_s)
        || properties.contains(u"urgen"_s, Qt::CaseInsensitive);
}

// A window of another program, where the user is meanwhile.
struct Elsewhere
{
    Elsewhere()
    {
        window.setWindowTitle(u"Annat program"_s);
        window.resize(200, 100);
        window.show();
    }
    bool take()
    {
        window.activateWindow();
        return QTest::qWaitForWindowActive(&window);
    }
    QWidget window;
};

} // namespace

class TestDesktop : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void taskBarEntries_data();
    void taskBarEntries();
    void primarySelection();
    void eventsOfNewEntries_data();
    void eventsOfNewEntries();
    void statusLineTellsItsTextChanging_data();
    void statusLineTellsItsTextChanging();
    void newLineAsksForAttention_data();
    void newLineAsksForAttention();
    void notifierTalksToTheService_data();
    void notifierTalksToTheService();
    void withdrawnWhileTheCallIsOut();
};

void TestDesktop::initTestCase()
{
    LogViewAccessible::install();
    QCOMPARE(QGuiApplication::platformName(), u"xcb"_s);
    QVERIFY(QApplication::clipboard()->supportsSelection());
    QVERIFY(xprop({u"-root"_s, u"_NET_SUPPORTING_WM_CHECK"_s}).contains(u"window id"_s));
}

void TestDesktop::taskBarEntries_data()
{
    QTest::addColumn<QString>("button");
    QTest::addColumn<QString>("dialog");
    QTest::addColumn<bool>("entry");

    QTest::newRow("the settings dialog has one") << u"CmdAnslut"_s << u"FrmInst"_s << true;
    QTest::newRow("the command dialog has none")
        << u"CmdSkickaKommando"_s << u"FrmSkickaKommando"_s << false;
}

void TestDesktop::taskBarEntries()
{
    QFETCH(QString, button);
    QFETCH(QString, dialog);
    QFETCH(bool, entry);

    klient::FrmMain window;
    window.endProgram = [] {};
    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window));
    QVERIFY(taskBarEntryOf(&window).shown());

    // The dialog as the main window's button opens it: modal, waited for.
    ModalScript script;
    QString opened;
    bool modal = false;
    TaskBarEntry found;
    script.then([&](QWidget *shown) {
        opened = shown->objectName();
        modal = shown->isModal() && QApplication::activeModalWidget() == shown;
        found = taskBarEntryOf(shown);
        shown->close();
    });
    window.findChild<QAbstractButton *>(button)->click();
    QCOMPARE(opened, dialog);
    QVERIFY(modal);
    QVERIFY(found.managed);
    QCOMPARE(found.shown(), entry);
}

void TestDesktop::primarySelection()
{
    // Selecting sets the X primary selection, as in every text box on Linux.
    LogView view;
    view.resize(300, 100);
    view.show();
    QVERIFY(QTest::qWaitForWindowExposed(&view));
    view.log().wrap("hej p\xE5 dig\r\n", "\r\n");
    QTest::qWait(20);
    const QFontMetrics metrics = view.fontMetrics();
    const int y = 4 + metrics.lineSpacing() / 2;
    QClipboard *clipboard = QApplication::clipboard();

    QTest::mouseDClick(view.viewport(), Qt::LeftButton, {},
                       QPoint(4 + metrics.horizontalAdvance(u"hej p"_s), y));
    QTest::mouseRelease(view.viewport(), Qt::LeftButton, {},
                        QPoint(4 + metrics.horizontalAdvance(u"hej p"_s), y));
    QCOMPARE(clipboard->text(QClipboard::Selection), u"på"_s);

    QTest::mousePress(view.viewport(), Qt::LeftButton, {},
                      QPoint(4 + metrics.horizontalAdvance(u"h"_s) + 1, y));
    QTest::mouseMove(view.viewport(), QPoint(4 + metrics.horizontalAdvance(u"hej p"_s) + 1, y));
    QTest::mouseRelease(view.viewport(), Qt::LeftButton, {},
                        QPoint(4 + metrics.horizontalAdvance(u"hej p"_s) + 1, y));
    QCOMPARE(clipboard->text(QClipboard::Selection), u"ej p"_s);

    view.setFocus();
    QTest::keyClick(&view, Qt::Key_A, Qt::ControlModifier);
    QCOMPARE(clipboard->text(QClipboard::Selection), u"hej på dig\n\n"_s);
}

void TestDesktop::eventsOfNewEntries_data()
{
    QTest::addColumn<QString>("program");
    QTest::addColumn<QByteArray>("received"); // what arrives, or the chat line
    QTest::addColumn<QList<int>>("positions");
    QTest::addColumn<QStringList>("texts");

    // The client puts the received text and a line break in front.
    QTest::newRow("klient") << u"klient"_s << "Anna: \r\nhej\r\n"_ba << QList<int> {0, 0}
                            << QStringList {u"Anna: \nhej\n\n"_s, u"Anna: \nhej\n\n"_s};
    // The server puts the entry in front and a line break at the very end.
    QTest::newRow("server") << u"server"_s << "hej"_ba << QList<int> {0, 11, 0, 23}
                            << QStringList {u"Anna: \nhej\n"_s, u"\n"_s, u"Anna: \nhej\n"_s,
                                            u"\n"_s};
}

void TestDesktop::eventsOfNewEntries()
{
    QFETCH(QString, program);
    QFETCH(QByteArray, received);
    QFETCH(QList<int>, positions);
    QFETCH(QStringList, texts);

    // The bus is there, so the toolkit's accessibility is on.
    QVERIFY(QAccessible::isActive());
    const std::unique_ptr<ChatWindow> window = mainWindow(program);
    window->show();
    QVERIFY(QTest::qWaitForWindowExposed(window.get()));

    g_events.clear();
    const QAccessible::UpdateHandler previous = QAccessible::installUpdateHandler(recordEvent);
    for (int entry = 0; entry < 2; ++entry) {
        LogUpdate(window.get(), window->TxtLog->log(), [&] {
            if (program == u"klient")
                return LogEntry {received + "\r\n", {}};
            return LogEntry {"Anna: \r\n" + received + "\r\n", "\r\n"};
        });
    }
    window->TxtLog->selectAll();
    QAccessible::installUpdateHandler(previous);

    QCOMPARE(g_events.size(), positions.size() + 1);
    for (qsizetype i = 0; i < positions.size(); ++i) {
        QCOMPARE(g_events[i].type, QAccessible::TextInserted);
        QCOMPARE(g_events[i].position, positions[i]);
        QCOMPARE(g_events[i].text, texts[i]);
    }
    // Selecting everything is told as well: from 0 to the end of the text.
    QCOMPARE(g_events.last().type, QAccessible::TextSelectionChanged);
    QCOMPARE(g_events.last().position, 0);
    QCOMPARE(g_events.last().text, QString::number(window->TxtLog->plainText().size()));
}

void TestDesktop::statusLineTellsItsTextChanging_data()
{
    QTest::addColumn<QString>("program");
    QTest::addColumn<QStringList>("texts"); // given to Status in turn

    QTest::newRow("server") << u"server"_s
                            << QStringList {u"Bearbetar data"_s, u"Lyssnar"_s, u"Lyssnar"_s};
    QTest::newRow("klient") << u"klient"_s
                            << QStringList {u"Ansluter"_s, u"Ansluten"_s, u"Skickar data"_s,
                                            u"Ansluten"_s, u"Vilar - Servern är avstängd"_s};
}

// Every new status is told as the status line's text changing, the old
// caption for the new one, and never as a new name; a status that is
// shown already tells nothing.
void TestDesktop::statusLineTellsItsTextChanging()
{
    QFETCH(QString, program);
    QFETCH(QStringList, texts);

    QVERIFY(QAccessible::isActive());
    const std::unique_ptr<ChatWindow> window = mainWindow(program);
    window->show();
    QVERIFY(QTest::qWaitForWindowExposed(window.get()));

    QStringList expected;
    QString shown = window->LblStatus->text();
    g_watched = window->LblStatus;
    g_objectEvents.clear();
    const QAccessible::UpdateHandler previous =
        QAccessible::installUpdateHandler(recordObjectEvent);
    for (const QString &text : texts) {
        const QString caption = u"Status: "_s + text;
        if (caption != shown)
            expected.append(shown + u" -> "_s + caption);
        shown = caption;
        window->Status(text);
    }
    QAccessible::installUpdateHandler(previous);
    g_watched = nullptr;

    QStringList told;
    for (const ObjectEvent &event : std::as_const(g_objectEvents)) {
        if (event.type == QAccessible::TextUpdated)
            told.append(event.removed + u" -> "_s + event.inserted);
        else if (event.type == QAccessible::NameChanged)
            told.append(u"a new name"_s);
    }
    QCOMPARE(told, expected);
}

void TestDesktop::newLineAsksForAttention_data()
{
    QTest::addColumn<QString>("program"); // the window that must ask
    QTest::addColumn<QString>("arrives");
    QTest::addColumn<bool>("active"); // whether that window is active meanwhile

    QTest::newRow("klient, a chat line") << u"klient"_s << u"line"_s << false;
    QTest::newRow("klient, a time reply") << u"klient"_s << u"reply"_s << false;
    QTest::newRow("klient, the shutdown notice") << u"klient"_s << u"shutdown"_s << false;
    QTest::newRow("server, a chat line") << u"server"_s << u"line"_s << false;
    QTest::newRow("klient, active") << u"klient"_s << u"line"_s << true;
    QTest::newRow("server, active") << u"server"_s << u"line"_s << true;
}

// A line that arrives while the user is in another window marks the window
// on the desktop, until it is active again. In the active window it does not.
void TestDesktop::newLineAsksForAttention()
{
    QFETCH(QString, program);
    QFETCH(QString, arrives);
    QFETCH(bool, active);

    server::FrmMain server;
    server.show();
    QVERIFY(QTest::qWaitForWindowExposed(&server));
    const int port = server.Socket[0].LocalPort();
    klient::FrmMain klient;
    klient.endProgram = [] {};
    klient.show();
    QVERIFY(QTest::qWaitForWindowExposed(&klient));
    klient.chatSession().Settings.UserName = u"Kalle"_s;
    klient.chatSession().Settings.ServerIP = u"127.0.0.1"_s;
    klient.chatSession().Settings.ServerPort = QString::number(port);
    klient.Anslut();
    QTRY_VERIFY2_WITH_TIMEOUT(server.Socket.UBound() >= 1 && server.Socket[1].Tag() == u"Kalle",
                              "the client's name announcement never reached the server", 20000);
    QWidget *watched = program == u"klient" ? static_cast<QWidget *>(&klient) : &server;
    ChatWindow *chat = static_cast<ChatWindow *>(watched);

    Elsewhere elsewhere;
    if (active) {
        watched->activateWindow();
        QVERIFY(QTest::qWaitForWindowActive(watched));
    } else {
        QVERIFY(elsewhere.take());
    }
    QVERIFY2(!demandsAttention(watched), "the window asked for attention before anything came");

    const qsizetype before = chat->TxtLog->logSize();
    TestPeer peer(port);
    if (arrives == u"line") {
        peer.send(Wire::nameAnnouncement(u"Anna"_s));
        QTRY_VERIFY_WITH_TIMEOUT(server.Socket.UBound() >= 2 && server.Socket[2].Tag() == u"Anna",
                                 10000);
        peer.send("hej");
    } else if (arrives == u"reply") {
        klient.Skicka(Wire::timeRequest());
    } else {
        server.close();
    }
    QTRY_VERIFY2_WITH_TIMEOUT(chat->TxtLog->logSize() > before, "nothing came into the log", 20000);

    if (active) {
        // The mark would have come with the line: the window manager has it
        // once the X server has the request.
        QTest::qWait(200);
        QVERIFY2(!demandsAttention(watched), "the active window asked for attention");
        return;
    }
    QTRY_VERIFY2_WITH_TIMEOUT(demandsAttention(watched), "the window did not ask for attention",
                              10000);
    watched->activateWindow();
    QVERIFY(QTest::qWaitForWindowActive(watched));
    QTRY_VERIFY2_WITH_TIMEOUT(!demandsAttention(watched),
                              "the mark stayed on the window once it was active", 10000);
}

void TestDesktop::notifierTalksToTheService_data()
{
    QTest::addColumn<bool>("markup"); // whether the service reads the body as markup
    QTest::addColumn<QString>("body"); // as the service gets it

    QTest::newRow("a service that reads markup") << true << u"Anna: \n&lt;b&gt; &amp; &lt;/b&gt;"_s;
    QTest::newRow("one that does not") << false << u"Anna: \n<b> & </b>"_s;
}

// The text shows as it is with either kind of service; each new one
// replaces the last; a click is the notifier's activation; back in the
// program, it is withdrawn.
void TestDesktop::notifierTalksToTheService()
{
    QFETCH(bool, markup);
    QFETCH(QString, body);
    NotificationRecorder recorder(markup ? NotificationRecorder::Answers::Markup
                                         : NotificationRecorder::Answers::PlainText);
    QVERIFY2(recorder.failure().isEmpty(), qPrintable(recorder.failure()));
    DesktopNotifier notifier(u"pratlin-test"_s);
    QSignalSpy activated(&notifier, &DesktopNotifier::activated);

    notifier.show(u"Titel"_s, u"Anna: \n<b> & </b>"_s);
    QTRY_COMPARE_WITH_TIMEOUT(recorder.notifications().size(), std::size_t(1), 30000);
    const NotificationRecorder::Notification first = recorder.notifications().front();
    QCOMPARE(first.summary, u"Titel"_s);
    QCOMPARE(first.body, body);
    QCOMPARE(first.replacesId, 0u);

    notifier.show(u"Titel"_s, u"Bo: \nnästa"_s);
    QTRY_COMPARE_WITH_TIMEOUT(recorder.notifications().size(), std::size_t(2), 30000);
    QCOMPARE(recorder.notifications().back().replacesId, first.id);
    QCOMPARE(recorder.notifications().back().body, u"Bo: \nnästa"_s);

    recorder.click(first.id + 1000); // another program's
    recorder.click(first.id);
    QTRY_COMPARE_WITH_TIMEOUT(activated.size(), 1, 30000);

    // Closed by the click: what comes next is a notification of its own.
    notifier.show(u"Titel"_s, u"Bo: \nsen"_s);
    QTRY_COMPARE_WITH_TIMEOUT(recorder.notifications().size(), std::size_t(3), 30000);
    const uint third = recorder.notifications().back().id;
    QCOMPARE(recorder.notifications().back().replacesId, 0u);
    notifier.withdraw();
    QTRY_COMPARE_WITH_TIMEOUT(recorder.closedByCaller(), std::vector<uint> {third}, 30000);
    // The click on another program's notification came before all that.
    QCOMPARE(activated.size(), 1);
}

void TestDesktop::withdrawnWhileTheCallIsOut()
{
    // The user comes back before the service has answered: the
    // notification it then shows is taken back at once, and what waited
    // for the call is dropped.
    NotificationRecorder recorder;
    QVERIFY2(recorder.failure().isEmpty(), qPrintable(recorder.failure()));
    recorder.holdNotifyAnswers(true);
    DesktopNotifier notifier(u"pratlin-test"_s);
    notifier.show(u"Titel"_s, u"Anna: \nhej"_s);
    QTRY_COMPARE_WITH_TIMEOUT(recorder.notifications().size(), std::size_t(1), 30000);
    notifier.show(u"Titel"_s, u"Anna: \nsen"_s);
    notifier.withdraw();
    recorder.answerHeld();
    QTRY_COMPARE_WITH_TIMEOUT(recorder.closedByCaller().size(), std::size_t(1), 30000);
    QCOMPARE(recorder.closedByCaller().front(), recorder.notifications().front().id);
    QCOMPARE(recorder.notifications().size(), std::size_t(1));
}

QTEST_MAIN(TestDesktop)
#include "tst_desktop.moc"
