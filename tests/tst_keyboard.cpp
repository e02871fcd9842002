// Keys as on every desktop. Enter on the client's push buttons: a focused
// button is pressed by Enter; Enter in a box of the settings dialog presses
// nothing. Alt with a letter or a digit in any text box of either program:
// an enabled control with that access key takes it, else it types nothing;
// the characters of AltGr on a Swedish keyboard type.
#include "klient/frminst.h"
#include "klient/frmskickakommando.h"
#include "klient/modvariabler.h"
#include "logfindbar.h"
#include "mainwindows.h"
#include "modalscript.h"

#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>

#include <memory>

using namespace Qt::Literals::StringLiterals;

namespace {

QString textOf(QWidget *box)
{
    if (auto *line = qobject_cast<QLineEdit *>(box))
        return line->text();
    return static_cast<QPlainTextEdit *>(box)->toPlainText();
}

void clear(QWidget *box)
{
    if (auto *line = qobject_cast<QLineEdit *>(box))
        line->clear();
    else
        static_cast<QPlainTextEdit *>(box)->clear();
}

// Every text box of the two programs, in windows whose buttons are all
// disabled, as the client's are while it connects: no control takes an
// access key.
struct TextBoxes
{
    TextBoxes()
    {
        klient.endProgram = [] {};
        klient.CmdAnslut->setEnabled(false);
        klient.CmdSkickaKommando->setEnabled(false);
        settings.CmdOk->setEnabled(false);
        for (QWidget *window : {static_cast<QWidget *>(&klient), static_cast<QWidget *>(&server),
                                static_cast<QWidget *>(&settings)})
            window->show();
        server.TxtLog->openFind();
        boxes = {{u"klient TxtText"_s, klient.TxtText},
                 {u"server TxtText"_s, server.TxtText},
                 {u"server find field"_s, server.TxtLog->findBar()->field()},
                 {u"TxtAnv"_s, settings.TxtAnv},
                 {u"TxtPort"_s, settings.TxtPort},
                 {u"TxtIP"_s, settings.TxtIP}};
    }

    klient::FrmMain klient;
    server::FrmMain server;
    klient::FrmInst settings;
    QList<std::pair<QString, QWidget *>> boxes;
};

} // namespace

class TestKeyboard : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void enterPressesTheFocusedButton_data();
    void enterPressesTheFocusedButton();
    void enterInASettingsBoxPressesNothing_data();
    void enterInASettingsBoxPressesNothing();
    void keysInEveryTextBox_data();
    void keysInEveryTextBox();
    void accessKeyOfAnEnabledButton_data();
    void accessKeyOfAnEnabledButton();
};

void TestKeyboard::init()
{
    klient::ModVariabler::PendingCommand = klient::ModVariabler::CommandNone;
}

void TestKeyboard::enterPressesTheFocusedButton_data()
{
    QTest::addColumn<QString>("window");
    QTest::addColumn<QString>("button");
    QTest::addColumn<int>("key");

    QTest::newRow("CmdAnslut, Return") << u"klient"_s << u"CmdAnslut"_s << int(Qt::Key_Return);
    QTest::newRow("CmdSkickaKommando, Enter")
        << u"klient"_s << u"CmdSkickaKommando"_s << int(Qt::Key_Enter);
    QTest::newRow("CmdOk") << u"FrmInst"_s << u"CmdOk"_s << int(Qt::Key_Return);
    QTest::newRow("CmdServerDatum")
        << u"FrmSkickaKommando"_s << u"CmdServerDatum"_s << int(Qt::Key_Return);
    QTest::newRow("CmdServerTid") << u"FrmSkickaKommando"_s << u"CmdServerTid"_s
                                  << int(Qt::Key_Return);
}

