// One epoll instance for every SocketComponent of the process, watched by a single Qt
// notifier, so that a pass of the event loop costs the same with ten
// connections as with ten thousand.
#pragma once

#include "sharedbytes.h"

#include <QObject>

#include <cstdint>
#include <deque>
#include <sys/types.h>
#include <vector>

class QSocketNotifier;
class SocketComponent;

class SocketHub : public QObject
{
public:
    // Socket handlers nest when a handler yields; past this depth no further
    // handler runs until the stack has unwound below it: input is read into
    // each socket's queue of reads meanwhile (SocketComponent::MaxQueuedInput),
    // and raised in order afterwards. One level lets a line be relayed inside
    // another's relay, yet keeps a relay that started first from waiting for
    // a whole stack of later ones.
    static constexpr int MaxDispatchDepth = 2;

    static SocketHub *instance();

    void watch(SocketComponent *socket, int fd, std::uint32_t events);
    void rewatch(int fd, std::uint32_t events);
    void unwatch(int fd);

    // Sockets with output waiting that the kernel may take now. A socket
    // whose kernel buffer is full is not among them: it costs nothing until
    // epoll reports it writable (EPOLLOUT), and then it sends from its own
    // event.
    void setOutputPending(SocketComponent *socket, bool pending);
    void flushPendingOutput();
    // One sendmsg() of the front of queue, up to 64 stretches; counted.
    static ssize_t sendFrom(int fd, const std::deque<SharedBytes> &queue);
    // How many sendmsg() calls the process's sockets have made so far.
    static std::uint64_t sendCalls() { return s_sendCalls; }
    // A yield past the nesting depth still reads input into the queues.
    void resumeWatching();

    // Asks for SocketComponent::handlePosted() on the next pass of the event loop.
    void post(SocketComponent *socket);

    void forget(SocketComponent *socket);

    // Connection requests handed to ConnectionRequest handlers and not yet taken.
    void offer(int fd) { m_offered.push_back(fd); }
    bool take(int fd);
    void withdraw(int fd);

    // Frees a descriptor for a moment when accept() finds none left.
    void dropConnectionWithoutDescriptor(int listenFd);

    int dispatchDepth() const { return m_depth; }

private:
    SocketHub();
    ~SocketHub() override;

    void dispatch();

    struct Watched
    {
        SocketComponent *socket = nullptr;
        std::uint32_t serial = 0;
    };

    int m_epoll = -1;
    int m_wakeup = -1;
    int m_spare = -1;
    QSocketNotifier *m_notifier = nullptr;
    std::vector<Watched> m_watched; // by descriptor
    std::uint32_t m_nextSerial = 1;
    std::vector<SocketComponent *> m_pendingOutput;
    static inline std::uint64_t s_sendCalls = 0;
    std::vector<SocketComponent *> m_posted;
    std::size_t m_due = 0; // how many of m_posted this pass still handles
    std::vector<int> m_offered;
    int m_depth = 0;
    bool m_resting = false; // the notifier, past the nesting depth
};
