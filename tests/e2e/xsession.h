// A desktop of its own for the suite: a virtual X display (Xvfb) on a display
// number that is free at the time, a Swedish keyboard, and a small window
// manager (openbox), which gives the focus back to a window when its dialog
// closes, as every desktop does.
#pragma once

#include "childprocess.h"
#include "desktop.h"

#include <QProcess>
#include <QProcessEnvironment>
#include <QString>
#include <QTemporaryDir>

#include <memory>

namespace EndToEnd {

class XSession
{
public:
    XSession();
    ~XSession();
    XSession(const XSession &) = delete;
    XSession &operator=(const XSession &) = delete;

    // Empty once the desktop is up; otherwise what failed.
    const QString &failure() const { return m_failure; }
    const QString &display() const { return m_display; }
    // For every process on the desktop: the display, and no platform
    // override, so that Qt programs use xcb on it.
    const QProcessEnvironment &environment() const { return m_environment; }
    const Desktop &desktop() const { return *m_desktop; }

private:
    bool startDisplay();
    bool startWindowManager();

    QTemporaryDir m_runtimeDir;
    Child m_xvfb;
    Child m_windowManager;
    QString m_display;
    QProcessEnvironment m_environment;
    std::unique_ptr<Desktop> m_desktop;
    QString m_failure;
};

} // namespace EndToEnd
