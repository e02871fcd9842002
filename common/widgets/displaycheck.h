// Whether the programs have a display to show their windows on, told from the
// environment before Qt is started; the window system's own answer comes when
// Qt connects to it.
#pragma once

#include <QString>

// The environment that picks Qt's platform and its display.
struct DisplayEnvironment
{
    QString platform; // QT_QPA_PLATFORM: empty, "xcb", "offscreen", "wayland;xcb", ...
    QString x11Display; // DISPLAY
    QString waylandDisplay; // WAYLAND_DISPLAY

    static DisplayEnvironment current();
};

// Why no window can be shown, as Swedish words for a message; empty when one
// may be. Platforms that need no display, such as offscreen, always may.
QString missingDisplay(const DisplayEnvironment &environment);

// What to say when Qt cannot connect to the display after all.
QString unreachableDisplay(const DisplayEnvironment &environment);
