// One epoll instance for every SocketComponent of the process, watched by a single Qt
// notifier, so that a pass of the event loop costs the same with ten
// connections as with ten thousand. The hub also finishes the connections
// that the program has closed: what was queued for them goes out, then the
// end of the stream.
#pragma once

#include "outputqueue.h"

#include <QDeadlineTimer>
#include <QObject>

#include <cstdint>
#include <deque>
#include <memory>
#include <sys/types.h>
#include <unordered_map>
#include <unordered_set>
#include <vector>

class QSocketNotifier;
class QTimer;
class SenderThreads;

// What the hub needs of a socket it watches, and all it sees of one.
class HubSocket
{
public:
    // epoll's events for its descriptor. Past the nesting depth mayRaise is
    // false: input is only read into the socket's queue.
    virtual void handleEvents(std::uint32_t events, bool mayRaise) = 0;
    // What the socket asked for with SocketHub::post().
    virtual void handlePosted() = 0;
    // Its output, listed with SocketHub::setOutputPending(), is sent or
    // handed to its sender thread; the listing is over.
    virtual void sendPending() = 0;
    // For the end of the process: whether it is a connection whose output
    // may still be on its way; if so, that output is taken back from its
    // sender thread, to be finished by the hub alone.
    virtual bool prepareToFinish() = 0;
    // Its descriptor, -1 once it has given it up.
    virtual int descriptor() const = 0;
    virtual bool outputEmpty() const = 0;
    // The kernel has room: what is queued goes on.
    virtual void flushWithRoom() = 0;

protected:
    ~HubSocket() = default;
};

class SocketHub : public QObject
{
public:
    // Socket handlers nest when a handler yields; past this depth no further
    // handler runs until the stack has unwound below it: input is read into
    // each socket's queue of reads meanwhile (SocketComponent::MaxQueuedInput),
    // and raised in order afterwards. One level lets a line be relayed inside
    // another's relay, yet keeps a relay that started first from waiting for
    // a whole stack of later ones. The rules for handlers that yield are
    // stated together in reentrancy.md.
    static constexpr int MaxDispatchDepth = 2;
    // How long a closed connection has to take what was queued for it: it
    // goes out, then the end of the stream, and the descriptor is closed once
    // the peer has ended its stream too, what it sent meanwhile dropped; a
    // peer that has not taken it all by then is reset. A program that ends
    // waits for its connections at most this long (finishSending()).
    static constexpr int CloseTimeoutMs = 5000;

    static SocketHub *instance();

    void watch(HubSocket *socket, int fd, std::uint32_t events);
    void rewatch(int fd, std::uint32_t events);
    void unwatch(int fd);

    // Sockets with output waiting that the kernel may take now. A socket
    // whose kernel buffer is full is not among them: it costs nothing until
    // epoll reports it writable (EPOLLOUT), and then it sends from its own
    // event. flushPendingOutput() sends them, or hands them to their sender
    // threads; each yield does, and each pass of the hub at its end.
    void setOutputPending(HubSocket *socket, bool pending);
    void flushPendingOutput();
    // The threads that send accepted connections, started with the first;
    // null when the window thread sends everything
    // (SenderThreads::countForProcess()).
    SenderThreads *senders();
    // How many sendmsg() calls the process's sockets have made so far.
    static std::uint64_t sendCalls() { return OutputQueue::sendCalls(); }
    // How many events epoll has handed to the process's sockets so far.
    static std::uint64_t socketEvents() { return s_socketEvents; }
    // A yield's pass of the event loop goes between beginYield() and
    // endYield(). Handlers that start inside a yield have a share of the
    // yielding handler's time: once they have taken Y yields of their own
    // inside one of its yields, its next Y yields start no handler (input
    // is only read into the queues, as past the nesting depth). So a relay
    // that started first goes on at least half as fast as whatever nests in
    // it, instead of one send for each whole relay nested in its yields.
    struct YieldTurn
    {
        std::size_t level = 0;
        std::uint64_t yieldsBefore = 0;
        bool heldBefore = false;
    };
    YieldTurn beginYield();
    void endYield(const YieldTurn &turn);
    // The sockets' part of a pass of the event loop, without the rest.
    void pollSockets() { dispatch(); }
    // Whether the yield under way starts no handler (see beginYield()).
    bool holdingHandlers() const { return m_holding; }
    // Whether a pass of the sockets now may start handlers: below the
    // nesting depth, and not held.
    bool startsHandlers() const { return m_depth < MaxDispatchDepth && !m_holding; }

