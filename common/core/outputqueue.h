// What a connection has been given to send and the kernel has not taken yet:
// the messages in order, each as the shared stretches it is sent from.
#pragma once

#include "senderpace.h"
#include "sharedbytes.h"

#include <atomic>
#include <cstdint>
#include <deque>
#include <limits>
#include <memory>
#include <sys/types.h>
#include <vector>

class OutputQueue
{
public:
    // What a queued message costs beyond its bytes, as the send queue limit
    // counts it: for each stretch it is sent from, the stretch's place in the
    // queue and its buffer's header, terminator and the allocator's share of
    // it (a buffer that the stretch shares costs less); for the message, its
    // place in the list of messages. So a time reply of 17 bytes costs 115,
    // about what it takes of the heap: a frame of a few bytes costs the queue
    // many times that. (A queue of 17-byte replies held 107.4 bytes of heap
    // for each when a message's place was 16 bytes: its buffer 48, its
    // stretch 40 in blocks of 12, its message 16.)
    static constexpr qint64 BufferOverhead = 34;
    static constexpr qint64 PieceOverhead = qint64(sizeof(SharedBytes)) + BufferOverhead;
    static constexpr qint64 MessageOverhead = 24;

    // One message, its empty pieces left out. A line that a client said
    // names that client's pace (origin): the queue holds the client back
    // while it holds more than SenderPace::BehindMark of its lines, unless
    // its own client has taken nothing for StoppedAfterMs while it had
    // something to take.
    void push(const std::vector<SharedBytes> &pieces,
              const std::shared_ptr<SenderPace> &origin = {});
    static constexpr qint64 StoppedAfterMs = 1000;
    // Whether it holds a sender back; a queue that does is asked now and then
    // whether its client has stopped (it then holds nobody back).
    bool holdsBack() const { return m_debts.holdsBack(); }
    void checkStopped();
    bool empty() const { return m_pieces.empty() && !m_uncorkPending; }
    qint64 bytes() const { return m_bytes; }
    // What waits behind the message being sent, at what it costs.
    qint64 costBehindFront() const;

    // One sendmsg() from the front of the queue, up to 64 stretches of the
    // message in front and never into the next: each message leaves in
    // sends of its own. What was sent is taken off. Returns what sendmsg()
    // returned, errno kept.
    //
    // A message that takes several sends goes out corked (TCP_CORK): the
    // kernel then sends it in whole segments but the last, also when it
    // waits for this end, and the receiver can tell a piece of it by its size
    // (SocketComponent); only at the edge of a full window does it send what
    // fits, which the receiver sees by how full its buffer is. A send cut
    // short by maxBytes ends on a whole segment. Uncorked, each send's
    // last part segment would leave at once, and once the last byte is in,
    // the peer's window would cut what is left to send where it ends. So
    // the cork stays until no more than the last part segment is left
    // unsent: till then the queue is not empty, and a send reports a full
    // kernel (EAGAIN), with the socket writable again (TCP_NOTSENT_LOWAT)
    // once that is so. Longer messages than CorkAbove are corked from their
    // first send, shorter ones once a send has taken only part.
    // At most maxBytes go in one call.
    ssize_t sendFront(int fd, qint64 maxBytes = std::numeric_limits<qint64>::max());
    static constexpr qint64 CorkAbove = 4096;
    // The same across messages, up to 64 stretches: for what is left of a
    // closed connection, whose peer reads it as one stream anyway and has
    // SocketHub::CloseTimeoutMs to take it.
    ssize_t sendJoined(int fd);
    void clear();

    // How many sendmsg() calls the process has made for its sockets so far.
    static std::uint64_t sendCalls() { return s_sendCalls.load(std::memory_order_relaxed); }

private:
    ssize_t send(int fd, std::size_t maxPieces,
                 qint64 maxBytes = std::numeric_limits<qint64>::max());
    void consume(qint64 sent);
    void cork(int fd);
    void uncorkWhenSent(int fd);
    bool uncorkIfSent(int fd);
    void uncork(int fd);

    struct MessageLeft
    {
        qint64 bytes;
        qsizetype pieces;
        const SenderPace *origin; // held by m_debts while it is queued
    };
    static_assert(sizeof(MessageLeft) == MessageOverhead);
    std::deque<SharedBytes> m_pieces;
    std::deque<MessageLeft> m_messages;
    qint64 m_bytes = 0;
    std::uint64_t m_messagesSent = 0;
    PaceDebts m_debts;
    qint64 m_lastTakenMs = 0; // when the kernel last took some, or it had nothing to take
    bool m_corked = false;
    bool m_uncorkPending = false;
    int m_segment = 0; // the connection's longest, while an uncork waits
    int m_lowWater = 0; // its TCP_NOTSENT_LOWAT, while an uncork waits
    static inline std::atomic<std::uint64_t> s_sendCalls {0};
};
