#include "modalscript.h"

#include <QAbstractButton>
#include <QApplication>

ModalScript::ModalScript()
{
    m_timer.setInterval(5);
    connect(&m_timer, &QTimer::timeout, this, &ModalScript::poll);
    m_timer.start();
}

void ModalScript::poll()
{
    QWidget *modal = QApplication::activeModalWidget();
    if (!modal || m_seen.contains(modal))
        return;
    m_seen.append(modal);
    if (auto *box = qobject_cast<QMessageBox *>(modal)) {
        boxes.append({box->text(), box->windowTitle(), box->icon()});
        box->button(QMessageBox::Ok)->click();
        return;
    }
    if (m_actions.isEmpty())
        return;
    // Run from the event queue, not inside this timer's slot: a timer does not
    // fire again while its slot runs, and the action may open a message box.
    QMetaObject::invokeMethod(
        this,
        [action = m_actions.takeFirst(), modal = QPointer<QWidget>(modal)] {
            if (modal)
                action(modal);
        },
        Qt::QueuedConnection);
}
