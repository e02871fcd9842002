// The log view's lines, selection, context menu, links, long lines,
// scrolling, find and painting, and the redraw lock.
#include "logfindbar.h"
#include "logupdate.h"
#include "logview.h"
#include "mainwindows.h"
#include "openedurls.h"
#include "redrawlock.h"

#include <QApplication>
#include <QClipboard>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QScreen>
#include <QScrollBar>
#include <QTest>
#include <QTimer>

#include <functional>
#include <memory>

using namespace Qt::Literals::StringLiterals;

namespace {

// An event filter that adds up the paint events reaching the widget it is installed on, so a test
// can compare counts before and after a change instead of inspecting pixels. For a scroll area
// such as the log view it goes on the viewport, which is where the painting happens.
class PaintCounter : public QObject
{
public:
    explicit PaintCounter(int &paints) : m_paints(paints) { }

protected:
    bool eventFilter(QObject *, QEvent *event) override
    {
        if (event->type() == QEvent::Paint)
            ++m_paints;
        // False passes the event on to the widget, so counting it changes nothing about what gets
        // drawn.
        return false;
    }

private:
    // A reference to the test's own counter, so that int has to outlive the filter; the tests
    // declare the int first, which makes it be destroyed last.
    int &m_paints;
};

constexpr int Margin = 4; // the view's, around its text

// A point inside character column of line, the log at the top of the view
// and every line one row.
QPoint pointAt(const LogView &view, qsizetype line, int column)
{
    const QFontMetrics metrics = view.fontMetrics();
    const QString text = view.lineText(line);
    return QPoint(Margin + metrics.horizontalAdvance(text.left(column)) + 1,
                  Margin + int(line) * metrics.lineSpacing() + metrics.lineSpacing() / 2);
}

// Pixels of the colour in each row band of the view, top to bottom.
QList<int> colouredRows(LogView &view, QColor colour, int rows)
{
    // RGB32 makes each pixel opaque, as QColor::rgb() is, so the two values can be compared
    // directly. The grab paints the viewport afresh into a pixmap; it tells what the view would
    // draw, not what is on the screen.
    const QImage image = view.viewport()->grab().toImage().convertToFormat(QImage::Format_RGB32);
    const int height = view.fontMetrics().lineSpacing();
    QList<int> counts(rows, 0);
    // Bands that fall below the image stay at zero rather than being read out of bounds. With a
    // line spacing of 15, y = 34 belongs to band (34 - 4) / 15 = 2.
    for (int y = Margin; y < std::min(image.height(), Margin + rows * height); ++y) {
        for (int x = 0; x < image.width(); ++x) {
            // An exact match: pixels blended at the edges of letters are left out, so callers test
            // for more than zero and not for a particular number.
            if (image.pixel(x, y) == colour.rgb())
                ++counts[(y - Margin) / height];
        }
    }
    return counts;
}

// Runs action on the menu that the next exec() opens, then closes it.
void onNextMenu(std::function<void(QMenu *)> action)
{
    // Has to be called before the menu is opened, because exec() does not return until the menu is
    // closed. The zero timer fires inside the menu's own event loop, when the menu is the active
    // popup. The action is copied into the timer, but whatever it captures by reference must still
    // be alive then.
    QTimer::singleShot(0, [action] {
        auto *menu = qobject_cast<QMenu *>(QApplication::activePopupWidget());
        QVERIFY(menu);
        action(menu);
        // Triggering an action from code leaves the menu open, so without this exec() would go on
        // waiting and the test would hang.
        menu->close();
    });
}

// The text must match in full, with the & that marks the shortcut letter. Gives nullptr when the
// menu has no such action, which contextMenuOfALink uses to tell whether the link's entries are
// there.
QAction *actionNamed(QMenu *menu, const QString &text)
{
    for (QAction *action : menu->actions()) {
        if (action->text() == text)
            return action;
    }
    return nullptr;
}

// sendEvent delivers the event directly, so the call comes back after the menu has been opened and
// closed again. Queue the work with onNextMenu first.
void openContextMenu(LogView &view, QPoint at = QPoint(20, 10))
{
    QContextMenuEvent event(QContextMenuEvent::Mouse, at, view.viewport()->mapToGlobal(at));
    QApplication::sendEvent(view.viewport(), &event);
}

// Separators are skipped so that the result can be compared with a plain list of entries; the & of
// the shortcut letters stays in.
QStringList textsOf(QMenu *menu)
{
    QStringList texts;
    for (QAction *action : menu->actions()) {
        if (!action->isSeparator())
            texts.append(action->text());
    }
    return texts;
}

} // namespace

// Qt Test runs each private slot as a test of its own, and a slot whose name ends in _data fills
// the table for the one it is named after, which then runs once per row. Nearly every test builds
// its own view or window, so no log, selection or scroll position carries over; the clipboard and
// the redraw lock are shared by the process and have to be cleared or released.
class TestLogView : public QObject
{
    Q_OBJECT

private slots:
    void viewShowsTheLines();
    void readerFurtherDownKeepsTheLines();
    void mouseSelectsByCharacterWordAndLine_data();
    void mouseSelectsByCharacterWordAndLine();
    void selectionStaysOnItsText();
    void contextMenuCopiesAndSelectsAll();
    void linksShowAsLinks();
    void linkOpensOnCtrlClickOnly_data();
    void linkOpensOnCtrlClickOnly();
    void longLinkOpensWhole_data();
    void longLinkOpensWhole();
    void contextMenuOfALink_data();
    void contextMenuOfALink();
    void longLineIsShownWhole();
    void scrollKeysMoveByRows_data();
    void scrollKeysMoveByRows();
    void findInTheWindow_data();
    void findInTheWindow();
    void findBringsAMatchIntoSight();
    void typingInTheLogView_data();
    void typingInTheLogView();
    void typingAfterTheFindFieldCloses_data();
    void typingAfterTheFindFieldCloses();
    void movedPixelsMatchAFullPaint();
    void onlyTheLogViewIsPaced_data();
    void onlyTheLogViewIsPaced();
    void redrawLockIsOneState();
    void logUpdateTakesAndReleasesTheLock();
};