void TestKeyboard::enterPressesTheFocusedButton()
{
    QFETCH(QString, window);
    QFETCH(QString, button);
    QFETCH(int, key);

    std::unique_ptr<QWidget> top;
    if (window == u"klient") {
        top = clientWindow();
    } else if (window == u"FrmInst") {
        top = std::make_unique<klient::FrmInst>();
    } else {
        top = std::make_unique<klient::FrmSkickaKommando>(nullptr);
    }
    top->show();
    QVERIFY(QTest::qWaitForWindowActive(top.get()));
    auto *pushButton = top->findChild<QPushButton *>(button);
    QVERIFY(pushButton);
    QVERIFY(!pushButton->isDefault());
    pushButton->setFocus();
    QSignalSpy clicked(pushButton, &QPushButton::clicked);

    // What a click opens is closed again; a message box is answered.
    ModalScript script;
    script.then([](QWidget *modal) { modal->close(); });
    QTest::keyClick(pushButton, Qt::Key(key));
    QCOMPARE(clicked.count(), 1);
}

void TestKeyboard::enterInASettingsBoxPressesNothing_data()
{
    QTest::addColumn<QString>("box");
    for (const char *box : {"TxtAnv", "TxtPort", "TxtIP"})
        QTest::newRow(box) << QString::fromLatin1(box);
}

void TestKeyboard::enterInASettingsBoxPressesNothing()
{
    QFETCH(QString, box);
    klient::FrmInst settings;
    settings.show();
    QVERIFY(QTest::qWaitForWindowActive(&settings));
    QVERIFY(!settings.CmdOk->isDefault() && !settings.CmdOk->autoDefault());
    QSignalSpy clicked(settings.CmdOk, &QPushButton::clicked);
    auto *edit = settings.findChild<QLineEdit *>(box);
    edit->setFocus();
    QTest::keyClick(edit, Qt::Key_Return);
    QTest::keyClick(edit, Qt::Key_Enter);
    QCOMPARE(clicked.count(), 0);
    QVERIFY(settings.isVisible());
    QCOMPARE(settings.Settings.UserName, QString());
}

void TestKeyboard::keysInEveryTextBox_data()
{
    QTest::addColumn<int>("key");
    QTest::addColumn<int>("modifiers");
    QTest::addColumn<QString>("text"); // what the key event carries
    QTest::addColumn<QString>("typed"); // what the box then holds

    const int alt = Qt::AltModifier;
    QTest::newRow("Alt+A") << int(Qt::Key_A) << alt << u"a"_s << QString();
    QTest::newRow("Alt+Shift+B") << int(Qt::Key_B) << int(Qt::AltModifier | Qt::ShiftModifier)
                                 << u"B"_s << QString();
    QTest::newRow("Alt+Z") << int(Qt::Key_Z) << alt << u"z"_s << QString();
    QTest::newRow("Alt+Å") << int(Qt::Key_Aring) << alt << u"å"_s << QString();
    QTest::newRow("Alt+Ä") << int(Qt::Key_Adiaeresis) << alt << u"ä"_s << QString();
    QTest::newRow("Alt+Ö") << int(Qt::Key_Odiaeresis) << alt << u"ö"_s << QString();
    QTest::newRow("Alt+0") << int(Qt::Key_0) << alt << u"0"_s << QString();
    QTest::newRow("Alt+7") << int(Qt::Key_7) << alt << u"7"_s << QString();
    // Typing as ever.
    QTest::newRow("a") << int(Qt::Key_A) << int(Qt::NoModifier) << u"a"_s << u"a"_s;
    QTest::newRow("Shift+Ö") << int(Qt::Key_Odiaeresis) << int(Qt::ShiftModifier) << u"Ö"_s
                             << u"Ö"_s;

    // AltGr on a Swedish keyboard, with the modifiers it comes with: the
    // group switch on X11 (as Qt's xcb platform reports it, measured under
    // Xvfb with setxkbmap se), Ctrl+Alt on Windows.
    struct AltGr
    {
        const char *cap; // the key it is pressed with
        int key;
        const char16_t *character;
    };
    const AltGr altGr[] = {
        {"2", Qt::Key_At, u"@"},           {"3", Qt::Key_sterling, u"£"},
        {"4", Qt::Key_Dollar, u"$"},       {"E", 0x20AC, u"€"},
        {"7", Qt::Key_BraceLeft, u"{"},    {"8", Qt::Key_BracketLeft, u"["},
        {"9", Qt::Key_BracketRight, u"]"}, {"0", Qt::Key_BraceRight, u"}"},
        {"+", Qt::Key_Backslash, u"\\"},   {"<", Qt::Key_Bar, u"|"},
        {"¨", Qt::Key_AsciiTilde, u"~"},   {"M", Qt::Key_mu, u"µ"},
    };
    for (const AltGr &press : altGr) {
        const QString character = QString::fromUtf16(press.character);
        QTest::addRow("AltGr+%s %s, X11", press.cap, qPrintable(character))
            << press.key << int(Qt::GroupSwitchModifier) << character << character;
        QTest::addRow("AltGr+%s %s, Windows", press.cap, qPrintable(character))
            << press.key << int(Qt::ControlModifier | Qt::AltModifier) << character << character;
    }
}

