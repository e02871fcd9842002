#include "logview.h"

#include "cp1252.h"

#include <QTextCursor>

namespace {

// What the widget shows of a piece of log text: line breaks as the widget
// keeps them.
QString forDisplay(const QByteArray &bytes)
{
    QString text = Cp1252::decode(bytes);
    text.replace(QLatin1String("\r\n"), QLatin1String("\n"));
    text.replace(u'\r', u'\n');
    return text;
}

} // namespace

LogView::LogView(QWidget *parent) : QPlainTextEdit(parent)
{
    setReadOnly(true);
    // The log is never undone; an undo stack would hold every entry again.
    setUndoRedoEnabled(false);
    setFocusPolicy(Qt::ClickFocus);
}

void LogView::wrap(const QByteArray &head, const QByteArray &tail)
{
    m_text.wrap(head, tail);

    QTextCursor cursor(document());
    if (!head.isEmpty()) {
        cursor.movePosition(QTextCursor::Start);
        cursor.insertText(forDisplay(head));
    }
    if (!tail.isEmpty()) {
        cursor.movePosition(QTextCursor::End);
        cursor.insertText(forDisplay(tail));
    }
}
