// What the main windows of server and klient share: the log view, the input
// box with its Shift tracking and send key, the prompt and the status line,
// and the desktop notifications of new entries.
#pragma once

#include "inputbox.h"
#include "logview.h"
#include "statusline.h"

#include <QHash>
#include <QLabel>
#include <QWidget>

class DesktopNotifier;

class ChatWindow : public QWidget
{
    Q_OBJECT

public:
    // Where the two programs' windows differ: the client area's height in
    // twips, and the name of the prompt label.
    struct Layout
    {
        int clientHeight;
        const char *promptName;
    };

    // log is the conversation the log view shows; without one the view
    // keeps its own.
    ChatWindow(const Layout &layout, LogText *log = nullptr, QWidget *parent = nullptr);

    // Shows "Status: " followed by Text in the status line.
    void Status(const QString &Text);

    // From now on, an entry that arrives while the user is in another
    // program is told in a desktop notification: the window's title, the
    // entry's first lines. A click on it brings the window back. program is
    // the installed command, whose icon and desktop entry the notification
    // names.
    void enableNotifications(const QString &program);
    DesktopNotifier *notifier() const { return m_notifier; }

    LogView *const TxtLog;
    InputBox *const TxtText;
    StatusLine *const LblStatus;
    // True while Shift is held down in the input box, as far as its own key
    // events tell.
    bool ShiftDown = false;

protected:
    // A new entry, as the log got it, that someone else said; it is told if
    // notifications are on and none of the program's windows is active.
    void tellOfEntry(QByteArrayView entry);

    // The program's send action, on Enter while ShiftDown is false. Setting
    // keyAscii to 0 swallows the Enter.
    virtual void SendAction(int &keyAscii) = 0;

private:
    void TxtText_KeyDown(int keyCode);
    void TxtText_KeyPress(int &keyAscii);
    void TxtText_KeyUp(int keyCode);

    void bringToFront();

    QLabel *const m_prompt;
    DesktopNotifier *m_notifier = nullptr;
    QHash<QString, QSize> m_statusSizes;
};
