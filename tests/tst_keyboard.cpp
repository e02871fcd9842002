// Enter on the client's push buttons: a focused button is pressed by Enter,
// as on the desktop; Enter in a box of the settings dialog presses nothing.
#include "klient/frminst.h"
#include "klient/frmmain.h"
#include "klient/frmskickakommando.h"
#include "klient/modvariabler.h"
#include "modalscript.h"

#include <QLineEdit>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>

#include <memory>

using namespace Qt::Literals::StringLiterals;

class TestKeyboard : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void enterPressesTheFocusedButton_data();
    void enterPressesTheFocusedButton();
    void enterInASettingsBoxPressesNothing_data();
    void enterInASettingsBoxPressesNothing();
};

void TestKeyboard::init()
{
    klient::ModVariabler::UserName.clear();
    klient::ModVariabler::ServerIP.clear();
    klient::ModVariabler::ServerPort.clear();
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
        auto *main = new klient::FrmMain;
        main->endProgram = [] {};
        top.reset(main);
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
    QCOMPARE(klient::ModVariabler::UserName, QString());
}

QTEST_MAIN(TestKeyboard)
#include "tst_keyboard.moc"
