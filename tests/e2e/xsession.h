// The desktop the suite runs on: the display that tests/xsession made (a
// virtual X display, a window manager that gives the focus back to a window
// when its dialog closes, and the accessibility bus), with a Swedish
// keyboard.
#pragma once

#include "desktop.h"

#include <QProcessEnvironment>
#include <QString>

#include <memory>

namespace EndToEnd {

class XSession
{
public:
    XSession();
    XSession(const XSession &) = delete;
    XSession &operator=(const XSession &) = delete;

    // Empty once the desktop is ready; otherwise what failed.
    const QString &failure() const { return m_failure; }
    const QString &display() const { return m_display; }
    // For every process on the desktop: the display, and no platform
    // override, so that Qt programs use xcb on it.
    const QProcessEnvironment &environment() const { return m_environment; }
    const Desktop &desktop() const { return *m_desktop; }

private:
    QString m_display;
    QProcessEnvironment m_environment;
    std::unique_ptr<Desktop> m_desktop;
    QString m_failure;
};

} // namespace EndToEnd
