// The client window against the real server window, in one process; the two
// meet only over TCP on loopback.
#include "klient/frminst.h"
#include "klient/frmmain.h"
#include "klient/frmskickakommando.h"
#include "klient/modvariabler.h"
#include "modalscript.h"
#include "server/frmmain.h"
#include "testpeer.h"
#include "wire.h"

#include <QCloseEvent>
#include <QHash>
#include <QLineEdit>
#include <QPushButton>
#include <QRegularExpression>
#include <QTest>

#include <memory>

using namespace Qt::Literals::StringLiterals;
namespace Vars = klient::ModVariabler;

namespace {

// One chat line as it goes over the wire and into the server's log: frame("A", "hej") is "A:
// \r\nhej\r\n". The logs put one more "\r\n" after it, which the tests add themselves.
QByteArray frame(const QByteArray &name, const QByteArray &text)
{
    return name + ": \r\n" + text + "\r\n";
}

// Fills the settings dialog and presses OK.
std::function<void(QWidget *)> settings(const QString &name, const QString &port,
                                        const QString &address = u"localhost"_s)
{
    // The texts are captured by copy, since the function runs only later, when the dialog is open
    // and the caller's strings may be gone. A QVERIFY that fails in here records the failure and
    // leaves this function only, not the test.
    return [=](QWidget *modal) {
        auto *dialog = qobject_cast<klient::FrmInst *>(modal);
        QVERIFY(dialog);
        dialog->TxtAnv->setText(name);
        dialog->TxtPort->setText(port);
        dialog->TxtIP->setText(address);
        dialog->CmdOk->click();
        // A failed check leaves the dialog open: close it by its close box.
        if (dialog->isVisible())
            dialog->close();
    };
}

// Picks a button of the command dialog, or closes it by its close box.
std::function<void(QWidget *)> command(const QString &button)
{
    // Any text but "tid" and "datum" closes the dialog without a pick; the tests write "close" for
    // that.
    return [=](QWidget *modal) {
        auto *dialog = qobject_cast<klient::FrmSkickaKommando *>(modal);
        QVERIFY(dialog);
        QVERIFY(dialog->CmdServerDatum->hasFocus());
        if (button == u"tid")
            dialog->CmdServerTid->click();
        else if (button == u"datum")
            dialog->CmdServerDatum->click();
        else
            dialog->close();
    };
}

} // namespace

// Each test runs with a server and a client window of its own, made in init() and deleted in
// cleanup(). Most steps go on through the event loop, so what the other side does is waited for
// with QTRY_ macros, and what must not happen is checked after a fixed wait.
class TestKlient : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();

    void startsIdle();
    void connectsAnnouncesAndShowsHistory();
    void chatLineReachesSenderAndOthers();
    void longLineReachesAReaderWhole_data();
    void longLineReachesAReaderWhole();
    void shiftEnterBreaksTheLine();
    void inputBoxToWire_data();
    void inputBoxToWire();
    void typingGoesToTheInputBoxAfterConnecting_data();
    void typingGoesToTheInputBoxAfterConnecting();
    void enterWhileNotConnectedDropsTheText();
    void commandDialog_data();
    void commandDialog();
    void commandStateTestedAfterTheDialog();
    void goodbyeOnClosing_data();
    void goodbyeOnClosing();
    void closingWhileIdleSendsNothing();
    void serverShutdown();
    void refusedConnection();
    void resetByServer();
    void portChecks_data();
    void portChecks();
    void settingsChecks_data();
    void settingsChecks();
    void settingsCloseBoxKeepsLastValues();

private:
    std::unique_ptr<klient::FrmMain> newClient();
    // Connects client through its settings dialog and waits for the log request.
    void connectClient(klient::FrmMain &window, const QString &name);
    // Slot 0 is the one that listens; the first client gets slot 1. So an upper bound of 0 means
    // that nobody has connected.
    int serverPort() const { return server->Socket[0].LocalPort(); }
    QString status(const klient::FrmMain &window) const { return window.LblStatus->text(); }
    // The name of a server slot; empty while it does not exist yet.
    QString slotName(int slot) const
    {
        // The bound is tested first because QTRY_COMPARE calls this again and again, also before
        // the connection has made its slot.
        return slot <= server->Socket.UBound() ? server->Socket[qint16(slot)].Tag() : QString();
    }

    // Declared before the client, so that the client is destroyed first, as in cleanup(), also if
    // a test leaves them.
    std::unique_ptr<server::FrmMain> server;
    std::unique_ptr<klient::FrmMain> client;
    // How many times a client window, whichever it is, has asked for the program to end.
    int programEnds = 0;
    QHash<int, int> handled; // messages the server has handled, by slot
};

