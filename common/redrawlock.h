// Suspends the redrawing of one window while its log is replaced.
//
// One on/off state for the whole program, not a counter: taking it while it
// is held fails, and any release ends it, whoever took it.
#pragma once

class QWidget;

namespace RedrawLock {

bool take(QWidget *window);
void release();
QWidget *holder();

} // namespace RedrawLock
