// The client's main window: connects to a server, shows the conversation and
// sends what the user types.
#pragma once

#include "chatwindow.h"
#include "socketcomponent.h"

#include <functional>

class QCloseEvent;
class QPushButton;

namespace klient {

class FrmMain : public ChatWindow
{
    Q_OBJECT

public:
    explicit FrmMain(QWidget *parent = nullptr);

    // Starts a connection attempt with the settings of the last OK.
    void Anslut();
    // Every message of the client leaves here; callers test State() first.
    void Skicka(const QByteArray &Text);

    SocketComponent Socket;
    QPushButton *const CmdSkickaKommando;
    QPushButton *const CmdAnslut;

    // Ends the program at once when the window closes; tests put in their own.
    std::function<void()> endProgram;

protected:
    void closeEvent(QCloseEvent *event) override;
    void SendAction(int &keyAscii) override;

private:
    void Form_Load();
    void Form_QueryUnload();
    void CmdAnslut_Click();
    void CmdSkickaKommando_Click();
    void Socket_Connect();
    void Socket_DataArrival(qint32 bytesTotal);
    void Socket_Close();
    void Socket_Error(qint16 Number, const QString &Description);

    bool m_closing = false;
};

} // namespace klient
