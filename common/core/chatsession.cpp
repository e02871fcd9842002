#include "chatsession.h"

#include "socketerror.h"
#include "sockethub.h"
#include "wire.h"
#include "yield.h"

#include <limits>

ChatSession::ChatSession(QObject *parent) : QObject(parent)
{
    connect(&Socket, &SocketComponent::ConnectEvent, this, &ChatSession::Socket_Connect);
    connect(&Socket, &SocketComponent::DataArrivalEvent, this, &ChatSession::Socket_DataArrival);
    connect(&Socket, &SocketComponent::CloseEvent, this, &ChatSession::Socket_Close);
    connect(&Socket, &SocketComponent::ErrorEvent, this, &ChatSession::Socket_Error);
    Socket.setMessageLimit(std::numeric_limits<qsizetype>::max());
    Socket.setMessageBoundary(&m_messageEnds);
}

void ChatSession::Anslut(qint32 port)
{
    Socket.setRemoteHost(Settings.ServerIP);
    Socket.setRemotePort(port);
    emit statusChanged(QStringLiteral("Ansluter"));
    Socket.Connect();
}

void ChatSession::Skicka(const QByteArray &Text)
{
    emit statusChanged(QStringLiteral("Skickar data"));
    Socket.SendData(Text);
    emit statusChanged(QStringLiteral("Ansluten"));
}

void ChatSession::Socket_Connect()
{
    emit statusChanged(QStringLiteral("Ansluten"));
    if (Socket.State() != SocketComponent::Connected)
        return;
    Skicka(Wire::nameAnnouncement(Settings.UserName));
    // The yield keeps the two messages apart in the server's reads.
    yieldToEventLoop();
    // The connection may have ended during the yield; then the status line
    // keeps what its handler showed.
    if (Socket.State() == SocketComponent::Connected) {
        m_messageEnds.expectLogReply();
        Skicka(Wire::logRequest());
    }
}

void ChatSession::Socket_DataArrival(qint32)
{
    // One message at a time: frames that the network joined are entries of
    // their own, raised again for the rest of the read in a later pass.
    const qsizetype first = Wire::firstServerMessageOf(Socket.PeekData()).size();
    // Appended in place: a log reply may be megabytes.
    QByteArray entry = Socket.GetData(first);
    entry.append(Wire::LineBreak);
    if (m_writeLog)
        m_writeLog(entry, {});
    else
        m_log.wrap(entry, {});
}

void ChatSession::Socket_Close()
{
    emit statusChanged(QStringLiteral("Vilar - Servern är avstängd"));
    emit ended();
    if (Socket.State() != SocketComponent::Closed)
        Socket.Close();
}

void ChatSession::Socket_Error(qint16 Number, const QString &Description)
{
    if (Number == SocketErrors::ConnectionRefused || Number == SocketErrors::TimedOut) {
        emit statusChanged(QStringLiteral("Vilar - det gick ej att hitta servern"));
    } else {
        emit failed(Number, Description);
        emit statusChanged(QStringLiteral("Vilar - anslutningen misslyckades"));
    }
    emit ended();
    if (Socket.State() != SocketComponent::Closed)
        Socket.Close();
}

void ChatSession::sayGoodbye()
{
    if (Socket.State() == SocketComponent::Connected)
        Skicka(Wire::goodbyeLine());
    yieldToEventLoop();
    // The connection ends with the process; the socket is not closed first.
    // The goodbye, and whatever was queued before it, has reached the server
    // by then: the process waits for the acknowledgement, at most
    // SocketComponent::CloseTimeoutMs.
    SocketHub::finishSending();
}