void TestLogView::viewShowsTheLines()
{
    LogView view;
    view.log().wrap("A: \r\nf\xF6rsta\r\n", "\r\n");
    // The _ba literal keeps its length, so the bytes after the NUL are part of the entry; as a
    // plain C string it would end there.
    view.log().wrap("B: \r\nNUL \x00 h\xE4r\r\n"_ba, "\r\n");
    // wrap() puts its first argument before the whole log and its second after it. The later entry
    // is therefore on top while both trailing line breaks gather at the bottom: four lines of
    // text, two empty ones and the empty line after the last break make seven.
    QCOMPARE(view.logText(), "B: \r\nNUL \x00 h\xE4r\r\nA: \r\nf\xF6rsta\r\n\r\n\r\n"_ba);
    QCOMPARE(view.plainText(), u"B: \nNUL \0 här\nA: \nförsta\n\n\n"_s);
    QCOMPARE(view.lineCount(), 7);
    QCOMPARE(view.lineText(1), u"NUL \0 här"_s);
}

void TestLogView::readerFurtherDownKeepsTheLines()
{
    LogView view;
    view.resize(300, 100);
    view.show();
    QVERIFY(QTest::qWaitForWindowExposed(&view));
    for (int i = 0; i < 100; ++i)
        view.log().wrap(QByteArray("rad " + QByteArray::number(i) + "\r\n"), {});
    QScrollBar *bar = view.verticalScrollBar();
    QCOMPARE(bar->value(), 0);
    view.log().wrap("ny\r\n", {});
    QCOMPARE(bar->value(), 0); // at the top: the newest entry is in sight
    QTRY_COMPARE(bar->maximum(), 101); // the bar follows by the next frame

    bar->setValue(50);
    const QString shown = view.lineText(bar->value());
    view.log().wrap("tv\xE5\r\nrader\r\n", {});
    QCOMPARE(view.lineText(bar->value()), shown);
}

void TestLogView::mouseSelectsByCharacterWordAndLine_data()
{
    QTest::addColumn<QString>("gesture");
    QTest::addColumn<QPoint>("from"); // line, column
    QTest::addColumn<QPoint>("to");
    QTest::addColumn<QString>("selected");

    // The lines: "hej på dig", "två ord", "tre".
    QTest::newRow("drag") << u"drag"_s << QPoint(0, 4) << QPoint(1, 3) << u"på dig\ntvå"_s;
    QTest::newRow("drag upwards") << u"drag"_s << QPoint(2, 2) << QPoint(1, 4) << u"ord\ntr"_s;
    QTest::newRow("double click") << u"double"_s << QPoint(0, 5) << QPoint() << u"på"_s;
    // Dragging on from a double click takes whole words at both ends: column 5 of "två ord" is the
    // r in "ord", yet all of "ord" is selected.
    QTest::newRow("double click and drag")
        << u"double drag"_s << QPoint(0, 5) << QPoint(1, 5) << u"på dig\ntvå ord"_s;
    // The line break belongs to a line selected by triple click, so pasting it gives a complete
    // line.
    QTest::newRow("triple click") << u"triple"_s << QPoint(1, 2) << QPoint() << u"två ord\n"_s;
    QTest::newRow("shift click") << u"shift"_s << QPoint(0, 1) << QPoint(2, 2)
                                 << u"ej på dig\ntvå ord\ntr"_s;
}

void TestLogView::mouseSelectsByCharacterWordAndLine()
{
    QFETCH(QString, gesture);
    QFETCH(QPoint, from);
    QFETCH(QPoint, to);
    QFETCH(QString, selected);

    LogView view;
    view.resize(400, 200);
    view.show();
    QVERIFY(QTest::qWaitForWindowExposed(&view));
    // Added from the bottom up, since each entry goes in above the one before. "tre" has no line
    // break and so is the last line, with no empty line after it.
    view.log().wrap("tre", {});
    view.log().wrap("tv\xE5 ord\r\n", {});
    view.log().wrap("hej p\xE5 dig\r\n", {});
    QWidget *area = view.viewport();
    const QPoint start = pointAt(view, from.x(), from.y());
    const QPoint end = to.isNull() ? start : pointAt(view, to.x(), to.y());

    if (gesture == u"drag") {
        QTest::mousePress(area, Qt::LeftButton, {}, start);
        QTest::mouseMove(area, end);
        QTest::mouseRelease(area, Qt::LeftButton, {}, end);
    } else if (gesture.startsWith(u"double")) {
        QTest::mouseDClick(area, Qt::LeftButton, {}, start);
        // There is no new press before the move: the drag continues from the double click, which
        // is what makes it select by words and not by characters.
        if (gesture.endsWith(u"drag")) {
            QTest::mouseMove(area, end);
            QTest::mouseRelease(area, Qt::LeftButton, {}, end);
        }
    } else if (gesture == u"triple") {
        QTest::mouseDClick(area, Qt::LeftButton, {}, start);
        QTest::mouseClick(area, Qt::LeftButton, {}, start);
    } else {
        // The plain click sets the end that stays put; the Shift+click then moves the other end.
        QTest::mouseClick(area, Qt::LeftButton, {}, start);
        QTest::mouseClick(area, Qt::LeftButton, Qt::ShiftModifier, end);
    }
    QCOMPARE(view.selectedText(), selected);

    view.setFocus();
    // Cleared so that text copied by the row before cannot pass for this one's. The copy must
    // match selectedText(), with plain \n as line breaks.
    QApplication::clipboard()->clear();
    QTest::keyClick(&view, Qt::Key_C, Qt::ControlModifier);
    QCOMPARE(QApplication::clipboard()->text(), selected);
}

