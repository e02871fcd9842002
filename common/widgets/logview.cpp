#include "logview.h"

#include "cp1252.h"

#include <QApplication>
#include <QClipboard>
#include <QKeyEvent>
#include <QPaintEvent>
#include <QPainter>
#include <QScrollBar>
#include <QStyleOptionSlider>
#include <QTextOption>

#include <cmath>
#include <utility>

namespace {

constexpr int Margin = 4;

// A scroll bar that is drawn again only when what it shows changes: a log
// that grows by a line a moment would otherwise redraw it for every line.
class LogScrollBar : public QScrollBar
{
public:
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

// Control characters are shown as their pictures, never acted on.
QString forDisplay(const QByteArray &bytes)
{
    QString text = Cp1252::decode(bytes);
    for (QChar &c : text) {
        if (c.unicode() < 0x20 && c != u'\t')
            c = QChar(0x2400 + c.unicode());
        else if (c.unicode() == 0x7F)
            c = QChar(0x2421);
    }
    return text;
}

} // namespace

LogView::LogView(QWidget *parent) : QAbstractScrollArea(parent)
{
    setVerticalScrollBar(new LogScrollBar);
    setFocusPolicy(Qt::ClickFocus);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    viewport()->setBackgroundRole(QPalette::Base);
    viewport()->setAutoFillBackground(true);
    viewport()->setCursor(Qt::IBeamCursor);
    setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    updateScrollRange();
    window()->installEventFilter(this);
}

void LogView::wrap(const QByteArrayView head, const QByteArrayView tail)
{
    const qint64 oldFirstStart = m_text.lineStart(0);
    const qsizetype oldFirstLength = m_text.lineLength(0);
    const qsizetype added = m_text.wrap(head, tail);

    if (m_anchor >= 0) {
        m_anchor += added;
        m_current += added;
    }
    QScrollBar *bar = verticalScrollBar();
    const int keep = bar->value();

    // Someone reading further down keeps the lines they read in sight.
    if (keep > 0) {
        updateScrollRange();
        bar->setValue(keep + int(added));
        if (!tail.isEmpty())
            viewport()->update();
        return;
    }
    // At the top the newest entry comes into sight. While the lines already
    // drawn stay as they are, they are moved down once a frame and only the
    // new ones are laid out and drawn; lines that come and go between two
    // frames are never laid out at all.
    const bool oldLinesUnchanged = added > 0 && m_text.lineStart(added) == oldFirstStart
        && m_text.lineLength(added) == oldFirstLength;
    // At the top, the bar's range can wait for the frame too.
    m_rangeDue = true;
    if (oldLinesUnchanged && !m_fits && m_linesAboveDrawn >= 0) {
        m_linesAboveDrawn += added;
        viewport()->update(0, 0, viewport()->width(), Margin); // asks for the frame
        return;
    }
    m_linesAboveDrawn = -1;
    viewport()->update();
}

bool LogView::eventFilter(QObject *object, QEvent *event)
{
    if (object != window() || event->type() != QEvent::UpdateRequest)
        return QAbstractScrollArea::eventFilter(object, event);
    if (m_rangeDue)
        updateScrollRange();
    // The window is about to be drawn: move what is drawn below the new lines.
    if (m_linesAboveDrawn > 0) {
        int shift = 0;
        for (qsizetype line = 0; line < m_linesAboveDrawn && shift < viewport()->height(); ++line)
            shift += rowHeight(laidOut(line));
        if (shift < viewport()->height())
            viewport()->scroll(0, shift, viewport()->rect().adjusted(0, Margin, 0, 0));
        else
            viewport()->update();
        m_linesAboveDrawn = 0;
    }
    return QAbstractScrollArea::eventFilter(object, event);
}

void LogView::scrollContentsBy(int, int)
{
    m_linesAboveDrawn = -1;
    viewport()->update();
}

const LogView::Shown &LogView::laidOut(qsizetype line)
{
    const int width = viewport()->width() - 2 * Margin;
    if (width != m_shownWidth) {
        m_shown.clear();
        m_shownWidth = width;
    }
    const qint64 key = m_text.lineStart(line);
    const qsizetype length = m_text.lineLength(line);
    auto cached = m_shown.find(key);
    if (cached != m_shown.end() && cached->length == length)
        return *cached;
    Shown entry {QStaticText(shownText(line)), length};
    QTextOption option;
    option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    entry.text.setTextOption(option);
    entry.text.setTextFormat(Qt::PlainText);
    entry.text.setTextWidth(width);
    entry.text.prepare(QTransform(), font());
    return *m_shown.insert(key, entry);
}

int LogView::rowHeight(const Shown &shown) const
{
    return std::max(int(std::ceil(shown.text.size().height())), fontMetrics().lineSpacing());
}

QString LogView::lineText(qsizetype index) const
{
    return Cp1252::decode(m_text.line(index, m_text.lineLength(index)));
}

QString LogView::shownText(qsizetype index) const
{
    QString text = forDisplay(m_text.line(index, MaxShownLineBytes));
    if (m_text.lineLength(index) > MaxShownLineBytes)
        text.append(u'…');
    return text;
}

void LogView::selectAll()
{
    m_anchor = 0;
    m_current = m_text.lineCount() - 1;
    viewport()->update();
}

QString LogView::linesText(qsizetype first, qsizetype last) const
{
    QStringList lines;
    for (qsizetype i = first; i <= last; ++i)
        lines.append(lineText(i));
    return lines.join(u'\n');
}

QString LogView::plainText() const
{
    return linesText(0, m_text.lineCount() - 1);
}

QString LogView::selectedText() const
{
    if (m_anchor < 0)
        return QString();
    return linesText(std::min(m_anchor, m_current), std::max(m_anchor, m_current));
}

void LogView::updateScrollRange()
{
    // One step of the bar is one line: any line can stand at the top. A log
    // that fits needs no bar.
    m_rangeDue = false;
    QScrollBar *bar = verticalScrollBar();
    const int rows = std::max(1, viewport()->height() / fontMetrics().lineSpacing());
    const bool fits = m_fits && m_text.lineCount() <= rows;
    bar->setRange(0, fits ? 0 : int(std::max<qsizetype>(0, m_text.lineCount() - 1)));
    bar->setPageStep(rows);
    bar->setSingleStep(1);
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
        viewport()->update();
    }
    QPainter painter(viewport());
    const qsizetype first = std::min(m_anchor, m_current);
    const qsizetype last = std::max(m_anchor, m_current);

