// The server's main window: listens, gives every connection a slot, answers
// commands, relays chat lines, keeps the log and takes the operator's lines.
#pragma once

#include "chatwindow.h"
#include "slotbook.h"
#include "socketarray.h"

#include <functional>

class QCloseEvent;

namespace server {

class FrmMain : public ChatWindow
{
    Q_OBJECT

public:
    explicit FrmMain(QWidget *parent = nullptr);

    // Sends one relay frame of Text under the name Användare to every
    // connected slot in ascending order, yielding after each send. The caller
    // has just logged the line (logLine), so a client who takes a slot during
    // those yields, whatever the slot's index, or whose log reply is built
    // meanwhile, has it in that reply and is passed over; the others get it
    // here.
    void SkickaVidare(const QByteArray &Text, const QByteArray &Användare);

    // Element 0 listens; elements 1 and up are the connection slots. Once a
    // run has handed out every index (SocketArray::MaxIndex), a newcomer
    // takes the lowest slot whose client has gone, afresh; only with every
    // slot connected is a connection refused.
    SocketArray Socket;
    bool ShiftDown = false;

    // How much one slot may have waiting behind the message it is being sent
    // before another message cuts it off: it has stopped reading.
    static constexpr qint64 SlotSendQueueLimit = 64 * 1024 * 1024;
    // How much of an announced name a slot keeps, in wire bytes. The name
    // stands in every relay frame and log entry of the slot's lines, so a
    // longer one would multiply everything it says; the rest of the
    // announcement is dropped. No name that a person types comes near it.
    static constexpr qsizetype MaxNameBytes = 256;

protected:
    void closeEvent(QCloseEvent *event) override;
    void SendAction(int &keyAscii) override;

private:
    void Form_Load();
    void Form_Unload();
    void Socket_ConnectionRequest(qint16 Index, qint32 requestID);
    void Socket_DataArrival(qint16 Index, qint32 bytesTotal);
    // One message of a read: a command, or the chat line that is the whole read.
    void handleMessage(qint16 Index, SocketComponent &slot, QByteArrayView message);
    // Puts the log entry of a line said under name at the top of the log; every
    // log reply from now on holds it. afterSet runs under the redraw lock.
    void logLine(const QByteArray &name, const QByteArray &line,
                 const std::function<void()> &afterSet = {});
    void Socket_Gone(qint16 Index);

    SlotBook m_slots;
    bool m_unloading = false;
};

} // namespace server
