// The windows as assistive technology reads them, through Qt's accessibility
// interfaces in the process: every control's name and role, and the text
// interfaces of the log view and the status line.
#include "klient/frminst.h"
#include "klient/frmmain.h"
#include "logaccessible.h"
#include "logupdate.h"
#include "logview.h"
#include "openedurls.h"
#include "server/frmmain.h"

#include <QAccessible>
#include <QScrollBar>
#include <QTest>

#include <memory>

using namespace Qt::Literals::StringLiterals;

namespace {

// Qt owns the interface, so callers must not delete it. The result is null when the view has no
// interface or the interface has no text part.
QAccessibleTextInterface *textOf(LogView &view)
{
    QAccessibleInterface *iface = QAccessible::queryAccessibleInterface(&view);
    return iface ? iface->textInterface() : nullptr;
}

// A piece of the log's text with its half-open range [start, end). The defaulted comparison covers
// all three fields, so one QCOMPARE checks the text and its place together.
struct Unit
{
    QString text;
    int start;
    int end;
    bool operator==(const Unit &) const = default;
};

Unit unitAt(QAccessibleTextInterface *text, int offset, QAccessible::TextBoundaryType type)
{
    Unit unit;
    unit.text = text->textAtOffset(offset, type, &unit.start, &unit.end);
    return unit;
}

} // namespace

namespace QTest {
// Lets a failed QCOMPARE print both units, for example "på [11, 13)". Qt Test finds this
// specialization by its type and frees the string it returns.
template<> char *toString(const Unit &unit)
{
    return QTest::toString(u"%1 [%2, %3)"_s.arg(unit.text).arg(unit.start).arg(unit.end));
}
} // namespace QTest

// Checks three shared windows and a number of short-lived log views through the interfaces a
// screen reader would use. Qt Test runs initTestCase() first, which makes the windows, and then
// each test slot, filling its table from the slot of the same name ending in _data. Tests that
// change a log build a LogView of their own, so they leave nothing behind for the others.
class TestAccessibility : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void controlsHaveNames_data();
    void controlsHaveNames();
    void logTextAsShown();
    void unitsOfTheLog_data();
    void unitsOfTheLog();
    void selectionAndCaret();
    void longLineReadASegmentAtATime();
    void linksInSightAreChildren();
    void statusLineReadsAsText_data();
    void statusLineReadsAsText();

private:
    QWidget *window(const QString &name) const;

    std::unique_ptr<server::FrmMain> m_server;
    std::unique_ptr<klient::FrmMain> m_klient;
    std::unique_ptr<klient::FrmInst> m_inst;
};

void TestAccessibility::initTestCase()
{
    // Qt keeps the interface it first makes for an object, so the log view's own kind is installed
    // before any window exists.
    LogViewAccessible::install();
    m_server = std::make_unique<server::FrmMain>();
    m_klient = std::make_unique<klient::FrmMain>();
    m_inst = std::make_unique<klient::FrmInst>();
    for (QWidget *w : {window(u"server"_s), window(u"klient"_s), window(u"FrmInst"_s)}) {
        w->show();
        QVERIFY(QTest::qWaitForWindowExposed(w));
    }
}

// Any name other than "server" and "klient" gives the settings dialog, so a misspelt name in a
// table shows up as a missing control or a wrong name, not as a null window.
QWidget *TestAccessibility::window(const QString &name) const
{
    if (name == u"server")
        return m_server.get();
    if (name == u"klient")
        return m_klient.get();
    return m_inst.get();
}

