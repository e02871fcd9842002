#include "frmmain.h"

#include "clock.h"
#include "cp1252.h"
#include "logupdate.h"
#include "wire.h"
#include "yield.h"

#include <QCloseEvent>

namespace server {

namespace {

const ChatWindow::Layout kLayout = {4440, "Label1"};

} // namespace

FrmMain::FrmMain(QWidget *parent) : ChatWindow(kLayout, ShiftDown, parent)
{
    setObjectName(QStringLiteral("FrmMain"));
    TxtText->setFocus();

    connect(&Socket, &SocketArray::ConnectionRequestEvent, this,
            &FrmMain::Socket_ConnectionRequest);
    connect(&Socket, &SocketArray::DataArrivalEvent, this, &FrmMain::Socket_DataArrival);
    // Only noted, for handing the slot out again.
    connect(&Socket, &SocketArray::CloseEvent, this, &FrmMain::Socket_Gone);
    connect(&Socket, &SocketArray::ErrorEvent, this, &FrmMain::Socket_Gone);

    Form_Load();
}

void FrmMain::Form_Load()
{
    try {
        Socket[0].setLocalPort(0);
        Socket[0].Listen();
    } catch (const SocketException &) {
        // No port to be had: the window comes up idle, with no port to show.
        setWindowTitle(QStringLiteral("Server - Local IP: ") + Socket[0].LocalIP());
        return;
    }
    setWindowTitle(QStringLiteral("Server - Port:") + QString::number(Socket[0].LocalPort())
                   + QStringLiteral(" - Local IP: ") + Socket[0].LocalIP());
    Status(QStringLiteral("Lyssnar"));
}

void FrmMain::Socket_ConnectionRequest(qint16, qint32 requestID)
{
    int index = Socket.UBound() + 1;
    if (index <= SocketArray::MaxIndex) {
        Socket.Load(index);
    } else {
        // Every index of the run has been handed out: the lowest slot whose
        // client has gone starts afresh. With none, every slot is connected:
        // the request is refused, and the socket component closes it.
        index = m_slots.takeLowestGone();
        if (index == 0)
            return;
        Socket[qint16(index)].Close();
        Socket[qint16(index)].setTag(QString());
    }
    SocketComponent &slot = Socket[qint16(index)];
    slot.setSendQueueLimit(SlotSendQueueLimit);
    slot.Accept(requestID);
    m_slots.joined(index);
}

void FrmMain::Socket_Gone(qint16 Index)
{
    if (Index > 0)
        m_slots.left(Index);
}

void FrmMain::Socket_DataArrival(qint16 Index, qint32)
{
    SocketComponent &slot = Socket[Index];
    // Until the handler ends, the slot is its client's, gone or not.
    m_slots.setHandling(Index, true);
    // One message at a time: what a read holds after its first command waits
    // on the slot as a read of its own, raised in a later pass, so that one
    // read of a hundred thousand commands holds nobody up for all of them
    // (common/core/reentrancy.md).
    const QByteArray message = slot.GetData(Wire::firstMessageOf(slot.PeekData()).size());
    Status(QStringLiteral("Bearbetar data"));
    handleMessage(Index, slot, message);
    Status(QStringLiteral("Lyssnar"));
    m_slots.setHandling(Index, false);
}

void FrmMain::handleMessage(qint16 Index, SocketComponent &slot, QByteArrayView message)
{
    switch (Wire::commandOf(message)) {
    case Wire::Command::Name:
        slot.setTag(Cp1252::decode(Wire::announcedName(message).left(MaxNameBytes)));
        break;
    case Wire::Command::Time:
        slot.SendData(Wire::timeReply(Clock::timeText()));
        break;
    case Wire::Command::Log:
        // Nothing is built for a client that has been cut off meanwhile.
        if (slot.State() == SocketComponent::Connected) {
            slot.SendData(TxtLog->logPieces());
            m_slots.logSent(Index);
        }
        break;
    case Wire::Command::Date:
        slot.SendData(Wire::dateReply(Clock::dateText()));
        break;
    case Wire::Command::Unknown:
        break;
    case Wire::Command::ChatLine: {
        // Logged first, then relayed: a newcomer who asks for the log while
        // the relay goes on finds the line in it (common/core/reentrancy.md).
        const QByteArray line = message.toByteArray();
        const QByteArray name = Cp1252::encode(slot.Tag());
        logLine(name, line);
        SkickaVidare(line, name);
        break;
    }
    }
}

void FrmMain::logLine(const QByteArray &name, const QByteArray &line,
                      const std::function<void()> &afterSet)
{
    LogUpdate(
        this, *TxtLog,
        [&] {
            return LogEntry {Wire::logEntry(name, line), Wire::LineBreak};
        },
        [&] {
            if (afterSet)
                afterSet();
        });
    m_slots.lineLogged();
}

void FrmMain::SkickaVidare(const QByteArray &Text, const QByteArray &Användare)
{
    const int n = Socket.UBound();
    const quint64 said = m_slots.joins();
    // The line the caller has just logged: nothing yields in between.
    const quint64 line = m_slots.linesLogged();
    QByteArray frame; // built once, the same bytes for every slot
    for (int i = 1; i <= n; ++i) {
        if (Socket[qint16(i)].State() != SocketComponent::Connected
            || !m_slots.takesLine(i, said, line))
            continue;
        if (frame.isNull())
            frame = Wire::relayFrame(Användare, Text);
        Socket[qint16(i)].SendData(frame);
        yieldToEventLoop();
    }
}

void FrmMain::SendAction(int &keyAscii)
{
    // Until the first connection request, Enter breaks the line in the box.
    if (Socket.UBound() == 0)
        return;

    // Logged first, then relayed, as a client's line is.
    const QByteArray name = QByteArrayLiteral("Server");
    const QByteArray line = Wire::chatLine(TxtText->text());
    logLine(name, line, [&] {
        TxtText->clear();
        keyAscii = 0;
    });
    // Keys typed during the relay's yields wait until the line has gone out:
    // an Enter among them would start a relay inside this one, and Enter held
    // down relays inside relays without end (common/core/reentrancy.md).
    TxtText->holdKeys(true);
    SkickaVidare(line, name);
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
    const int n = Socket.UBound();
    for (int i = 0; i <= n; ++i) {
        SocketComponent &element = Socket[qint16(i)];
        if (element.State() == SocketComponent::Closed)
            continue;
        if (element.State() == SocketComponent::Connected)
            element.SendData(Wire::shutdownNotice());
        yieldToEventLoop();
        element.Close();
    }
}

} // namespace server
