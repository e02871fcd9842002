// The client's main window around the chat session (chatsession.h): takes
// the settings, shows the conversation and the status, and sends what the
// user types.
#pragma once

#include "chatsession.h"
#include "chatwindow.h"
#include "ownlines.h"

#include <functional>
#include <memory>

class QCloseEvent;
class QPushButton;

namespace klient {

class FrmMain : public ChatWindow
{
    Q_OBJECT

public:
    explicit FrmMain(QWidget *parent = nullptr);
    ~FrmMain() override;

    // The connection, its settings and the log that the window shows.
    ChatSession &chatSession() { return *m_session; }

    // Starts a connection attempt with the settings of the last OK.
    void Anslut();
    // Every message of the client leaves here; callers test State() first.
    void Skicka(const QByteArray &Text) { m_session->Skicka(Text); }

    // The session's socket (ChatSession::Socket).
    SocketComponent &Socket;
    QPushButton *const CmdSkickaKommando;
    QPushButton *const CmdAnslut;

    // Ends the program at once when the window closes; tests put in their own.
    std::function<void()> endProgram;

protected:
    void closeEvent(QCloseEvent *event) override;
    void SendAction(int &keyAscii) override;

private:
    // The session is made first, so that the log view can show its log.
    FrmMain(std::unique_ptr<ChatSession> session, QWidget *parent);
    void Form_Load();
    void Form_QueryUnload();
    void CmdAnslut_Click();
    void CmdSkickaKommando_Click();
    void showFailure(qint16 Number, const QString &Description);

    const std::unique_ptr<ChatSession> m_session;
    bool m_closing = false;
    // The user's own lines, which come back from the server untold.
    OwnLines m_ownLines;
};

} // namespace klient
