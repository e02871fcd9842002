// The layout tables measure in twips: 1/1440 inch, 15 twips to the pixel at
// 96 dots per inch.
#pragma once

#include <QRect>
#include <QSize>

class QWidget;

namespace Twips {

int toPixels(int twips, qreal dotsPerInch);

// Sizes a window's client area, at the logical DPI of its screen.
void resizeClientArea(QWidget *window, int width, int height);

// Places a window's client area on its screen.
void moveClientArea(QWidget *window, int left, int top);

// Places a child within its parent's client area.
void place(QWidget *child, int left, int top, int width, int height);

// Moves a child, keeping the size it gave itself (labels size to their text).
void move(QWidget *child, int left, int top);

} // namespace Twips
