#include "inputbox.h"

#include "accesskeys.h"

#include <QKeyEvent>
#include <QTextDocument>

namespace {

int keyCodeOf(const QKeyEvent *event)
{
    return event->key() == Qt::Key_Shift ? InputBox::KeyCodeShift : event->key();
}

// The character a key types, 0 for keys that type none.
int charCodeOf(const QKeyEvent *event)
{
    if (event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter)
        return InputBox::CharCodeEnter;
    const QString typed = event->text();
    return typed.isEmpty() ? 0 : typed.front().unicode();
}

} // namespace

InputBox::InputBox(QWidget *parent) : QPlainTextEdit(parent)
{
    setTabChangesFocus(true);
    AccessKeys::guard(this);
}

QString InputBox::text() const
{
    // The raw text keeps what the plain text changes (a no-break space
    // becomes a space there); its line and paragraph breaks become CR LF.
    QString text = document()->toRawText();
    text.replace(QChar::ParagraphSeparator, QLatin1String("\r\n"));
    text.replace(QChar::LineSeparator, QLatin1String("\r\n"));
    return text;
}

void InputBox::holdKeys(bool hold)
{
    m_holding = hold;
    // A replayed Enter may hold the keys again; the rest then waits once more.
    while (!m_holding && !m_held.empty()) {
        const std::unique_ptr<QKeyEvent> event = std::move(m_held.front());
        m_held.erase(m_held.begin());
        if (event->type() == QEvent::KeyPress)
            keyPressEvent(event.get());
        else
            keyReleaseEvent(event.get());
    }
}

void InputBox::keyPressEvent(QKeyEvent *event)
{
    if (m_holding) {
        m_held.emplace_back(event->clone());
        return;
    }
    emit KeyDownEvent(keyCodeOf(event));
    int keyAscii = charCodeOf(event);
    if (keyAscii != 0) {
        emit KeyPressEvent(keyAscii);
        if (keyAscii == 0)
            return;
    }
    QPlainTextEdit::keyPressEvent(event);
}

void InputBox::keyReleaseEvent(QKeyEvent *event)
{
    if (m_holding) {
        m_held.emplace_back(event->clone());
        return;
    }
    emit KeyUpEvent(keyCodeOf(event));
    QPlainTextEdit::keyReleaseEvent(event);
}
