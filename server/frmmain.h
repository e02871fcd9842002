// The server's main window: shows the chat server (chatserver.h), its port,
// status and log, and hands it the operator's lines and the close.
#pragma once

#include "chatserver.h"
#include "chatwindow.h"

#include <memory>

class QCloseEvent;

namespace server {

class FrmMain : public ChatWindow
{
    Q_OBJECT

public:
    explicit FrmMain(QWidget *parent = nullptr);
    ~FrmMain() override;

    // What the window shows: the listener, the slots and the log.
    ChatServer &chatServer() { return *m_server; }

    // The server's socket array (ChatServer::Socket).
    SocketArray &Socket;

    static constexpr qint64 SlotSendQueueLimit = ChatServer::SlotSendQueueLimit;
    static constexpr qsizetype MaxNameBytes = ChatServer::MaxNameBytes;

protected:
    void closeEvent(QCloseEvent *event) override;
    void SendAction(int &keyAscii) override;

private:
    // The server is made first, so that the log view can show its log.
    FrmMain(std::unique_ptr<ChatServer> server, QWidget *parent);
    void Form_Load();
    void Form_Unload();

    const std::unique_ptr<ChatServer> m_server;
    bool m_unloading = false;
    // The next entry is the operator's own line, which is not told.
    bool m_operatorLineComing = false;
};

} // namespace server
