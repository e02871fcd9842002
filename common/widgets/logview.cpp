/*
 * Shows a log that grows at both ends, laying out and drawing only the segments in sight. The
 * scroll bar's value is the number of the segment at the top and m_topOffset the pixels of it
 * scrolled away; forEachInSight() walks down from there for painting and finding links. A change
 * of the text comes in as aboutToWrap() and then wrapped(), which either counts the new lines in
 * m_linesAboveDrawn or asks for a full redraw; drawFrame() carries that out and paintEvent()
 * draws. Selection, links and matches are kept as positions in the log, which the code expects to
 * stay put when text is added around them.
 */
#include "logview.h"

#include "accesskeys.h"
#include "cp1252.h"
#include "linkfinder.h"
#include "logfindbar.h"
#include "logsearch.h"

#include <QAccessible>
#include <QAction>
#include <QApplication>
#include <QClipboard>
#include <QDesktopServices>
#include <QKeyEvent>
#include <QLineEdit>
#include <QMenu>
#include <QMimeData>
#include <QPaintEvent>
#include <QPainter>
#include <QScrollBar>
#include <QStyleOptionSlider>
#include <QTextBoundaryFinder>
#include <QTextLayout>
#include <QToolTip>

#include <cmath>
#include <functional>
#include <utility>

namespace {

// A scroll bar that is drawn again only when what it shows changes: a log
// that grows by a line a moment would otherwise redraw it for every line.
class LogScrollBar : public QScrollBar
{
public:
    // Remembers the slider as last drawn, so that a change of range that moves nothing visible is
    // dropped.
    LogScrollBar() : QScrollBar(Qt::Vertical) { }

protected:
    void sliderChange(SliderChange change) override
    {
        QStyleOptionSlider option;
        initStyleOption(&option);
        const QRect slider = style()->subControlRect(QStyle::CC_ScrollBar, &option,
                                                     QStyle::SC_ScrollBarSlider, this);
        const bool atMinimum = value() == minimum();
        const bool atMaximum = value() == maximum();
        // Only changes of range are dropped; a new value or step goes through. Standing at an end
        // is compared as well, because the slider's rectangle can stay equal while the value
        // leaves an end.
        if (change == SliderRangeChange && slider == m_slider && atMinimum == m_atMinimum
            && atMaximum == m_atMaximum)
            return;
        m_slider = slider;
        m_atMinimum = atMinimum;
        m_atMaximum = atMaximum;
        QScrollBar::sliderChange(change);
    }

private:
    QRect m_slider;
    bool m_atMinimum = true;
    bool m_atMaximum = true;
};

// The text of a copy or of the primary selection, made only when another
// program asks for it: selecting a whole week's log costs nothing until then.
class LazyText : public QMimeData
{
public:
    // Holds a function instead of the text. Whatever the function captures must still be usable
    // when a paste comes, perhaps long after the copy.
    explicit LazyText(std::function<QString()> text) : m_make(std::move(text)) { }

    QStringList formats() const override { return {QStringLiteral("text/plain")}; }
    bool hasFormat(const QString &mimeType) const override
    {
        return mimeType == QLatin1String("text/plain");
    }

protected:
    QVariant retrieveData(const QString &mimeType, QMetaType type) const override
    {
        if (mimeType != QLatin1String("text/plain"))
            return {};
        // Runs once: the text is kept for further requests, and clearing the function lets go of
        // what it captured. The members are mutable because Qt asks through a const method.
        if (m_make) {
            m_text = m_make();
            m_make = nullptr;
        }
        if (type.id() == QMetaType::QByteArray)
            return m_text.toUtf8();
        return m_text;
    }

private:
    mutable std::function<QString()> m_make;
    mutable QString m_text;
};

// Control characters are shown as their pictures, never acted on. One
// character for every byte.
QString forDisplay(const QByteArray &bytes)
{
    QString text = Cp1252::decode(bytes);
    for (QChar &c : text) {
        // A bell, 0x07, becomes U+2407, and DEL U+2421. Each is replaced one for one, so an index
        // in the shown text is still a byte's distance from the segment's start. Tabs stay, for
        // the layout to expand.
        if (c.unicode() < 0x20 && c != u'\t')
            c = QChar(0x2400 + c.unicode());
        else if (c.unicode() == 0x7F)
            c = QChar(0x2421);
    }
    return text;
}

// Every line break as one "\n".
QString joinLineBreaks(QString text)
{
    // The pairs go first; otherwise the CR of a CR LF would become a line break of its own and the
    // pair would count as two.
    text.replace(QLatin1String("\r\n"), QLatin1String("\n"));
    text.replace(u'\r', u'\n');
    return text;
}

// A key that types a character in a text box: printable text, and neither
// Ctrl (but for AltGr as Windows gives it, Ctrl+Alt) nor an access key.
bool typesACharacter(const QKeyEvent *event)
{
    const QString text = event->text();
    if (text.isEmpty() || !text.front().isPrint() || AccessKeys::isAccessKey(event))
        return false;
    const Qt::KeyboardModifiers modifiers = event->modifiers();
    // AltGr arrives as Ctrl+Alt on some platforms, and characters such as @ are typed with it, so
    // that pair must not count as a command.
    const bool altGr = (modifiers & Qt::ControlModifier) && (modifiers & Qt::AltModifier);
    return !(modifiers & (Qt::ControlModifier | Qt::MetaModifier)) || altGr;
}

} // namespace

LogView::LogView(QWidget *parent, LogText *text)
    : QAbstractScrollArea(parent)
    , m_pacer(new RedrawLock::FramePacer(this, [this] { drawFrame(); }))
    , m_text(text ? *text : m_ownText)
    , m_findAction(new QAction(this))
{
    // From here on the text reports its changes to this view; the destructor ends that.
    m_text.setObserver(this);
    // The scroll area takes ownership of the bar. It has to be in place before updateScrollRange()
    // sets its range.
    setVerticalScrollBar(new LogScrollBar);
    setFocusPolicy(Qt::ClickFocus);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    viewport()->setBackgroundRole(QPalette::Base);
    viewport()->setAutoFillBackground(true);
    viewport()->setCursor(Qt::IBeamCursor);
    // The cursor tells where Ctrl+click opens a link.
    viewport()->setMouseTracking(true);
    setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    setAccessibleName(QStringLiteral("Konversation"));
    updateScrollRange();

    // Ctrl+F anywhere in the window.
    m_findAction->setShortcuts(QKeySequence::Find);
    // With the window as its context the shortcut works while another widget has the focus, such
    // as the box the user types in.
    m_findAction->setShortcutContext(Qt::WindowShortcut);
    connect(m_findAction, &QAction::triggered, this, &LogView::openFind);
    addAction(m_findAction);
}

