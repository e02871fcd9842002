// Suspends the redrawing of one window while its log is replaced.
//
// One on/off state for the whole program, not a counter: taking it while it
// is held fails, and any release ends it, whoever took it. While a window is
// locked its repaints wait, and what changed meanwhile is drawn once the lock
// is released. A managed window also repaints at most once a display frame,
// and less often while its frames take long to draw, so a busy chat costs
// its bytes, not a redraw per line.
#pragma once

class QWidget;

namespace RedrawLock {

// Lets window's repaints go through the lock and the frame pacing.
void manage(QWidget *window);

bool take(QWidget *window);
void release();
QWidget *holder();

} // namespace RedrawLock
