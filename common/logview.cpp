/*
 * Draws a log from the line at the scroll bar's value downwards, and lets whole lines be selected
 * and copied. Each paint lays out the lines in sight and records in m_rows where they landed;
 * lineAt() reads those rows to turn a mouse position into a line. The selection runs between
 * m_anchor and m_current, in either order, and a negative m_anchor means there is none. A paint
 * also finds out whether the wrapped log fits, which updateScrollRange() needs to set the bar.
 */
#include "logview.h"

#include "cp1252.h"

#include <QApplication>
#include <QClipboard>
#include <QKeyEvent>
#include <QPainter>
#include <QScrollBar>
#include <QTextLayout>

namespace {

// Left clear above the text and at both its sides; a selection's highlight still spans the full
// width.
constexpr int Margin = 4;

// Control characters are shown as their pictures, never acted on.
QString forDisplay(const QByteArray &bytes)
{
    QString text = Cp1252::decode(bytes);
    for (QChar &c : text) {
        // The pictures follow the codes' order from U+2400, so 0x01 becomes U+2401; 0x7F lies
        // outside that run and is mapped by itself.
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
    setFocusPolicy(Qt::ClickFocus);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    viewport()->setBackgroundRole(QPalette::Base);
    viewport()->setAutoFillBackground(true);
    viewport()->setCursor(Qt::IBeamCursor);
    setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    updateScrollRange();
}

void LogView::wrap(const QByteArrayView head, const QByteArrayView tail)
{
    const qsizetype linesBefore = m_text.lineCount();
    m_text.wrap(head, tail);

    // Someone reading further down keeps the lines they read in sight; the
    // top of the log shows the newest entry.
    const qsizetype added = m_text.lineCount() - linesBefore;
    QScrollBar *bar = verticalScrollBar();
    // Read before the range changes, since a smaller range would pull the value down. A bar at 0
    // stays there and so shows the newest entry.
    const int keep = bar->value();
    updateScrollRange();
    if (keep > 0)
        bar->setValue(keep + int(added));
    if (m_anchor >= 0) {
        m_anchor += added;
        m_current += added;
    }
    viewport()->update();
}

QString LogView::lineText(qsizetype index) const
{
    return Cp1252::decode(m_text.line(index, m_text.lineLength(index)));
}

// Painting uses this cut form, which bounds the layout work for a very long line; copying goes
// through lineText() and gets the whole line, without the pictures.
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
    QScrollBar *bar = verticalScrollBar();
    // Never 0, or a page step would not move: a viewport 10 pixels high with a line spacing of 16
    // gives 0 rows, raised to 1.
    const int rows = std::max(1, viewport()->height() / fontMetrics().lineSpacing());
    // The line count alone cannot tell, as a wrapped line takes several rows, so the last paint
    // made from the top has its say too.
    const bool fits = m_fits && m_text.lineCount() <= rows;
    bar->setRange(0, fits ? 0 : int(std::max<qsizetype>(0, m_text.lineCount() - 1)));
    bar->setPageStep(rows);
    bar->setSingleStep(1);
}

void LogView::paintEvent(QPaintEvent *)
{
    QPainter painter(viewport());
    const QFontMetrics metrics = fontMetrics();
    const int width = viewport()->width() - 2 * Margin;
    const qsizetype first = std::min(m_anchor, m_current);
    const qsizetype last = std::max(m_anchor, m_current);
    int y = Margin;
    m_rows.clear();
    for (qsizetype line = verticalScrollBar()->value();
         line < m_text.lineCount() && y < viewport()->height(); ++line) {
        QTextLayout layout(shownText(line), font());
        QTextOption option;
        option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
        layout.setTextOption(option);
        layout.beginLayout();
        int height = 0;
        for (QTextLine row = layout.createLine(); row.isValid(); row = layout.createLine()) {
            row.setLineWidth(width);
            row.setPosition(QPointF(0, height));
            height += metrics.lineSpacing();
        }
        layout.endLayout();
        // At least one row high whatever the layout gave, so that y moves on and a click can land
        // on the line.
        height = std::max(height, metrics.lineSpacing());
        const bool selected = m_anchor >= 0 && line >= first && line <= last;
        if (selected)
            painter.fillRect(QRect(0, y, viewport()->width(), height), palette().highlight());
        painter.setPen(selected ? palette().highlightedText().color() : palette().text().color());
        layout.draw(&painter, QPointF(Margin, y));
        m_rows.push_back({line, y, y + height});
        y += height;
    }
    // Only a paint that starts at the first line can cover the whole log.
    if (verticalScrollBar()->value() == 0) {
        const bool fits =
            m_rows.size() == std::size_t(m_text.lineCount()) && y <= viewport()->height();
        if (fits != m_fits) {
            m_fits = fits;
            // Queued until the paint is over, because a new range can show or hide the bar and so
            // resize the viewport being painted.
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
    // Rows lie in rising order, so the first one ending below y is the hit. With rows 4 to 20 and
    // 20 to 36, y = 20 gives the second; above them all gives the first, below them all the last.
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
    // A move event carries no button of its own, so the held buttons are asked.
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
    QScrollBar *bar = verticalScrollBar();
    switch (event->key()) {
    case Qt::Key_Up:
        // A step is a whole log line, however many rows it wraps into.
        bar->triggerAction(QAbstractSlider::SliderSingleStepSub);
        return;
    case Qt::Key_Down:
        bar->triggerAction(QAbstractSlider::SliderSingleStepAdd);
        return;
    case Qt::Key_PageUp:
        bar->triggerAction(QAbstractSlider::SliderPageStepSub);
        return;
    case Qt::Key_PageDown:
        bar->triggerAction(QAbstractSlider::SliderPageStepAdd);
        return;
    case Qt::Key_Home:
        bar->triggerAction(QAbstractSlider::SliderToMinimum);
        return;
    case Qt::Key_End:
        bar->triggerAction(QAbstractSlider::SliderToMaximum);
        return;
    default:
        QAbstractScrollArea::keyPressEvent(event);
    }
}
