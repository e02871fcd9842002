/*
 * Answers what assistive technology asks about the log view by translating between two ways of
 * counting: positions, which the view works with, and character offsets, in which a line break
 * counts as one. Offsets that come in are turned into positions by the view's m_offsets, and
 * positions going out are turned back the same way. Links are numbered after the child widgets;
 * their interfaces live in Qt's accessibility cache, while the log view's interface keeps the ids
 * and has to delete them. A link's interface holds a span and a guarded pointer to the view, and
 * works out its offsets and rectangle anew when asked.
 */
#include "logaccessible.h"

#include "linkfinder.h"
#include "logview.h"
#include "statusline.h"

#include <algorithm>

#include <QScrollBar>
#include <QTextBoundaryFinder>
#include <QTextLayout>

namespace {

// Qt calls this with the name of an object's class and then those of its base classes, until some
// factory returns an interface. The casts rest on that name alone, so a string here must match the
// class that it is cast to.
QAccessibleInterface *chatWindowsFactory(const QString &className, QObject *object)
{
    if (className == QLatin1String("LogView"))
        return new LogViewAccessible(static_cast<LogView *>(object));
    if (className == QLatin1String("StatusLine"))
        return new StatusLineAccessible(static_cast<StatusLine *>(object));
    // Qt gives a plain widget the role of a filler, also when it is a
    // window: the main windows are windows to a screen reader too.
    if (className == QLatin1String("QWidget") && object->isWidgetType()
        && static_cast<QWidget *>(object)->isWindow())
        return new QAccessibleWidget(static_cast<QWidget *>(object), QAccessible::Window);
    // Null passes the object on to the other factories, Qt's own among them.
    return nullptr;
}

} // namespace

// Has to run before Qt is first asked about a log view: Qt keeps the interface it has made for an
// object and would not replace it afterwards.
void LogViewAccessible::install()
{
    // The initialiser of a static local runs once, so later calls do not install the factory
    // again.
    static const bool installed = [] {
        QAccessible::installFactory(chatWindowsFactory);
        return true;
    }();
    Q_UNUSED(installed);
}

LogViewAccessible::LogViewAccessible(LogView *view)
    : QAccessibleWidget(view, QAccessible::EditableText)
{ }

LogViewAccessible::~LogViewAccessible()
{
    // A link's interface has no QObject whose end would make Qt drop it, so the ids kept here are
    // what frees them.
    for (const auto &[link, id] : m_links)
        QAccessible::deleteAccessibleInterface(id);
}

// Counting also cleans up: although const, it deletes the interfaces of links no longer in sight.
// A pointer that child() gave out for such a link must not be used after this call.
int LogViewAccessible::childCount() const
{
    // Links that went out of sight are let go.
    const std::vector<LogView::LinkSpan> links = view()->linksInSight();
    for (auto kept = m_links.begin(); kept != m_links.end();) {
        const LogView::LinkSpan span {kept->first.first, kept->first.second};
        if (std::find(links.begin(), links.end(), span) == links.end()) {
            QAccessible::deleteAccessibleInterface(kept->second);
            // erase() returns the entry after the erased one, so the loop steps on by itself only
            // when it keeps an entry.
            kept = m_links.erase(kept);
        } else {
            ++kept;
        }
    }
    // The base is named outright, here and below, to count the widgets without the links.
    return QAccessibleWidget::childCount() + int(links.size());
}

QAccessibleInterface *LogViewAccessible::child(int index) const
{
    // With 2 widgets and 3 links, indexes 0 and 1 are widgets, 2 to 4 are links, and 5 gives null.
    const int widgets = QAccessibleWidget::childCount();
    if (index < widgets)
        return QAccessibleWidget::child(index);
    const std::vector<LogView::LinkSpan> links = view()->linksInSight();
    if (index - widgets >= int(links.size()))
        return nullptr;
    return linkInterface(links[std::size_t(index - widgets)]);
}