void TestAccessibility::controlsHaveNames_data()
{
    QTest::addColumn<QString>("window");
    QTest::addColumn<QString>("control"); // empty: the window
    QTest::addColumn<QString>("name");
    QTest::addColumn<int>("role");

    for (const QString &w : {u"server"_s, u"klient"_s}) {
        // The title is read from the window itself, so the row checks that the accessible name
        // follows the title, whatever its wording. The status row below does the same with the
        // label's text property.
        const QString title = window(w)->windowTitle();
        QTest::addRow("%s window", qPrintable(w))
            << w << QString() << title << int(QAccessible::Window);
        // The input box is named by the prompt beside it.
        QTest::addRow("%s TxtText", qPrintable(w))
            << w << u"TxtText"_s << u"Skriv text och tryck enter:"_s
            << int(QAccessible::EditableText);
        QTest::addRow("%s TxtLog", qPrintable(w))
            << w << u"TxtLog"_s << u"Konversation"_s << int(QAccessible::EditableText);
        QTest::addRow("%s LblStatus", qPrintable(w))
            << w << u"LblStatus"_s
            << window(w)->findChild<QWidget *>(u"LblStatus"_s)->property("text").toString()
            << int(QAccessible::StaticText);
    }
    QTest::newRow("CmdSkickaKommando") << u"klient"_s << u"CmdSkickaKommando"_s
                                       << u"Skicka ett kommando"_s << int(QAccessible::Button);
    QTest::newRow("CmdAnslut") << u"klient"_s << u"CmdAnslut"_s << u"Anslut"_s
                               << int(QAccessible::Button);
    // The settings dialog's boxes are named by their labels.
    QTest::newRow("FrmInst") << u"FrmInst"_s << QString() << u"Instälningar"_s
                             << int(QAccessible::Dialog);
    QTest::newRow("TxtAnv") << u"FrmInst"_s << u"TxtAnv"_s << u"Användarnamn:"_s
                            << int(QAccessible::EditableText);
    QTest::newRow("TxtPort") << u"FrmInst"_s << u"TxtPort"_s << u"Port:"_s
                             << int(QAccessible::EditableText);
    QTest::newRow("TxtIP") << u"FrmInst"_s << u"TxtIP"_s << u"IP adress:"_s
                           << int(QAccessible::EditableText);
    QTest::newRow("CmdOk") << u"FrmInst"_s << u"CmdOk"_s << u"Ok"_s << int(QAccessible::Button);
}

void TestAccessibility::controlsHaveNames()
{
    QFETCH(QString, window);
    QFETCH(QString, control);
    QFETCH(QString, name);
    QFETCH(int, role);

    // The fetched string hides the method of the same name, hence this->.
    QWidget *top = this->window(window);
    QWidget *widget = control.isEmpty() ? top : top->findChild<QWidget *>(control);
    QVERIFY(widget);
    QAccessibleInterface *iface = QAccessible::queryAccessibleInterface(widget);
    QVERIFY(iface);
    // The name is compared letter for letter, so a changed label or button text in a window must
    // be changed in the table as well.
    QCOMPARE(iface->text(QAccessible::Name), name);
    QCOMPARE(int(iface->role()), role);
}

void TestAccessibility::logTextAsShown()
{
    // Line by line, every line break one "\n", control characters as the
    // view shows them.
    LogView view;
    // wrap() puts its first text before what the log holds and its second after it. The newest
    // message therefore stands on top, and the expected text ends in three breaks: Anna's own and
    // one from each of the two calls.
    view.log().wrap("Anna: \r\nhej\tp\xE5 dig\r\n", "\r\n");
    // The _ba literal carries its length, so the NUL inside it is kept; a plain C string would end
    // there. A lone "\r" and a lone "\n" must each count as one line break.
    view.log().wrap("Bo: \rNUL \x00 h\xE4r\n"_ba, "\r\n");
    QAccessibleTextInterface *text = textOf(view);
    QVERIFY(text);
    const QString shown = u"Bo: \nNUL \u2400 här\nAnna: \nhej\tpå dig\n\n\n"_s;
    QCOMPARE(text->characterCount(), shown.size());
    QCOMPARE(text->text(0, text->characterCount()), shown);
    // The end offset is exclusive: 4 to 9 is the five characters "\nNUL ", starting at the break
    // after "Bo: ".
    QCOMPARE(text->text(4, 9), shown.mid(4, 5));
    // The value stays empty, so the conversation is to be had through the text interface alone.
    QCOMPARE(QAccessible::queryAccessibleInterface(&view)->text(QAccessible::Value), QString());

    QAccessible::State state = QAccessible::queryAccessibleInterface(&view)->state();
    QVERIFY(state.readOnly && state.multiLine && state.selectableText);
}