LogView::~LogView()
{
    // A text handed in by the caller can outlive the view and would otherwise go on calling a
    // destroyed object.
    m_text.setObserver(nullptr);
}

// Notes what can only be read from the old text; wrapped() takes it from m_beforeWrap after the
// change. Both update() calls there depend on these marks.
void LogView::aboutToWrap(QByteArrayView head, QByteArrayView tail)
{
    BeforeWrap &before = m_beforeWrap;
    before.segments = m_segments.mark();
    before.offsets = m_offsets.mark();
    before.oldFirstStart = m_text.lineStart(0);
    before.oldFirstLength = m_text.lineLength(0);
    // A CR at the end of the head and an LF at the top of the old text become
    // one line break, and so do a CR at the old end and an LF opening the tail.
    const bool hadText = !m_text.isEmpty();
    // With a head "abc\r" before an old "\ndef", the old LF was already shown as a line break, so
    // only "abc" is new to a screen reader.
    before.headJoinsPair = hadText && head.endsWith('\r')
        && m_text.bytes(before.oldFirstStart, before.oldFirstStart + 1) == "\n";
    // The CR may also come from the head, when the old text was empty and head and tail meet
    // directly.
    before.tailJoinsPair = tail.startsWith('\n')
        && ((hadText && m_text.bytes(bottom() - 1, bottom()) == "\r")
            || (!hadText && head.endsWith('\r')));
    QScrollBar *bar = verticalScrollBar();
    before.readingFurtherDown = bar->value() > 0 || m_topOffset > 0;
    // Kept as a position, since segment numbers shift when lines are added above.
    before.topStart = before.readingFurtherDown ? m_segments.at(bar->value()).start : 0;
}

void LogView::wrapped(QByteArrayView head, QByteArrayView tail, qsizetype added)
{
    const BeforeWrap &before = m_beforeWrap;
    // Segments and offsets come first: the announcements, the range and the new top are all worked
    // out from them.
    m_segments.update(before.segments, head, tail, added);
    m_offsets.update(before.offsets, head, tail);
    if (QAccessible::isActive())
        announceInserted(head, tail, before.headJoinsPair, before.tailJoinsPair);

    // Someone reading further down keeps what they read in sight.
    if (before.readingFurtherDown) {
        // The range has to grow before setTop(), which clamps to the bar's maximum and would stop
        // short of the shifted number.
        updateScrollRange();
        // Makes drawAllSoon() wait for the next frame while the top is moved, so that a burst of
        // entries is drawn once.
        m_wrapping = true;
        setTop(m_segments.numberOf(m_segments.containing(before.topStart)), m_topOffset);
        m_wrapping = false;
        // A tail can come into sight even though the segment at the top stays where it was.
        if (!tail.isEmpty())
            drawAllInNextFrame();
        return;
    }
    // At the top the newest entry comes into sight. While the lines already
    // drawn stay as they are, they are moved down once a frame and only the
    // new ones are laid out and drawn; lines that come and go between two
    // frames are never laid out at all.
    const bool oldLinesUnchanged = added > 0 && m_text.lineStart(added) == before.oldFirstStart
        && m_text.lineLength(added) == before.oldFirstLength;
    // At the top, the bar's range can wait for the frame too.
    m_rangeDue = true;
    // A log that fits shows its end too, so a tail would be in sight and the bar may have to
    // appear: it is drawn in full. A count below 0 means that a full redraw is already due, and
    // adding lines to it would lose that.
    if (oldLinesUnchanged && !m_fits && m_linesAboveDrawn >= 0) {
        m_linesAboveDrawn += added;
        m_pacer->changed();
        return;
    }
    drawAllInNextFrame();
}

void LogView::drawAllInNextFrame()
{
    // Below 0 means draw everything, 0 that nothing waits, and above 0 that so many new lines
    // stand above those drawn. paintEvent() puts it back to 0.
    m_linesAboveDrawn = -1;
    m_pacer->changed();
}

void LogView::announceInserted(QByteArrayView head, QByteArrayView tail, bool headJoinsPair,
                               bool tailJoinsPair)
{
    // Offsets count the text as shown, every line break one character.
    if (!head.isEmpty()) {
        QString text = shownBetween(top(), top() + head.size());
        // The head's closing CR and the old LF are one line break, which the old text already had,
        // so it is taken off what is announced.
        if (headJoinsPair)
            text.chop(1);
        if (!text.isEmpty()) {
            QAccessibleTextInsertEvent event(this, 0, text);
            QAccessible::updateAccessibility(&event);
        }
    }
    if (!tail.isEmpty()) {
        QString text = shownBetween(bottom() - tail.size(), bottom());
        if (tailJoinsPair)
            text.remove(0, 1);
        if (!text.isEmpty()) {
            // The tail's characters are the last of the log: after a CR, the tail "\nxyz" is
            // announced as "xyz" at the character count less 3.
            const qint64 offset = m_offsets.characterCount() - text.size();
            QAccessibleTextInsertEvent event(this, int(offset), text);
            QAccessible::updateAccessibility(&event);
        }
    }
}

