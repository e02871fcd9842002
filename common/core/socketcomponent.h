// The socket component: one TCP endpoint on the system's non-blocking sockets.
//
// Calls and properties carry the names the chat windows use. Every event X is
// the signal XEvent, handled by a slot named after its control and event
// (Socket_DataArrival, Socket_Close, ...). Events are raised on the window
// thread from the event loop, never from inside a call; how they nest when a
// handler yields is in reentrancy.md.
#pragma once

#include "messageboundary.h"
#include "outputqueue.h"
#include "senderpace.h"
#include "sharedbytes.h"
#include "socketerror.h"
#include "sockethub.h"

#include <QByteArray>
#include <QHostAddress>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QString>

#include <algorithm>
#include <array>
#include <cstdint>
#include <deque>
#include <memory>
#include <vector>

class QHostInfo;
class QTimer;
struct SharedOutput;

// Where an element of a control array raises its events, with its index,
// instead of through its own signals (SocketArray).
class SocketEventSink
{
public:
    virtual void raiseConnectionRequest(qint16 index, qint32 requestId) = 0;
    virtual void raiseConnect(qint16 index) = 0;
    virtual void raiseDataArrival(qint16 index, qint32 bytesTotal) = 0;
    virtual void raiseClose(qint16 index) = 0;
    virtual void raiseError(qint16 index, qint16 number, const QString &description) = 0;

protected:
    ~SocketEventSink() = default;
};

class SocketComponent : public QObject, private HubSocket
{
    Q_OBJECT

public:
    // Values of State(). The programs test only Closed and Connected.
    enum : int {
        Closed = 0,
        Listening = 2,
        ResolvingHost = 4,
        Connecting = 6,
        Connected = 7,
        PeerClosed = 8,
        Failed = 9,
    };

    // How long a connection attempt may take before it fails with TimedOut.
    static constexpr int ConnectTimeoutMs = 20000;
    // How long a closed connection has to deliver what was queued for it
    // (SocketHub::CloseTimeoutMs).
    static constexpr int CloseTimeoutMs = SocketHub::CloseTimeoutMs;
    // What one read takes from the kernel at most, and by default the
    // longest message: one that reaches it is handed on as it is, and what
    // follows is the next (setMessageLimit()).
    static constexpr qsizetype MaxReadSize = 1024 * 1024;
    // A message that one send wrote comes in TCP segments, and a long one in
    // several reads: every piece but the last is a whole number of segments.
    // A read that ends on a segment's end, or that its owner's
    // MessageBoundary says cannot be whole, looks cut: it is not raised, and
    // what comes next is joined to it, until a piece ends it. Nothing waits
    // for ever: a piece whose rest has not begun to come within
    // RestWaitMs + RestWaitRoundTrips round trips (the connection's smoothed
    // round-trip time), at most RestWaitMaxMs, is handed on as it is, and so
    // is one whose peer has ended its stream. The pieces of one send come a
    // round trip apart at most, while the sender waits for acknowledgements;
    // RestWaitMs covers what a link may add: a delayed acknowledgement
    // (40 ms), a segment lost at the end and sent again (TCP's shortest
    // retransmission time-out, 200 ms), a switch or a sender that is late.
    // Only a piece that looks cut waits: most lines are shorter than a
    // segment, and never do.
    static constexpr int RestWaitMs = 250;
    static constexpr int RestWaitRoundTrips = 3;
    static constexpr int RestWaitMaxMs = 2000;
    // How often a connection that is held back looks whether the readers
    // have caught up with it (pace()).
    static constexpr int PaceLookMs = 5;
    // Input that arrives while it cannot be handed over (the socket's own
    // DataArrival handler is running, or handlers are nested as deep as they
    // may be) is read at once and kept as the reads it came in, to be raised
    // one by one in order. Past this much it waits in the kernel. A queued
    // read counts what it costs: its bytes and QueuedReadOverhead, so that a
    // peer that sends a byte at a time cannot make the bound a tenth of what
    // its reads take.
    static constexpr qsizetype MaxQueuedInput = 1024 * 1024;
    static constexpr qsizetype QueuedReadOverhead = 64;
    static constexpr qint64 QueuedPieceOverhead = OutputQueue::PieceOverhead;
    static constexpr qint64 QueuedMessageOverhead = OutputQueue::MessageOverhead;
    // What the kernel holds of a connection's output that it has not sent
    // yet (TCP_NOTSENT_LOWAT); the rest waits in the socket's own queue. A
    // peer that stops reading would otherwise let the kernel's buffer grow
    // to megabytes, and a few thousand of them would take the memory that
    // TCP shares among every connection of the machine, which then drops
    // packets and makes the readers wait for retransmissions.
    static constexpr qsizetype MaxKernelUnsent = 128 * 1024;