// The text has 32 characters. The first line is 0 to 6 with its break, the second 7 to 30, and 31
// is a break by itself. Offset 32, just past the last character, must still be answered, with an
// empty line.
void TestAccessibility::unitsOfTheLog_data()
{
    QTest::addColumn<int>("offset");
    QTest::addColumn<int>("type");
    QTest::addColumn<QString>("text");
    QTest::addColumn<int>("start");

    // "Anna: \nhej på dig, hur mår du?\n\n"
    QTest::newRow("the first line") << 2 << int(QAccessible::LineBoundary) << u"Anna: \n"_s << 0;
    // Offset 6 is the break itself, which belongs to the line it ends and not to the next one.
    QTest::newRow("a line at its line break")
        << 6 << int(QAccessible::LineBoundary) << u"Anna: \n"_s << 0;
    QTest::newRow("the second line")
        << 10 << int(QAccessible::LineBoundary) << u"hej på dig, hur mår du?\n"_s << 7;
    QTest::newRow("the last, empty line")
        << 32 << int(QAccessible::LineBoundary) << QString() << 32;
    QTest::newRow("a paragraph") << 12 << int(QAccessible::ParagraphBoundary)
                                 << u"hej på dig, hur mår du?\n"_s << 7;
    // Offset 12 is the second letter of the word, so the start at 11 shows that the unit is also
    // sought backwards.
    QTest::newRow("a word") << 12 << int(QAccessible::WordBoundary) << u"på"_s << 11;
    QTest::newRow("a character") << 12 << int(QAccessible::CharBoundary) << u"å"_s << 12;
    QTest::newRow("everything") << 3 << int(QAccessible::NoBoundary)
                                << u"Anna: \nhej på dig, hur mår du?\n\n"_s << 0;
}

void TestAccessibility::unitsOfTheLog()
{
    QFETCH(int, offset);
    QFETCH(int, type);
    QFETCH(QString, text);
    QFETCH(int, start);

    LogView view;
    view.log().wrap("Anna: \r\nhej p\xE5 dig, hur m\xE5r du?\r\n", "\r\n");
    QAccessibleTextInterface *iface = textOf(view);
    const auto boundary = QAccessible::TextBoundaryType(type);
    const Unit unit = unitAt(iface, offset, boundary);
    // The end follows from the start and the length, so the table needs no column for it: "på" at
    // 11 ends at 13.
    QCOMPARE(unit, (Unit {text, start, int(start + text.size())}));
    // A line starting at 0 has none before it, so there would be nothing to compare.
    if (boundary == QAccessible::LineBoundary && start > 0) {
        // The line before ends where this one begins.
        int before = -1;
        int beforeEnd = -1;
        iface->textBeforeOffset(offset, boundary, &before, &beforeEnd);
        QCOMPARE(beforeEnd, start);
    }
}

void TestAccessibility::selectionAndCaret()
{
    LogView view;
    view.resize(300, 100);
    view.show();
    QVERIFY(QTest::qWaitForWindowExposed(&view));
    // The later "ett" goes above, which gives "ett\ntvå\n". Offsets 2 to 5 thus hold the last t of
    // the first line, its break and the first t of the second.
    view.log().wrap("tv\xE5\r\n", {});
    view.log().wrap("ett\r\n", {});
    QAccessibleTextInterface *text = textOf(view);
    QCOMPARE(text->selectionCount(), 0);
    QCOMPARE(text->cursorPosition(), 0);

    text->setSelection(0, 2, 5);
    QCOMPARE(view.selectedText(), u"t\nt"_s);
    int start = -1;
    int end = -1;
    text->selection(0, &start, &end);
    QCOMPARE(std::pair(start, end), std::pair(2, 5));
    // The caret stands at the end of the selection.
    QCOMPARE(text->cursorPosition(), 5);

    // A selection made in the view itself must be seen through the interface too, here all 8
    // characters.
    view.selectAll();
    text->selection(0, &start, &end);
    QCOMPARE(std::pair(start, end), std::pair(0, text->characterCount()));
    text->removeSelection(0);
    QCOMPARE(text->selectionCount(), 0);

    // A click puts the caret where it is; the point finds the same offset.
    QTest::qWait(20);
    // Offset 5 is the v of "två". Its rectangle is in screen coordinates, which offsetAtPoint()
    // takes as they are, while the click below needs them mapped to the viewport.
    const QRect second = text->characterRect(5);
    QVERIFY(second.isValid());
    QCOMPARE(text->offsetAtPoint(second.center()), 5);
    // A quarter of the width left of the centre keeps the click in the letter's left half, so the
    // caret goes before the v, at 5, and not after it.
    QTest::mouseClick(
        view.viewport(), Qt::LeftButton, {},
        view.viewport()->mapFromGlobal(second.center() - QPoint(second.width() / 4, 0)));
    QCOMPARE(text->cursorPosition(), 5);
}

