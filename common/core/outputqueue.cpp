/*
 * Keeps two deques in step: the stretches to send, and what is left of each message in bytes and
 * stretches. push() appends to both, send() gathers stretches from the front into one sendmsg(),
 * and consume() takes off what the kernel accepted. Nothing here locks, so callers must keep two
 * threads off the same queue.
 */
#include "outputqueue.h"

#include <algorithm>
#include <cerrno>
#include <sys/socket.h>

void OutputQueue::push(const std::vector<SharedBytes> &pieces)
{
    qint64 total = 0;
    qsizetype count = 0;
    for (const SharedBytes &piece : pieces) {
        if (piece.size() > 0) {
            m_pieces.push_back(piece);
            total += piece.size();
            ++count;
        }
    }
    // A message without stretches would never leave m_messages, since consume() drops one only
    // when its last stretch goes.
    if (count == 0)
        return;
    m_messages.push_back({total, count});
    m_bytes += total;
}

qint64 OutputQueue::costBehindFront() const
{
    if (m_messages.empty())
        return 0;
    const MessageLeft &front = m_messages.front();
    // With 10 bytes in one stretch behind the front message, the cost is 10 + 1 * 64 = 74.
    const qint64 pieces = qint64(m_pieces.size()) - front.pieces;
    return m_bytes - front.bytes + pieces * PieceOverhead;
}

ssize_t OutputQueue::sendFront(int fd)
{
    return send(fd, std::size_t(m_messages.front().pieces));
}

ssize_t OutputQueue::sendJoined(int fd)
{
    return send(fd, m_pieces.size());
}

ssize_t OutputQueue::send(int fd, std::size_t maxPieces)
{
    constexpr std::size_t MaxParts = 64;
    iovec parts[MaxParts];
    const std::size_t count = std::min<std::size_t>({MaxParts, maxPieces, m_pieces.size()});
    for (std::size_t i = 0; i < count; ++i) {
        const SharedBytes &piece = m_pieces[i];
        parts[i].iov_base = const_cast<char *>(piece.data());
        parts[i].iov_len = std::size_t(piece.size());
    }
    msghdr message {};
    message.msg_iov = parts;
    message.msg_iovlen = count;
    s_sendCalls.fetch_add(1, std::memory_order_relaxed);
    const ssize_t sent = ::sendmsg(fd, &message, MSG_NOSIGNAL);
    // On failure the queue stays as it was, so the caller can try again.
    if (sent > 0)
        consume(sent);
    return sent;
}

void OutputQueue::consume(qint64 sent)
{
    m_bytes -= sent;
    for (qint64 left = sent; left > 0;) {
        SharedBytes &front = m_pieces.front();
        MessageLeft &message = m_messages.front();
        // With stretches of 10 and 20 bytes, sent = 15 drops the first and moves the second's
        // begin by 5.
        const qint64 taken = std::min<qint64>(left, front.size());
        front.begin += taken;
        message.bytes -= taken;
        left -= taken;
        if (front.size() == 0) {
            m_pieces.pop_front();
            if (--message.pieces == 0)
                m_messages.pop_front();
        }
    }
}

void OutputQueue::clear()
{
    m_pieces.clear();
    m_messages.clear();
    m_bytes = 0;
}
