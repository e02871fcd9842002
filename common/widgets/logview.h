// The conversation log view of a main window, newest entry at the top.
//
// It draws straight from the log's exact text: only what is in sight is laid
// out, of a long line only the segments in sight (logsegments.h), so a log of
// a week costs its bytes and a small line index, and putting an entry in
// front costs the entry, not the log.
//
// It behaves as a read-only text box: selection by character, word (double
// click) or line (triple click) with the mouse, Shift+click to extend, Ctrl+C
// and Ctrl+A, the X primary selection, a context menu, the scroll keys, and
// find (Ctrl+F opens a find field over the view). Web addresses show as
// links (linkfinder.h), which Ctrl+click or the context menu opens in the
// desktop's browser; a plain click selects, as anywhere else. Assistive
// technology reads it through a text interface, its links as links
// (logaccessible.h).
#pragma once

#include "logoffsets.h"
#include "logsegments.h"
#include "logtext.h"
#include "redrawlock.h"

#include <QAbstractScrollArea>
#include <QHash>
#include <QPointer>

#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <vector>

class LogFindBar;
class QAction;
class QTextLayout;

class LogView : public QAbstractScrollArea, private LogText::Observer
{
    Q_OBJECT

public:
    // Shows text, the log of whoever keeps the conversation, and follows it
    // as it changes; without one the view keeps a log of its own.
    explicit LogView(QWidget *parent = nullptr, LogText *text = nullptr);
    ~LogView() override;

    // The whole text, exactly as the log updates composed it.
    QByteArray logText() const { return m_text.toBytes(); }
    // The same, in pieces shared with the log, for sending.
    std::vector<SharedBytes> logPieces() const { return m_text.pieces(); }
    qsizetype logSize() const { return m_text.size(); }

    // The log the view shows; the log update changes it.
    LogText &log() { return m_text; }

    // The text as lines, the way the view shows them.
    qsizetype lineCount() const { return m_text.lineCount(); }
    QString lineText(qsizetype index) const;
    // All lines, joined by "\n".
    QString plainText() const;

    void selectAll();
    bool hasSelection() const;
    // The selected text, its line breaks as "\n".
    QString selectedText() const;

    // Opens the find field over the view, as Ctrl+F does.
    void openFind();
    LogFindBar *findBar() const { return m_findBar; }
    // Selects the next match of text after the current one (backward: the
    // one before), going round at either end, and brings it into sight.
    bool find(const QString &text, bool backward = false);

    // The text of every row that the last paint drew, top to bottom.
    QStringList rowsInSight() const;

    // A link, by where its address stands in the log.
    struct LinkSpan
    {
        qint64 start;
        qint64 end;
        bool operator==(const LinkSpan &) const = default;
    };
    // The links in sight, top to bottom.
    std::vector<LinkSpan> linksInSight() const;
    // The address of a link as it stands in the log.
    QString addressOf(const LinkSpan &link) const { return plainBetween(link.start, link.end); }
    // Opens a link in the desktop's browser, as Ctrl+click does.
    void openLink(const LinkSpan &link) const;

    // Where a character typed in the view goes, with the focus: the window's
    // input box, as in chat programs. Without one, typing does nothing here.
    void setTypingTarget(QWidget *target) { m_typingTarget = target; }

signals:
    void selectionChanged();

protected:
    void paintEvent(QPaintEvent *event) override;
    void resizeEvent(QResizeEvent *event) override;
    void changeEvent(QEvent *event) override;
    bool viewportEvent(QEvent *event) override;
    void keyPressEvent(QKeyEvent *event) override;
    void keyReleaseEvent(QKeyEvent *event) override;
    void mousePressEvent(QMouseEvent *event) override;
    void mouseMoveEvent(QMouseEvent *event) override;
    void mouseReleaseEvent(QMouseEvent *event) override;
    void mouseDoubleClickEvent(QMouseEvent *event) override;
    void wheelEvent(QWheelEvent *event) override;
    void contextMenuEvent(QContextMenuEvent *event) override;
    void scrollContentsBy(int dx, int dy) override;

private:
    friend class LogViewAccessible;
    friend class LogLinkAccessible;
    using Segment = LogSegments::Segment;
    static constexpr int Margin = 4;

    // A segment laid out for drawing.
    struct Laid
    {
        std::unique_ptr<QTextLayout> layout;
        qint64 end;
        int height;
        std::vector<LinkSpan> links; // those that cross the segment
    };
    enum class Unit { Character, Word, Line };
    enum class FindStep { Here, Next, Previous };