// Runs when the pacer reaches a frame, however many changes came since the last one. The range
// goes first, because it may have been put off by wrapped().
void LogView::drawFrame()
{
    if (m_rangeDue)
        updateScrollRange();
    // The window is about to be drawn: move what is drawn below the new lines.
    if (m_linesAboveDrawn > 0) {
        int shift = 0;
        // Adds up the height of the new lines, a long line with all its segments, and stops once
        // they fill the view. Two new lines of 1 and 3 rows at 16 pixels shift the old ones by 64.
        for (Segment segment = m_segments.at(0);
             segment.isValid() && segment.line < m_linesAboveDrawn && shift < viewport()->height();
             segment = m_segments.next(segment))
            shift += laidOut(segment).height;
        if (shift < viewport()->height())
            viewport()->scroll(0, shift, viewport()->rect().adjusted(0, Margin, 0, 0));
        else
            viewport()->update();
        // Cleared before the paint event for the strip arrives; otherwise paintEvent() would take
        // the moved pixels for outdated and draw everything.
        m_linesAboveDrawn = 0;
    } else if (m_linesAboveDrawn < 0) {
        viewport()->update();
    }
}

void LogView::scrollContentsBy(int, int)
{
    // The user moved the bar, so the segment starts at its first row. setTop() sets m_keepOffset
    // to bring its own offset through this call.
    if (!m_keepOffset)
        m_topOffset = 0;
    drawAllSoon();
}

void LogView::drawAllSoon()
{
    // What a new entry moves is drawn in the next frame; what the user does,
    // at once.
    if (m_wrapping) {
        drawAllInNextFrame();
        return;
    }
    m_linesAboveDrawn = -1;
    viewport()->update();
}

// Gives a segment's layout from the cache, or makes it. The pointer is shared so that a caller's
// layout lives on when the cache is cleared or replaced meanwhile.
std::shared_ptr<const LogView::Laid> LogView::laidOutShared(const Segment &segment) const
{
    const int width = viewport()->width() - 2 * Margin;
    // Rows break by width, so none of the old layouts fits a new one.
    if (width != m_laidWidth) {
        m_laid.clear();
        m_laidWidth = width;
    }
    const auto cached = m_laid.constFind(segment.start);
    // The start alone does not tell: the last line keeps its start when a tail lengthens it, and
    // its old layout would then lack the new text.
    if (cached != m_laid.cend() && (*cached)->end == segment.end)
        return *cached;

    auto laid = std::make_shared<Laid>();
    laid->layout =
        std::make_unique<QTextLayout>(forDisplay(m_text.bytes(segment.start, segment.end)), font());
    QTextOption option;
    // Breaks between words where it can, and inside a word too long for a row; there is no
    // horizontal scroll bar to reach the rest.
    option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    laid->layout->setTextOption(option);
    // Keeps the shaped text after endLayout(), so that painting the segment again does not shape
    // it again.
    laid->layout->setCacheEnabled(true);
    // Every row is one line spacing high, so that rows scroll by whole rows.
    const int rowHeight = fontMetrics().lineSpacing();
    int rows = 0;
    laid->layout->beginLayout();
    for (QTextLine line = laid->layout->createLine(); line.isValid();
         line = laid->layout->createLine()) {
        line.setLineWidth(width);
        // Rows are placed by hand at multiples of the line spacing. linkAt(), positionAt(),
        // bringIntoSight() and rowsInSight() find a row by that same height and would miss if the
        // two differed.
        line.setPosition(QPointF(0, rows * rowHeight));
        ++rows;
    }
    laid->layout->endLayout();
    laid->end = segment.end;
    // An empty line still takes up a row.
    laid->height = std::max(rows, 1) * rowHeight;
    laid->links = linksOf(segment);
    m_laid.insert(segment.start, laid);
    return laid;
}

std::vector<LogView::LinkSpan> LogView::linksOf(const Segment &segment) const
{
    // A link that crosses the segment is no longer than MaxLength, so it
    // begins and ends within that distance of the segment.
    const qint64 lineStart = m_text.lineStart(segment.line);
    const qint64 lineEnd = lineStart + m_text.lineLength(segment.line);
    // The bytes around the segment are read too, so that an address cut in two is found whole, but
    // not beyond the line.
    const qint64 from = std::max(lineStart, segment.start - LinkFinder::MaxLength);
    const qint64 to = std::min(lineEnd, segment.end + LinkFinder::MaxLength);
    std::vector<LinkSpan> links;
    // One character for every byte: positions in the text are positions in the log.
    for (const LinkFinder::Link &link : LinkFinder::find(Cp1252::decode(m_text.bytes(from, to)))) {
        const LinkSpan span {from + link.start, from + link.start + link.length};
        // Keeps the links that share at least one byte with the segment. A link over a cut is thus
        // listed with its full span in both segments.
        if (span.end > segment.start && span.start < segment.end)
            links.push_back(span);
    }
    return links;
}

std::vector<LogView::LinkSpan> LogView::linksInSight() const
{
    std::vector<LinkSpan> links;
    forEachInSight([&](const Segment &, int, const std::shared_ptr<const Laid> &laid) {
        for (const LinkSpan &link : laid->links) {
            // A link across two segments is one link.
            if (links.empty() || !(links.back() == link))
                links.push_back(link);
        }
    });
    return links;
}

std::optional<LogView::LinkSpan> LogView::linkAt(QPointF point) const
{
    const int row = fontMetrics().lineSpacing();
    std::optional<LinkSpan> found;
    forEachInSight([&](const Segment &segment, int y, const std::shared_ptr<const Laid> &laid) {
        if (found || laid->links.empty() || point.y() < y || point.y() >= y + laid->height)
            return;
        const int index = int((point.y() - y) / row);
        if (index >= laid->layout->lineCount())
            return;
        // The character under the point, not the nearest place between two.
        const QTextLine line = laid->layout->lineAt(index);
        const qreal x = point.x() - Margin;
        // To the right of a row's text there is no link, even if the row ends in one.
        if (x < line.x() || x >= line.x() + line.naturalTextWidth())
            return;
        const qint64 at = segment.start + line.xToCursor(x, QTextLine::CursorOnCharacter);
        for (const LinkSpan &link : laid->links) {
            if (at >= link.start && at < link.end)
                found = link;
        }
    });
    return found;
}

std::optional<LogView::LinkSpan> LogView::linkContaining(qint64 position) const
{
    if (m_text.isEmpty())
        return std::nullopt;
    for (const LinkSpan &link : laidOut(m_segments.containing(position)).links) {
        if (position >= link.start && position < link.end)
            return link;
    }
    return std::nullopt;
}

