#include "frmmain.h"

#include "logupdate.h"
#include "wire.h"

#include <QCloseEvent>

namespace server {

namespace {

const ChatWindow::Layout kLayout = {4440, "Label1"};

} // namespace

FrmMain::FrmMain(QWidget *parent) : FrmMain(std::make_unique<ChatServer>(), parent) { }

FrmMain::FrmMain(std::unique_ptr<ChatServer> server, QWidget *parent)
    : ChatWindow(kLayout, &server->log(), parent)
    , Socket(server->Socket)
    , m_server(std::move(server))
{
    setObjectName(QStringLiteral("FrmMain"));
    TxtText->setFocus();

    // Every entry goes into the log through the window's log update.
    m_server->setLogWriter(
        [this](QByteArrayView head, QByteArrayView tail, const std::function<void()> &afterSet) {
            const bool operatorLine = std::exchange(m_operatorLineComing, false);
            LogUpdate(
                this, m_server->log(),
                [&] {
                    return LogEntry {head.toByteArray(), tail.toByteArray()};
                },
                afterSet);
            if (!operatorLine)
                tellOfEntry(head);
        });
    connect(m_server.get(), &ChatServer::statusChanged, this, &FrmMain::Status);

    Form_Load();
}

FrmMain::~FrmMain()
{
    // The log view goes before the log it shows.
    delete TxtLog;
}

void FrmMain::Form_Load()
{
    if (!m_server->Listen()) {
        // No port to be had: the window comes up idle, with no port to show.
        setWindowTitle(QStringLiteral("Server - Local IP: ") + Socket[0].LocalIP());
        return;
    }
    setWindowTitle(QStringLiteral("Server - Port:") + QString::number(Socket[0].LocalPort())
                   + QStringLiteral(" - Local IP: ") + Socket[0].LocalIP());
    Status(QStringLiteral("Lyssnar"));
}

void FrmMain::SendAction(int &keyAscii)
{
    // Until the first connection request, Enter breaks the line in the box.
    if (!m_server->operatorMayTalk())
        return;

    // Keys typed during the relay's yields wait until the line has gone out:
    // an Enter among them would start a relay inside this one, and Enter held
    // down relays inside relays without end (common/core/reentrancy.md).
    TxtText->holdKeys(true);
    // The line is logged first, before anything can yield.
    m_operatorLineComing = true;
    m_server->operatorLine(Wire::chatLine(TxtText->text()), [&] {
        TxtText->clear();
        keyAscii = 0;
    });
    TxtText->holdKeys(false);
}

void FrmMain::closeEvent(QCloseEvent *event)
{
    // A second close during the shutdown's yields waits for the first.
    if (m_unloading) {
        event->ignore();
        return;
    }
    Form_Unload();
    event->accept();
}

void FrmMain::Form_Unload()
{
    m_unloading = true;
    m_server->shutDown();
}

} // namespace server