    explicit SocketComponent(QObject *parent = nullptr);
    ~SocketComponent() override;

    int State() const { return m_state; }

    QString RemoteHost() const { return m_remoteHost; }
    void setRemoteHost(const QString &host);
    qint32 RemotePort() const { return m_remotePort; }
    void setRemotePort(qint32 port); // throws SocketException outside 0..65535
    qint32 LocalPort() const { return m_localPort; }
    void setLocalPort(qint32 port); // throws SocketException outside 0..65535
    QString Tag() const { return m_tag; }
    void setTag(const QString &tag) { m_tag = tag; }

    // The machine's first non-loopback IPv4 address, "127.0.0.1" if none.
    static QString LocalIP();

    // Each throws SocketException when called in a state that does not allow it.
    void Connect();
    void Listen();
    void Accept(qint32 requestId);

    // Queues the bytes to be sent, after what was given before. A connection
    // that was accepted is sent by a sender thread (senderthreads.h): the
    // bytes leave while the window thread goes on, from the next yield or
    // pass of the event loop. One that was connected hands them straight to
    // the kernel, and keeps what it cannot take yet. Returns false, and
    // drops the data, when not connected; a failure that sending meets later
    // is raised as Error or Close, from the reads.
    // origin, for a line that a client said: that client's pace, which
    // this queue holds back while it is behind with its lines (pace()).
    bool SendData(const QByteArray &data, const std::shared_ptr<SenderPace> &origin = {});
    // One message given in pieces, sent from where they lie, with no copy.
    bool SendData(const std::vector<SharedBytes> &pieces,
                  const std::shared_ptr<SenderPace> &origin = {});
    // How the queues of the clients that read keep up with what this
    // connection's peer says (senderpace.h). While one of them is behind,
    // nothing more is read from it: its further input waits in the kernel,
    // and TCP slows it down.
    const std::shared_ptr<SenderPace> &pace() const { return m_pace; }
    // Everything received and not yet taken.
    QByteArray GetData();
    // At most maxBytes of it. What is left is raised again with
    // DataArrival, in a later pass of the event loop, before whatever came
    // after it.
    QByteArray GetData(qsizetype maxBytes);
    // What GetData() would hand over, taking nothing. Valid until the next
    // call on this socket.
    QByteArrayView PeekData();
    // How long one message may grow while its pieces are joined; MaxReadSize
    // unless set. Input is read while what waits, the message still coming
    // included, is below the larger of this and MaxQueuedInput.
    void setMessageLimit(qsizetype bytes) { m_messageLimit = std::max<qsizetype>(bytes, 1); }
    // What the owner knows of where its peer's messages end; it must
    // outlive the socket, or be unset first.
    void setMessageBoundary(MessageBoundary *boundary);
    // Closed at once, whatever the state; a connection's queued output still
    // goes out afterwards, then the end of the stream, and its input is
    // dropped until the peer ends too (SocketHub::closeOrderly).
    void Close();

    // Whether each send leaves at once (TCP_NODELAY, the default) or small
    // sends may wait for the peer's acknowledgement of the last (Nagle's
    // algorithm), which costs the machine much less per send. Set before
    // Connect or Accept.
    void setNoDelay(bool noDelay) { m_noDelay = noDelay; }

    // Makes this an element of an array: its events go to sink, with index.
    void setEventSink(SocketEventSink *sink, qint16 index);

    // Bytes waiting to be sent.
    qint64 PendingOutput() const;
    // Bytes received and not yet taken: what is left of the read being
    // handed over, and the reads queued behind it.
    qint64 PendingInput() const;
    // A connection whose queue already holds more than this behind the
    // message being sent, when another message is sent, is cut off (Failed,
    // NoBufferSpace); 0 means no limit.
    void setSendQueueLimit(qint64 bytes) { m_sendQueueLimit = bytes; }

signals:
    void ConnectionRequestEvent(qint32 requestId);
    void ConnectEvent();
    void DataArrivalEvent(qint32 bytesTotal);
    void CloseEvent();
    void ErrorEvent(qint16 number, const QString &description);

private:
    // What the hub sees (HubSocket).
    void handleEvents(std::uint32_t events, bool mayRaise) override;
    void handlePosted() override;
    void sendPending() override;
    bool prepareToFinish() override;
    int descriptor() const override { return m_fd; }
    bool outputEmpty() const override;
    void flushWithRoom() override;