void TestAccessibility::longLineReadASegmentAtATime()
{
    // A line of three megabytes reads back whole, a piece at a time, each
    // piece what the view lays out at once.
    LogView view;
    QByteArray line;
    // The running number makes the words differ, so a piece that was skipped or read twice would
    // show in the comparison at the end. The line is plain ASCII, so its size in bytes is also its
    // number of characters.
    for (int i = 0; line.size() < 3 * 1024 * 1024; ++i)
        line += "ord" + QByteArray::number(i) + ' ';
    view.log().wrap(QByteArray("Anna: \r\n" + line + "\r\n"), "\r\n");
    QAccessibleTextInterface *text = textOf(view);
    // 7 is the length of "Anna: \n", where the long line begins; the 2 are the line's own break
    // and the one that wrap() puts last.
    QCOMPARE(text->characterCount(), 7 + line.size() + 2);

    QString read;
    int offset = 7;
    int pieces = 0;
    for (;;) {
        const Unit unit = unitAt(text, offset, QAccessible::LineBoundary);
        // Each piece must start exactly where the one before ended, which rules out both gaps and
        // overlaps.
        QCOMPARE(unit.start, offset);
        // The 1 leaves room for the line break that closes the last piece.
        QVERIFY(unit.text.size() <= LogSegments::SegmentBytes + LogSegments::CutSearchBytes + 1);
        read += unit.text;
        ++pieces;
        offset = unit.end;
        // Only the last piece ends in a line break, since the line has none inside it.
        if (unit.text.endsWith(u'\n'))
            break;
    }
    QCOMPARE(read.size(), line.size() + 1);
    QVERIFY(read == QString::fromLatin1(line) + u'\n');
    // As no piece may exceed the bound above, a line of this size must have taken at least this
    // many.
    QVERIFY(pieces >= line.size() / (LogSegments::SegmentBytes + LogSegments::CutSearchBytes));
    // The paragraph, unlike the line, is not cut into segments: asked for from the middle, it is
    // the whole line with its break.
    QCOMPARE(unitAt(text, 7 + 1500000, QAccessible::ParagraphBoundary).text.size(),
             line.size() + 1);
}

