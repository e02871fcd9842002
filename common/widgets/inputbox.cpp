#include "inputbox.h"

#include "accesskeys.h"
#include "linebreaks.h"

#include <QKeyEvent>
#include <QTextBlock>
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

// Whether a block from first to last holds a long run; a block no longer
// than a run is passed over at once.
bool anyLongRun(QTextBlock first, const QTextBlock &last)
{
    for (QTextBlock block = first; block.isValid(); block = block.next()) {
        if (block.length() > InputBox::LongRun
            && LineBreaks::hasRunLongerThan(block.text(), InputBox::LongRun))
            return true;
        if (block == last)
            break;
    }
    return false;
}

} // namespace

InputBox::InputBox(QWidget *parent) : QPlainTextEdit(parent)
{
    setTabChangesFocus(true);
    AccessKeys::guard(this);
    // The document tells of a change before its layout hears of it, so the
    // wrap mode is set before the change is laid out.
    connect(document(), &QTextDocument::contentsChange, this,
            [this](int position, int, int added) { followRuns(position, added); });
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

void InputBox::followRuns(int position, int added)
{
    const QTextDocument *text = document();
    const bool anywhere = wordWrapMode() == QTextOption::WrapAnywhere;
    // Only the blocks changed can have got a long run; any change can have
    // ended the last one.
    const bool longRun = anywhere
        ? anyLongRun(text->begin(), text->lastBlock())
        : anyLongRun(text->findBlock(position), text->findBlock(position + added));
    if (longRun != anywhere)
        setWordWrapMode(longRun ? QTextOption::WrapAnywhere
                                : QTextOption::WrapAtWordBoundaryOrAnywhere);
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