int LogViewAccessible::indexOfChild(const QAccessibleInterface *child) const
{
    // Anything but a link, null included, fails this cast and is left to the base class.
    const auto *link = dynamic_cast<const LogLinkAccessible *>(child);
    if (!link)
        return QAccessibleWidget::indexOfChild(child);
    const std::vector<LogView::LinkSpan> links = view()->linksInSight();
    // Links are compared by their spans, not by pointer. One that has gone out of sight is no
    // longer a child and gives -1.
    const auto found = std::find(links.begin(), links.end(), link->link());
    if (found == links.end())
        return -1;
    return QAccessibleWidget::childCount() + int(found - links.begin());
}

QAccessibleInterface *LogViewAccessible::childAt(int x, int y) const
{
    const LogView *v = view();
    // The point comes in screen coordinates, while linkAt() takes those of the viewport. Links are
    // tried first, because they lie on a widget that the base could answer with instead.
    const std::optional<LogView::LinkSpan> link =
        v->linkAt(v->viewport()->mapFromGlobal(QPoint(x, y)));
    return link ? linkInterface(*link) : QAccessibleWidget::childAt(x, y);
}

// Gives the same interface for the same span for as long as the link is kept, so that a reader can
// recognise a link it has met before.
QAccessibleInterface *LogViewAccessible::linkInterface(const LogView::LinkSpan &link) const
{
    const auto key = std::make_pair(link.start, link.end);
    const auto kept = m_links.find(key);
    if (kept != m_links.end())
        return QAccessible::accessibleInterface(kept->second);
    auto *made = new LogLinkAccessible(view(), link);
    // Registering hands the interface over to Qt's cache. From then on it is freed through its id,
    // not with delete.
    m_links.emplace(key, QAccessible::registerAccessibleInterface(made));
    return made;
}

LogView *LogViewAccessible::view() const
{
    return static_cast<LogView *>(widget());
}

void *LogViewAccessible::interface_cast(QAccessible::InterfaceType type)
{
    // The caller turns the void pointer straight back into a QAccessibleTextInterface. That is a
    // second base class at another address than the object's start, so the cast must come before
    // the conversion to void.
    if (type == QAccessible::TextInterface)
        return static_cast<QAccessibleTextInterface *>(this);
    return QAccessibleWidget::interface_cast(type);
}

QAccessible::State LogViewAccessible::state() const
{
    QAccessible::State state = QAccessibleWidget::state();
    // The role given in the constructor is that of an editable text; this flag is what tells a
    // reader that it cannot be typed in.
    state.readOnly = true;
    state.multiLine = true;
    state.selectableText = true;
    return state;
}

QString LogViewAccessible::text(QAccessible::Text t) const
{
    // The value of a text is read through the text interface, piece by piece.
    if (t == QAccessible::Value)
        return QString();
    return QAccessibleWidget::text(t);
}

void LogViewAccessible::selection(int selectionIndex, int *startOffset, int *endOffset) const
{
    *startOffset = *endOffset = 0;
    const LogView *v = view();
    // The outputs are already 0 here, so an unknown index or a missing selection reads as an empty
    // range. Below, the smaller end goes first: an anchor at 20 with the cursor at 5, selected
    // backwards, is reported from 5 to 20.
    if (selectionIndex != 0 || !v->hasSelection())
        return;
    *startOffset = int(v->m_offsets.offsetOf(std::min(v->m_anchor, v->m_cursor)));
    *endOffset = int(v->m_offsets.offsetOf(std::max(v->m_anchor, v->m_cursor)));
}

int LogViewAccessible::selectionCount() const
{
    return view()->hasSelection() ? 1 : 0;
}

void LogViewAccessible::addSelection(int startOffset, int endOffset)
{
    // The view has a single selection, so adding one replaces the one it has.
    setSelection(0, startOffset, endOffset);
}

void LogViewAccessible::removeSelection(int selectionIndex)
{
    // Collapses the selection onto the caret, which stays where it is.
    if (selectionIndex == 0)
        view()->setSelection(view()->caret(), view()->caret());
}

void LogViewAccessible::setSelection(int selectionIndex, int startOffset, int endOffset)
{
    if (selectionIndex != 0)
        return;
    LogView *v = view();
    // Offsets out of range do no harm here: positionOf() turns those of 0 or less into the top of
    // the text and those past the end into its bottom.
    v->setSelection(v->m_offsets.positionOf(startOffset), v->m_offsets.positionOf(endOffset));
}