    bool flushOutput(); // false when the connection broke
    bool threaded() const;
    void takeOutputBack();
    OutputQueue detachOutput();
    void startOutput(int fd, bool threaded);
    void handOverDescriptor();

    void acceptWaiting();
    void hostLookedUp(const QHostInfo &info);
    void connectToNextAddress();
    void finishConnect();
    void connectTimedOut();
    void queueRead();
    void raiseWaitingData();
    void readIfIdle();
    void dropInput();
    // What the kernel held as a read began: more than the read took, or
    // enough to fill half its buffer. A peer whose window has filled sends
    // what fits at its edge, the piece of a segment, and a read that ends
    // in one may end inside a message.
    struct ReadStart
    {
        qsizetype waiting = 0;
        bool moreWaiting = false;
        bool bufferHalfFull = false;
    };
    // Reads what the kernel holds, at most limit; start tells what it held.
    void readWaiting(QByteArray &into, qsizetype limit, ReadStart *start = nullptr);
    static qsizetype queuedCost(const QByteArray &read);
    qsizetype inputRoom() const;
    void addToMessage(QByteArray piece, const ReadStart &start);
    bool looksCut(const ReadStart &start, qsizetype lastPiece) const;
    void noteSegmentSizes();
    void endMessage();
    void waitForRest();
    void restTimedOut();
    bool heldBack() const { return m_pace && m_pace->held(); }
    void waitUntilCaughtUp();
    void watchWhomItHolds();
    void endIfPeerGone();
    void failWith(qint16 number);
    void cutOff(qint16 number);
    void adopt(int fd);
    void releaseDescriptor();
    void updateWatch();
    void updateInputWatch(std::uint32_t outputEvents);

    void raiseConnectionRequest(qint32 requestId);
    void raiseConnect();
    void raiseDataArrival(qint32 bytes);
    void raiseClose();
    void raiseError(qint16 number);

    QPointer<SocketHub> m_hub; // gone once the application is
    SocketEventSink *m_sink = nullptr;
    qint16 m_index = 0;

    int m_state = Closed;
    int m_fd = -1;
    QString m_remoteHost;
    qint32 m_remotePort = 0;
    qint32 m_localPort = 0;
    QString m_tag;

    // Connecting.
    QList<QHostAddress> m_addresses;
    int m_lookupId = -1;
    std::unique_ptr<QTimer> m_connectTimer;
    qint16 m_postedError = 0;

    // Receiving: the message being handed over (from m_inboxTaken on; what
    // a handler took of it is gone), the whole ones waiting behind it, with
    // what they cost, and the one whose rest may still be coming.
    QByteArray m_inbox;
    qsizetype m_inboxTaken = 0;
    std::deque<QByteArray> m_reads;
    qsizetype m_queuedCost = 0;
    QByteArray m_message;
    qsizetype m_messageLimit = MaxReadSize;
    // The large segment sizes that the connection has used so far.
    std::array<qsizetype, 3> m_largeSegments {};
    int m_largeSegmentKinds = 0;
    MessageBoundary *m_boundary = nullptr;
    std::unique_ptr<QTimer> m_restTimer;
    std::shared_ptr<SenderPace> m_pace; // of the connection
    std::unique_ptr<QTimer> m_paceTimer; // looks whether the readers have caught up
    std::unique_ptr<QTimer> m_holdTimer; // looks whether its reader has stopped
    bool m_peerClosed = false;
    int m_readErrno = 0;
    int m_sendErrno = 0;
    // While this socket's own DataArrival handler runs (and yields), its
    // further input is queued: one connection's messages are handled one
    // after the other, in the order they came.
    bool m_raisingData = false;

    // Sending: the queue, shared with the connection's sender thread. A new
    // connection starts a new one, so that a thread still holding the last
    // one can never send on the new descriptor.
    std::shared_ptr<SharedOutput> m_output;
    qint64 m_sendQueueLimit = 0;
    bool m_noDelay = true;
    // On the hub's list of sockets whose output the next yield flushes, or
    // hands to their sender threads.
    bool m_pendingListed = false;
    // What the hub watches for a connected socket.
    std::uint32_t m_watchedEvents = 0;
};