void LogView::openLink(const LinkSpan &link) const
{
    const QUrl url = LinkFinder::urlOf(addressOf(link));
    // Only what the link finder took for a web address ever gets here.
    if (url.scheme() == QLatin1String("http") || url.scheme() == QLatin1String("https"))
        QDesktopServices::openUrl(url);
}

void LogView::copyLinkAddress(const LinkSpan &link) const
{
    QGuiApplication::clipboard()->setText(addressOf(link), QClipboard::Clipboard);
}

void LogView::showLinkCursor(QPointF point, Qt::KeyboardModifiers modifiers)
{
    const bool onLink = (modifiers & Qt::ControlModifier) && linkAt(point);
    viewport()->setCursor(onLink ? Qt::PointingHandCursor : Qt::IBeamCursor);
}

void LogView::forEachInSight(const InSight &f) const
{
    const int height = viewport()->height();
    // The first segment begins above the view by the pixels scrolled away: with an offset of 30
    // its third row of 15 pixels is the first one in sight.
    int y = Margin - m_topOffset;
    for (Segment segment = m_segments.at(verticalScrollBar()->value());
         segment.isValid() && y < height; segment = m_segments.next(segment)) {
        // Held here while f runs, so the layout stays alive even if f causes the cache to change.
        const std::shared_ptr<const Laid> laid = laidOutShared(segment);
        f(segment, y, laid);
        y += laid->height;
    }
}

QString LogView::lineText(qsizetype index) const
{
    return Cp1252::decode(m_text.line(index, m_text.lineLength(index)));
}

QString LogView::plainBetween(qint64 from, qint64 to) const
{
    // For copying: control characters keep their values here, whereas shownBetween() gives the
    // pictures seen on the screen.
    return joinLineBreaks(Cp1252::decode(m_text.bytes(from, to)));
}

QString LogView::shownBetween(qint64 from, qint64 to) const
{
    // Line breaks are joined first, as a CR left in the text would be turned into its picture
    // below.
    QString text = joinLineBreaks(Cp1252::decode(m_text.bytes(from, to)));
    for (QChar &c : text) {
        if (c.unicode() < 0x20 && c != u'\t' && c != u'\n')
            c = QChar(0x2400 + c.unicode());
        else if (c.unicode() == 0x7F)
            c = QChar(0x2421);
    }
    return text;
}

QString LogView::plainText() const
{
    return plainBetween(top(), bottom());
}

bool LogView::hasSelection() const
{
    // An anchor equal to the cursor is a bare caret, as a plain click leaves it.
    return m_anchor != NoPosition && m_anchor != m_cursor;
}

QString LogView::selectedText() const
{
    if (!hasSelection())
        return QString();
    return plainBetween(std::min(m_anchor, m_cursor), std::max(m_anchor, m_cursor));
}

qint64 LogView::caret() const
{
    return m_cursor == NoPosition ? top() : m_cursor;
}

void LogView::setSelection(qint64 anchor, qint64 cursor)
{
    // Leaving early when nothing changes spares redraws, signals and screen reader events while
    // the mouse moves within one character.
    if (anchor == m_anchor && cursor == m_cursor)
        return;
    const bool hadSelection = hasSelection();
    m_anchor = anchor;
    m_cursor = cursor;
    viewport()->update();
    emit selectionChanged();
    if (!QAccessible::isActive())
        return;
    QAccessibleTextCursorEvent caretMoved(this, int(m_offsets.offsetOf(cursor)));
    QAccessible::updateAccessibility(&caretMoved);
    // Also sent when a selection has just gone, so that a screen reader learns that it is now
    // empty.
    if (hadSelection || hasSelection()) {
        QAccessibleTextSelectionEvent selected(this,
                                               int(m_offsets.offsetOf(std::min(anchor, cursor))),
                                               int(m_offsets.offsetOf(std::max(anchor, cursor))));
        QAccessible::updateAccessibility(&selected);
    }
}

void LogView::selectAll()
{
    setSelection(top(), bottom());
    copyTo(QClipboard::Selection);
}

void LogView::copyTo(int mode)
{
    QClipboard *clipboard = QGuiApplication::clipboard();
    if (!hasSelection() || (mode == QClipboard::Selection && !clipboard->supportsSelection()))
        return;
    const qint64 from = std::min(m_anchor, m_cursor);
    const qint64 to = std::max(m_anchor, m_cursor);
    // The text is made when it is asked for, from the two positions. If the view is gone by then,
    // the paste is empty.
    clipboard->setMimeData(new LazyText([view = QPointer<LogView>(this), from, to] {
                               return view ? view->plainBetween(from, to) : QString();
                           }),
                           QClipboard::Mode(mode));
}

void LogView::updateScrollRange()
{
    // One step of the bar is one segment, an ordinary line one: any segment
    // can stand at the top. A log that fits needs no bar.
    m_rangeDue = false;
    QScrollBar *bar = verticalScrollBar();
    const int rows = std::max(1, viewport()->height() / fontMetrics().lineSpacing());
    const qsizetype segments = m_segments.count();
    // m_fits is what the last paint at the top measured and may be out of date. More segments than
    // rows cannot fit, as each takes at least a row: 300 pixels at 15 a row hold 20 segments at
    // most.
    const bool fits = m_fits && segments <= rows;
    bar->setRange(0, fits ? 0 : int(std::max<qsizetype>(0, segments - 1)));
    bar->setPageStep(rows);
    bar->setSingleStep(1);
}

void LogView::setTop(qsizetype segment, int offset)
{
    // The segment is clamped to the bar's maximum, so a range put off by wrapped() has to be
    // brought up to date first.
    if (m_rangeDue)
        updateScrollRange();
    QScrollBar *bar = verticalScrollBar();
    segment = std::clamp<qsizetype>(segment, 0, bar->maximum());
    if (bar->maximum() == 0)
        offset = 0;
    const bool same = bar->value() == segment;
    m_topOffset = std::max(0, offset);
    // setValue() calls scrollContentsBy() before it returns, and that would set the offset just
    // stored back to 0.
    m_keepOffset = true;
    bar->setValue(int(segment));
    m_keepOffset = false;
    // A bar told its present value reports nothing, so a change of the offset alone must ask for
    // its redraw here.
    if (same)
        drawAllSoon();
}

