// What the main windows of server and klient share: the log view, the input
// box with its Shift tracking and send key, the prompt and the status line.
#pragma once

#include "inputbox.h"
#include "logview.h"
#include "statusline.h"

#include <QHash>
#include <QLabel>
#include <QWidget>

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

    LogView *const TxtLog;
    InputBox *const TxtText;
    StatusLine *const LblStatus;
    // True while Shift is held down in the input box, as far as its own key
    // events tell.
    bool ShiftDown = false;

protected:
    // The program's send action, on Enter while ShiftDown is false. Setting
    // keyAscii to 0 swallows the Enter.
    virtual void SendAction(int &keyAscii) = 0;

private:
    void TxtText_KeyDown(int keyCode);
    void TxtText_KeyPress(int &keyAscii);
    void TxtText_KeyUp(int keyCode);

    QLabel *const m_prompt;
    QHash<QString, QSize> m_statusSizes;
};
