/*
 * Converts layout measures from twips to pixels, at the logical DPI of the widget's own screen,
 * and sizes or places windows and child widgets with the result.
 */
#include "twips.h"

#include <QScreen>
#include <QWidget>

#include <cmath>

namespace Twips {

namespace {

qreal dpiOf(const QWidget *widget)
{
    const QScreen *screen = widget->screen();
    return screen ? screen->logicalDotsPerInch() : 96.0;
}

} // namespace

// Rounds to the nearest pixel, halves away from zero: 285 twips are 19 pixels at 96 DPI and, from
// 23.75, 24 at 120.
int toPixels(int twips, qreal dotsPerInch)
{
    return int(std::lround(twips * dotsPerInch / 1440.0));
}

void resizeClientArea(QWidget *window, int width, int height)
{
    const qreal dpi = dpiOf(window);
    window->resize(toPixels(width, dpi), toPixels(height, dpi));
}

void moveClientArea(QWidget *window, int left, int top)
{
    const qreal dpi = dpiOf(window);
    const QScreen *screen = window->screen();
    // Window positions count across all screens, so the screen's own corner is added to stay on
    // it.
    const QPoint origin = screen ? screen->geometry().topLeft() : QPoint();
    // setGeometry() places the client area; move() would place the frame.
    window->setGeometry(
        QRect(origin + QPoint(toPixels(left, dpi), toPixels(top, dpi)), window->size()));
}

void place(QWidget *child, int left, int top, int width, int height)
{
    const qreal dpi = dpiOf(child);
    child->setGeometry(toPixels(left, dpi), toPixels(top, dpi), toPixels(width, dpi),
                       toPixels(height, dpi));
}

void move(QWidget *child, int left, int top)
{
    const qreal dpi = dpiOf(child);
    child->move(toPixels(left, dpi), toPixels(top, dpi));
}

} // namespace Twips