// A screen reader finds each link in sight among the view's children: a
// link, named by its address, that says where it stands in the text and
// opens by its action.
void TestAccessibility::linksInSightAreChildren()
{
    LogView view;
    // The height decides which links are in sight: both messages fit now, and the later ones push
    // them out.
    view.resize(400, 100);
    view.show();
    QVERIFY(QTest::qWaitForWindowExposed(&view));
    view.log().wrap("Anna: \r\nse https://exempel.se/r\xE4ka och http://b.se\r\n", "\r\n");
    view.log().wrap("Bo: \r\nfile:///etc/passwd\r\n", "\r\n");
    QAccessibleInterface *iface = QAccessible::queryAccessibleInterface(&view);
    const QString shown = iface->textInterface()->text(0, iface->textInterface()->characterCount());

    QList<QAccessibleInterface *> links;
    // The view may have other children than links, so they are picked out by role; for each child,
    // indexOfChild() must undo child().
    for (int i = 0; i < iface->childCount(); ++i) {
        QAccessibleInterface *child = iface->child(i);
        QVERIFY(child);
        QCOMPARE(iface->indexOfChild(child), i);
        if (child->role() == QAccessible::Link)
            links.append(child);
    }
    // The file: address in Bo's message must not become a link. A wrong count also ends the test
    // here, before the loop below could index past the two addresses.
    QCOMPARE(links.size(), 2);
    const QStringList addresses {u"https://exempel.se/räka"_s, u"http://b.se"_s};
    for (qsizetype i = 0; i < links.size(); ++i) {
        QAccessibleInterface *link = links[i];
        QCOMPARE(link->text(QAccessible::Name), addresses[i]);
        QCOMPARE(link->parent(), iface);
        QAccessibleHyperlinkInterface *hyperlink = link->hyperlinkInterface();
        QVERIFY(hyperlink);
        // The link's start and end index the same text that the text interface gives, so cutting
        // it there must yield the address.
        QCOMPARE(
            shown.mid(hyperlink->startIndex(), hyperlink->endIndex() - hyperlink->startIndex()),
            addresses[i]);
        // Where a screen reader's user points is the link.
        const QRect rect = link->rect();
        QVERIFY(!rect.isEmpty());
        // This compares pointers: childAt() has to return the very interface that child() gave.
        QCOMPARE(iface->childAt(rect.center().x(), rect.center().y()), link);
    }
    // The name keeps the ä as shown, while the target is percent-encoded UTF-8, where ä is the two
    // bytes C3 A4.
    QCOMPARE(links[0]->hyperlinkInterface()->anchorTarget(), u"https://exempel.se/r%C3%A4ka"_s);

    QAccessibleActionInterface *action = links[0]->actionInterface();
    QVERIFY(action);
    QCOMPARE(action->actionNames(), QStringList {QAccessibleActionInterface::pressAction()});
    QCOMPARE(action->localizedActionName(QAccessibleActionInterface::pressAction()),
             u"Öppna länk"_s);
    // The recorder must exist before the action runs, or the address would go to the real desktop.
    // The comparison follows without a wait, so the action has to open the link at once.
    OpenedUrls browser;
    action->doAction(QAccessibleActionInterface::pressAction());
    QCOMPARE(browser.urls, QStringList {u"https://exempel.se/r%C3%A4ka"_s});

    // Once the links are out of sight, they are no longer children.
    for (int i = 0; i < 20; ++i)
        view.log().wrap("Bo: \r\nmer\r\n", "\r\n");
    // New messages go on top and move the links down out of view. The interface obtained earlier
    // is asked again, so its children must follow what the view shows now.
    int linksLeft = 0;
    for (int i = 0; i < iface->childCount(); ++i)
        linksLeft += iface->child(i)->role() == QAccessible::Link ? 1 : 0;
    QCOMPARE(linksLeft, 0);
}

void TestAccessibility::statusLineReadsAsText_data()
{
    QTest::addColumn<QString>("window");
    QTest::addColumn<QString>("text");

    QTest::newRow("server") << u"server"_s << u"Bearbetar data"_s;
    QTest::newRow("klient") << u"klient"_s << u"Vilar - Servern är avstängd"_s;
}

// The status line reads what it shows, by name and as text (tst_desktop
// checks that a new status is told as its text changing).
void TestAccessibility::statusLineReadsAsText()
{
    QFETCH(QString, window);
    QFETCH(QString, text);

    // The cast is unchecked, so a row of the table may only name a window that is a ChatWindow.
    auto *chat = static_cast<ChatWindow *>(this->window(window));
    chat->Status(text);
    // The label puts "Status: " before the text it is given, and both interfaces must include it.
    const QString shown = u"Status: "_s + text;
    QAccessibleInterface *iface = QAccessible::queryAccessibleInterface(chat->LblStatus);
    QCOMPARE(iface->role(), QAccessible::StaticText);
    QCOMPARE(iface->text(QAccessible::Name), shown);
    QAccessibleTextInterface *textInterface = iface->textInterface();
    QVERIFY(textInterface);
    QCOMPARE(textInterface->characterCount(), shown.size());
    QCOMPARE(textInterface->text(0, textInterface->characterCount()), shown);
    int start = -1, end = -1;
    // The word ends before the colon, which is not part of it.
    QCOMPARE(textInterface->textAtOffset(0, QAccessible::WordBoundary, &start, &end), u"Status"_s);
    // The last character's offset is size() - 1; the line around it is the whole text, with no
    // break at its end.
    QCOMPARE(textInterface->textAtOffset(shown.size() - 1, QAccessible::LineBoundary, &start, &end),
             shown);
    QVERIFY(textInterface->characterRect(0).isValid());
}

// QTEST_MAIN supplies main() with the application object that widgets need. The class with
// Q_OBJECT stands in this source file, so its moc output has to be included after it.
QTEST_MAIN(TestAccessibility)
#include "tst_accessibility.moc"