void TestLogView::selectionStaysOnItsText()
{
    LogView view;
    view.resize(300, 100);
    view.show();
    QVERIFY(QTest::qWaitForWindowExposed(&view));
    for (int i = 0; i < 30; ++i)
        view.log().wrap(QByteArray("rad " + QByteArray::number(i) + "\r\n"), {});
    QTest::mouseDClick(view.viewport(), Qt::LeftButton, {}, pointAt(view, 1, 1)); // "rad 28"
    QCOMPARE(view.selectedText(), u"rad"_s);
    // Column 6 is the end of "rad 27", so the selection now spans two lines and a line break.
    QTest::mouseClick(view.viewport(), Qt::LeftButton, Qt::ShiftModifier, pointAt(view, 2, 6));
    QCOMPARE(view.selectedText(), u"rad 28\nrad 27"_s);

    // New entries at the top, at the top of the view and further down, and scrolling.
    view.log().wrap("ny\r\n", {});
    QCOMPARE(view.selectedText(), u"rad 28\nrad 27"_s);
    QTest::keyClick(&view, Qt::Key_Down);
    view.log().wrap("tv\xE5\r\nnya\r\n", "slut");
    QTest::keyClick(&view, Qt::Key_PageDown);
    QTest::keyClick(&view, Qt::Key_Home);
    QCOMPARE(view.selectedText(), u"rad 28\nrad 27"_s);

    // What is drawn as selected is where that text stands now: rows 4 and 5.
    const QStringList rows = view.rowsInSight();
    QCOMPARE(rows.mid(4, 2), QStringList({u"rad 28"_s, u"rad 27"_s}));
    // Rows 4 and 5 must show the highlight colour and the five others must not, so a selection
    // drawn at its old place fails even though selectedText() is right.
    const QList<int> selectedPixels = colouredRows(view, view.palette().highlight().color(), 7);
    for (int row = 0; row < 7; ++row)
        QVERIFY2((selectedPixels[row] > 0) == (row == 4 || row == 5),
                 qPrintable(QString::number(row)));
}

void TestLogView::contextMenuCopiesAndSelectsAll()
{
    LogView view;
    view.resize(300, 100);
    view.show();
    QVERIFY(QTest::qWaitForWindowExposed(&view));
    view.log().wrap("Anna: \r\nhej\r\n", "\r\n");

    QStringList texts;
    // Starts as true, the opposite of what is expected, so that the check further down fails if
    // the menu's code never ran.
    bool copyEnabled = true;
    onNextMenu([&](QMenu *menu) {
        for (QAction *action : menu->actions()) {
            if (!action->isSeparator())
                texts.append(action->text());
        }
        copyEnabled = actionNamed(menu, u"&Kopiera"_s)->isEnabled();
        actionNamed(menu, u"Markera alla"_s)->trigger();
    });
    openContextMenu(view);
    QCOMPARE(texts, QStringList({u"&Kopiera"_s, u"Markera alla"_s}));
    QVERIFY(!copyEnabled); // nothing was selected
    QCOMPARE(view.selectedText(), u"Anna: \nhej\n\n"_s);

    QApplication::clipboard()->clear();
    // With everything now selected the copy entry must be enabled, and triggering it must put the
    // same text on the clipboard that was just selected.
    onNextMenu([&](QMenu *menu) {
        QVERIFY(actionNamed(menu, u"&Kopiera"_s)->isEnabled());
        actionNamed(menu, u"&Kopiera"_s)->trigger();
    });
    openContextMenu(view);
    QCOMPARE(QApplication::clipboard()->text(), u"Anna: \nhej\n\n"_s);
}

void TestLogView::linksShowAsLinks()
{
    // In the link colour: the web address, and nothing else that looks like one.
    LogView view;
    view.resize(400, 120);
    view.show();
    QVERIFY(QTest::qWaitForWindowExposed(&view));
    view.log().wrap("ingen l\xE4nk h\xE4r\r\nse https://exempel.se/sida\r\n"
                    "file:///etc/passwd javascript:alert(1)\r\nwww.exempel.se\r\n",
                    {});
    // Four lines of text and the empty one after the last break; waiting for them makes sure the
    // entry is laid out before its pixels are counted.
    QTRY_COMPARE(view.rowsInSight().size(), 5);
    // Bands 0 to 3 are the four lines of text. Only the https address in band 1 counts: the file
    // and javascript addresses and the bare www name must look like ordinary text.
    const QList<int> linkPixels = colouredRows(view, view.palette().link().color(), 4);
    QVERIFY2(linkPixels[0] == 0 && linkPixels[1] > 0 && linkPixels[2] == 0 && linkPixels[3] == 0,
             qPrintable(QString::number(linkPixels[1])));
}

void TestLogView::linkOpensOnCtrlClickOnly_data()
{
    QTest::addColumn<QString>("gesture");
    QTest::addColumn<int>("column"); // where in "se https://exempel.se/sida nu" it starts
    QTest::addColumn<int>("toColumn"); // where it ends, for a drag
    QTest::addColumn<QStringList>("opened");
    QTest::addColumn<QString>("selected");

    // Columns in the line: the link runs from 3 to 25, the space after it is 26 and "nu" starts at
    // 27. Column 12 is the x in "exempel", and column 1 lies in "se".
    const QStringList none;
    const QStringList link {u"https://exempel.se/sida"_s};
    // Selecting is as anywhere else.
    QTest::newRow("a click") << u"click"_s << 12 << 12 << none << QString();
    QTest::newRow("a drag") << u"drag"_s << 0 << 14 << none << u"se https://exe"_s;
    QTest::newRow("a double click") << u"double"_s << 13 << 13 << none << u"exempel"_s;
    // No click came before, so the selection is extended from the start of the log: the first 12
    // characters.
    QTest::newRow("Shift+click") << u"shift"_s << 12 << 12 << none << u"se https://e"_s;
    // Ctrl+click on the link opens it, and only it.
    QTest::newRow("Ctrl+click") << u"ctrl"_s << 12 << 12 << link << QString();
    QTest::newRow("Ctrl+click on its last character") << u"ctrl"_s << 25 << 25 << link << QString();
    // The view gets a click and then a double click here, but the address must be opened once, not
    // twice.
    QTest::newRow("Ctrl+double click") << u"ctrl double"_s << 12 << 12 << link << QString();
    QTest::newRow("Ctrl+click beside it") << u"ctrl"_s << 1 << 1 << none << QString();
    QTest::newRow("Ctrl+click after it") << u"ctrl"_s << 27 << 27 << none << QString();
    // Pressed on column 12 and released on column 1: the link has to be under both the press and
    // the release to open.
    QTest::newRow("Ctrl+press on it, released elsewhere")
        << u"ctrl drag"_s << 12 << 1 << none << QString();
}