// Moves the top by pixels, down for a positive dy, stepping over segments by their real heights.
// With 15 pixels a row, an offset of 15 in a segment of 30 and dy = 30 give 45, which becomes 15
// in the next segment.
void LogView::scrollByPixels(int dy)
{
    if (m_rangeDue)
        updateScrollRange();
    const qsizetype maximum = verticalScrollBar()->maximum();
    qsizetype number = verticalScrollBar()->value();
    Segment segment = m_segments.at(number);
    int offset = m_topOffset + dy;
    // Upwards, each segment entered adds its height: from offset 0, dy = -15 into one of 45 pixels
    // gives 30, its last row. Above the log's first segment the offset stops at 0.
    while (offset < 0 && number > 0) {
        segment = m_segments.previous(segment);
        --number;
        offset += laidOut(segment).height;
    }
    offset = std::max(offset, 0);
    while (number < maximum && offset >= laidOut(segment).height) {
        offset -= laidOut(segment).height;
        segment = m_segments.next(segment);
        ++number;
    }
    // The last segment can stand at the top, its last row in sight.
    if (number == maximum)
        offset = std::min(offset, laidOut(segment).height - fontMetrics().lineSpacing());
    setTop(number, offset);
}

int LogView::pageHeight() const
{
    const int row = fontMetrics().lineSpacing();
    // Whole rows only, and at least one: 310 pixels at 15 a row scroll by 300, so no row is left
    // cut at the edge.
    return std::max(1, viewport()->height() / row) * row;
}

qint64 LogView::firstPositionInSight() const
{
    return positionAt(QPointF(Margin, 0));
}

void LogView::bringIntoSight(qint64 from, qint64 to)
{
    if (m_rangeDue)
        updateScrollRange();
    const int row = fontMetrics().lineSpacing();
    const int height = viewport()->height();
    auto rowOf = [](const Laid &laid, qint64 at) {
        const QTextLine line = laid.layout->lineForTextPosition(int(at));
        return line.isValid() ? line.lineNumber() : 0;
    };
    bool inSight = false;
    forEachInSight([&](const Segment &segment, int y, const std::shared_ptr<const Laid> &laid) {
        // Counts as in sight only if the match lies within one segment and the row where it begins
        // is fully in view. A match across a cut is therefore scrolled to each time.
        if (from >= segment.start && to <= segment.end) {
            const int rowTop = y + rowOf(*laid, from - segment.start) * row;
            inSight = inSight || (rowTop >= 0 && rowTop + row <= height);
        }
    });
    if (inSight)
        return;
    // Out of sight: the row of the match comes a third of the way down.
    const Segment segment = m_segments.containing(from);
    setTop(m_segments.numberOf(segment), rowOf(laidOut(segment), from - segment.start) * row);
    // The match's row stands at the top now; scrolling back puts rows above it: 300 pixels at 15 a
    // row give 20 / 3 = 6 rows, or 90 pixels.
    scrollByPixels(-(height / row / 3) * row);
}

void LogView::paintEvent(QPaintEvent *event)
{
    QRect exposed = event->rect();
    if (exposed.contains(viewport()->rect())) {
        m_linesAboveDrawn = 0; // everything is drawn afresh
    } else if (m_linesAboveDrawn != 0) {
        // What is drawn is not what the moved pixels assume: draw it all.
        m_linesAboveDrawn = 0;
        exposed = viewport()->rect();
        // Painting is clipped to the region of this event, so a wider rectangle alone would not
        // reach the rest; another event for the whole view has to follow.
        viewport()->update();
    }
    QPainter painter(viewport());
    // A row scrolled partly out at the top leaves the margin blank.
    painter.setClipRect(viewport()->rect().adjusted(0, Margin, 0, 0));

    // Every segment in sight is placed; only those in the exposed part are drawn.
    QHash<qint64, std::shared_ptr<const Laid>> inSight;
    Segment last;
    int y = Margin - m_topOffset;
    forEachInSight([&](const Segment &segment, int top, const std::shared_ptr<const Laid> &laid) {
        // Segments outside the exposed part are noted as well: the cache is replaced by this list,
        // and leaving them out would mean laying them out again at the next paint.
        inSight.insert(segment.start, laid);
        if (QRect(0, top, viewport()->width(), laid->height).intersects(exposed))
            drawSegment(painter, segment, top, *laid);
        last = segment;
        y = top + laid->height;
    });
    // Segments that went out of sight are laid out again if they come back.
    m_laid = std::move(inSight);

    // Whether the log fits can only be judged from its very top, with the last segment in sight
    // and its end within the view.
    if (verticalScrollBar()->value() == 0 && m_topOffset == 0) {
        const bool fits =
            last.isValid() && !m_segments.next(last).isValid() && y <= viewport()->height();
        if (fits != m_fits) {
            m_fits = fits;
            // Queued, since showing or hiding the bar changes the viewport's width, which must not
            // happen in the middle of painting.
            QMetaObject::invokeMethod(this, &LogView::updateScrollRange, Qt::QueuedConnection);
        }
    }
}

