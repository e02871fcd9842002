#include "frmmain.h"

#include "frminst.h"
#include "frmskickakommando.h"
#include "logupdate.h"
#include "messagebox.h"
#include "modvariabler.h"
#include "portnumber.h"
#include "pushbutton.h"
#include "sockethub.h"
#include "twips.h"
#include "wire.h"
#include "yield.h"

#include <QCloseEvent>
#include <QPushButton>

#include <cstdlib>

namespace klient {

namespace {

const ChatWindow::Layout kLayout = {4785, "LblSkriv"};

QPushButton *button(const char *name, const QString &caption, QWidget *parent, int left, int width)
{
    auto *button = new PushButton(caption, parent);
    button->setObjectName(QLatin1String(name));
    Twips::place(button, left, 4200, width, 495);
    return button;
}

} // namespace

FrmMain::FrmMain(QWidget *parent)
    : ChatWindow(kLayout, ModVariabler::ShiftDown, nullptr, parent)
    , CmdSkickaKommando(
          button("CmdSkickaKommando", QStringLiteral("&Skicka ett kommando"), this, 4440, 1935))
    , CmdAnslut(button("CmdAnslut", QStringLiteral("&Anslut"), this, 6480, 1215))
    , endProgram([] { std::_Exit(0); })
{
    setObjectName(QStringLiteral("FrmMain"));
    // The top-left corner of the screen.
    Twips::moveClientArea(this, 60, 345);

    setTabOrder(CmdSkickaKommando, CmdAnslut);
    setTabOrder(CmdAnslut, TxtText);
    CmdSkickaKommando->setFocus();

    connect(CmdAnslut, &QPushButton::clicked, this, &FrmMain::CmdAnslut_Click);
    connect(CmdSkickaKommando, &QPushButton::clicked, this, &FrmMain::CmdSkickaKommando_Click);
    connect(&Socket, &SocketComponent::ConnectEvent, this, &FrmMain::Socket_Connect);
    connect(&Socket, &SocketComponent::DataArrivalEvent, this, &FrmMain::Socket_DataArrival);
    connect(&Socket, &SocketComponent::CloseEvent, this, &FrmMain::Socket_Close);
    connect(&Socket, &SocketComponent::ErrorEvent, this, &FrmMain::Socket_Error);

    Form_Load();
}

void FrmMain::Form_Load()
{
    ModVariabler::ShiftDown = false;
    setWindowTitle(QStringLiteral("Klient - Local IP: ") + Socket.LocalIP());
}

void FrmMain::CmdAnslut_Click()
{
    {
        FrmInst settings;
        settings.exec();
    }
    Anslut();
}

void FrmMain::Anslut()
{
    try {
        Socket.setRemoteHost(ModVariabler::ServerIP);
        Socket.setRemotePort(PortNumber::toInt32(ModVariabler::ServerPort));
        Status(QStringLiteral("Ansluter"));
        Socket.Connect();
        CmdAnslut->setEnabled(false);
        // The button that had the focus is disabled now: what the user types
        // next belongs in the input box, not on the next button in the chain.
        TxtText->setFocus();
    } catch (const std::exception &) {
        // A port too large, one the socket refuses or a connect call that
        // fails at once: nothing is reported, and the button stays enabled.
        if (!PortNumber::isNumber(ModVariabler::ServerPort))
            showMessage(this, QStringLiteral("Du kan bara ange numeriska värden som port"),
                        QStringLiteral("Port"), QMessageBox::Information);
    }
}

void FrmMain::Skicka(const QByteArray &Text)
{
    Status(QStringLiteral("Skickar data"));
    Socket.SendData(Text);
    Status(QStringLiteral("Ansluten"));
}

void FrmMain::Socket_Connect()
{
    Status(QStringLiteral("Ansluten"));
    if (Socket.State() != SocketComponent::Connected)
        return;
    Skicka(Wire::nameAnnouncement(ModVariabler::UserName));
    // The yield keeps the two messages apart in the server's reads.
    yieldToEventLoop();
    // The connection may have ended during the yield; then the status line
    // keeps what its handler showed.
    if (Socket.State() == SocketComponent::Connected)
        Skicka(Wire::logRequest());
}

void FrmMain::Socket_DataArrival(qint32)
{
    LogUpdate(this, *TxtLog, [&] { return LogEntry {Socket.GetData() + Wire::LineBreak, {}}; });
}

void FrmMain::Socket_Close()
{
    Status(QStringLiteral("Vilar - Servern är avstängd"));
    CmdAnslut->setEnabled(true);
    if (Socket.State() != SocketComponent::Closed)
        Socket.Close();
}

void FrmMain::Socket_Error(qint16 Number, const QString &Description)
{
    if (Number == SocketErrors::ConnectionRefused || Number == SocketErrors::TimedOut) {
        Status(QStringLiteral("Vilar - det gick ej att hitta servern"));
    } else {
        // While the window closes, nobody is there to answer a box, and it
        // would hold up the end of the program until someone did.
        if (!m_closing) {
            showMessage(this,
                        QStringLiteral("Number: ") + QString::number(Number)
                            + QStringLiteral("\r\nFel: ") + Description);
        }
        Status(QStringLiteral("Vilar - anslutningen misslyckades"));
    }
    CmdAnslut->setEnabled(true);
    if (Socket.State() != SocketComponent::Closed)
        Socket.Close();
}

void FrmMain::SendAction(int &keyAscii)
{
    if (Socket.State() == SocketComponent::Connected)
        Skicka(Wire::chatLine(TxtText->text()));
    TxtText->clear();
    keyAscii = 0;
}

void FrmMain::CmdSkickaKommando_Click()
{
    {
        FrmSkickaKommando dialog(this);
        dialog.exec();
    }
    // The state counts as it is once the dialog has closed.
    if (ModVariabler::PendingCommand != ModVariabler::CommandNone
        && Socket.State() == SocketComponent::Connected) {
        Skicka(ModVariabler::PendingCommand == ModVariabler::CommandTime ? Wire::timeRequest()
                                                                         : Wire::dateRequest());
    }
    ModVariabler::PendingCommand = ModVariabler::CommandNone;
}

void FrmMain::closeEvent(QCloseEvent *event)
{
    // A close that comes during the first one's yield is the same close
    // (common/core/reentrancy.md).
    if (!m_closing) {
        m_closing = true;
        Form_QueryUnload();
    }
    event->accept();
}

void FrmMain::Form_QueryUnload()
{
    // The window, and its task-bar entry, go as the close begins: what
    // follows can take seconds when the server does not read.
    hide();
    if (Socket.State() == SocketComponent::Connected)
        Skicka(Wire::goodbyeLine());
    yieldToEventLoop();
    // The connection ends with the process; the socket is not closed first.
    // The goodbye, and whatever was queued before it, has reached the server
    // by then: the process waits for the acknowledgement, at most
    // SocketComponent::CloseTimeoutMs.
    SocketHub::finishSending();
    endProgram();
}

} // namespace klient
