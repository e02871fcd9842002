// The log update: the one way in which a program changes its log, and so
// the log view that shows it.
#pragma once

#include "logtext.h"
#include "redrawlock.h"

#include <QApplication>
#include <QByteArray>
#include <QWidget>

// What a log update puts around the old log.
struct LogEntry
{
    QByteArray head; // before the old log
    QByteArray tail; // after it
};

// Under the redraw lock on window: compose() does what the caller does before
// the log is read and returns the new text's two ends; the log becomes head +
// old log + tail; afterSet() does what the caller does before the lock is
// released. Nothing here yields, so no other handler can come between the
// read and the write of the log (common/core/reentrancy.md).
//
// A new entry in a window that is not active asks for the user's attention,
// as chat programs do: the window manager marks the window (and its task bar
// entry) until it is active again.
template<typename Compose, typename AfterSet>
void LogUpdate(QWidget *window, LogText &log, Compose compose, AfterSet afterSet)
{
    RedrawLock::take(window);
    const LogEntry entry = compose();
    log.wrap(entry.head, entry.tail);
    afterSet();
    RedrawLock::release();
    if (!window->isActiveWindow())
        QApplication::alert(window);
}

template<typename Compose> void LogUpdate(QWidget *window, LogText &log, Compose compose)
{
    LogUpdate(window, log, compose, [] {});
}