void TestKlient::init()
{
    // This variable belongs to a namespace and not to a window, so a new client does not reset it;
    // a command left by one test would be seen by the next.
    Vars::PendingCommand = Vars::CommandNone;
    programEnds = 0;
    handled.clear();
    server = std::make_unique<server::FrmMain>();
    server->show();
    // The counter is tied to this server object. A test that puts a new server in its place gets
    // no counts from it, while those of the old one remain, so connectClient() cannot be used
    // after that.
    connect(&server->Socket, &SocketArray::DataArrivalEvent, this,
            [this](qint16 slot) { ++handled[slot]; });
    client = newClient();
}

void TestKlient::cleanup()
{
    // The client goes first, while its server still exists, so no window is left to react to the
    // server's going away.
    client.reset();
    server.reset();
}

std::unique_ptr<klient::FrmMain> TestKlient::newClient()
{
    auto window = std::make_unique<klient::FrmMain>();
    // Set before the window is shown, so that closing it in a test adds to a count and the test
    // program runs on.
    window->endProgram = [this] { ++programEnds; };
    window->show();
    // QVERIFY returns without a value when it fails, which a function that returns a pointer
    // cannot do; the lambda gives it a void function to return from. After a failure the window is
    // still handed back.
    [&] { QVERIFY(QTest::qWaitForWindowExposed(window.get())); }();
    return window;
}

// Clients must be connected one at a time, as the new one is expected in the slot just above the
// highest so far. A check that fails here ends only this function; the calling test goes on, with
// the failure recorded.
void TestKlient::connectClient(klient::FrmMain &window, const QString &name)
{
    const int slot = server->Socket.UBound() + 1;
    // The script must be ready before the click: the click opens the dialog and returns only when
    // it is closed.
    ModalScript script;
    script.then(settings(name, QString::number(serverPort())));
    window.CmdAnslut->click();
    QVERIFY(script.boxes.isEmpty());
    // Tested without waiting: the connection is completed by later events, which first get to run
    // in the QTRY_ lines below.
    QCOMPARE(window.LblStatus->text(), u"Status: Ansluter"_s);
    QVERIFY(!window.CmdAnslut->isEnabled());
    QTRY_COMPARE(server->Socket.UBound(), qint16(slot));
    QTRY_COMPARE(slotName(slot), name);
    // The log request has been handled too, so nothing typed next can join it.
    QTRY_COMPARE(handled.value(slot), 2);
    QTRY_COMPARE(window.LblStatus->text(), u"Status: Ansluten"_s);
}

void TestKlient::startsIdle()
{
    QCOMPARE(client->windowTitle(), u"Klient - Local IP: "_s + SocketComponent::LocalIP());
    QCOMPARE(status(*client), u"Status: Vilar"_s);
    QVERIFY(client->CmdAnslut->isEnabled());
    QVERIFY(client->CmdSkickaKommando->hasFocus());
    QCOMPARE(client->CmdSkickaKommando->text(), u"&Skicka ett kommando"_s);
    QCOMPARE(client->CmdAnslut->text(), u"&Anslut"_s);
    QVERIFY(client->TxtLog->logText().isEmpty());
}