    // Every line in sight is placed; only those in the exposed part are drawn.
    QHash<qint64, Shown> inSight;
    int y = Margin;
    m_rows.clear();
    for (qsizetype line = verticalScrollBar()->value();
         line < m_text.lineCount() && y < viewport()->height(); ++line) {
        const Shown &shown = laidOut(line);
        inSight.insert(m_text.lineStart(line), shown);
        const int height = rowHeight(shown);
        const QRect row(0, y, viewport()->width(), height);
        if (row.intersects(exposed)) {
            const bool selected = m_anchor >= 0 && line >= first && line <= last;
            if (selected)
                painter.fillRect(row, palette().highlight());
            painter.setPen(selected ? palette().highlightedText().color()
                                    : palette().text().color());
            painter.drawStaticText(Margin, y, shown.text);
        }
        m_rows.push_back({line, y + height});
        y += height;
    }
    // Lines that went out of sight are laid out again if they come back.
    m_shown = std::move(inSight);

    if (verticalScrollBar()->value() == 0) {
        const bool fits =
            m_rows.size() == std::size_t(m_text.lineCount()) && y <= viewport()->height();
        if (fits != m_fits) {
            m_fits = fits;
            QMetaObject::invokeMethod(this, &LogView::updateScrollRange, Qt::QueuedConnection);
        }
    }
}

void LogView::resizeEvent(QResizeEvent *event)
{
    QAbstractScrollArea::resizeEvent(event);
    updateScrollRange();
}

qsizetype LogView::lineAt(int y) const
{
    for (const Row &row : m_rows) {
        if (y < row.bottom)
            return row.line;
    }
    return m_rows.empty() ? 0 : m_rows.back().line;
}

void LogView::mousePressEvent(QMouseEvent *event)
{
    if (event->button() != Qt::LeftButton)
        return;
    m_anchor = m_current = lineAt(event->position().toPoint().y());
    viewport()->update();
}

void LogView::mouseMoveEvent(QMouseEvent *event)
{
    if (!(event->buttons() & Qt::LeftButton) || m_anchor < 0)
        return;
    m_current = lineAt(event->position().toPoint().y());
    viewport()->update();
}

void LogView::keyPressEvent(QKeyEvent *event)
{
    if (event->matches(QKeySequence::Copy)) {
        QApplication::clipboard()->setText(selectedText());
        return;
    }
    if (event->matches(QKeySequence::SelectAll)) {
        selectAll();
        return;
    }
    static const std::pair<int, QAbstractSlider::SliderAction> scrolling[] = {
        {Qt::Key_Up, QAbstractSlider::SliderSingleStepSub},
        {Qt::Key_Down, QAbstractSlider::SliderSingleStepAdd},
        {Qt::Key_PageUp, QAbstractSlider::SliderPageStepSub},
        {Qt::Key_PageDown, QAbstractSlider::SliderPageStepAdd},
        {Qt::Key_Home, QAbstractSlider::SliderToMinimum},
        {Qt::Key_End, QAbstractSlider::SliderToMaximum},
    };
    for (const auto &[key, action] : scrolling) {
        if (event->key() == key) {
            verticalScrollBar()->triggerAction(action);
            return;
        }
    }
    QAbstractScrollArea::keyPressEvent(event);
}
