// The toolkit's own texts in Swedish on a desktop in another language: the
// suite runs with LC_ALL=C and LANGUAGE=en.
#include "klient/frminst.h"
#include "klient/frmmain.h"
#include "logfindbar.h"
#include "qtswedish.h"
#include "server/frmmain.h"

#include <QLineEdit>
#include <QMenu>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTest>

#include <memory>

using namespace Qt::Literals::StringLiterals;

namespace {

// The menu's items without their shortcuts.
QStringList itemsOf(QMenu *menu)
{
    // A standard menu may put the shortcut after a tab in the action text, so "&Kopiera\tCtrl+C"
    // comes out as "&Kopiera"; the ampersand stays.
    QStringList items;
    for (QAction *action : menu->actions()) {
        if (!action->isSeparator())
            items.append(action->text().section(u'\t', 0, 0));
    }
    return items;
}

} // namespace

class TestSwedish : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void contextMenusOfTheBoxes_data();
    void contextMenusOfTheBoxes();
    void messageBoxButtons();
    void ownTextsStayAsTheyAre();

private:
    // The data rows hold plain pointers to boxes inside these windows, so the windows have to live
    // as long as the suite runs.
    std::unique_ptr<server::FrmMain> m_server;
    std::unique_ptr<klient::FrmMain> m_klient;
    std::unique_ptr<klient::FrmInst> m_inst;
};

void TestSwedish::initTestCase()
{
    // On a Swedish system the toolkit might find its Swedish texts by itself, and a pass would
    // prove nothing about installQtSwedish().
    QVERIFY(QLocale::system().language() != QLocale::Swedish);
    // Goes before the windows, since text fetched while a widget is built is not fetched again by
    // itself.
    installQtSwedish();
    m_server = std::make_unique<server::FrmMain>();
    m_klient = std::make_unique<klient::FrmMain>();
    m_inst = std::make_unique<klient::FrmInst>();
}

void TestSwedish::contextMenusOfTheBoxes_data()
{
    // The boxes are of two classes, so the rows share QWidget * and each value is cast to exactly
    // that type.
    QTest::addColumn<QWidget *>("box");
    QTest::newRow("server TxtText") << static_cast<QWidget *>(m_server->TxtText);
    QTest::newRow("klient TxtText") << static_cast<QWidget *>(m_klient->TxtText);
    QTest::newRow("TxtAnv") << static_cast<QWidget *>(m_inst->TxtAnv);
    m_server->TxtLog->openFind();
    QTest::newRow("find field") << static_cast<QWidget *>(m_server->TxtLog->findBar()->field());
}

void TestSwedish::contextMenusOfTheBoxes()
{
    QFETCH(QWidget *, box);
    std::unique_ptr<QMenu> menu;
    // createStandardContextMenu() is not a QWidget method, hence the casts; the caller owns the
    // menu it returns.
    if (auto *plain = qobject_cast<QPlainTextEdit *>(box))
        menu.reset(plain->createStandardContextMenu());
    else
        menu.reset(qobject_cast<QLineEdit *>(box)->createStandardContextMenu());
    const QStringList items = itemsOf(menu.get());
    // Only presence is checked, so order and further items don't matter, but the mnemonic's place
    // does.
    for (const QString &item : {u"&Ångra"_s, u"&Gör om"_s, u"&Kopiera"_s, u"Klistra &in"_s,
                                u"Ta bort"_s, u"Markera alla"_s})
        QVERIFY2(items.contains(item), qPrintable(items.join(u", "_s)));
}

void TestSwedish::messageBoxButtons()
{
    QMessageBox box(QMessageBox::NoIcon, u"Pratlin"_s, u"text"_s,
                    QMessageBox::Ok | QMessageBox::Cancel);
    QCOMPARE(box.button(QMessageBox::Ok)->text(), u"OK"_s);
    QCOMPARE(box.button(QMessageBox::Cancel)->text(), u"Avbryt"_s);
}

// With the translation installed, the program's own "&Ok" must not turn into the toolkit's "OK".
void TestSwedish::ownTextsStayAsTheyAre()
{
    QCOMPARE(m_inst->windowTitle(), u"Instälningar"_s);
    QCOMPARE(m_inst->CmdOk->text(), u"&Ok"_s);
    QCOMPARE(m_inst->TxtAnv->text(), u"Användare"_s);
    QCOMPARE(m_klient->CmdAnslut->text(), u"&Anslut"_s);
    QCOMPARE(m_klient->LblStatus->text(), u"Status: Vilar"_s);
}

QTEST_MAIN(TestSwedish)
#include "tst_swedish.moc"
