#include "pushbutton.h"

#include <QKeyEvent>

namespace klient {

void PushButton::keyPressEvent(QKeyEvent *event)
{
    if (event->key() != Qt::Key_Return && event->key() != Qt::Key_Enter) {
        QPushButton::keyPressEvent(event);
        return;
    }
    // One press for a key held down.
    if (!event->isAutoRepeat())
        click();
    event->accept();
}

} // namespace klient