void LogView::drawSegment(QPainter &painter, const Segment &segment, int y, const Laid &laid)
{
    QList<QTextLayout::FormatRange> formats;
    // Cuts a span of log positions down to this segment and makes it relative to the segment's
    // start, as the layout expects. Spans that fall outside it vanish.
    auto mark = [&](qint64 from, qint64 to, const QTextCharFormat &format) {
        from = std::max(from, segment.start);
        to = std::min(to, segment.end);
        if (to > from)
            formats.append({int(from - segment.start), int(to - from), format});
    };
    if (!m_needle.isEmpty()) {
        const qint64 lineStart = m_text.lineStart(segment.line);
        const qint64 lineEnd = lineStart + m_text.lineLength(segment.line);
        QTextCharFormat match;
        match.setBackground(QColor(255, 224, 110));
        for (const qint64 start :
             LogSearch::within(m_text, m_needle, segment.start, segment.end, lineStart, lineEnd))
            mark(start, start + m_needle.size(), match);
    }
    if (!laid.links.empty()) {
        QTextCharFormat link;
        link.setForeground(palette().link());
        link.setFontUnderline(true);
        for (const LinkSpan &span : laid.links)
            mark(span.start, span.end, link);
    }
    const bool selection = hasSelection();
    const qint64 selectionStart = std::min(m_anchor, m_cursor);
    const qint64 selectionEnd = std::max(m_anchor, m_cursor);
    if (selection) {
        QTextCharFormat selected;
        selected.setBackground(palette().highlight());
        selected.setForeground(palette().highlightedText());
        mark(selectionStart, selectionEnd, selected);
    }
    painter.setPen(palette().text().color());
    laid.layout->draw(&painter, QPointF(Margin, y), formats);

    // A selected line break shows as a space's width after its line.
    const bool endsLine =
        segment.end == m_text.lineStart(segment.line) + m_text.lineLength(segment.line)
        && segment.line + 1 < m_text.lineCount();
    // The break begins at segment.end, so the selection has to reach past that position, not just
    // up to it.
    if (selection && endsLine && selectionStart <= segment.end && selectionEnd > segment.end
        && laid.layout->lineCount() > 0) {
        const QTextLine last = laid.layout->lineAt(laid.layout->lineCount() - 1);
        painter.fillRect(QRectF(Margin + last.naturalTextWidth(), y + last.y(),
                                fontMetrics().horizontalAdvance(u' '), last.height()),
                         palette().highlight());
    }
}

QStringList LogView::rowsInSight() const
{
    QStringList rows;
    const int row = fontMetrics().lineSpacing();
    forEachInSight([&](const Segment &, int y, const std::shared_ptr<const Laid> &laid) {
        const QString text = laid->layout->text();
        for (int i = 0; i < laid->layout->lineCount(); ++i) {
            const QTextLine line = laid->layout->lineAt(i);
            const int rowTop = y + i * row;
            // A row counts even if only part of it shows below the margin or above the lower edge.
            if (rowTop + row > Margin && rowTop < viewport()->height())
                rows.append(text.mid(line.textStart(), line.textLength()));
        }
        if (laid->layout->lineCount() == 0 && y + row > Margin)
            rows.append(QString());
    });
    return rows;
}

void LogView::resizeEvent(QResizeEvent *event)
{
    QAbstractScrollArea::resizeEvent(event);
    updateScrollRange();
    if (m_findBar) {
        const QRect area = viewport()->geometry();
        // QRect::right() is the last pixel inside, hence the + 1: a viewport 400 wide from 0 and a
        // bar 150 wide give x = 248, two pixels in from the edge.
        m_findBar->move(area.right() + 1 - m_findBar->width() - 2,
                        area.bottom() + 1 - m_findBar->height() - 2);
    }
}

void LogView::changeEvent(QEvent *event)
{
    if (event->type() == QEvent::FontChange) {
        // The layouts were made in the old font, and the line spacing that sets rows and page step
        // may have changed too.
        m_laid.clear();
        m_laidWidth = -1;
        updateScrollRange();
    }
    QAbstractScrollArea::changeEvent(event);
}

qint64 LogView::positionAt(QPointF point) const
{
    const int row = fontMetrics().lineSpacing();
    // A point below the view counts as its last pixel row, so a drag past the edge takes the last
    // row in sight and not text further down.
    const double y = std::min(point.y(), double(viewport()->height() - 1));
    int top = Margin - m_topOffset;
    for (Segment segment = m_segments.at(verticalScrollBar()->value());;) {
        const Laid &laid = laidOut(segment);
        const Segment next = m_segments.next(segment);
        if (y < top + laid.height || !next.isValid()) {
            // Below the last segment the answer is the end of the log's text; a segment without
            // rows has only its start to give.
            if (y >= top + laid.height || laid.layout->lineCount() == 0)
                return y >= top + laid.height ? segment.end : segment.start;
            const int index =
                std::clamp(int(std::floor((y - top) / row)), 0, laid.layout->lineCount() - 1);
            return segment.start + laid.layout->lineAt(index).xToCursor(point.x() - Margin);
        }
        top += laid.height;
        segment = next;
    }
}

std::pair<qint64, qint64> LogView::unitAt(qint64 position, Unit unit) const
{
    if (unit == Unit::Line) {
        const qsizetype line = m_segments.lineAt(position);
        // The line break belongs to the unit, so a selection by lines includes it; the last line
        // reaches to the end of the log.
        const qint64 end = line + 1 < m_text.lineCount() ? m_text.lineStart(line + 1) : bottom();
        return {m_text.lineStart(line), end};
    }
    if (unit == Unit::Character)
        return {position, position};
    // A word, or the run of spaces between two.
    const Segment segment = m_segments.containing(position);
    const QString text = forDisplay(m_text.bytes(segment.start, segment.end));
    if (text.isEmpty())
        return {position, position};
    const qsizetype at = std::clamp<qint64>(position - segment.start, 0, text.size());
    QTextBoundaryFinder finder(QTextBoundaryFinder::Word, text);
    // One past the character, so that its own word is found even from the first letter: in "hej
    // du", 4 is the d, and the boundary before 5 is 4, whereas the one before 4 is 3.
    finder.setPosition(std::min(at + 1, text.size()));
    const qsizetype start = std::max<qsizetype>(finder.toPreviousBoundary(), 0);
    finder.setPosition(start);
    qsizetype end = finder.toNextBoundary();
    if (end < 0)
        end = text.size();
    return {segment.start + start, segment.start + end};
}

void LogView::extendTo(qint64 position)
{
    if (m_unit == Unit::Character) {
        setSelection(m_anchor, position);
        return;
    }
    // A word or line selection always holds the one first clicked.
    const auto [from, to] = unitAt(position, m_unit);
    // Dragging back swaps the ends: with the word [4, 6) clicked and the mouse on [0, 3), the
    // anchor is 6 and the cursor 0. Dragging on to [7, 10) gives 4 and 10.
    if (from < m_unitClicked.first)
        setSelection(m_unitClicked.second, from);
    else
        setSelection(m_unitClicked.first, std::max(to, m_unitClicked.second));
}