int LogViewAccessible::cursorPosition() const
{
    const LogView *v = view();
    return int(v->m_offsets.offsetOf(v->caret()));
}

void LogViewAccessible::setCursorPosition(int position)
{
    LogView *v = view();
    const qint64 at = v->m_offsets.positionOf(position);
    // Moving the caret also drops the selection, since both ends are set to the same position.
    v->setSelection(at, at);
}

int LogViewAccessible::characterCount() const
{
    return int(view()->m_offsets.characterCount());
}

QString LogViewAccessible::text(int startOffset, int endOffset) const
{
    const LogView *v = view();
    const qint64 count = v->m_offsets.characterCount();
    // A negative end means the end of the text, and one too large is cut to it. This must come
    // before the test below: with 10 characters, 4 to -1 reads 4 to 10, while 10 to 12 becomes 10
    // to 10 and gives an empty string.
    if (endOffset < 0 || endOffset > count)
        endOffset = int(count);
    if (startOffset < 0 || startOffset >= endOffset)
        return QString();
    return v->shownBetween(v->m_offsets.positionOf(startOffset),
                           v->m_offsets.positionOf(endOffset));
}

// Finds the unit in stages, from the cheapest to the dearest: the whole text and a single
// character need no look at the lines, paragraphs and lines need only their bounds, and just words
// and sentences fetch text, at most one segment of it.
std::pair<qint64, qint64> LogViewAccessible::unitAround(qint64 offset,
                                                        QAccessible::TextBoundaryType type) const
{
    const LogView *v = view();
    const LogOffsets &offsets = v->m_offsets;
    const LogText &text = v->m_text;
    const qint64 count = offsets.characterCount();
    // The end of the text is a valid offset too, as the caret can stand there. A character asked
    // for there is the empty unit from count to count.
    offset = std::clamp<qint64>(offset, 0, count);
    if (type == QAccessible::NoBoundary)
        return {0, count};
    if (type == QAccessible::CharBoundary)
        return {offset, std::min(offset + 1, count)};

    const qint64 position = offsets.positionOf(offset);
    const LogSegments::Segment segment = v->m_segments.containing(position);
    const qint64 lineStart = text.lineStart(segment.line);
    const qint64 lineEnd = lineStart + text.lineLength(segment.line);
    // A line with a line break after it holds that "\n" too.
    const qint64 lineBreak = segment.line + 1 < text.lineCount() ? 1 : 0;
    // For a line of 2 characters at the top of the text this gives 0 to 3 if another line follows,
    // and 0 to 2 if it is the last.
    if (type == QAccessible::ParagraphBoundary)
        return {offsets.offsetOf(lineStart), offsets.offsetOf(lineEnd) + lineBreak};
    // A line as shown; a line longer than a segment is read a segment at a time.
    const bool endsLine = segment.end == lineEnd;
    if (type == QAccessible::LineBoundary)
        return {offsets.offsetOf(segment.start),
                offsets.offsetOf(segment.end) + (endsLine ? lineBreak : 0)};

    // Words and sentences, as the toolkit's own text boxes find them.
    if (endsLine && position >= lineEnd)
        return {offset, offset + lineBreak};
    // Within a segment, positions, offsets and indexes into shown run in step, since a line break,
    // the one thing that counts differently, lies outside it. So position - segment.start is an
    // index here, and base + index is an offset at the end.
    const QString shown = v->shownBetween(segment.start, segment.end);
    QTextBoundaryFinder finder(type == QAccessible::WordBoundary ? QTextBoundaryFinder::Word
                                                                 : QTextBoundaryFinder::Sentence,
                               shown);
    // Boundaries that neither start nor end a word or sentence are passed over. In "hello world",
    // index 7 goes back to 6 and on to 11, giving "world"; index 5 gives the space alone, from 5
    // to 6. In "abc, def", the comma and the space make one unit, from 3 to 5.
    const auto reasons = QTextBoundaryFinder::StartOfItem | QTextBoundaryFinder::EndOfItem;
    finder.setPosition(position - segment.start);
    while (!(finder.boundaryReasons() & reasons) && finder.toPreviousBoundary() > 0) { }
    const qsizetype start = std::max<qsizetype>(finder.position(), 0);
    qsizetype end = start;
    while ((end = finder.toNextBoundary()) >= 0 && end < shown.size()
           && !(finder.boundaryReasons() & reasons)) { }
    // The finder gives -1 when it has no further boundary; the unit then runs to the end of the
    // segment.
    if (end < 0 || end > shown.size())
        end = shown.size();
    const qint64 base = offsets.offsetOf(segment.start);
    return {base + start, base + end};
}

