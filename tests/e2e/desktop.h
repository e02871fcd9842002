// What a person does at the X display, done with xdotool (key and mouse
// events through XTest, to whichever window has the focus) and read back
// with xdotool and xclip: window titles, the active window, the clipboard.
#pragma once

#include <QPoint>
#include <QProcessEnvironment>
#include <QSize>
#include <QString>
#include <QStringList>

namespace EndToEnd {

using WindowId = qulonglong;

class Desktop
{
public:
    explicit Desktop(const QProcessEnvironment &environment) : m_environment(environment) { }

    // The visible windows of process pid whose title matches the regular
    // expression titlePattern. A search of the whole display: slow with many
    // windows.
    QList<WindowId> windows(qint64 pid, const QString &titlePattern) const;
    // Waits for such a window; 0 if none came. A new window usually gets
    // the focus, which is quick to see.
    WindowId waitForWindow(qint64 pid, const QString &titlePattern, int timeoutMs = 60000) const;
    QString title(WindowId window) const;
    // The client area's size.
    QSize size(WindowId window) const;
    // Whether the window exists and is mapped.
    bool isShown(WindowId window) const;
    // The titles of all visible windows of a process.
    QStringList titles(qint64 pid) const;

    // The window that has the keyboard focus, its process and its title.
    struct Active
    {
        WindowId window = 0;
        qint64 pid = 0;
        QString title;
    };
    Active active() const;
    WindowId activeWindow() const { return active().window; }
    // Asks the window manager to raise and focus a window, and waits for it.
    bool activate(WindowId window) const;
    bool waitActive(WindowId window, int timeoutMs = 20000) const;

    // Presses keys, each one a chord such as "alt+a" or "Return".
    void keys(const QStringList &chords) const;
    // Types text as key strokes; only characters on the display's Swedish
    // keyboard come out right.
    void type(const QString &text) const;
    // Clicks the left button count times at a point of a window's client area.
    void click(WindowId window, QPoint at, int count = 1) const;

    // The text of the clipboard; empty when nobody holds it.
    QString clipboard() const;
    // Puts text on the clipboard, as a copy in another program does (xclip
    // holds it until another copy takes the clipboard). False if it did not
    // get there.
    bool setClipboard(const QString &text) const;

private:
    QByteArray xdotool(const QStringList &arguments, bool *ok = nullptr) const;

    QProcessEnvironment m_environment;
};

} // namespace EndToEnd