    // Asks for SocketComponent::handlePosted() on the next pass of the event loop.
    void post(HubSocket *socket);

    void forget(HubSocket *socket);

    // Connection requests handed to ConnectionRequest handlers and not yet taken.
    void offer(int fd) { m_offered.push_back(fd); }
    bool take(int fd);
    void withdraw(int fd);

    // Frees a descriptor for a moment when accept() finds none left.
    void dropConnectionWithoutDescriptor(int listenFd);

    int dispatchDepth() const { return m_depth; }

    // Takes over the descriptor of a connection that its socket has closed,
    // with what was still queued for it. That goes out, then the end of the
    // stream (FIN); input that comes meanwhile is read and dropped, and the
    // descriptor is closed once the peer has acknowledged it all and ended
    // its own stream too. Closed before that, with input unread or still
    // coming, it would be answered with a reset, and the peer would lose
    // what it had not read. Once CloseTimeoutMs has passed
    // since the close, a peer that has not taken it all is reset, one that
    // has is closed as it is. With both ends done already, the descriptor
    // is closed at once.
    void closeOrderly(int fd, OutputQueue queue);
    // Closed connections still delivering.
    std::size_t closingConnections() const { return m_closings.size(); }

    // For the end of the process, which would cut off whatever is still on
    // its way: waits, without running the event loop (no handler runs),
    // until the peers have acknowledged everything queued for the
    // connections, the closed ones and those still open, and the peers of
    // the closed ones have ended their streams (what they send meanwhile is
    // read and dropped), or until time is up: a closed connection has until
    // its own deadline, and ends then as closeOrderly() says;
    // an open one has CloseTimeoutMs from this call, and is
    // left as it is. So it returns within CloseTimeoutMs of the later of this
    // call and the last close. Does nothing when there is no hub.
    static void finishSending();

private:
    SocketHub();
    ~SocketHub() override;

    void dispatch();
    void wakeUp();
    // Lets the notifier wake the hub again after a pass that raised nothing.
    void resumeWatching();

    // A connection between its close and the end of its descriptor.
    struct Closing
    {
        OutputQueue queue;
        QDeadlineTimer deadline;
        std::uint32_t watchedEvents = 0;
        bool finSent = false; // the queue has gone; waiting for the acknowledgement
        bool inputEnded = false; // the peer has ended its stream, or gone
    };
    using Closings = std::unordered_map<int, Closing>;
    void handleClosing(int fd, std::uint32_t events);
    void afterClosingEvent(Closings::iterator closing);
    void checkClosings();
    void endClosing(Closings::iterator closing, bool reset);
    void finish();

    struct Watched
    {
        HubSocket *socket = nullptr;
        std::uint32_t serial = 0;
        // Whether the descriptor is in the epoll set. A socket that watches
        // nothing is taken out of it: epoll reports a hang-up or an error
        // whatever was asked for, so a peer that has reset would come back
        // in every pass until its end is raised, hundreds of times a relay.
        bool inSet = false;
    };

    int m_epoll = -1;
    int m_wakeup = -1;
    int m_spare = -1;
    QSocketNotifier *m_notifier = nullptr;
    std::vector<Watched> m_watched; // by descriptor
    std::uint32_t m_nextSerial = 1;
    std::vector<HubSocket *> m_pendingOutput;
    static inline std::uint64_t s_socketEvents = 0;
    // Sockets that asked for handlePosted(), in the order they asked, each
    // with the number of its request: a pass handles the requests made
    // before it, also when passes nest inside it and take some of them.
    struct Posted
    {
        HubSocket *socket = nullptr;
        std::uint64_t number = 0;
    };
    std::deque<Posted> m_posted;
    std::unordered_set<const HubSocket *> m_postedSockets; // those in m_posted
    std::uint64_t m_postings = 0;
    bool m_wokenUp = false; // the wake-up written and not yet read
    std::vector<int> m_offered;
    int m_depth = 0;
    bool m_resting = false; // the notifier, past the nesting depth or held
    // The yields' share of handlers: yields begun so far, and for each
    // level of nested yields how many of the yielding handler's next yields
    // start no handler.
    std::uint64_t m_yields = 0;
    std::vector<std::uint64_t> m_owed;
    std::size_t m_yieldLevel = 0;
    bool m_holding = false;
    Closings m_closings; // by descriptor
    QTimer *m_closingTimer = nullptr; // deadlines and acknowledgements
    QDeadlineTimer m_endDeadline {QDeadlineTimer::Forever}; // once the process waits to end
    std::unique_ptr<SenderThreads> m_senders;
    bool m_sendersStarted = false;
};