void TestLogView::linkOpensOnCtrlClickOnly()
{
    QFETCH(QString, gesture);
    QFETCH(int, column);
    QFETCH(int, toColumn);
    QFETCH(QStringList, opened);
    QFETCH(QString, selected);

    LogView view;
    view.resize(400, 100);
    view.show();
    QVERIFY(QTest::qWaitForWindowExposed(&view));
    view.log().wrap("se https://exempel.se/sida nu\r\n", {});
    OpenedUrls browser;
    QWidget *area = view.viewport();
    const QPoint at = pointAt(view, 0, column);
    const QPoint to = pointAt(view, 0, toColumn);
    const Qt::KeyboardModifiers ctrl =
        gesture.startsWith(u"ctrl") ? Qt::ControlModifier : Qt::NoModifier;
    // The endings cover both variants of a gesture: "drag" and "ctrl drag" come here, "double" and
    // "ctrl double" in the next branch. The prefix decided the modifier above.
    if (gesture.endsWith(u"drag")) {
        QTest::mousePress(area, Qt::LeftButton, ctrl, at);
        QTest::mouseMove(area, to);
        QTest::mouseRelease(area, Qt::LeftButton, ctrl, to);
    } else if (gesture.endsWith(u"double")) {
        QTest::mouseClick(area, Qt::LeftButton, ctrl, at);
        QTest::mouseDClick(area, Qt::LeftButton, ctrl, at);
    } else if (gesture == u"shift") {
        QTest::mouseClick(area, Qt::LeftButton, Qt::ShiftModifier, at);
    } else {
        QTest::mouseClick(area, Qt::LeftButton, ctrl, at);
    }
    // The whole list is compared, so a second opening of the right address fails as well as a
    // wrong one.
    QCOMPARE(browser.urls, opened);
    QCOMPARE(view.selectedText(), selected);
}

void TestLogView::longLinkOpensWhole_data()
{
    QTest::addColumn<QByteArray>("line");
    QTest::addColumn<int>("segment"); // the one scrolled to the top
    QTest::addColumn<int>("row"); // the row of the view clicked, at its start
    QTest::addColumn<QString>("opened");

    // 19 characters and 200 a's make an address of 219, too long for one row of a view 300 pixels
    // wide.
    const QByteArray address = "https://exempel.se/" + QByteArray(200, 'a');
    // Wrapped over several rows.
    QTest::newRow("its last row") << address << 0 << 3 << QString::fromLatin1(address);
    // A line longer than a segment is cut where no space is near: the link
    // goes on in the next segment.
    const QByteArray before = QByteArray(LogSegments::SegmentBytes - 196, 'x') + ' ';
    QTest::newRow("across a segment's cut")
        << before + address + " slut" << 1 << 0 << QString::fromLatin1(address);
}

void TestLogView::longLinkOpensWhole()
{
    QFETCH(QByteArray, line);
    QFETCH(int, segment);
    QFETCH(int, row);
    QFETCH(QString, opened);

    LogView view;
    view.resize(300, 200);
    view.show();
    QVERIFY(QTest::qWaitForWindowExposed(&view));
    view.log().wrap(QByteArray(line + "\r\n"), {});
    // The bar's range follows with the next frame, and setValue() would be cut back to the old
    // maximum if called too early. For a segment of 0 the condition holds at once.
    QTRY_VERIFY(view.verticalScrollBar()->maximum() >= segment);
    view.verticalScrollBar()->setValue(segment);
    OpenedUrls browser;
    const int rowHeight = view.fontMetrics().lineSpacing();
    QTest::mouseClick(view.viewport(), Qt::LeftButton, Qt::ControlModifier,
                      QPoint(Margin + 2, Margin + row * rowHeight + rowHeight / 2));
    QCOMPARE(browser.urls, QStringList {opened});
}

void TestLogView::contextMenuOfALink_data()
{
    QTest::addColumn<QString>("where");
    QTest::addColumn<QStringList>("texts");
    // An empty value also says that there is no link at that place, and the test stops after the
    // first menu.
    QTest::addColumn<QString>("copied"); // by "Kopiera länkadress", if there

    const QStringList withLink {u"&Öppna länk"_s, u"Kopiera &länkadress"_s, u"&Kopiera"_s,
                                u"Markera alla"_s};
    QTest::newRow("on a link") << u"mouse on the link"_s << withLink
                               << u"https://exempel.se/räksmörgås"_s;
    QTest::newRow("beside it") << u"mouse beside it"_s
                               << QStringList {u"&Kopiera"_s, u"Markera alla"_s} << QString();
    QTest::newRow("from the keyboard, the caret in a link")
        << u"keyboard"_s << withLink << u"https://exempel.se/räksmörgås"_s;
}

