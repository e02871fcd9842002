// The redraw lock, and when a log view's changes are drawn.
//
// The lock is one on/off state for the whole program, not a counter: taking
// it while it is held fails, and any release ends it, whoever took it. While
// a window is locked its repaints wait, and what changed meanwhile is drawn
// once the lock is released.
//
// A log view is also drawn at most once a display frame, and less often
// while its frames take long to draw, so a busy chat costs its bytes, not a
// redraw per line. That pacing holds back the log view alone: what is typed,
// the input box's echo and the status line are drawn at once.
#pragma once

#include <QElapsedTimer>
#include <QObject>
#include <QPointer>
#include <QTimer>

#include <functional>

class QWidget;

namespace RedrawLock {

bool take(QWidget *window);
void release();
QWidget *holder();

// Paces the drawing of one view. The view does not mark its changes for
// drawing itself but tells of them with changed(). Once neither the lock on
// its window nor the pacing holds them back, the pacer has the window drawn,
// and calls frame() just before, in which the view marks what is to be drawn.
class FramePacer : public QObject
{
    Q_OBJECT

public:
    FramePacer(QWidget *view, std::function<void()> frame);
    ~FramePacer() override;

    void changed();
    // Whether changes wait to be drawn.
    bool due() const { return m_due; }
    // Whether they wait for the pacing's time, the window not yet asked.
    bool waiting() const { return m_due && !m_asked && m_later.isActive(); }

protected:
    bool eventFilter(QObject *object, QEvent *event) override;

private:
    friend void release();
    // Asks the window for a frame, if one is due and may be drawn now;
    // otherwise waits for the time or the lock's release.
    void askForFrame();

    QWidget *m_view;
    QPointer<QWidget> m_window; // whose drawing the pacer watches
    std::function<void()> m_frame;
    QElapsedTimer m_clock;
    qint64 m_lastFrame;
    qint64 m_frameMs; // the least time from one frame to the next
    QTimer m_later;
    bool m_due = false;
    bool m_asked = false; // the window is to draw the frame when it draws next
    bool m_drawing = false;
};

} // namespace RedrawLock