QString LogViewAccessible::unitText(std::pair<qint64, qint64> unit, int *startOffset,
                                    int *endOffset) const
{
    *startOffset = int(unit.first);
    *endOffset = int(unit.second);
    // Reads the text with the offsets just written, so that the string and the range reported for
    // it agree.
    return text(*startOffset, *endOffset);
}

QString LogViewAccessible::textAtOffset(int offset, QAccessible::TextBoundaryType boundaryType,
                                        int *startOffset, int *endOffset) const
{
    return unitText(unitAround(offset, boundaryType), startOffset, endOffset);
}

QString LogViewAccessible::textBeforeOffset(int offset, QAccessible::TextBoundaryType boundaryType,
                                            int *startOffset, int *endOffset) const
{
    *startOffset = *endOffset = -1;
    // Without boundaries the unit is the whole text, which has nothing before it.
    if (boundaryType == QAccessible::NoBoundary)
        return QString();
    const qint64 start = unitAround(offset, boundaryType).first;
    if (start <= 0)
        return QString();
    // The character just before this unit belongs to the one wanted. For words in "hello world",
    // offset 7 lies in 6 to 11, so offset 5 is looked up next and the space between the words is
    // returned.
    return unitText(unitAround(start - 1, boundaryType), startOffset, endOffset);
}

QString LogViewAccessible::textAfterOffset(int offset, QAccessible::TextBoundaryType boundaryType,
                                           int *startOffset, int *endOffset) const
{
    *startOffset = *endOffset = -1;
    if (boundaryType == QAccessible::NoBoundary)
        return QString();
    const qint64 end = unitAround(offset, boundaryType).second;
    if (end >= view()->m_offsets.characterCount())
        return QString();
    // A unit's end is the first offset after it, so it already lies in the next unit.
    return unitText(unitAround(end, boundaryType), startOffset, endOffset);
}

// Gives the character's rectangle on the screen, or a null one if its segment is not in sight;
// LogLinkAccessible::rect() relies on that null.
QRect LogViewAccessible::characterRect(int offset) const
{
    const LogView *v = view();
    const qint64 position = v->m_offsets.positionOf(offset);
    const int row = v->fontMetrics().lineSpacing();
    QRect rect;
    v->forEachInSight([&](const LogSegments::Segment &segment, int y,
                          const std::shared_ptr<const LogView::Laid> &laid) {
        // The end of a segment counts as inside it, so that a line break and the end of the text
        // have a place too. Where one segment's end is the next one's start, the first of them
        // visited wins.
        if (!rect.isNull() || position < segment.start || position > segment.end)
            return;
        const int at = int(position - segment.start);
        const QTextLine line = laid->layout->lineForTextPosition(at);
        if (!line.isValid())
            return;
        const qreal x = line.cursorToX(at);
        // There is no character after the last one to measure up to, so the end of a segment gets
        // an average character's width.
        const qreal next = at < laid->layout->text().size()
            ? line.cursorToX(at + 1)
            : x + v->fontMetrics().averageCharWidth();
        // A segment may be wrapped over several rows, all of the same height, so the row's number
        // gives its y. The width is at least 1, also for a character that takes up no room.
        rect = QRect(int(LogView::Margin + x), y + line.lineNumber() * row,
                     std::max(1, int(next - x)), row);
    });
    if (rect.isNull())
        return rect;
    return QRect(v->viewport()->mapToGlobal(rect.topLeft()), rect.size());
}

int LogViewAccessible::offsetAtPoint(const QPoint &point) const
{
    const LogView *v = view();
    const QPoint local = v->viewport()->mapFromGlobal(point);
    // A point outside the viewport has no character, even where positionAt() might find a nearest
    // one.
    if (!v->viewport()->rect().contains(local))
        return -1;
    return int(v->m_offsets.offsetOf(v->positionAt(local)));
}

