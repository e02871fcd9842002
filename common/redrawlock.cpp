/*
 * Turns one window's updates off in take() and on again in release().
 */
#include "redrawlock.h"

#include <QPointer>
#include <QWidget>

#include <utility>

namespace {

// Becomes null when the window is destroyed, which frees the lock.
QPointer<QWidget> g_holder;

} // namespace

namespace RedrawLock {

bool take(QWidget *window)
{
    if (g_holder || !window)
        return false;
    g_holder = window;
    window->setUpdatesEnabled(false);
    return true;
}

void release()
{
    if (QWidget *window = std::exchange(g_holder, nullptr))
        window->setUpdatesEnabled(true);
}

QWidget *holder()
{
    return g_holder;
}

} // namespace RedrawLock