void TestKlient::connectsAnnouncesAndShowsHistory()
{
    // Some history on the server first.
    TestPeer peer(serverPort());
    // The literal is in two parts because a hex escape takes all hex digits that follow: "\x01anv"
    // would begin with the one character 0x1A.
    peer.send("\x01"
              "anv:Eva");
    QTRY_COMPARE(slotName(1), u"Eva"_s);
    peer.send("f\xF6rr");
    // The line must be in the server's log before the client connects, or it would reach the
    // client as a new line and not as history.
    QTRY_VERIFY(!server->TxtLog->logText().isEmpty());
    const QByteArray history = server->TxtLog->logText();

    connectClient(*client, u"Kålle"_s);
    // The announcement came in a read of its own, before the log request.
    QCOMPARE(slotName(2), u"Kålle"_s);
    QTRY_COMPARE(client->TxtLog->logText(), history + "\r\n");
    // Of the three line ends, the first belongs to the frame, the second is the one the server's
    // log put after it, and the third comes from the client's own log.
    QCOMPARE(client->TxtLog->plainText(), u"Eva: \nförr\n\n\n"_s);
    QCOMPARE(status(*client), u"Status: Ansluten"_s);
}

void TestKlient::longLineReachesAReaderWhole_data()
{
    QTest::addColumn<qsizetype>("size");
    QTest::newRow("64 KiB") << qsizetype(64 * 1024);
    QTest::newRow("the most the server reads") << SocketComponent::MaxReadSize;
}

// A long line, its first of the connection, from the client through the
// server to a raw reader on loopback, where TCP's segments grow as the
// connection's windows do: it is one frame.
void TestKlient::longLineReachesAReaderWhole()
{
    QFETCH(qsizetype, size);
    connectClient(*client, u"Lång"_s);
    TestPeer reader(serverPort());
    QVERIFY(reader.announce("R"));
    // Takes away what has come so far, since the bytes received are compared below with the frame
    // from the first one on.
    reader.take();
    QByteArray line(size, 'x');
    // Puts a digit at every thousandth byte, so that a piece lost, doubled or moved shows even
    // when the length is right. At i = 12000 it is 12 % 10, so '2'.
    for (qsizetype i = 0; i < size; i += 1000)
        line[i] = char('0' + i / 1000 % 10);
    // Sent straight through the session, without the input box, so only the way over the network
    // is tested.
    client->chatSession().Skicka(line);
    const QByteArray expected = frame("L\xE5ng", line);
    QVERIFY(reader.waitForBytes(expected.size(), 30000));
    // Enough bytes are not proof alone: a second frame could follow. The silence must outlast the
    // server's wait for the rest of a line, hence twice that time.
    QVERIFY(reader.staysQuiet(SocketComponent::RestWaitMs * 2));
    QCOMPARE(reader.received().size(), expected.size());
    QVERIFY(reader.received() == expected);
}

void TestKlient::chatLineReachesSenderAndOthers()
{
    auto other = newClient();
    connectClient(*client, u"A"_s);
    connectClient(*other, u"B"_s);

    QTest::keyClicks(client->TxtText, u"hej  "_s);
    QTest::keyClick(client->TxtText, Qt::Key_Return);
    QCOMPARE(client->TxtText->toPlainText(), QString());
    QCOMPARE(status(*client), u"Status: Ansluten"_s);
    // The frame and the line end the log adds. The newest text stands at the top of a client's
    // log, so startsWith() finds this line whatever lies below it.
    const QByteArray shown = frame("A", "hej  ") + "\r\n";
    QTRY_VERIFY(client->TxtLog->logText().startsWith(shown));
    QTRY_VERIFY(other->TxtLog->logText().startsWith(shown));
    // Needs no wait: both clients have shown the line, so the server has already handled it. The
    // two blanks at the end must still be there.
    QCOMPARE(server->TxtLog->logText(), frame("A", "hej  ") + "\r\n");

    // An empty box sends nothing at all: no line reaches the server.
    QTest::keyClick(client->TxtText, Qt::Key_Return);
    QCOMPARE(status(*client), u"Status: Ansluten"_s);
    // That nothing comes cannot be waited for, so a line sent by mistake gets this time to arrive.
    QTest::qWait(100);
    QCOMPARE(server->TxtLog->logText(), frame("A", "hej  ") + "\r\n");
}

