#include "frmmain.h"

#include "cp1252.h"
#include "frminst.h"
#include "frmskickakommando.h"
#include "logupdate.h"
#include "messagebox.h"
#include "modvariabler.h"
#include "portnumber.h"
#include "pushbutton.h"
#include "twips.h"
#include "wire.h"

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

FrmMain::FrmMain(QWidget *parent) : FrmMain(std::make_unique<ChatSession>(), parent) { }

FrmMain::FrmMain(std::unique_ptr<ChatSession> session, QWidget *parent)
    : ChatWindow(kLayout, &session->log(), parent)
    , Socket(session->Socket)
    , CmdSkickaKommando(
          button("CmdSkickaKommando", QStringLiteral("&Skicka ett kommando"), this, 4440, 1935))
    , CmdAnslut(button("CmdAnslut", QStringLiteral("&Anslut"), this, 6480, 1215))
    , endProgram([] { std::_Exit(0); })
    , m_session(std::move(session))
{
    setObjectName(QStringLiteral("FrmMain"));
    // The top-left corner of the screen.
    Twips::moveClientArea(this, 60, 345);

    setTabOrder(CmdSkickaKommando, CmdAnslut);
    setTabOrder(CmdAnslut, TxtText);
    CmdSkickaKommando->setFocus();

    connect(CmdAnslut, &QPushButton::clicked, this, &FrmMain::CmdAnslut_Click);
    connect(CmdSkickaKommando, &QPushButton::clicked, this, &FrmMain::CmdSkickaKommando_Click);
    // Every entry goes into the log through the window's log update.
    m_session->setLogWriter([this](QByteArrayView head, QByteArrayView tail) {
        LogUpdate(this, m_session->log(), [&] {
            return LogEntry {head.toByteArray(), tail.toByteArray()};
        });
        // What arrived, before the log update's line break; of it, what is
        // not the user's own lines coming back.
        const QByteArrayView received = head.chopped(std::min<qsizetype>(2, head.size()));
        tellOfEntry(received.sliced(m_ownLines.ownPrefix(received)));
    });
    connect(m_session.get(), &ChatSession::statusChanged, this, &FrmMain::Status);
    connect(m_session.get(), &ChatSession::failed, this, &FrmMain::showFailure);
    connect(m_session.get(), &ChatSession::ended, this, [this] { CmdAnslut->setEnabled(true); });

    Form_Load();
}

FrmMain::~FrmMain()
{
    // The log view goes before the log it shows.
    delete TxtLog;
}

void FrmMain::Form_Load()
{
    ShiftDown = false;
    setWindowTitle(QStringLiteral("Klient - Local IP: ") + Socket.LocalIP());
}

void FrmMain::CmdAnslut_Click()
{
    {
        FrmInst settings;
        if (settings.exec() == QDialog::Accepted)
            m_session->Settings = settings.Settings;
    }
    Anslut();
}

void FrmMain::Anslut()
{
    const QString &port = m_session->Settings.ServerPort;
    try {
        m_ownLines.clear();
        m_session->Anslut(PortNumber::toInt32(port));
        CmdAnslut->setEnabled(false);
        // The button that had the focus is disabled now: what the user types
        // next belongs in the input box, not on the next button in the chain.
        TxtText->setFocus();
    } catch (const std::exception &) {
        // A port too large, one the socket refuses or a connect call that
        // fails at once: nothing is reported, and the button stays enabled.
        if (!PortNumber::isNumber(port))
            showMessage(this, QStringLiteral("Du kan bara ange numeriska värden som port"),
                        QStringLiteral("Port"), QMessageBox::Information);
    }
}

void FrmMain::showFailure(qint16 Number, const QString &Description)
{
    // While the window closes, nobody is there to answer a box, and it
    // would hold up the end of the program until someone did.
    if (!m_closing) {
        showMessage(this,
                    QStringLiteral("Number: ") + QString::number(Number)
                        + QStringLiteral("\r\nFel: ") + Description);
    }
}

void FrmMain::SendAction(int &keyAscii)
{
    if (Socket.State() == SocketComponent::Connected) {
        const QByteArray line = Wire::chatLine(TxtText->text());
        Skicka(line);
        // The server sends it back under the name this client announced.
        if (!line.isEmpty())
            m_ownLines.sent(Wire::relayFrame(Cp1252::encode(m_session->Settings.UserName), line));
    }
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
    m_session->sayGoodbye();
    endProgram();
}

} // namespace klient
