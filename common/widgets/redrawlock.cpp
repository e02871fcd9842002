#include "redrawlock.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEvent>
#include <QPointer>
#include <QTimer>
#include <QWidget>

namespace {

constexpr int FrameMs = 16;

QPointer<QWidget> g_holder;

// Widgets ask their window to repaint by an update request event; the gate
// holds it back while the window is locked or has just been drawn, and sends
// it on later. What is dirty stays marked meanwhile.
class RepaintGate : public QObject
{
    Q_OBJECT

public:
    explicit RepaintGate(QWidget *window) : QObject(window), m_window(window)
    {
        m_clock.start();
        m_later.setSingleShot(true);
        connect(&m_later, &QTimer::timeout, this, &RepaintGate::sendHeld);
        window->installEventFilter(this);
    }

    void sendHeld()
    {
        if (m_held && g_holder != m_window) {
            m_held = false;
            QCoreApplication::postEvent(m_window, new QEvent(QEvent::UpdateRequest),
                                        Qt::LowEventPriority);
        }
    }

protected:
    bool eventFilter(QObject *object, QEvent *event) override
    {
        if (object != m_window || event->type() != QEvent::UpdateRequest)
            return false;
        if (g_holder == m_window) {
            m_held = true;
            return true;
        }
        const qint64 since = m_clock.elapsed() - m_lastPaint;
        if (since < FrameMs) {
            m_held = true;
            if (!m_later.isActive())
                m_later.start(int(FrameMs - since));
            return true;
        }
        m_lastPaint = m_clock.elapsed();
        return false;
    }

private:
    QWidget *m_window;
    QElapsedTimer m_clock;
    qint64 m_lastPaint = -FrameMs;
    QTimer m_later;
    bool m_held = false;
};

RepaintGate *gateOf(QWidget *window)
{
    return window->findChild<RepaintGate *>(QString(), Qt::FindDirectChildrenOnly);
}

} // namespace

namespace RedrawLock {

void manage(QWidget *window)
{
    if (!gateOf(window))
        new RepaintGate(window);
}

bool take(QWidget *window)
{
    if (g_holder || !window)
        return false;
    manage(window);
    g_holder = window;
    return true;
}

void release()
{
    if (QWidget *window = std::exchange(g_holder, nullptr)) {
        if (RepaintGate *gate = gateOf(window))
            gate->sendHeld();
    }
}

QWidget *holder()
{
    return g_holder;
}

} // namespace RedrawLock

#include "redrawlock.moc"