void TestKlient::shiftEnterBreaksTheLine()
{
    connectClient(*client, u"A"_s);
    QTest::keyClicks(client->TxtText, u"rad ett"_s);
    // A keyboard sends the Shift key itself as well as the modifier on Return, so the test sends
    // both.
    QTest::keyPress(client->TxtText, Qt::Key_Shift);
    QTest::keyClick(client->TxtText, Qt::Key_Return, Qt::ShiftModifier);
    QTest::keyRelease(client->TxtText, Qt::Key_Shift);
    // Types "rad tva", in ASCII only; inputBoxToWire() covers the other letters, which it sends as
    // the text of key events.
    QTest::keyClicks(client->TxtText, u"rad två"_s.replace(u'å', u'a'));
    QCOMPARE(client->TxtText->toPlainText(), u"rad ett\nrad tva"_s);
    QTest::keyClick(client->TxtText, Qt::Key_Return);
    QTRY_COMPARE(server->TxtLog->logText(), frame("A", "rad ett\r\nrad tva") + "\r\n");
    QCOMPARE(client->TxtText->toPlainText(), QString());
}

void TestKlient::inputBoxToWire_data()
{
    QTest::addColumn<QString>("typed"); // typed key by key; '\n' is Shift+Enter
    QTest::addColumn<QString>("pasted"); // then put in as a paste would
    QTest::addColumn<QByteArray>("wire");

    // The literal is split before the b, which is a hex digit too: "\xA0b" would be read as one
    // escape, too large for a char.
    QTest::newRow("no-break space typed") << u"a\u00A0b"_s << QString()
                                          << QByteArray("a\xA0"
                                                        "b");
    QTest::newRow("no-break space pasted") << QString() << u"a\u00A0b"_s
                                           << QByteArray("a\xA0"
                                                         "b");
    QTest::newRow("Shift+Enter") << u"a\nb"_s << QString() << QByteArray("a\r\nb");
    // A lone CR, a CR LF and the box's own line break must all leave as CR LF, once and not
    // doubled.
    QTest::newRow("CR pasted") << QString() << u"a\rb"_s << QByteArray("a\r\nb");
    QTest::newRow("CR LF pasted") << QString() << u"a\r\nb"_s << QByteArray("a\r\nb");
    QTest::newRow("Swedish letters")
        << u"åäöÅÄÖ"_s << QString() << QByteArray("\xE5\xE4\xF6\xC5\xC4\xD6");
    // In Windows-1252 the euro sign is the byte 0x80; Latin-1 has no place for it, so this row
    // tells the two apart.
    QTest::newRow("euro sign, in the code page") << u"5 €"_s << QString() << QByteArray("5 \x80");
    // The second of the two characters takes two UTF-16 units in a QString, yet each character
    // gives one question mark: two in all, not three.
    QTest::newRow("a character outside the code page")
        << QString() << u"a\u4E2D\U0001F600b"_s << QByteArray("a??b");
}

// What the input box holds is what leaves, byte for byte.
void TestKlient::inputBoxToWire()
{
    QFETCH(QString, typed);
    QFETCH(QString, pasted);
    QFETCH(QByteArray, wire);

    connectClient(*client, u"A"_s);
    // Shift+Enter is pressed between the parts: "a\nb" gives two parts and one press. An empty
    // text has nothing to type, and the loop then presses no key.
    const QStringList lines = typed.split(u'\n');
    for (qsizetype i = 0; i < lines.size(); ++i) {
        if (i > 0) {
            QTest::keyPress(client->TxtText, Qt::Key_Shift);
            QTest::keyClick(client->TxtText, Qt::Key_Return, Qt::ShiftModifier);
            QTest::keyRelease(client->TxtText, Qt::Key_Shift);
        }
        for (const QChar c : lines[i]) {
            // Characters beyond ASCII come as the text of a key, as from a
            // keyboard layout that has them.
            if (c.unicode() < 0x80)
                QTest::keyClick(client->TxtText, char(c.unicode()));
            else
                QTest::sendKeyEvent(QTest::Click, client->TxtText, Qt::Key_unknown, QString(c),
                                    Qt::NoModifier);
        }
    }
    // Goes in at the cursor, after what was typed; an empty text changes nothing.
    client->TxtText->insertPlainText(pasted);
    QTest::keyClick(client->TxtText, Qt::Key_Return);
    QTRY_COMPARE(server->TxtLog->logText(), frame("A", wire) + "\r\n");
}