    void aboutToWrap(QByteArrayView head, QByteArrayView tail) override;
    void wrapped(QByteArrayView head, QByteArrayView tail, qsizetype added) override;
    void updateScrollRange();
    // Marks what changed since the last frame for drawing; the pacer calls it
    // just before the window is drawn.
    void drawFrame();
    // The whole view is drawn again: in the next frame, or (for what the
    // user does) at once, unless a new entry is being put in.
    void drawAllInNextFrame();
    void drawAllSoon();
    const Laid &laidOut(const Segment &segment) const { return *laidOutShared(segment); }
    std::shared_ptr<const Laid> laidOutShared(const Segment &segment) const;
    // Calls f(segment, top, laid) for every segment in sight, top to bottom.
    using InSight =
        std::function<void(const Segment &, int top, const std::shared_ptr<const Laid> &)>;
    void forEachInSight(const InSight &f) const;
    void drawSegment(QPainter &painter, const Segment &segment, int y, const Laid &laid);

    qint64 top() const { return m_text.lineStart(0); }
    qint64 bottom() const { return m_text.lineStart(0) + m_text.size(); }
    // The text between two positions, its line breaks as "\n"; shown: as the
    // view shows it, control characters as their pictures.
    QString plainBetween(qint64 from, qint64 to) const;
    QString shownBetween(qint64 from, qint64 to) const;

    // Scrolling: the bar's value is the segment at the top, m_topOffset how
    // far it is scrolled past that segment's first row.
    void setTop(qsizetype segment, int offset);
    void scrollByPixels(int dy);
    int pageHeight() const;
    qint64 firstPositionInSight() const;
    void bringIntoSight(qint64 from, qint64 to);

    qint64 positionAt(QPointF point) const;
    // The links that cross a segment: found in the segment and as far around
    // it, within its line, as a link can be long.
    std::vector<LinkSpan> linksOf(const Segment &segment) const;
    // The link under a point of the viewport, or at a position of the log.
    std::optional<LinkSpan> linkAt(QPointF point) const;
    std::optional<LinkSpan> linkContaining(qint64 position) const;
    // The pointing hand while Ctrl is held over a link, else the text cursor.
    void showLinkCursor(QPointF point, Qt::KeyboardModifiers modifiers);
    void copyLinkAddress(const LinkSpan &link) const;
    std::pair<qint64, qint64> unitAt(qint64 position, Unit unit) const;
    void extendTo(qint64 position);
    void setSelection(qint64 anchor, qint64 cursor);
    qint64 caret() const;
    void copyTo(int mode);

    void announceInserted(QByteArrayView head, QByteArrayView tail, bool headJoinsPair,
                          bool tailJoinsPair);

    bool findStep(const QString &text, FindStep step);
    void closeFind();

    RedrawLock::FramePacer *const m_pacer;
    bool m_wrapping = false; // a new entry is being put in

    LogText m_ownText; // the log, unless the view shows another's
    LogText &m_text;
    LogSegments m_segments {m_text};
    LogOffsets m_offsets {m_text};
    // What a wrap needs to know of the text and the view as they were.
    struct BeforeWrap
    {
        LogSegments::Mark segments;
        LogOffsets::Mark offsets;
        qint64 oldFirstStart;
        qsizetype oldFirstLength;
        bool headJoinsPair;
        bool tailJoinsPair;
        bool readingFurtherDown;
        qint64 topStart;
    };
    BeforeWrap m_beforeWrap {};

    // Positions in the log, which never move: the selection stays on its
    // text when entries arrive. NoPosition: the caret is at the top.
    static constexpr qint64 NoPosition = std::numeric_limits<qint64>::min();
    qint64 m_anchor = NoPosition;
    qint64 m_cursor = NoPosition;
    // How the mouse selects: by character, or by the word or line first
    // clicked, which the selection then always holds.
    Unit m_unit = Unit::Character;
    std::pair<qint64, qint64> m_unitClicked;
    bool m_dragging = false;
    ulong m_doubleClickTime = 0;
    QPointF m_doubleClickPoint;
    bool m_doubleClicked = false;
    std::optional<LinkSpan> m_pressedLink; // Ctrl+pressed, opened if released on it
    int m_wheelDelta = 0;

    // The segments in sight, laid out, by where they begin in the log.
    mutable QHash<qint64, std::shared_ptr<const Laid>> m_laid;
    mutable int m_laidWidth = -1;
    int m_topOffset = 0;
    bool m_keepOffset = false;
    // Whether the whole log fits in sight, as the last paint from the top found.
    bool m_fits = true;
    // Lines put in front since the last frame, above what is drawn; -1 when
    // all is to be drawn again.
    qsizetype m_linesAboveDrawn = 0;
    bool m_rangeDue = false; // the bar's range waits for the next frame

    QAction *m_findAction;
    LogFindBar *m_findBar = nullptr;
    QPointer<QWidget> m_focusBeforeFind;
    QPointer<QWidget> m_typingTarget;
    QByteArray m_needle; // the find field's text, in one case, while it is open
    std::optional<qint64> m_match; // where the match found last begins
};
