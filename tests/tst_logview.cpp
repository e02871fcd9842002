// The log view's lines, selection and painting, and the redraw lock.
#include "logupdate.h"
#include "logview.h"
#include "redrawlock.h"

#include <QLabel>
#include <QScreen>
#include <QScrollBar>
#include <QTest>

using namespace Qt::Literals::StringLiterals;

namespace {

class PaintCounter : public QObject
{
public:
    explicit PaintCounter(int &paints) : m_paints(paints) { }

protected:
    bool eventFilter(QObject *, QEvent *event) override
    {
        if (event->type() == QEvent::Paint)
            ++m_paints;
        return false;
    }

private:
    int &m_paints;
};

} // namespace

class TestLogView : public QObject
{
    Q_OBJECT

private slots:
    void viewShowsTheLines();
    void readerFurtherDownKeepsTheLines();
    void selectionCopiesWholeLines();
    void movedPixelsMatchAFullPaint();
    void redrawLockIsOneState();
    void logUpdateTakesAndReleasesTheLock();
};

void TestLogView::viewShowsTheLines()
{
    LogView view;
    view.wrap("A: \r\nf\xF6rsta\r\n", "\r\n");
    view.wrap("B: \r\nNUL \x00 h\xE4r\r\n"_ba, "\r\n");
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
        view.wrap(QByteArray("rad " + QByteArray::number(i) + "\r\n"), {});
    QScrollBar *bar = view.verticalScrollBar();
    QCOMPARE(bar->value(), 0);
    view.wrap("ny\r\n", {});
    QCOMPARE(bar->value(), 0); // at the top: the newest entry is in sight
    QTRY_COMPARE(bar->maximum(), 101); // the bar follows by the next frame

    bar->setValue(50);
    const QString shown = view.lineText(bar->value());
    view.wrap("tv\xE5\r\nrader\r\n", {});
    QCOMPARE(view.lineText(bar->value()), shown);
}

void TestLogView::selectionCopiesWholeLines()
{
    LogView view;
    view.resize(300, 200);
    view.show();
    QVERIFY(QTest::qWaitForWindowExposed(&view));
    view.wrap("tre\r\n", {});
    view.wrap("tv\xE5\r\n", {});
    view.wrap("ett\r\n", {});
    QVERIFY(view.selectedText().isEmpty());
    view.selectAll();
    QCOMPARE(view.selectedText(), u"ett\ntvå\ntre\n"_s);

    // A drag from the first row to the second selects those two lines.
    QTest::qWait(20); // painted, as it is before anyone can click
    const int row = view.fontMetrics().lineSpacing();
    QTest::mousePress(view.viewport(), Qt::LeftButton, {}, QPoint(10, row / 2 + 4));
    QTest::mouseMove(view.viewport(), QPoint(10, row + row / 2 + 4));
    QCOMPARE(view.selectedText(), u"ett\ntvå"_s);
}

void TestLogView::movedPixelsMatchAFullPaint()
{
    // The view moves what it has drawn and draws only the new lines; the
    // screen must end up as a full paint of the same log would draw it.
    QWidget window;
    window.resize(320, 200);
    LogView view(&window);
    view.setGeometry(10, 10, 300, 150);
    RedrawLock::manage(&window);
    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window));
    for (int i = 0; i < 80; ++i) {
        QByteArray line = "rad " + QByteArray::number(i);
        if (i % 7 == 0)
            line += " som är så lång att den bryts på flera rader i vyn" + QByteArray(i, 'x');
        LogUpdate(&window, view, [&] { return LogEntry {"N: \r\n" + line + "\r\n", "\r\n"}; });
        if (i % 3 == 0)
            QTest::qWait(20); // sometimes a frame between entries, sometimes several entries in one
    }
    QTest::qWait(100);

    const QRect area(view.viewport()->mapTo(&window, QPoint()), view.viewport()->size());
    const QImage shown = window.screen()->grabWindow(window.winId()).toImage().copy(area);
    const QImage full = view.viewport()->grab().toImage();
    QCOMPARE(shown.convertToFormat(QImage::Format_RGB32),
             full.convertToFormat(QImage::Format_RGB32));
}

void TestLogView::redrawLockIsOneState()
{
    QWidget a;
    QLabel label(u"före"_s, &a);
    a.show();
    QVERIFY(QTest::qWaitForWindowExposed(&a));
    int paints = 0;
    PaintCounter counter(paints);
    label.installEventFilter(&counter);

    QWidget b;
    QVERIFY(RedrawLock::take(&a));
    QVERIFY(!RedrawLock::take(&a)); // held: taking fails
    QVERIFY(!RedrawLock::take(&b));
    label.setText(u"under"_s);
    QTest::qWait(100);
    QCOMPARE(paints, 0); // nothing of the window is drawn while it is locked

    RedrawLock::release(); // any release ends it, and what changed is drawn
    QTRY_VERIFY(paints > 0);
    QCOMPARE(RedrawLock::holder(), nullptr);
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
    LogUpdate(
        &window, view,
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

QTEST_MAIN(TestLogView)
#include "tst_logview.moc"