void TestKlient::typingGoesToTheInputBoxAfterConnecting_data()
{
    QTest::addColumn<QString>("focused"); // the button with the focus when Anslut is pressed
    QTest::newRow("Anslut, by its access key") << u"CmdAnslut"_s;
    QTest::newRow("Skicka ett kommando") << u"CmdSkickaKommando"_s;
}

// However the user went, what is typed after connecting goes into the box; a
// space must not press a button.
void TestKlient::typingGoesToTheInputBoxAfterConnecting()
{
    QFETCH(QString, focused);
    // The window must be active before the focus is set, so that the test starts from the button
    // named in the row.
    client->activateWindow();
    QVERIFY(QTest::qWaitForWindowActive(client.get()));
    client->findChild<QWidget *>(focused)->setFocus();
    connectClient(*client, u"A"_s);
    // The window's focus, which it has again once it is active again.
    QCOMPARE(client->focusWidget(), client->TxtText);
    // The space comes first on purpose: a button that still had the focus would take it as a
    // press, and the box would hold only "hej".
    QTest::keyClicks(client->focusWidget(), u" hej"_s);
    QCOMPARE(client->TxtText->toPlainText(), u" hej"_s);
}

void TestKlient::enterWhileNotConnectedDropsTheText()
{
    QTest::keyClicks(client->TxtText, u"ingen lyssnar"_s);
    QTest::keyClick(client->TxtText, Qt::Key_Return);
    QCOMPARE(client->TxtText->toPlainText(), QString());
    QCOMPARE(status(*client), u"Status: Vilar"_s);
    QVERIFY(client->TxtLog->logText().isEmpty());
}

void TestKlient::commandDialog_data()
{
    QTest::addColumn<QString>("button");
    QTest::addColumn<bool>("connected");
    QTest::addColumn<QString>("reply"); // pattern of the new log top; empty: nothing sent

    QTest::newRow("time, connected") << u"tid"_s << true << u"^Klockan: \\S+\r\n"_s;
    QTest::newRow("date, connected") << u"datum"_s << true << u"^Datum: \\S+\r\n"_s;
    QTest::newRow("close box, connected") << u"close"_s << true << QString();
    QTest::newRow("time, not connected") << u"tid"_s << false << QString();
    QTest::newRow("close box, not connected") << u"close"_s << false << QString();
}

void TestKlient::commandDialog()
{
    QFETCH(QString, button);
    QFETCH(bool, connected);
    QFETCH(QString, reply);

    if (connected)
        connectClient(*client, u"A"_s);
    QTRY_VERIFY(!connected || client->TxtLog->logText().isEmpty());
    const QString statusBefore = status(*client);
    // 2 when connected, for the announcement and the log request; 0 when not, as the slot has no
    // entry. Only the difference is used below.
    const int before = handled.value(1);

    // Twice the same pick: one request per showing.
    for (int showing = 0; showing < 2; ++showing) {
        ModalScript script;
        script.then(command(button));
        client->CmdSkickaKommando->click();
        // The pick must be used up when the click returns. If it stayed, closing the next dialog
        // by its close box would send it once more.
        QCOMPARE(Vars::PendingCommand, Vars::CommandNone);
        QCOMPARE(status(*client), statusBefore);
    }
    // Serves both kinds of row: requests have time to be handled and answered, and one sent by
    // mistake has time to show.
    QTest::qWait(200);
    const int arrivals = handled.value(1) - before;
    if (reply.isEmpty()) {
        QCOMPARE(arrivals, 0);
        QVERIFY(client->TxtLog->logText().isEmpty());
        return;
    }
    QCOMPARE(arrivals, 2);
    const QString log = QString::fromLatin1(client->TxtLog->logText());
    // mid(1) drops the "^" from the second copy, giving "^Klockan: \S+\r\nKlockan: \S+\r\n": two
    // replies, one right after the other, at the top of the log.
    const QRegularExpression pattern(reply + reply.mid(1));
    QVERIFY2(pattern.match(log).hasMatch(), qPrintable(log));
}