void TestKeyboard::keysInEveryTextBox()
{
    QFETCH(int, key);
    QFETCH(int, modifiers);
    QFETCH(QString, text);
    QFETCH(QString, typed);

    TextBoxes fixture;
    QStringList wrong;
    for (const auto &[name, box] : std::as_const(fixture.boxes)) {
        box->window()->activateWindow();
        QVERIFY2(QTest::qWaitForWindowActive(box->window()), qPrintable(name));
        box->setFocus();
        clear(box);
        QTest::sendKeyEvent(QTest::Click, box, Qt::Key(key), text,
                            Qt::KeyboardModifiers(modifiers));
        if (textOf(box) != typed)
            wrong.append(u"%1 holds \"%2\""_s.arg(name, textOf(box)));
    }
    QVERIFY2(wrong.isEmpty(),
             qPrintable(u"not \"%1\": "_s.arg(typed) + wrong.join(QStringLiteral(", "))));
}

void TestKeyboard::accessKeyOfAnEnabledButton_data()
{
    QTest::addColumn<QString>("window");
    QTest::addColumn<QString>("box");
    QTest::addColumn<QString>("button");
    QTest::addColumn<int>("key");

    QTest::newRow("Alt+A in the input box")
        << u"klient"_s << u"TxtText"_s << u"CmdAnslut"_s << int(Qt::Key_A);
    QTest::newRow("Alt+S in the input box")
        << u"klient"_s << u"TxtText"_s << u"CmdSkickaKommando"_s << int(Qt::Key_S);
    QTest::newRow("Alt+O in TxtAnv") << u"FrmInst"_s << u"TxtAnv"_s << u"CmdOk"_s << int(Qt::Key_O);
    QTest::newRow("Alt+O in TxtIP") << u"FrmInst"_s << u"TxtIP"_s << u"CmdOk"_s << int(Qt::Key_O);
}

// The button is pressed, and the box stays as it was.
void TestKeyboard::accessKeyOfAnEnabledButton()
{
    QFETCH(QString, window);
    QFETCH(QString, box);
    QFETCH(QString, button);
    QFETCH(int, key);

    std::unique_ptr<QWidget> top;
    if (window == u"klient") {
        top = clientWindow();
    } else {
        top = std::make_unique<klient::FrmInst>();
    }
    top->show();
    QVERIFY(QTest::qWaitForWindowActive(top.get()));
    auto *textBox = top->findChild<QWidget *>(box);
    auto *pushButton = top->findChild<QPushButton *>(button);
    QVERIFY(textBox && pushButton && pushButton->isEnabled());
    textBox->setFocus();
    const QString before = textOf(textBox);
    QSignalSpy clicked(pushButton, &QPushButton::clicked);

    // What the press opens is closed again; a message box is answered.
    ModalScript script;
    script.then([](QWidget *modal) { modal->close(); });
    const QString letter = QKeySequence(key).toString().toLower();
    QTest::sendKeyEvent(QTest::Click, textBox, Qt::Key(key), letter, Qt::AltModifier);
    // An access key presses its button as a click does, a moment later.
    QTRY_COMPARE_WITH_TIMEOUT(clicked.count(), 1, 10000);
    QCOMPARE(textOf(textBox), before);
}

QTEST_MAIN(TestKeyboard)
#include "tst_keyboard.moc"