void TestLogView::contextMenuOfALink()
{
    QFETCH(QString, where);
    QFETCH(QStringList, texts);
    QFETCH(QString, copied);

    LogView view;
    view.resize(400, 100);
    view.show();
    QVERIFY(QTest::qWaitForWindowExposed(&view));
    view.log().wrap("se https://exempel.se/r\xE4ksm\xF6rg\xE5s nu\r\n", {});
    OpenedUrls browser;
    auto open = [&] {
        if (where == u"keyboard") {
            // A click without Ctrl places the caret at column 10, inside the link, and opens
            // nothing. The event's own point is by the top left corner, before the link, so the
            // link has to be found from the caret.
            QTest::mouseClick(view.viewport(), Qt::LeftButton, {}, pointAt(view, 0, 10));
            QContextMenuEvent event(QContextMenuEvent::Keyboard, QPoint(5, 5),
                                    view.mapToGlobal(QPoint(5, 5)));
            QApplication::sendEvent(&view, &event);
        } else {
            openContextMenu(view, pointAt(view, 0, where == u"mouse on the link" ? 12 : 1));
        }
    };

    QStringList shown;
    // Leaves the clipboard empty, which is what the row beside the link expects to find
    // afterwards.
    QApplication::clipboard()->clear();
    onNextMenu([&](QMenu *menu) {
        shown = textsOf(menu);
        if (QAction *address = actionNamed(menu, u"Kopiera &länkadress"_s))
            address->trigger();
    });
    open();
    QCOMPARE(shown, texts);
    QCOMPARE(QApplication::clipboard()->text(), copied);
    QVERIFY(browser.urls.isEmpty());
    // There is no "&Öppna länk" in the menu here, and actionNamed() would give nullptr to trigger.
    if (copied.isEmpty())
        return;

    onNextMenu([&](QMenu *menu) { actionNamed(menu, u"&Öppna länk"_s)->trigger(); });
    open();
    // The address is opened percent-encoded as UTF-8, so ä becomes %C3%A4, while the copied one
    // above keeps its letters as shown in the log.
    QCOMPARE(browser.urls, QStringList {u"https://exempel.se/r%C3%A4ksm%C3%B6rg%C3%A5s"_s});
}

void TestLogView::longLineIsShownWhole()
{
    // A line of three megabytes is wrapped at the view's width like any
    // other; paging through it shows every character of it once.
    LogView view;
    view.resize(800, 600);
    view.show();
    QVERIFY(QTest::qWaitForWindowExposed(&view));
    QByteArray line;
    // The running number makes the words differ, and so the rows: the loop further down recognises
    // a row it has already met by its text alone, and two equal rows would be taken for one.
    for (int i = 0; line.size() < 3 * 1024 * 1024; ++i)
        line += "ord" + QByteArray::number(i) + (i % 50 == 49 ? "," : "") + ' ';
    view.log().wrap(QByteArray("Anna: \r\n" + line + "\r\n"), "\r\n");
    QCOMPARE(view.lineText(1).size(), line.size());
    QTRY_VERIFY(view.verticalScrollBar()->maximum()
                >= line.size() / LogSegments::SegmentBytes); // by the next frame

    QStringList shown;
    QSet<QString> seen;
    // Pages may overlap, so rows already met are dropped and the new ones are kept in order. The
    // long line itself yields no empty row; the first empty one is the line after it, which ends
    // the loop.
    for (;;) {
        const QStringList rows = view.rowsInSight();
        for (const QString &row : rows) {
            if (!seen.contains(row)) {
                seen.insert(row);
                shown.append(row);
            }
        }
        if (rows.contains(QString())) // the empty line after it: the line has been seen
            break;
        QTest::keyClick(&view, Qt::Key_PageDown);
    }
    QCOMPARE(shown.first(), u"Anna: "_s);
    // The rows are joined with nothing between them, so the spaces at which the line wraps must
    // still be in the rows. The header row "Anna: " is left out by mid(1).
    QCOMPARE(shown.mid(1).join(QString()).size(), line.size());
    QVERIFY(shown.mid(1).join(QString()) == QString::fromLatin1(line));
    QVERIFY(!shown.join(QString()).contains(u'…'));
}

void TestLogView::scrollKeysMoveByRows_data()
{
    // A flat list of pairs: Down and then Up is {Key_Down, 0, Key_Up, 0}, where 0 stands for no
    // modifier.
    QTest::addColumn<QList<int>>("keys"); // key, modifiers, key, modifiers...
    QTest::addColumn<QString>("topRow");

    QTest::newRow("down") << QList<int> {Qt::Key_Down, 0} << u"rad 98"_s;
    QTest::newRow("down, up") << QList<int> {Qt::Key_Down, 0, Qt::Key_Up, 0} << u"rad 99"_s;
    QTest::newRow("up at the top") << QList<int> {Qt::Key_Up, 0} << u"rad 99"_s;
    // The view is seven rows high and "rad 99" is at the top, so a page down brings 99 - 7 = 92
    // there.
    QTest::newRow("page down") << QList<int> {Qt::Key_PageDown, 0} << u"rad 92"_s;
    QTest::newRow("page down, page up")
        << QList<int> {Qt::Key_PageDown, 0, Qt::Key_PageDown, 0, Qt::Key_PageUp, 0} << u"rad 92"_s;
    // The last line, the empty one after the final break, can be scrolled to the top, hence an
    // empty top row.
    QTest::newRow("ctrl+end") << QList<int> {Qt::Key_End, Qt::ControlModifier} << QString();
    QTest::newRow("ctrl+end, ctrl+home")
        << QList<int> {Qt::Key_End, Qt::ControlModifier, Qt::Key_Home, Qt::ControlModifier}
        << u"rad 99"_s;
}

void TestLogView::scrollKeysMoveByRows()
{
    QFETCH(QList<int>, keys);
    QFETCH(QString, topRow);

    LogView view;
    view.show();
    // Room for seven rows between the two margins, whatever the font; the rows of the table rely
    // on a page of seven.
    view.resize(300, 2 * Margin + 7 * view.fontMetrics().lineSpacing());
    QVERIFY(QTest::qWaitForWindowExposed(&view));
    for (int i = 0; i < 100; ++i)
        view.log().wrap(QByteArray("rad " + QByteArray::number(i) + "\r\n"), {});
    QTest::qWait(20); // painted, as it is before anyone can press a key
    for (qsizetype i = 0; i + 1 < keys.size(); i += 2)
        QTest::keyClick(&view, Qt::Key(keys[i]), Qt::KeyboardModifiers(keys[i + 1]));
    QCOMPARE(view.rowsInSight().first(), topRow);
}

