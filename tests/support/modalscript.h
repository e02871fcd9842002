// Answers the modal windows that a test opens: every message box is
// recorded and closed with OK; other modal windows get the scripted actions,
// one each, in the order they open.
#pragma once

#include <QList>
#include <QMessageBox>
#include <QObject>
#include <QPointer>
#include <QTimer>

#include <functional>

class ModalScript : public QObject
{
public:
    struct Box
    {
        QString text;
        QString title;
        QMessageBox::Icon icon;
    };

    ModalScript();

    void then(std::function<void(QWidget *)> action) { m_actions.append(std::move(action)); }

    QList<Box> boxes;

private:
    void poll();

    QTimer m_timer;
    QList<std::function<void(QWidget *)>> m_actions;
    QList<QPointer<QWidget>> m_seen;
};
