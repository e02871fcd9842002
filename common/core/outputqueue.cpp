#include "outputqueue.h"

#include <algorithm>
#include <cerrno>
#include <netinet/in.h>
#include <netinet/tcp.h>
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
    const qint64 pieces = qint64(m_pieces.size()) - front.pieces;
    return m_bytes - front.bytes + pieces * PieceOverhead;
}

namespace {

void setCork(int fd, bool on)
{
    const int value = on ? 1 : 0;
    setsockopt(fd, IPPROTO_TCP, TCP_CORK, &value, sizeof value);
}

} // namespace

ssize_t OutputQueue::sendFront(int fd)
{
    const MessageLeft &front = m_messages.front();
    if (!m_corked && front.bytes > CorkAbove) {
        setCork(fd, true);
        m_corked = true;
    }
    const std::uint64_t before = m_messagesSent;
    const ssize_t sent = send(fd, std::size_t(front.pieces));
    const bool whole = m_messagesSent != before;
    if (whole && m_corked) {
        // Its last part segment leaves now.
        const int error = errno;
        setCork(fd, false);
        m_corked = false;
        errno = error;
    } else if (!whole && !m_corked && sent > 0) {
        setCork(fd, true);
        m_corked = true;
    }
    return sent;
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
        const qint64 taken = std::min<qint64>(left, front.size());
        front.begin += taken;
        message.bytes -= taken;
        left -= taken;
        if (front.size() == 0) {
            m_pieces.pop_front();
            if (--message.pieces == 0) {
                m_messages.pop_front();
                ++m_messagesSent;
            }
        }
    }
}

void OutputQueue::clear()
{
    m_pieces.clear();
    m_messages.clear();
    m_bytes = 0;
    m_corked = false;
}