void TestLogView::findInTheWindow_data()
{
    addProgramRows();
}

void TestLogView::findInTheWindow()
{
    // Ctrl+F in a main window opens the find field over its log view; the
    // field finds as it is typed in, Enter and F3 go on, Shift+Enter and
    // Shift+F3 go back, round the ends both ways; Esc closes it.
    QFETCH(QString, program);
    const std::unique_ptr<ChatWindow> main = mainWindow(program);
    ChatWindow &window = *main;
    window.show();
    QVERIFY(QTest::qWaitForWindowActive(&window));
    // The newest goes on top, so the rows are "Anna: ", "Kaffe?", "Anna: ", "en kaffe till",
    // "Anna: ", "KAFFE", with the matches in rows 1, 3 and 5. The three differ in case, which lets
    // the selected text tell which match is current and shows that the search ignores case.
    for (const char *text : {"KAFFE", "en kaffe till", "Kaffe?"})
        LogUpdate(&window, window.TxtLog->log(), [&] {
            return LogEntry {QByteArray("Anna: \r\n") + text + "\r\n", "\r\n"};
        });
    QVERIFY(!window.TxtLog->findBar()); // nothing of it until asked for
    // Remembered so that Esc can be checked to give the focus back to the widget that had it.
    QWidget *focused = QApplication::focusWidget();
    QVERIFY(focused);

    QTest::keyClick(&window, Qt::Key_F, Qt::ControlModifier);
    LogFindBar *bar = window.TxtLog->findBar();
    QVERIFY(bar && bar->isVisible());
    QCOMPARE(QApplication::focusWidget(), bar->field());
    QTest::keyClicks(bar->field(), u"kaffe"_s);
    QCOMPARE(window.TxtLog->selectedText(), u"Kaffe"_s); // the newest, at the top

    // Must equal the colour the view paints its matches in, since colouredRows() counts exact
    // matches.
    const QColor match(255, 224, 110);
    QTRY_VERIFY(colouredRows(*window.TxtLog, match, 6)[3] > 0); // the other two are highlighted
    QVERIFY(colouredRows(*window.TxtLog, match, 6)[5] > 0);

    // The steps build on each other: each starts from the match that the one before selected, the
    // first from "Kaffe" at the top, and going on means going down the log.
    const struct
    {
        Qt::Key key;
        Qt::KeyboardModifiers modifiers;
        QString selected;
    } steps[] = {
        {Qt::Key_Return, {}, u"kaffe"_s},
        {Qt::Key_F3, {}, u"KAFFE"_s},
        {Qt::Key_F3, {}, u"Kaffe"_s}, // round the end to the top
        {Qt::Key_F3, Qt::ShiftModifier, u"KAFFE"_s}, // round the top to the end
        {Qt::Key_Return, Qt::ShiftModifier, u"kaffe"_s},
        {Qt::Key_Enter, {}, u"KAFFE"_s},
    };
    for (const auto &step : steps) {
        QTest::keyClick(bar->field(), step.key, step.modifiers);
        QCOMPARE(window.TxtLog->selectedText(), step.selected);
    }

    QTest::keyClick(bar->field(), Qt::Key_Escape);
    QVERIFY(!bar->isVisible());
    QCOMPARE(QApplication::focusWidget(), focused);
    // Once the field is closed no match stays highlighted, in any of the six rows.
    QTRY_COMPARE(colouredRows(*window.TxtLog, match, 6), QList<int>(6, 0));
}

namespace {

// Sends a key to whichever widget has the focus, as the keyboard does.
void press(Qt::Key key, Qt::KeyboardModifiers modifiers, const QString &text)
{
    // The focus is looked up again for each key, so when one key moves the focus, the next goes to
    // the new widget. Keys sent to a fixed widget would hide a focus that had not moved.
    QTest::sendKeyEvent(QTest::Click, QApplication::focusWidget(), key, text, modifiers);
}

} // namespace

void TestLogView::typingInTheLogView_data()
{
    QTest::addColumn<QString>("program");
    QTest::addColumn<int>("key");
    QTest::addColumn<int>("modifiers");
    QTest::addColumn<QString>("text"); // what the key event carries
    QTest::addColumn<QString>("typed"); // the input box then; empty: the view keeps the focus

    for (const char *program : {"server", "klient"}) {
        const QString name = QString::fromLatin1(program);
        QTest::addRow("%s, a letter", program)
            << name << int(Qt::Key_H) << int(Qt::NoModifier) << u"h"_s << u"h"_s;
        QTest::addRow("%s, Shift+Ä", program)
            << name << int(Qt::Key_Adiaeresis) << int(Qt::ShiftModifier) << u"Ä"_s << u"Ä"_s;
        QTest::addRow("%s, a space", program)
            << name << int(Qt::Key_Space) << int(Qt::NoModifier) << u" "_s << u" "_s;
        // AltGr arrives in two ways: as a group switch, or as Ctrl and Alt together. Both must
        // type the character, though Alt or Ctrl alone must not.
        QTest::addRow("%s, AltGr+2 on X11", program)
            << name << int(Qt::Key_At) << int(Qt::GroupSwitchModifier) << u"@"_s << u"@"_s;
        QTest::addRow("%s, AltGr+2 on Windows", program)
            << name << int(Qt::Key_At) << int(Qt::ControlModifier | Qt::AltModifier) << u"@"_s
            << u"@"_s;
        // Keys that type nothing stay with the view.
        QTest::addRow("%s, Alt+H", program)
            << name << int(Qt::Key_H) << int(Qt::AltModifier) << u"h"_s << QString();
        // The event does carry text, a control character, so having text is not enough for a key
        // to count as typing.
        QTest::addRow("%s, Ctrl+K", program)
            << name << int(Qt::Key_K) << int(Qt::ControlModifier) << u"\x0b"_s << QString();
        QTest::addRow("%s, Down", program)
            << name << int(Qt::Key_Down) << int(Qt::NoModifier) << QString() << QString();
        QTest::addRow("%s, Enter", program)
            << name << int(Qt::Key_Return) << int(Qt::NoModifier) << u"\r"_s << QString();
    }
}

