// The chat server below its window: the listener and the connection slots,
// the handling of every message, the relay, the shutdown and the
// conversation log. It shows nothing: whoever shows it (the server's
// FrmMain) hears of the status and of every log entry, and hands in the
// operator's lines and the close. Driven alone, it is the whole protocol.
#pragma once

#include "logtext.h"
#include "slotbook.h"
#include "socketarray.h"

#include <QByteArray>
#include <QObject>

#include <functional>

class ChatServer : public QObject
{
    Q_OBJECT

public:
    explicit ChatServer(QObject *parent = nullptr);

    // Element 0 listens; elements 1 and up are the connection slots. Once a
    // run has handed out every index (SocketArray::MaxIndex), a newcomer
    // takes the lowest slot whose client has gone, afresh; only with every
    // slot connected is a connection refused.
    SocketArray Socket;

    // How much one slot may have waiting behind the message it is being sent
    // before another message cuts it off: it has stopped reading.
    static constexpr qint64 SlotSendQueueLimit = 64 * 1024 * 1024;
    // How much of an announced name a slot keeps, in wire bytes. The name
    // stands in every relay frame and log entry of the slot's lines, so a
    // longer one would multiply everything it says; the rest of the
    // announcement is dropped. No name that a person types comes near it.
    static constexpr qsizetype MaxNameBytes = 256;

    // Listens on a port that the system picks; false if there is none to be had.
    bool Listen();

    // The conversation, newest entry at the top; every log reply is all of it.
    const LogText &log() const { return m_log; }
    LogText &log() { return m_log; }

    // How a log entry gets into the log: write(head, tail, afterSet) makes
    // the log head + old log + tail and then runs afterSet, with no yield in
    // between. Without one, the log is written directly; a window passes
    // its log update, which shows the entry under the redraw lock.
    using LogWriter = std::function<void(QByteArrayView head, QByteArrayView tail,
                                         const std::function<void()> &afterSet)>;
    void setLogWriter(LogWriter writer) { m_writeLog = std::move(writer); }

    // Sends one relay frame of Text under the name Användare to every
    // connected slot in ascending order, yielding after each send. The caller
    // has just logged the line (logLine), so a client who takes a slot during
    // those yields, whatever the slot's index, or whose log reply is built
    // meanwhile, has it in that reply and is passed over; the others get it
    // here.
    void SkickaVidare(const QByteArray &Text, const QByteArray &Användare);
    // The same for a line that a client said: origin is its slot's pace,
    // which a slot whose client reads too slowly for it holds back.
    void relay(const QByteArray &Text, const QByteArray &Användare,
               const std::shared_ptr<SenderPace> &origin);

    // Puts the log entry of a line said under name at the top of the log; every
    // log reply from now on holds it. afterSet runs as the entry is set.
    void logLine(const QByteArray &name, const QByteArray &line,
                 const std::function<void()> &afterSet = {});

    // Whether the operator may talk: once a client has asked to connect.
    bool operatorMayTalk() const { return Socket.UBound() > 0; }
    // The operator's line, in wire bytes: logged under "Server" (afterLogged
    // runs as the entry is set), then relayed, as a client's line is.
    void operatorLine(const QByteArray &line, const std::function<void()> &afterLogged = {});

    // Tells every connected client that the server stops and closes every
    // slot and the listener, yielding once for each that is not closed.
    void shutDown();

signals:
    // "Bearbetar data" while a message is handled, "Lyssnar" after.
    void statusChanged(const QString &text);

private:
    void Socket_ConnectionRequest(qint16 Index, qint32 requestID);
    void Socket_DataArrival(qint16 Index, qint32 bytesTotal);
    // One message of a read: a command, or the chat line that is the whole read.
    void handleMessage(qint16 Index, SocketComponent &slot, QByteArrayView message);
    void Socket_Gone(qint16 Index);

    LogText m_log;
    LogWriter m_writeLog;
    SlotBook m_slots;
};
