// What a connection has been given to send and the kernel has not taken yet:
// the messages in order, each as the shared stretches it is sent from.
#pragma once

#include "sharedbytes.h"

#include <atomic>
#include <cstdint>
#include <deque>
#include <sys/types.h>
#include <vector>

class OutputQueue
{
public:
    // What a queued message costs the send queue limit beyond its bytes, for
    // each stretch it is sent from: a frame of a few bytes costs the queue
    // many times that.
    static constexpr qint64 PieceOverhead = 64;

    // One message, its empty pieces left out.
    void push(const std::vector<SharedBytes> &pieces);
    bool empty() const { return m_pieces.empty(); }
    qint64 bytes() const { return m_bytes; }
    // What waits behind the message being sent, at what it costs.
    qint64 costBehindFront() const;

    // One sendmsg() from the front of the queue, up to 64 stretches of the
    // message in front and never into the next: each message leaves in
    // sends of its own. What was sent is taken off. Returns what sendmsg()
    // returned, errno kept.
    ssize_t sendFront(int fd);
    // The same across messages, up to 64 stretches: for what is left of a
    // closed connection, whose peer reads it as one stream anyway and has
    // SocketHub::CloseTimeoutMs to take it.
    ssize_t sendJoined(int fd);
    void clear();

    // How many sendmsg() calls the process has made for its sockets so far.
    static std::uint64_t sendCalls() { return s_sendCalls.load(std::memory_order_relaxed); }

private:
    ssize_t send(int fd, std::size_t maxPieces);
    void consume(qint64 sent);

    struct MessageLeft
    {
        qint64 bytes;
        qsizetype pieces;
    };
    std::deque<SharedBytes> m_pieces;
    std::deque<MessageLeft> m_messages;
    qint64 m_bytes = 0;
    static inline std::atomic<std::uint64_t> s_sendCalls {0};
};
