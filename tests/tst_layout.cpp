// The windows as the layout tables draw them: places in twips, captions that
// fit, labels that touch no other control.
#include "klient/frminst.h"
#include "klient/frmmain.h"
#include "klient/frmskickakommando.h"
#include "server/frmmain.h"
#include "twips.h"

#include <QAbstractButton>
#include <QLabel>
#include <QPushButton>
#include <QScreen>
#include <QTest>

#include <memory>

using namespace Qt::Literals::StringLiterals;

// Qt Test runs initTestCase once, then the other slots in declared order, with each _data slot
// filling the table for its namesake. All rows share the same four windows, so what one test
// changes stays for the next.
class TestLayout : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void places_data();
    void places();
    void captionsFitAndLabelsTouchNothing_data();
    void captionsFitAndLabelsTouchNothing();
    void statusTextsStayClearOfTheButtons();

private:
    // Returns a borrowed pointer; the unique_ptr members keep ownership.
    QWidget *window(const QString &name);

    std::unique_ptr<server::FrmMain> m_server;
    std::unique_ptr<klient::FrmMain> m_klient;
    std::unique_ptr<klient::FrmInst> m_inst;
    std::unique_ptr<klient::FrmSkickaKommando> m_command;
};

void TestLayout::initTestCase()
{
    m_server = std::make_unique<server::FrmMain>();
    m_klient = std::make_unique<klient::FrmMain>();
    m_inst = std::make_unique<klient::FrmInst>();
    m_command = std::make_unique<klient::FrmSkickaKommando>();
}

QWidget *TestLayout::window(const QString &name)
{
    if (name == u"server")
        return m_server.get();
    if (name == u"klient")
        return m_klient.get();
    if (name == u"FrmInst")
        return m_inst.get();
    // Any name not matched above ends here: "command" in the tables, but also a misspelt one.
    return m_command.get();
}

// A twip is 1/1440 inch, so at 96 dpi 15 twips make a pixel: the server window's 7785 by 4440
// becomes 519 by 296.
void TestLayout::places_data()
{
    QTest::addColumn<QString>("window");
    QTest::addColumn<QString>("control"); // empty: the window's client area
    QTest::addColumn<QRect>("twips");

    QTest::newRow("server window") << u"server"_s << QString() << QRect(0, 0, 7785, 4440);
    QTest::newRow("server TxtLog") << u"server"_s << u"TxtLog"_s << QRect(120, 120, 7575, 2535);
    QTest::newRow("server TxtText") << u"server"_s << u"TxtText"_s << QRect(120, 3000, 7575, 1095);
    QTest::newRow("klient window") << u"klient"_s << QString() << QRect(60, 345, 7785, 4785);
    QTest::newRow("klient TxtLog") << u"klient"_s << u"TxtLog"_s << QRect(120, 120, 7575, 2535);
    QTest::newRow("klient TxtText") << u"klient"_s << u"TxtText"_s << QRect(120, 3000, 7575, 1095);
    QTest::newRow("CmdSkickaKommando")
        << u"klient"_s << u"CmdSkickaKommando"_s << QRect(4440, 4200, 1935, 495);
    QTest::newRow("CmdAnslut") << u"klient"_s << u"CmdAnslut"_s << QRect(6480, 4200, 1215, 495);
    QTest::newRow("FrmInst") << u"FrmInst"_s << QString() << QRect(0, 0, 4680, 2025);
    QTest::newRow("TxtAnv") << u"FrmInst"_s << u"TxtAnv"_s << QRect(1320, 120, 3255, 285);
    QTest::newRow("TxtPort") << u"FrmInst"_s << u"TxtPort"_s << QRect(1320, 600, 3255, 285);
    QTest::newRow("TxtIP") << u"FrmInst"_s << u"TxtIP"_s << QRect(1320, 1080, 3255, 285);
    QTest::newRow("CmdOk") << u"FrmInst"_s << u"CmdOk"_s << QRect(3360, 1440, 1215, 495);
    QTest::newRow("FrmSkickaKommando") << u"command"_s << QString() << QRect(0, 0, 1410, 1290);
    QTest::newRow("CmdServerTid") << u"command"_s << u"CmdServerTid"_s
                                  << QRect(120, 120, 1215, 495);
    QTest::newRow("CmdServerDatum")
        << u"command"_s << u"CmdServerDatum"_s << QRect(135, 720, 1215, 495);
}