void LogView::mousePressEvent(QMouseEvent *event)
{
    if (event->button() != Qt::LeftButton) {
        QAbstractScrollArea::mousePressEvent(event);
        return;
    }
    // Ctrl+click on a link opens it, once the button is released on it; any
    // other click selects.
    m_pressedLink.reset();
    if (event->modifiers() & Qt::ControlModifier) {
        // While a link is held down neither the selection nor the caret changes;
        // mouseReleaseEvent() decides what becomes of it.
        m_pressedLink = linkAt(event->position());
        if (m_pressedLink)
            return;
    }
    const qint64 position = positionAt(event->position());
    // Qt has no event for a third click: it comes as an ordinary press, known by following the
    // double click closely in time and place.
    const bool tripleClick = m_doubleClicked
        && event->timestamp() - m_doubleClickTime < ulong(QApplication::doubleClickInterval())
        && (event->position() - m_doubleClickPoint).manhattanLength()
            < QApplication::startDragDistance();
    m_doubleClicked = false;
    // The user has chosen a new place, so the next search starts from the click and not from the
    // last match.
    m_match.reset();
    m_dragging = true;
    if (tripleClick) {
        m_unit = Unit::Line;
        m_unitClicked = unitAt(position, Unit::Line);
        setSelection(m_unitClicked.first, m_unitClicked.second);
        return;
    }
    m_unit = Unit::Character;
    if (event->modifiers() & Qt::ShiftModifier)
        setSelection(m_anchor == NoPosition ? top() : m_anchor, position);
    else
        setSelection(position, position);
}

void LogView::mouseDoubleClickEvent(QMouseEvent *event)
{
    if (event->button() != Qt::LeftButton) {
        QAbstractScrollArea::mouseDoubleClickEvent(event);
        return;
    }
    // The second click of a Ctrl+double click opens nothing more.
    if ((event->modifiers() & Qt::ControlModifier) && linkAt(event->position())) {
        m_pressedLink.reset();
        return;
    }
    m_unit = Unit::Word;
    m_unitClicked = unitAt(positionAt(event->position()), Unit::Word);
    setSelection(m_unitClicked.first, m_unitClicked.second);
    m_doubleClicked = true;
    m_doubleClickTime = event->timestamp();
    m_doubleClickPoint = event->position();
    m_dragging = true;
    m_match.reset();
}

void LogView::mouseMoveEvent(QMouseEvent *event)
{
    if (event->buttons() == Qt::NoButton)
        showLinkCursor(event->position(), event->modifiers());
    // A drag that began on a link selects nothing.
    if (!m_dragging || m_pressedLink || !(event->buttons() & Qt::LeftButton))
        return;
    // Dragging past an edge scrolls a row at a time.
    const QPointF point = event->position();
    if (point.y() < 0)
        scrollByPixels(-fontMetrics().lineSpacing());
    else if (point.y() >= viewport()->height())
        scrollByPixels(fontMetrics().lineSpacing());
    extendTo(positionAt(point));
}

void LogView::mouseReleaseEvent(QMouseEvent *event)
{
    if (event->button() == Qt::LeftButton && m_pressedLink) {
        // Cleared before the link is opened, so the press is used up either way. Releasing the
        // button anywhere else opens nothing.
        const LinkSpan pressed = *std::exchange(m_pressedLink, std::nullopt);
        if (linkAt(event->position()) == pressed)
            openLink(pressed);
        return;
    }
    if (event->button() != Qt::LeftButton || !m_dragging) {
        QAbstractScrollArea::mouseReleaseEvent(event);
        return;
    }
    m_dragging = false;
    // A finished drag fills the primary selection, for pasting with the middle button; after a
    // plain click copyTo() finds nothing selected and leaves it alone.
    copyTo(QClipboard::Selection);
}

void LogView::wheelEvent(QWheelEvent *event)
{
    // Rows as the desktop sets them per notch; smooth wheels add up to notches.
    m_wheelDelta += event->angleDelta().y();
    const int notches = m_wheelDelta / QWheelEvent::DefaultDeltasPerStep;
    // The rest is carried over: three deltas of 50 make 150, one notch of 120 with 30 left.
    // Division rounds towards 0, so it works the same in both directions.
    m_wheelDelta -= notches * QWheelEvent::DefaultDeltasPerStep;
    if (notches != 0)
        scrollByPixels(-notches * QApplication::wheelScrollLines() * fontMetrics().lineSpacing());
    // Accepted even when nothing moved, so that a widget around the view does not scroll instead.
    event->accept();
}

void LogView::contextMenuEvent(QContextMenuEvent *event)
{
    // The link under the mouse, or, from the keyboard, the one at the caret.
    const std::optional<LinkSpan> link = event->reason() == QContextMenuEvent::Mouse
        ? linkAt(viewport()->mapFromGlobal(event->globalPos()))
        : m_cursor != NoPosition ? linkContaining(std::min(m_anchor, m_cursor))
                                 : std::nullopt;
    QMenu menu(this);
    if (link) {
        QAction *open = menu.addAction(QStringLiteral("&Öppna länk"), this,
                                       [this, at = *link] { openLink(at); });
        open->setObjectName(QStringLiteral("openLink"));
        QAction *address = menu.addAction(QStringLiteral("Kopiera &länkadress"), this,
                                          [this, at = *link] { copyLinkAddress(at); });
        address->setObjectName(QStringLiteral("copyLinkAddress"));
        menu.addSeparator();
    }
    // The same words as the toolkit's own Swedish text boxes.
    QAction *copy =
        menu.addAction(QStringLiteral("&Kopiera"), this, [this] { copyTo(QClipboard::Clipboard); });
    copy->setObjectName(QStringLiteral("copy"));
    copy->setShortcut(QKeySequence::Copy);
    copy->setEnabled(hasSelection());
    menu.addSeparator();
    QAction *all = menu.addAction(QStringLiteral("Markera alla"), this, &LogView::selectAll);
    all->setObjectName(QStringLiteral("selectAll"));
    all->setShortcut(QKeySequence::SelectAll);
    all->setEnabled(!m_text.isEmpty());
    menu.exec(event->globalPos());
}

