/*
 * Shows the status in a label and presents it to assistive technology as static text. showText()
 * changes the label first, then reports the change. The accessible side keeps no copy: name, text
 * and geometry are worked out from the label's current text through shown().
 */
#include "statusline.h"

#include <QAccessible>

StatusLine::StatusLine(const QString &text, QWidget *parent) : QLabel(text, parent)
{
    setTextFormat(Qt::PlainText);
    // QLabel tells each new text as a change of the accessible name, unless
    // the widget has a name of its own. This one has; the line's interface
    // names it by what it shows all the same, and showText() tells the
    // change as what it is.
    setAccessibleName(QStringLiteral("Status"));
}

void StatusLine::showText(const QString &text)
{
    const QString old = this->text();
    if (old == text)
        return;
    setText(text);
    // Sent after setText(), so that a reader who asks back on the event gets the new text. It
    // reports the whole old text as replaced from position 0.
    if (QAccessible::isActive()) {
        QAccessibleTextUpdateEvent event(this, 0, old, text);
        QAccessible::updateAccessibility(&event);
    }
}

StatusLineAccessible::StatusLineAccessible(StatusLine *line)
    : QAccessibleWidget(line, QAccessible::StaticText)
{ }

QString StatusLineAccessible::shown() const
{
    return static_cast<const QLabel *>(widget())->text();
}

void *StatusLineAccessible::interface_cast(QAccessible::InterfaceType type)
{
    // The cast moves the pointer to the second base class; as a void pointer, plain this would not
    // point at the text interface.
    if (type == QAccessible::TextInterface)
        return static_cast<QAccessibleTextInterface *>(this);
    return QAccessibleWidget::interface_cast(type);
}

QString StatusLineAccessible::text(QAccessible::Text t) const
{
    if (t == QAccessible::Name)
        return shown();
    return QAccessibleWidget::text(t);
}

void StatusLineAccessible::selection(int, int *startOffset, int *endOffset) const
{
    *startOffset = *endOffset = 0;
}

QString StatusLineAccessible::text(int startOffset, int endOffset) const
{
    const QString all = shown();
    startOffset = std::clamp(startOffset, 0, int(all.size()));
    // A negative end means the end of the text, and an end before the start gives nothing: of five
    // characters, (2, -1) gives the last three and (4, 2) none.
    endOffset =
        endOffset < 0 ? int(all.size()) : std::clamp(endOffset, startOffset, int(all.size()));
    return all.mid(startOffset, endOffset - startOffset);
}

int StatusLineAccessible::characterCount() const
{
    return int(shown().size());
}

QRect StatusLineAccessible::characterRect(int offset) const
{
    const QString all = shown();
    if (offset < 0 || offset >= all.size())
        return QRect();
    const QFontMetrics metrics = widget()->fontMetrics();
    const QRect area = widget()->contentsRect();
    const int x = metrics.horizontalAdvance(all.left(offset));
    const QRect rect(area.left() + x, area.top() + (area.height() - metrics.height()) / 2,
                     metrics.horizontalAdvance(all.at(offset)), metrics.height());
    return QRect(widget()->mapToGlobal(rect.topLeft()), rect.size());
}

int StatusLineAccessible::offsetAtPoint(const QPoint &point) const
{
    const QString all = shown();
    const int x = widget()->mapFromGlobal(point).x() - widget()->contentsRect().left();
    const QFontMetrics metrics = widget()->fontMetrics();
    // Finds the first character whose right edge lies beyond x: with characters 6 pixels wide, x =
    // 7 gives offset 1. Left of the text gives 0, past its end -1.
    for (int offset = 0; offset < all.size(); ++offset) {
        if (x < metrics.horizontalAdvance(all.left(offset + 1)))
            return offset;
    }
    return -1;
}

QString StatusLineAccessible::attributes(int, int *startOffset, int *endOffset) const
{
    // Plain text: no attributes anywhere.
    *startOffset = 0;
    *endOffset = characterCount();
    return QString();
}