void TestKlient::commandStateTestedAfterTheDialog()
{
    connectClient(*client, u"A"_s);
    ModalScript script;
    // Runs while the click below is still waiting for the dialog. The wait for the status lets the
    // client learn of the shutdown before the button is pressed, so a connection state read before
    // the dialog opened would be out of date.
    script.then([&](QWidget *modal) {
        // The server goes away while the dialog is open.
        server->close();
        QTRY_COMPARE(status(*client), u"Status: Vilar - Servern är avstängd"_s);
        qobject_cast<klient::FrmSkickaKommando *>(modal)->CmdServerTid->click();
    });
    client->CmdSkickaKommando->click();
    QCOMPARE(status(*client), u"Status: Vilar - Servern är avstängd"_s);
    QCOMPARE(Vars::PendingCommand, Vars::CommandNone);
}

void TestKlient::goodbyeOnClosing_data()
{
    QTest::addColumn<bool>("twice");
    QTest::newRow("one close") << false;
    // The window system's close arrives again during the first one's yield.
    QTest::newRow("a second close during the first") << true;
}

void TestKlient::goodbyeOnClosing()
{
    QFETCH(bool, twice);
    auto other = newClient();
    connectClient(*client, u"Användare"_s);
    connectClient(*other, u"B"_s);
    // The event waits in the queue until close() lets events run, so it arrives in the middle of
    // the first close. It must be made with new, as Qt deletes posted events.
    if (twice)
        QCoreApplication::postEvent(client.get(), new QCloseEvent);
    client->close();
    // One end in both rows: the second close must not end the program again.
    QCOMPARE(programEnds, 1);
    const QByteArray goodbye = QByteArray::fromHex("416E76E46E646172653A200D0A48656A2064E50D0A");
    QTRY_VERIFY(other->TxtLog->logText().startsWith(QByteArray(goodbye + "\r\n")));
    // The whole log is compared, not just its start, so a goodbye sent twice would fail here.
    QCOMPARE(server->TxtLog->logText(), goodbye + "\r\n");
}

void TestKlient::closingWhileIdleSendsNothing()
{
    client->close();
    QCOMPARE(programEnds, 1);
    QCOMPARE(server->Socket.UBound(), qint16(0));
}

void TestKlient::serverShutdown()
{
    connectClient(*client, u"A"_s);
    server->close();
    QTRY_COMPARE(status(*client), u"Status: Vilar - Servern är avstängd"_s);
    QVERIFY(client->CmdAnslut->isEnabled());
    QCOMPARE(client->Socket.State(), int(SocketComponent::Closed));
    QVERIFY(client->TxtLog->logText().startsWith(QByteArray(Wire::shutdownNotice() + "\r\n")));

    // The next click asks again, with the dialog's initial texts, and connects anew.
    server = std::make_unique<server::FrmMain>();
    ModalScript script;
    // The port is read from the new server, which listens on one of its own, and its slots begin
    // at 1 again.
    script.then([&](QWidget *modal) {
        auto *dialog = qobject_cast<klient::FrmInst *>(modal);
        QCOMPARE(dialog->TxtPort->text(), u"Ange port"_s);
        settings(u"A"_s, QString::number(serverPort()))(modal);
    });
    client->CmdAnslut->click();
    QTRY_COMPARE(status(*client), u"Status: Ansluten"_s);
    QTRY_COMPARE(slotName(1), u"A"_s);
}

void TestKlient::refusedConnection()
{
    ModalScript script;
    // No one listens on this port, so the attempt is refused. Unlike a connection that breaks
    // later, this shows in the status only, without a message box.
    script.then(settings(u"A"_s, QString::number(TestListener::unusedPort()), u"127.0.0.1"_s));
    client->CmdAnslut->click();
    QTRY_COMPARE(status(*client), u"Status: Vilar - det gick ej att hitta servern"_s);
    QVERIFY(script.boxes.isEmpty());
    QVERIFY(client->CmdAnslut->isEnabled());
    QCOMPARE(client->Socket.State(), int(SocketComponent::Closed));
}

