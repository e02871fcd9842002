#include "redrawlock.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEvent>
#include <QPointer>
#include <QTimer>
#include <QWidget>

#include <algorithm>

namespace {

constexpr int FrameMs = 16;
// A frame that took long to draw puts the next one further off: drawing
// takes at most a hundredth of the thread, which meanwhile relays lines (a
// frame of the server's log costs 0.3 to 0.9 ms and delays the line it comes
// between), yet a busy log is drawn at least every MaxFrameMs.
constexpr qint64 DrawShareInverse = 100;
constexpr qint64 MaxFrameMs = 50;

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
        if (object != m_window || event->type() != QEvent::UpdateRequest || m_sending)
            return false;
        if (g_holder == m_window) {
            m_held = true;
            return true;
        }
        const qint64 since = m_clock.elapsed() - m_lastPaint;
        if (since < m_frameMs) {
            m_held = true;
            if (!m_later.isActive())
                m_later.start(int(m_frameMs - since));
            return true;
        }
        // Sent on from here, so that the drawing can be timed.
        m_lastPaint = m_clock.elapsed();
        const qint64 before = m_clock.nsecsElapsed();
        const QPointer<RepaintGate> self(this);
        m_sending = true;
        QCoreApplication::sendEvent(m_window, event);
        if (!self)
            return true;
        m_sending = false;
        const qint64 drawnMs = (m_clock.nsecsElapsed() - before) * DrawShareInverse / 1000000;
        m_frameMs = std::clamp<qint64>(drawnMs, FrameMs, MaxFrameMs);
        return true;
    }

private:
    QWidget *m_window;
    QElapsedTimer m_clock;
    qint64 m_lastPaint = -MaxFrameMs;
    qint64 m_frameMs = FrameMs; // the least time from one frame to the next
    bool m_sending = false;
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