void LogViewAccessible::scrollToSubstring(int startIndex, int endIndex)
{
    LogView *v = view();
    v->bringIntoSight(v->m_offsets.positionOf(startIndex), v->m_offsets.positionOf(endIndex));
}

QString LogViewAccessible::attributes(int offset, int *startOffset, int *endOffset) const
{
    // Plain text: no attributes anywhere.
    *startOffset = 0;
    *endOffset = characterCount();
    Q_UNUSED(offset);
    return QString();
}

LogLinkAccessible::LogLinkAccessible(LogView *view, const LogView::LinkSpan &link)
    : m_view(view), m_link(link)
{ }

bool LogLinkAccessible::isValid() const
{
    // The view can be destroyed while a reader still holds this interface. The guarded pointer is
    // null from then on, which the methods below test before they use it.
    return !m_view.isNull();
}

QWindow *LogLinkAccessible::window() const
{
    return m_view ? m_view->window()->windowHandle() : nullptr;
}

QAccessibleInterface *LogLinkAccessible::parent() const
{
    // Qt hands back the interface it keeps for the view, so the link and the view agree on who is
    // the parent.
    return m_view ? QAccessible::queryAccessibleInterface(m_view) : nullptr;
}

QString LogLinkAccessible::text(QAccessible::Text t) const
{
    if (!m_view || t != QAccessible::Name)
        return QString();
    return m_view->addressOf(m_link);
}

QRect LogLinkAccessible::rect() const
{
    // From its first character to its last, as far as they are in sight.
    QAccessibleInterface *view = parent();
    QAccessibleTextInterface *text = view ? view->textInterface() : nullptr;
    if (!text)
        return {};
    const QRect first = text->characterRect(startIndex());
    // endIndex() is the offset after the link, hence the - 1. If one end is out of sight, the
    // other end's rectangle is used alone; for a link wrapped onto a second row, the union covers
    // both rows.
    const QRect last = text->characterRect(endIndex() - 1);
    return first.isNull() ? last : last.isNull() ? first : first.united(last);
}

QAccessible::State LogLinkAccessible::state() const
{
    QAccessible::State state;
    state.linked = true;
    // Sight is judged by rect(), so scrolling changes this state without any notice being given to
    // the link.
    state.invisible = m_view.isNull() || rect().isNull();
    return state;
}

void *LogLinkAccessible::interface_cast(QAccessible::InterfaceType type)
{
    // As in the view's interface, each pointer must be cast to the base class asked for before it
    // becomes void.
    if (type == QAccessible::HyperlinkInterface)
        return static_cast<QAccessibleHyperlinkInterface *>(this);
    if (type == QAccessible::ActionInterface)
        return static_cast<QAccessibleActionInterface *>(this);
    return nullptr;
}

QString LogLinkAccessible::anchor() const
{
    return text(QAccessible::Name);
}

QString LogLinkAccessible::anchorTarget() const
{
    // The name is the address as it reads in the log, the target is its encoded form: an å in the
    // path becomes %C3%A5.
    return m_view ? LinkFinder::urlOf(m_view->addressOf(m_link)).toString(QUrl::FullyEncoded)
                  : QString();
}

int LogLinkAccessible::startIndex() const
{
    // Worked out at each call, not stored: text put in front of the log leaves the span's
    // positions as they are but moves the offsets.
    return m_view ? int(m_view->m_offsets.offsetOf(m_link.start)) : -1;
}

int LogLinkAccessible::endIndex() const
{
    return m_view ? int(m_view->m_offsets.offsetOf(m_link.end)) : -1;
}

QStringList LogLinkAccessible::actionNames() const
{
    // Opening is the one action; the methods below answer other names with an empty string or do
    // nothing.
    return {pressAction()};
}

QString LogLinkAccessible::localizedActionName(const QString &name) const
{
    return name == pressAction() ? QStringLiteral("Öppna länk") : QString();
}

QString LogLinkAccessible::localizedActionDescription(const QString &name) const
{
    return name == pressAction() ? QStringLiteral("Öppnar länken i webbläsaren") : QString();
}

void LogLinkAccessible::doAction(const QString &name)
{
    // The view may have gone since the reader fetched the action names.
    if (m_view && name == pressAction())
        m_view->openLink(m_link);
}