// A character typed while the log view has the focus goes into the input
// box, and the focus with it, as in chat programs.
void TestLogView::typingInTheLogView()
{
    QFETCH(QString, program);
    QFETCH(int, key);
    QFETCH(int, modifiers);
    QFETCH(QString, text);
    QFETCH(QString, typed);

    const std::unique_ptr<ChatWindow> window = mainWindow(program);
    window->show();
    QVERIFY(QTest::qWaitForWindowActive(window.get()));
    LogUpdate(window.get(), window->TxtLog->log(), [] {
        return LogEntry {"Anna: \r\nhej\r\n", "\r\n"};
    });
    // The click lands on the viewport, but the focus goes to the view, as the next check confirms.
    QTest::mouseClick(window->TxtLog->viewport(), Qt::LeftButton);
    QCOMPARE(QApplication::focusWidget(), window->TxtLog);

    press(Qt::Key(key), Qt::KeyboardModifiers(modifiers), text);
    QCOMPARE(window->TxtText->text(), typed);
    // The cast gives both branches of the conditional a common pointer type; the two widgets are
    // of different classes.
    QCOMPARE(QApplication::focusWidget(),
             typed.isEmpty() ? static_cast<QWidget *>(window->TxtLog) : window->TxtText);
}

void TestLogView::typingAfterTheFindFieldCloses_data()
{
    addProgramRows();
}

// Esc gives the focus back to the log view where the find field was opened;
// what the user types then is not lost.
void TestLogView::typingAfterTheFindFieldCloses()
{
    QFETCH(QString, program);
    const std::unique_ptr<ChatWindow> window = mainWindow(program);
    window->show();
    QVERIFY(QTest::qWaitForWindowActive(window.get()));
    LogUpdate(window.get(), window->TxtLog->log(), [] {
        return LogEntry {"Anna: \r\nhej\r\n", "\r\n"};
    });
    QTest::mouseClick(window->TxtLog->viewport(), Qt::LeftButton);
    press(Qt::Key_F, Qt::ControlModifier, QString());
    QCOMPARE(QApplication::focusWidget(), window->TxtLog->findBar()->field());
    // This h belongs to the find field. Were it to reach the input box, the text compared at the
    // end would be "hHej då".
    press(Qt::Key_H, Qt::NoModifier, u"h"_s);
    press(Qt::Key_Escape, Qt::NoModifier, QString());
    QCOMPARE(QApplication::focusWidget(), window->TxtLog);

    // For these characters Qt's key code is the code of the capital letter, å giving 0xC5 and the
    // space 0x20. The H goes to the log view, which passes it on and moves the focus; the rest go
    // straight to the input box.
    for (const QChar c : u"Hej då"_s)
        press(Qt::Key(c.toUpper().unicode()), c.isUpper() ? Qt::ShiftModifier : Qt::NoModifier,
              QString(c));
    QCOMPARE(window->TxtText->text(), u"Hej då"_s);
    QCOMPARE(QApplication::focusWidget(), window->TxtText);
}

void TestLogView::findBringsAMatchIntoSight()
{
    server::FrmMain window;
    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window));
    LogUpdate(&window, window.TxtLog->log(), [&] {
        return LogEntry {"Anna: \r\nen zebrafink\r\n", "\r\n"};
    });
    for (int i = 0; i < 500; ++i)
        LogUpdate(&window, window.TxtLog->log(), [&] {
            return LogEntry {QByteArray("Bo: \r\nrad " + QByteArray::number(i) + "\r\n"), "\r\n"};
        });
    QVERIFY(window.TxtLog->find(u"Zebrafink"_s));
    QCOMPARE(window.TxtLog->selectedText(), u"zebrafink"_s);
    QVERIFY(window.TxtLog->rowsInSight().contains(u"en zebrafink"_s));
    // A search without a match returns false and leaves the selection where it was.
    QVERIFY(!window.TxtLog->find(u"struts"_s));
    QCOMPARE(window.TxtLog->selectedText(), u"zebrafink"_s);
}

void TestLogView::movedPixelsMatchAFullPaint()
{
    // The view moves what it has drawn and draws only the new lines; the
    // screen must end up as a full paint of the same log would draw it.
    QWidget window;
    window.resize(320, 200);
    LogView view(&window);
    view.setGeometry(10, 10, 300, 150);
    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window));
    for (int i = 0; i < 80; ++i) {
        QByteArray line = "rad " + QByteArray::number(i);
        // Every seventh entry wraps over several rows, and more of them as i grows, so the
        // distance the drawn pixels are moved varies from entry to entry.
        if (i % 7 == 0)
            line += " som är så lång att den bryts på flera rader i vyn" + QByteArray(i, 'x');
        LogUpdate(&window, view.log(), [&] {
            return LogEntry {"N: \r\n" + line + "\r\n", "\r\n"};
        });
        if (i % 3 == 0)
            QTest::qWait(20); // sometimes a frame between entries, sometimes several entries in one
    }
    // Time for the last entry's frame to reach the screen before it is compared.
    QTest::qWait(100);

    const QRect area(view.viewport()->mapTo(&window, QPoint()), view.viewport()->size());
    // Reads what the window shows without painting it again, whereas the viewport's grab() on the
    // next line paints everything anew. A row moved to the wrong place or left undrawn shows up as
    // a difference between the two.
    const QImage shown = window.screen()->grabWindow(window.winId()).toImage().copy(area);
    const QImage full = view.viewport()->grab().toImage();
    QCOMPARE(shown.convertToFormat(QImage::Format_RGB32),
             full.convertToFormat(QImage::Format_RGB32));
}

