/*
 * Recognises Alt with a letter or digit, and swallows such presses in an event filter before a
 * text box gets them.
 */
#include "accesskeys.h"

#include <QKeyEvent>
#include <QObject>
#include <QWidget>

namespace AccessKeys {

namespace {

// Drops the access keys before the box sees them; every other key goes on.
class Guard : public QObject
{
public:
    // The box, as parent, owns the filter and deletes it.
    explicit Guard(QWidget *box) : QObject(box) { box->installEventFilter(this); }

protected:
    bool eventFilter(QObject *object, QEvent *event) override
    {
        // Only the press is dropped; the key's release still reaches the box.
        if (event->type() == QEvent::KeyPress && isAccessKey(static_cast<QKeyEvent *>(event)))
            return true;
        return QObject::eventFilter(object, event);
    }
};

} // namespace

bool isAccessKey(const QKeyEvent *event)
{
    const Qt::KeyboardModifiers modifiers = event->modifiers();
    if (!(modifiers & Qt::AltModifier) || (modifiers & Qt::ControlModifier))
        return false;
    const QString text = event->text();
    // Alt+Enter passes, as its text is no letter or digit.
    return text.size() == 1 && text.front().isLetterOrNumber();
}

void guard(QWidget *textBox)
{
    new Guard(textBox);
}

} // namespace AccessKeys
