#include "redrawlock.h"

#include <QCoreApplication>
#include <QEvent>
#include <QWidget>

#include <algorithm>
#include <utility>
#include <vector>

namespace {

constexpr qint64 FrameMs = 16;
// A frame that took long to draw puts the next one further off: drawing
// takes at most a hundredth of the thread, which meanwhile relays lines (a
// frame of the server's log costs 0.3 to 0.9 ms and delays the line it comes
// between), yet a busy log is drawn at least every MaxFrameMs.
constexpr qint64 DrawShareInverse = 100;
constexpr qint64 MaxFrameMs = 50;

QPointer<QWidget> g_holder;
std::vector<RedrawLock::FramePacer *> g_pacers;

// Widgets ask their window to repaint by an update request event; while the
// window is locked the gate holds it back, and sends it on at the release.
// What is dirty stays marked meanwhile.
class LockGate : public QObject
{
    Q_OBJECT

public:
    explicit LockGate(QWidget *window) : QObject(window), m_window(window)
    {
        window->installEventFilter(this);
    }

    void sendHeld()
    {
        if (std::exchange(m_held, false))
            QCoreApplication::postEvent(m_window, new QEvent(QEvent::UpdateRequest),
                                        Qt::LowEventPriority);
    }

protected:
    bool eventFilter(QObject *object, QEvent *event) override
    {
        if (object != m_window || event->type() != QEvent::UpdateRequest || g_holder != m_window)
            return false;
        m_held = true;
        return true;
    }

private:
    QWidget *m_window;
    bool m_held = false;
};

LockGate *gateOf(QWidget *window)
{
    return window->findChild<LockGate *>(QString(), Qt::FindDirectChildrenOnly);
}

} // namespace

namespace RedrawLock {

FramePacer::FramePacer(QWidget *view, std::function<void()> frame)
    : QObject(view)
    , m_view(view)
    , m_frame(std::move(frame))
    , m_lastFrame(-MaxFrameMs)
    , m_frameMs(FrameMs)
{
    m_clock.start();
    m_later.setSingleShot(true);
    connect(&m_later, &QTimer::timeout, this, &FramePacer::askForFrame);
    g_pacers.push_back(this);
}

FramePacer::~FramePacer()
{
    g_pacers.erase(std::find(g_pacers.begin(), g_pacers.end(), this));
}

void FramePacer::changed()
{
    m_due = true;
    askForFrame();
}

void FramePacer::askForFrame()
{
    if (!m_due || m_asked)
        return;
    // The view may have come into another window since the last frame.
    QWidget *window = m_view->window();
    if (window != m_window) {
        if (m_window)
            m_window->removeEventFilter(this);
        m_window = window;
        window->installEventFilter(this);
    }
    if (g_holder == window)
        return; // release() asks again
    const qint64 since = m_clock.elapsed() - m_lastFrame;
    if (since < m_frameMs) {
        if (!m_later.isActive())
            m_later.start(int(m_frameMs - since));
        return;
    }
    // The window draws what is dirty when it gets an update request; the
    // frame marks the view's part just before.
    m_asked = true;
    QCoreApplication::postEvent(window, new QEvent(QEvent::UpdateRequest), Qt::LowEventPriority);
}

bool FramePacer::eventFilter(QObject *object, QEvent *event)
{
    // Update requests that the rest of the window asks for go through as
    // they come; the view's changes wait for the one that draws its frame.
    if (object != m_window || event->type() != QEvent::UpdateRequest || !m_asked || m_drawing)
        return false;
    m_asked = false;
    if (g_holder == m_window)
        return false; // release() asks again
    m_due = false;
    m_frame();
    // Sent on from here, so that the drawing can be timed.
    m_lastFrame = m_clock.elapsed();
    const qint64 before = m_clock.nsecsElapsed();
    const QPointer<FramePacer> self(this);
    m_drawing = true;
    QCoreApplication::sendEvent(m_window, event);
    if (!self)
        return true;
    m_drawing = false;
    const qint64 drawnMs = (m_clock.nsecsElapsed() - before) * DrawShareInverse / 1000000;
    m_frameMs = std::clamp<qint64>(drawnMs, FrameMs, MaxFrameMs);
    return true;
}

bool take(QWidget *window)
{
    if (g_holder || !window)
        return false;
    if (!gateOf(window))
        new LockGate(window);
    g_holder = window;
    return true;
}

void release()
{
    QWidget *window = std::exchange(g_holder, nullptr);
    if (!window)
        return;
    if (LockGate *gate = gateOf(window))
        gate->sendHeld();
    for (FramePacer *pacer : g_pacers) {
        if (pacer->m_window == window || pacer->m_view->window() == window)
            pacer->askForFrame();
    }
}

QWidget *holder()
{
    return g_holder;
}

} // namespace RedrawLock

#include "redrawlock.moc"