void TestLayout::places()
{
    QFETCH(QString, window);
    QFETCH(QString, control);
    QFETCH(QRect, twips);

    // The fetched string hides the method of the same name, hence this->.
    QWidget *top = this->window(window);
    QWidget *widget = control.isEmpty() ? top : top->findChild<QWidget *>(control);
    // findChild gives null when no child has that object name; stopping here keeps the lines below
    // from using it.
    QVERIFY(widget);
    const qreal dpi = top->screen()->logicalDotsPerInch();
    // Width and height are converted on their own, not as the difference of two converted edges,
    // so any rounding applies to each number separately.
    const QRect expected(Twips::toPixels(twips.x(), dpi), Twips::toPixels(twips.y(), dpi),
                         Twips::toPixels(twips.width(), dpi), Twips::toPixels(twips.height(), dpi));
    if (control.isEmpty()) {
        QCOMPARE(widget->size(), expected.size());
        // Only this window has its position checked, counted from its screen's corner: 60, 345
        // twips is 4, 23 pixels at 96 dpi. For the other windows the row's x and y go unused.
        if (window == u"klient")
            QCOMPARE(widget->geometry().topLeft(),
                     top->screen()->geometry().topLeft() + expected.topLeft());
    } else {
        QCOMPARE(widget->geometry(), expected);
    }
}

void TestLayout::captionsFitAndLabelsTouchNothing_data()
{
    QTest::addColumn<QString>("window");
    for (const char *name : {"server", "klient", "FrmInst", "command"})
        QTest::newRow(name) << QString::fromLatin1(name);
}

void TestLayout::captionsFitAndLabelsTouchNothing()
{
    QFETCH(QString, window);
    QWidget *top = this->window(window);
    // Direct children share one parent, so their geometries are in the same coordinates and can be
    // intersected below.
    const QList<QWidget *> controls = top->findChildren<QWidget *>(Qt::FindDirectChildrenOnly);
    for (QWidget *control : controls) {
        if (auto *button = qobject_cast<QAbstractButton *>(control)) {
            // The & marks the shortcut letter and isn't drawn, so it mustn't count towards the
            // width. text() returns a copy, so the button keeps its own.
            const QString caption = button->text().remove(u'&');
            // Eight pixels are kept beyond the text: a 60 pixel caption needs 68, which fits a
            // button of 1215 twips, 81 pixels at 96 dpi.
            const int needed = button->fontMetrics().horizontalAdvance(caption) + 8;
            QVERIFY2(needed <= button->width(), qPrintable(caption));
        }
        if (auto *label = qobject_cast<QLabel *>(control)) {
            QVERIFY2(label->width() >= label->sizeHint().width(), qPrintable(label->text()));
            for (QWidget *other : controls) {
                // isVisibleTo asks whether the control would show if the window did, so the check
                // also works on a window that isn't shown. Controls hidden on purpose may overlap
                // a label.
                if (other != label && other->isVisibleTo(top))
                    QVERIFY2(!label->geometry().intersects(other->geometry()),
                             qPrintable(label->text() + u" touches "_s + other->objectName()));
            }
        }
    }
}

void TestLayout::statusTextsStayClearOfTheButtons()
{
    for (const QString &text :
         {u"Ansluter"_s, u"Ansluten"_s, u"Skickar data"_s, u"Vilar - Servern är avstängd"_s,
          u"Vilar - det gick ej att hitta servern"_s, u"Vilar - anslutningen misslyckades"_s}) {
        m_klient->Status(text);
        QCOMPARE(m_klient->LblStatus->text(), u"Status: "_s + text);
        // right() is the label's last pixel column, x + width - 1. With the button at 4440 twips,
        // 296 pixels at 96 dpi, the label may reach column 295 at most.
        QVERIFY2(m_klient->LblStatus->geometry().right() < m_klient->CmdSkickaKommando->x(),
                 qPrintable(text));
    }
}

// Creates the QApplication before the test object, which the widgets made in initTestCase need.
QTEST_MAIN(TestLayout)
#include "tst_layout.moc"
