// The client's chat below its window: the connection to one server with the
// settings of the last OK, the messages it sends and the conversation log it
// keeps. It shows nothing: whoever shows it (the client's FrmMain) hears of
// the status, of failures and of every log entry.
#pragma once

#include "logtext.h"
#include "socketcomponent.h"
#include "wire.h"

#include <QObject>
#include <QString>

#include <functional>

// What the settings dialog hands to the connection: user name, the server's
// address and its port as typed.
struct ConnectionSettings
{
    QString UserName;
    QString ServerIP;
    QString ServerPort;
};

class ChatSession : public QObject
{
    Q_OBJECT

private:
    // Where the server's messages end; it outlives the socket that asks it.
    Wire::ServerMessageEnds m_messageEnds;

public:
    explicit ChatSession(QObject *parent = nullptr);

    // The one socket of the client's whole run. A message from the server
    // is as long as it is: a log reply of a long week is one entry.
    SocketComponent Socket;
    // The settings of the last OK.
    ConnectionSettings Settings;

    // Starts a connection attempt to Settings.ServerIP at port; throws what
    // the socket throws for an address, a port or a connect call it refuses.
    void Anslut(qint32 port);
    // Every message of the client leaves here; callers test State() first.
    void Skicka(const QByteArray &Text);
    // The goodbye line if connected, and everything queued, leave before
    // this returns (at most SocketComponent::CloseTimeoutMs).
    void sayGoodbye();

    // The conversation, newest at the top, as the server's frames came.
    const LogText &log() const { return m_log; }
    LogText &log() { return m_log; }
    // How an entry gets into the log, as ChatServer::LogWriter.
    using LogWriter = std::function<void(QByteArrayView head, QByteArrayView tail)>;
    void setLogWriter(LogWriter writer) { m_writeLog = std::move(writer); }

signals:
    void statusChanged(const QString &text);
    // A socket failure that the user is told of, before the status changes.
    void failed(qint16 Number, const QString &Description);
    // The connection has ended, or the attempt failed: a new one may start.
    void ended();

private:
    void Socket_Connect();
    void Socket_DataArrival(qint32 bytesTotal);
    void Socket_Close();
    void Socket_Error(qint16 Number, const QString &Description);

    LogText m_log;
    LogWriter m_writeLog;
};