bool LogView::viewportEvent(QEvent *event)
{
    if (event->type() == QEvent::ToolTip) {
        const auto *help = static_cast<QHelpEvent *>(event);
        if (linkAt(help->pos()))
            QToolTip::showText(help->globalPos(),
                               QStringLiteral("Ctrl+klicka för att öppna länken"), viewport());
        else
            QToolTip::hideText();
        return true;
    }
    return QAbstractScrollArea::viewportEvent(event);
}

void LogView::keyReleaseEvent(QKeyEvent *event)
{
    if (event->key() == Qt::Key_Control)
        showLinkCursor(viewport()->mapFromGlobal(QCursor::pos()),
                       event->modifiers() & ~Qt::ControlModifier);
    QAbstractScrollArea::keyReleaseEvent(event);
}

void LogView::keyPressEvent(QKeyEvent *event)
{
    // No return here: Ctrl alone only changes the cursor, and the event goes on as any other key.
    if (event->key() == Qt::Key_Control)
        showLinkCursor(viewport()->mapFromGlobal(QCursor::pos()),
                       event->modifiers() | Qt::ControlModifier);
    if (event->matches(QKeySequence::Copy)) {
        copyTo(QClipboard::Clipboard);
        return;
    }
    if (event->matches(QKeySequence::SelectAll)) {
        selectAll();
        return;
    }
    const int row = fontMetrics().lineSpacing();
    switch (event->key()) {
    case Qt::Key_Up:
        scrollByPixels(-row);
        return;
    case Qt::Key_Down:
        scrollByPixels(row);
        return;
    case Qt::Key_PageUp:
        scrollByPixels(-pageHeight());
        return;
    case Qt::Key_PageDown:
        scrollByPixels(pageHeight());
        return;
    case Qt::Key_Home:
        // With value and offset at 0 the view follows new entries again; see readingFurtherDown.
        setTop(0, 0);
        return;
    case Qt::Key_End:
        // Puts the last segment at the top of the view, the furthest that the bar goes.
        setTop(verticalScrollBar()->maximum(), 0);
        return;
    default:
        if (m_typingTarget && typesACharacter(event)) {
            m_typingTarget->setFocus(Qt::OtherFocusReason);
            // The event is passed on after the focus has moved, so the character that caused the
            // move is typed as well.
            QCoreApplication::sendEvent(m_typingTarget, event);
            return;
        }
        QAbstractScrollArea::keyPressEvent(event);
    }
}

void LogView::openFind()
{
    if (!m_findBar) {
        m_findBar = new LogFindBar(this);
        connect(m_findBar, &LogFindBar::textEdited, this,
                [this](const QString &text) { findStep(text, FindStep::Here); });
        connect(m_findBar, &LogFindBar::nextRequested, this,
                [this] { findStep(m_findBar->field()->text(), FindStep::Next); });
        connect(m_findBar, &LogFindBar::previousRequested, this,
                [this] { findStep(m_findBar->field()->text(), FindStep::Previous); });
        connect(m_findBar, &LogFindBar::closeRequested, this, &LogView::closeFind);
        m_findBar->adjustSize();
    }
    QWidget *focus = QApplication::focusWidget();
    // With Ctrl+F pressed again in the bar, the focus is in its own field; noting that would make
    // closeFind() give the focus to a hidden widget.
    if (focus && !m_findBar->isAncestorOf(focus))
        m_focusBeforeFind = focus;
    const QRect area = viewport()->geometry();
    m_findBar->move(area.right() + 1 - m_findBar->width() - 2,
                    area.bottom() + 1 - m_findBar->height() - 2);
    m_findBar->show();
    m_findBar->raise();
    m_findBar->field()->setFocus(Qt::ShortcutFocusReason);
    m_findBar->field()->selectAll();
    // The field still holds the last text searched for, so its matches are marked again at once.
    m_needle = LogSearch::needle(m_findBar->field()->text());
    viewport()->update();
}

void LogView::closeFind()
{
    m_findBar->hide();
    // Without a needle drawSegment() marks no matches. The selection and m_match stay, so a later
    // search goes on from there.
    m_needle.clear();
    viewport()->update();
    if (m_focusBeforeFind)
        m_focusBeforeFind->setFocus(Qt::OtherFocusReason);
}

bool LogView::find(const QString &text, bool backward)
{
    return findStep(text, backward ? FindStep::Previous : FindStep::Next);
}

bool LogView::findStep(const QString &text, FindStep step)
{
    const QByteArray needle = LogSearch::needle(text);
    // Matches are marked only while the bar is open; a find() without it just selects.
    if (m_findBar && m_findBar->isVisible()) {
        m_needle = needle;
        viewport()->update();
    }
    // From the match found last; else from where the user clicked, else from
    // what is in sight.
    const qint64 from = m_match  ? *m_match
        : m_cursor != NoPosition ? std::min(m_anchor, m_cursor)
                                 : firstPositionInSight();
    std::optional<qint64> found;
    switch (step) {
    case FindStep::Here:
        // Starts at the present match itself, so typing on keeps it as long as it still fits: "ho"
        // found at 100 is tried at 100 again for "hol".
        found = LogSearch::forward(m_text, needle, from);
        break;
    case FindStep::Next:
        // One byte on from a match, or the same one would be found again; overlapping matches are
        // still met. Without a match, the starting place itself may be the answer.
        found = LogSearch::forward(m_text, needle, m_match ? from + 1 : from);
        break;
    case FindStep::Previous:
        found = LogSearch::backward(m_text, needle, from);
        break;
    }
    if (m_findBar)
        m_findBar->setFound(found.has_value());
    if (!found)
        return false;
    setSelection(*found, *found + needle.size());
    // Kept for the next step. A search that finds nothing leaves the earlier match in place, so
    // the following one starts from there.
    m_match = found;
    bringIntoSight(*found, *found + needle.size());
    return true;
}