void TestKlient::resetByServer()
{
    TestListener listener;
    ModalScript script;
    script.then(settings(u"A"_s, QString::number(listener.port()), u"127.0.0.1"_s));
    client->CmdAnslut->click();
    QVERIFY(listener.accept() >= 0);
    // The reset must wait for this: before it, the client would see a failed attempt to connect
    // and not the loss of a connection it had.
    QTRY_COMPARE(status(*client), u"Status: Ansluten"_s);
    listener.resetAccepted();

    QTRY_COMPARE(status(*client), u"Status: Vilar - anslutningen misslyckades"_s);
    QCOMPARE(script.boxes.size(), 1);
    // 10054 is the Winsock number for a connection reset by the other side; the box is to show it
    // on whatever platform the test runs.
    QCOMPARE(script.boxes[0].text,
             u"Number: 10054\r\nFel: Anslutningen återställdes av fjärrdatorn"_s);
    QCOMPARE(script.boxes[0].title, u"Pratlin"_s);
    QCOMPARE(script.boxes[0].icon, QMessageBox::NoIcon);
    QVERIFY(client->CmdAnslut->isEnabled());
    QCOMPARE(client->Socket.State(), int(SocketComponent::Closed));
}

void TestKlient::portChecks_data()
{
    QTest::addColumn<QString>("port"); // "%1" stands for the server's port
    QTest::addColumn<QString>("outcome"); // "box", "silent" or "connects"

    QTest::newRow("prompt left untouched") << u"Ange port"_s << u"box"_s;
    QTest::newRow("letters") << u"abc"_s << u"box"_s;
    QTest::newRow("digits then letters") << u"80a"_s << u"box"_s;
    QTest::newRow("blanks only") << u"   "_s << u"box"_s;
    // From here, texts that are numbers but no usable port: they pass the numeric check, so no box
    // comes, and no connection is made either.
    QTest::newRow("eleven digits") << u"12345678901"_s << u"silent"_s;
    QTest::newRow("forty digits") << QString(40, u'9') << u"silent"_s;
    QTest::newRow("above 65535") << u"70000"_s << u"silent"_s;
    QTest::newRow("negative") << u"-1"_s << u"silent"_s;
    // From here, forms that must all come to the server's own port. With port 5000, "+5000",
    // "5000.4" and "5000,0" all connect to 5000.
    QTest::newRow("plain") << u"%1"_s << u"connects"_s;
    QTest::newRow("blanks around") << u"  %1 "_s << u"connects"_s;
    QTest::newRow("plus sign") << u"+%1"_s << u"connects"_s;
    QTest::newRow("fraction rounds down") << u"%1.4"_s << u"connects"_s;
    QTest::newRow("decimal comma") << u"%1,0"_s << u"connects"_s;
}

void TestKlient::portChecks()
{
    QFETCH(QString, port);
    QFETCH(QString, outcome);
    // Only rows with the placeholder are filled in; arg() on a text without one prints a warning.
    if (port.contains(u"%1"))
        port = port.arg(serverPort());

    ModalScript script;
    script.then(settings(u"A"_s, port));
    client->CmdAnslut->click();
    if (outcome == u"connects") {
        QVERIFY(script.boxes.isEmpty());
        QTRY_COMPARE(status(*client), u"Status: Ansluten"_s);
        QTRY_COMPARE(slotName(1), u"A"_s);
        return;
    }
    if (outcome == u"box") {
        QCOMPARE(script.boxes.size(), 1);
        QCOMPARE(script.boxes[0].text, u"Du kan bara ange numeriska värden som port"_s);
        QCOMPARE(script.boxes[0].title, u"Port"_s);
        QCOMPARE(script.boxes[0].icon, QMessageBox::Information);
    } else {
        QVERIFY(script.boxes.isEmpty());
    }
    QCOMPARE(status(*client), u"Status: Vilar"_s);
    QVERIFY(client->CmdAnslut->isEnabled());
    QCOMPARE(client->Socket.State(), int(SocketComponent::Closed));
    // Gives a connection made by mistake time to reach the server before its slots are counted.
    QTest::qWait(50);
    QCOMPARE(server->Socket.UBound(), qint16(0));
}

