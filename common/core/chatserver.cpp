#include "chatserver.h"

#include "clock.h"
#include "cp1252.h"
#include "wire.h"
#include "yield.h"

ChatServer::ChatServer(QObject *parent) : QObject(parent)
{
    connect(&Socket, &SocketArray::ConnectionRequestEvent, this,
            &ChatServer::Socket_ConnectionRequest);
    connect(&Socket, &SocketArray::DataArrivalEvent, this, &ChatServer::Socket_DataArrival);
    // Only noted, for handing the slot out again.
    connect(&Socket, &SocketArray::CloseEvent, this, &ChatServer::Socket_Gone);
    connect(&Socket, &SocketArray::ErrorEvent, this, &ChatServer::Socket_Gone);
}

bool ChatServer::Listen()
{
    try {
        Socket[0].setLocalPort(0);
        Socket[0].Listen();
    } catch (const SocketException &) {
        return false;
    }
    return true;
}

void ChatServer::Socket_ConnectionRequest(qint16, qint32 requestID)
{
    int index = Socket.UBound() + 1;
    if (index <= SocketArray::MaxIndex) {
        Socket.Load(index);
    } else {
        // Every index of the run has been handed out: the lowest slot whose
        // client has gone, and has had all that was queued for it, starts
        // afresh. With none, the request is refused, and the socket
        // component closes it.
        index = m_slots.takeLowestGone(
            [this](int gone) { return Socket[qint16(gone)].PendingOutput() == 0; });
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

void ChatServer::Socket_Gone(qint16 Index)
{
    if (Index > 0)
        m_slots.left(Index);
}

void ChatServer::Socket_DataArrival(qint16 Index, qint32)
{
    SocketComponent &slot = Socket[Index];
    // Until the handler ends, the slot is its client's, gone or not.
    m_slots.setHandling(Index, true);
    // One message at a time: what a read holds after its first command waits
    // on the slot as a read of its own, raised in a later pass, so that one
    // read of a hundred thousand commands holds nobody up for all of them
    // (reentrancy.md).
    const QByteArray message = slot.GetData(Wire::firstMessageOf(slot.PeekData()).size());
    emit statusChanged(QStringLiteral("Bearbetar data"));
    handleMessage(Index, slot, message);
    emit statusChanged(QStringLiteral("Lyssnar"));
    m_slots.setHandling(Index, false);
}

void ChatServer::handleMessage(qint16 Index, SocketComponent &slot, QByteArrayView message)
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
            slot.SendData(m_log.pieces());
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
        // the relay goes on finds the line in it (reentrancy.md).
        const QByteArray line = message.toByteArray();
        const QByteArray name = Cp1252::encode(slot.Tag());
        logLine(name, line);
        relay(line, name, slot.pace());
        break;
    }
    }
}

void ChatServer::logLine(const QByteArray &name, const QByteArray &line,
                         const std::function<void()> &afterSet)
{
    const QByteArray entry = Wire::logEntry(name, line);
    if (m_writeLog) {
        m_writeLog(
            entry, Wire::LineBreak, afterSet ? afterSet : [] {});
    } else {
        m_log.wrap(entry, Wire::LineBreak);
        if (afterSet)
            afterSet();
    }
    m_slots.lineLogged();
}

void ChatServer::SkickaVidare(const QByteArray &Text, const QByteArray &Användare)
{
    relay(Text, Användare, {});
}

void ChatServer::relay(const QByteArray &Text, const QByteArray &Användare,
                       const std::shared_ptr<SenderPace> &origin)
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
        Socket[qint16(i)].SendData(frame, origin);
        yieldToEventLoop();
    }
}

void ChatServer::operatorLine(const QByteArray &line, const std::function<void()> &afterLogged)
{
    // Logged first, then relayed, as a client's line is.
    const QByteArray name = QByteArrayLiteral("Server");
    logLine(name, line, afterLogged);
    SkickaVidare(line, name);
}

void ChatServer::shutDown()
{
    // The listener goes first: what it accepts in its yield is visited with
    // the other slots, and nothing comes after; a connection that it has not
    // accepted by then is refused.
    if (Socket[0].State() != SocketComponent::Closed) {
        yieldToEventLoop();
        Socket[0].Close();
    }
    const int n = Socket.UBound();
    for (int i = 1; i <= n; ++i) {
        SocketComponent &element = Socket[qint16(i)];
        if (element.State() == SocketComponent::Closed)
            continue;
        // The others are served meanwhile. The notice goes right before the
        // close, which sends what was queued and then ends the stream, so
        // that no line relayed during the yield can come after it.
        yieldToEventLoop();
        if (element.State() == SocketComponent::Connected)
            element.SendData(Wire::shutdownNotice());
        element.Close();
    }
}