void TestLogView::onlyTheLogViewIsPaced_data()
{
    QTest::addColumn<QString>("program");
    QTest::addColumn<bool>("typing"); // else the status line changes
    for (const QString &program : {u"server"_s, u"klient"_s}) {
        QTest::addRow("%s, status line", qPrintable(program)) << program << false;
        QTest::addRow("%s, typed character", qPrintable(program)) << program << true;
    }
}

void TestLogView::onlyTheLogViewIsPaced()
{
    // While the log view's next frame waits for its time, what is typed and
    // the status line are drawn as soon as the window is asked to draw them.
    QFETCH(QString, program);
    QFETCH(bool, typing);
    const std::unique_ptr<ChatWindow> main = mainWindow(program);
    ChatWindow &window = *main;
    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window));
    LogView &view = *window.TxtLog;
    auto *pacer = view.findChild<RedrawLock::FramePacer *>();
    QVERIFY(pacer);
    QWidget *other = typing ? window.TxtText->viewport() : static_cast<QWidget *>(window.LblStatus);
    int viewPaints = 0;
    int otherPaints = 0;
    PaintCounter viewCounter(viewPaints);
    PaintCounter otherCounter(otherPaints);
    // The filters go in once the window is exposed. The counts are still compared with values
    // taken in each round, so paints from setting up do not matter.
    view.viewport()->installEventFilter(&viewCounter);
    other->installEventFilter(&otherCounter);

    // A frame is drawn, the next entry comes at once and waits for its
    // frame; then the other widget changes. A round in which the machine was
    // so slow that the frame was no longer held proves nothing and is
    // passed over.
    int held = 0;
    for (int round = 0; round < 500 && held < 5; ++round) {
        const QByteArray line = "rad " + QByteArray::number(round);
        LogUpdate(&window, view.log(), [&] {
            return LogEntry {"N: \r\n" + line + "\r\n", "\r\n"};
        });
        // Waits until nothing is left to draw, so that the entry after it comes right behind a
        // fresh frame and has to wait for its own.
        QTRY_VERIFY2_WITH_TIMEOUT(!pacer->due(), "the log view's frame is drawn", 30000);
        LogUpdate(&window, view.log(), [&] {
            return LogEntry {"M: \r\n" + line + "\r\n", "\r\n"};
        });
        if (!pacer->waiting())
            continue;
        ++held;
        // Taken after the second entry, so that from here until the frame is released only the
        // other widget may be painted.
        const int viewBefore = viewPaints;
        const int otherBefore = otherPaints;
        if (typing)
            QTest::keyClick(window.TxtText, Qt::Key_A);
        else
            window.Status(window.LblStatus->text().endsWith(u"Lyssnar"_s) ? u"Bearbetar data"_s
                                                                          : u"Lyssnar"_s);
        // Delivers the posted events without running the event loop, so a timer cannot let the log
        // view's frame through before the counts are compared.
        QCoreApplication::sendPostedEvents(); // the window's update request, no timer
        QVERIFY2(otherPaints > otherBefore, "the change is drawn while the log's frame waits");
        QCOMPARE(viewPaints, viewBefore);
        // The frame is still owed, and the view has to draw it by itself soon after: holding it
        // back must not lose it.
        QVERIFY(pacer->due());
        QTRY_VERIFY2_WITH_TIMEOUT(viewPaints > viewBefore, "the log view's frame is drawn", 30000);
    }
    QVERIFY2(held == 5, "five rounds in which the log view's frame waited for its time");
    if (typing)
        QCOMPARE(window.TxtText->toPlainText(), QString(5, u'a'));
}

void TestLogView::redrawLockIsOneState()
{
    QWidget a;
    QLabel label(u"före"_s, &a);
    a.show();
    QVERIFY(QTest::qWaitForWindowExposed(&a));
    int paints = 0;
    PaintCounter counter(paints);
    // The label stands for the contents of the locked window: the lock is taken on a, and the
    // paint that is held back is its child's.
    label.installEventFilter(&counter);

    QWidget b;
    QVERIFY(RedrawLock::take(&a));
    QVERIFY(!RedrawLock::take(&a)); // held: taking fails
    QVERIFY(!RedrawLock::take(&b));
    label.setText(u"under"_s);
    // Long enough for the label's repaint to have happened if the lock let it through.
    QTest::qWait(100);
    QCOMPARE(paints, 0); // nothing of the window is drawn while it is locked

    RedrawLock::release(); // any release ends it, and what changed is drawn
    QTRY_VERIFY(paints > 0);
    QCOMPARE(RedrawLock::holder(), nullptr);
    // Releasing when nothing is held does no harm and is not counted: b can take the lock right
    // after, and one release then frees it.
    RedrawLock::release();
    QVERIFY(RedrawLock::take(&b));
    RedrawLock::release();
}

void TestLogView::logUpdateTakesAndReleasesTheLock()
{
    QWidget window;
    LogView view(&window);
    bool lockedWhileComposing = false;
    bool lockedAfterSet = false;
    // The first function composes the entry, the second runs once the entry is in the log, and the
    // lock is held during both. It is free again when the statement is done. The flags are set
    // inside and checked afterwards, so they stay false if a function is not called.
    LogUpdate(
        &window, view.log(),
        [&] {
            lockedWhileComposing = RedrawLock::holder() == &window;
            return LogEntry {"ny\r\n", "\r\n"};
        },
        [&] {
            lockedAfterSet = RedrawLock::holder() == &window && view.logText() == "ny\r\n\r\n";
        });
    QVERIFY(lockedWhileComposing);
    QVERIFY(lockedAfterSet);
    QCOMPARE(RedrawLock::holder(), nullptr);
}

// Makes the main function, with the QApplication that the widgets need. The class is declared in a
// source file, so its moc output has to be included after it.
QTEST_MAIN(TestLogView)
#include "tst_logview.moc"