void TestKlient::settingsChecks_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("port");
    QTest::addColumn<QString>("address");
    QTest::addColumn<QString>("message"); // empty: OK passes
    QTest::addColumn<QString>("nameAfter"); // the name box afterwards

    const QString noAddress =
        u"Du måste ange en IP-adress (t.ex. 234.234.234.234), eller localhost för den lokala datorn"_s;
    const QString noPort = u"Du måste ange en port"_s;
    // The name is filled in even though the address check then stops OK, so the box shows
    // "Användare" here too.
    QTest::newRow("all empty: the address first")
        << QString() << QString() << QString() << noAddress << u"Användare"_s;
    QTest::newRow("only the port empty")
        << u"Bo"_s << QString() << u"localhost"_s << noPort << u"Bo"_s;
    QTest::newRow("empty name filled in")
        << QString() << u"1"_s << u"localhost"_s << QString() << u"Användare"_s;
    // A blank passes all three checks and is kept as it is, neither trimmed nor replaced by the
    // standard name.
    QTest::newRow("blanks are not empty") << u" "_s << u" "_s << u" "_s << QString() << u" "_s;
}

void TestKlient::settingsChecks()
{
    QFETCH(QString, name);
    QFETCH(QString, port);
    QFETCH(QString, address);
    QFETCH(QString, message);
    QFETCH(QString, nameAfter);

    // Read while the dialog is still at hand; after the click returns there may be no dialog to
    // ask.
    QString shownName;
    ModalScript script;
    script.then([&](QWidget *modal) {
        auto *dialog = qobject_cast<klient::FrmInst *>(modal);
        QCOMPARE(dialog->windowTitle(), u"Instälningar"_s);
        QVERIFY(dialog->TxtAnv->hasFocus());
        QCOMPARE(dialog->TxtAnv->text(), u"Användare"_s);
        QCOMPARE(dialog->TxtIP->text(), u"Ange IP adress"_s);
        // Builds the filling function and calls it at once on this dialog, so the initial texts
        // above are tested before they are overwritten.
        settings(name, port, address)(modal);
        shownName = dialog->TxtAnv->text();
    });
    client->CmdAnslut->click();
    QCOMPARE(shownName, nameAfter);
    if (message.isEmpty()) {
        // Checks passed: the boxes went into the variables as they stood.
        QCOMPARE(client->chatSession().Settings.UserName, nameAfter);
        QCOMPARE(client->chatSession().Settings.ServerPort, port);
        QCOMPARE(client->chatSession().Settings.ServerIP, address);
        return;
    }
    // The check's box, then the port box of the connection attempt, since the
    // variables are still empty.
    QCOMPARE(script.boxes.size(), 2);
    QCOMPARE(script.boxes[0].text, message);
    QCOMPARE(script.boxes[0].title, u"Pratlin"_s);
    QCOMPARE(script.boxes[0].icon, QMessageBox::NoIcon);
    QCOMPARE(script.boxes[1].title, u"Port"_s);
    // An OK that was stopped must store nothing, not even the fields that were right, such as the
    // name "Bo" when only the port is empty.
    QVERIFY(client->chatSession().Settings.UserName.isEmpty());
    QVERIFY(client->chatSession().Settings.ServerPort.isEmpty());
    QVERIFY(client->chatSession().Settings.ServerIP.isEmpty());
}

void TestKlient::settingsCloseBoxKeepsLastValues()
{
    connectClient(*client, u"A"_s);
    server->close();
    // The button is enabled again once the client has noticed the shutdown; a click before that
    // would do nothing.
    QTRY_VERIFY(client->CmdAnslut->isEnabled());
    server = std::make_unique<server::FrmMain>();
    // The new server has another port than the one stored by the first OK. Name and address are
    // left as they were, so the connection below shows that the stored values are used.
    client->chatSession().Settings.ServerPort =
        QString::number(serverPort()); // as if the last OK had it

    // Closed by its close box: the attempt uses the values of the last OK.
    ModalScript script;
    script.then([](QWidget *modal) { modal->close(); });
    client->CmdAnslut->click();
    QCOMPARE(client->chatSession().Settings.UserName, u"A"_s);
    QTRY_COMPARE(status(*client), u"Status: Ansluten"_s);
    // The name was not entered this time, so it can only have come from the first OK.
    QTRY_COMPARE(slotName(1), u"A"_s);
}

QTEST_MAIN(TestKlient)
#include "tst_klient.moc"
