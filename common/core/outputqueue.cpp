/*
 * Keeps the messages that wait for a socket as shared pieces, with a byte and piece count per
 * message, and hands them to the kernel without joining them in a buffer first. push() adds at the
 * back, sendFront() sends from one message at a time, and sendJoined() ignores message borders;
 * both go through send(), where consume() takes off what the kernel accepted. A long or partly
 * taken message is sent under TCP_CORK, and the next one waits until the cork is off. The amounts
 * owed per origin in m_debts follow the same bytes.
 */
#include "outputqueue.h"

#include <algorithm>
#include <cerrno>
#include <linux/sockios.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <time.h>
#include <utility>

namespace {

// A clock for seconds of not reading: the coarse one costs the relay of a
// line to thousands of queues next to nothing.
qint64 coarseMs()
{
    timespec now {};
    clock_gettime(CLOCK_MONOTONIC_COARSE, &now);
    return qint64(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

} // namespace

void OutputQueue::checkStopped()
{
    if (!m_messages.empty() && coarseMs() - m_lastTakenMs > StoppedAfterMs)
        m_debts.setStopped(true);
}

void OutputQueue::push(const std::vector<SharedBytes> &pieces,
                       const std::shared_ptr<SenderPace> &origin)
{
    // Read before the pieces go in: an empty queue has nothing to be taken, so its idle time must
    // not count and the clock starts at this push.
    const bool wasEmpty = m_messages.empty();
    qint64 total = 0;
    qsizetype count = 0;
    for (const SharedBytes &piece : pieces) {
        // An empty piece at a message's end would keep that message at the front with no bytes
        // left, as consume() stops when the sent bytes are used up.
        if (piece.size() > 0) {
            m_pieces.push_back(piece);
            total += piece.size();
            ++count;
        }
    }
    if (count == 0)
        return;
    m_messages.push_back({total, count, origin.get()});
    m_bytes += total;
    const qint64 now = coarseMs();
    if (wasEmpty)
        m_lastTakenMs = now;
    else if (now - m_lastTakenMs > StoppedAfterMs)
        m_debts.setStopped(true);
    if (origin)
        m_debts.owe(origin, total);
}

// The front message is left out with its remaining bytes and pieces. With two more messages of one
// 10-byte piece each behind it, the result is 20 + 2 * PieceOverhead + 2 * MessageOverhead.
qint64 OutputQueue::costBehindFront() const
{
    if (m_messages.empty())
        return 0;
    const MessageLeft &front = m_messages.front();
    const qint64 pieces = qint64(m_pieces.size()) - front.pieces;
    const qint64 messages = qint64(m_messages.size()) - 1;
    return m_bytes - front.bytes + pieces * PieceOverhead + messages * MessageOverhead;
}

namespace {

void setCork(int fd, bool on)
{
    const int value = on ? 1 : 0;
    setsockopt(fd, IPPROTO_TCP, TCP_CORK, &value, sizeof value);
}

int intOption(int fd, int name)
{
    int value = 0;
    socklen_t length = sizeof value;
    return getsockopt(fd, IPPROTO_TCP, name, &value, &length) == 0 ? value : 0;
}

// The longest segment the connection may come to send: the one it sends
// now grows as the peer's window does.
int longestSegment(int fd)
{
    tcp_info info {};
    socklen_t length = sizeof info;
    if (getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &length) != 0)
        return 0;
    return int(std::max(info.tcpi_snd_mss, info.tcpi_advmss));
}

// Bytes cut to whole segments of what the connection sends now, so that a
// message sent in parts leaves no piece of a segment at the kernel's end:
// the kernel sends one by itself once the connection has waited for more.
qint64 wholeSegments(int fd, qint64 bytes)
{
    tcp_info info {};
    socklen_t length = sizeof info;
    if (getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &length) != 0)
        return bytes;
    const qint64 segment = info.tcpi_snd_mss;
    // With segments of 1448 bytes, 5000 becomes 4344. A count below one segment stays as it is, so
    // the result is not cut to 0.
    return segment > 0 && bytes > segment ? bytes - bytes % segment : bytes;
}

int unsentBytes(int fd)
{
    int unsent = 0;
    // A failed query counts as nothing unsent, so the cork comes off instead of staying on for
    // good.
    return ioctl(fd, SIOCOUTQNSD, &unsent) == 0 ? unsent : 0;
}

} // namespace

void OutputQueue::cork(int fd)
{
    setCork(fd, true);
    m_corked = true;
}

void OutputQueue::uncork(int fd)
{
    setCork(fd, false);
    m_corked = false;
}

void OutputQueue::uncorkWhenSent(int fd)
{
    m_segment = longestSegment(fd);
    if (uncorkIfSent(fd))
        return;
    // The socket is writable again once less than a segment is unsent.
    m_uncorkPending = true;
    m_lowWater = intOption(fd, TCP_NOTSENT_LOWAT);
    // Linux wakes a writer once twice the unsent bytes are below this mark, hence the factor: a
    // segment of 1448 gives 2896.
    const int lowWater = 2 * std::max(m_segment, 1);
    setsockopt(fd, IPPROTO_TCP, TCP_NOTSENT_LOWAT, &lowWater, sizeof lowWater);
}

bool OutputQueue::uncorkIfSent(int fd)
{
    if (unsentBytes(fd) > m_segment)
        return false;
    uncork(fd);
    // Called straight from uncorkWhenSent() the flag is still false: the mark has not been changed
    // then, and there is nothing to put back.
    if (std::exchange(m_uncorkPending, false) && m_lowWater > 0)
        setsockopt(fd, IPPROTO_TCP, TCP_NOTSENT_LOWAT, &m_lowWater, sizeof m_lowWater);
    return true;
}

ssize_t OutputQueue::sendFront(int fd, qint64 maxBytes)
{
    // Until the last message's end has left, new bytes would join it in one segment. The caller
    // sees the same result as for a full socket and tries again when it is writable.
    if (m_uncorkPending && !uncorkIfSent(fd)) {
        errno = EAGAIN;
        return -1;
    }
    if (m_messages.empty())
        return 0;
    const MessageLeft &front = m_messages.front();
    if (!m_corked && front.bytes > CorkAbove)
        cork(fd);
    if (m_corked && maxBytes < front.bytes)
        maxBytes = wholeSegments(fd, maxBytes);
    // send() gets no more than the front message's pieces, so a changed count means that exactly
    // this message is finished.
    const std::uint64_t before = m_messagesSent;
    const ssize_t sent = send(fd, std::size_t(front.pieces), maxBytes);
    // The socket calls for the cork may overwrite errno, which the caller needs along with a
    // result of -1.
    const int error = errno;
    if (m_messagesSent != before) {
        if (m_corked)
            uncorkWhenSent(fd);
    } else if (!m_corked && sent > 0) {
        // A short message went out only in part: the cork keeps its rest together until the end is
        // queued.
        cork(fd);
    }
    errno = error;
    return sent;
}

ssize_t OutputQueue::sendJoined(int fd)
{
    // A closed connection's end of stream sends whatever the cork holds.
    if (m_uncorkPending) {
        m_uncorkPending = false;
        if (m_lowWater > 0)
            setsockopt(fd, IPPROTO_TCP, TCP_NOTSENT_LOWAT, &m_lowWater, sizeof m_lowWater);
    }
    if (m_pieces.empty())
        return 0;
    return send(fd, m_pieces.size());
}

ssize_t OutputQueue::send(int fd, std::size_t maxPieces, qint64 maxBytes)
{
    constexpr std::size_t MaxParts = 64;
    iovec parts[MaxParts];
    std::size_t count = std::min<std::size_t>({MaxParts, maxPieces, m_pieces.size()});
    qint64 bytes = 0;
    for (std::size_t i = 0; i < count; ++i) {
        const SharedBytes &piece = m_pieces[i];
        // Pieces of 100, 300 and 500 bytes with maxBytes 250 give parts of 100 and 150, and the
        // lowered count ends the loop.
        const qint64 size = std::min<qint64>(piece.size(), maxBytes - bytes);
        parts[i].iov_base = const_cast<char *>(piece.data());
        parts[i].iov_len = std::size_t(size);
        bytes += size;
        if (bytes >= maxBytes)
            count = i + 1;
    }
    msghdr message {};
    message.msg_iov = parts;
    message.msg_iovlen = count;
    s_sendCalls.fetch_add(1, std::memory_order_relaxed);
    // MSG_NOSIGNAL turns a write to a closed connection into an EPIPE error instead of a SIGPIPE
    // that would end the process.
    const ssize_t sent = ::sendmsg(fd, &message, MSG_NOSIGNAL);
    if (sent > 0)
        consume(sent);
    return sent;
}

void OutputQueue::consume(qint64 sent)
{
    m_bytes -= sent;
    m_lastTakenMs = coarseMs();
    m_debts.setStopped(false);
    // The kernel may stop anywhere: 120 bytes sent of pieces of 100 and 50 drop the first piece,
    // move the second's begin by 20 and leave the message 30 bytes in one piece.
    for (qint64 left = sent; left > 0;) {
        SharedBytes &front = m_pieces.front();
        MessageLeft &message = m_messages.front();
        const qint64 taken = std::min<qint64>(left, front.size());
        front.begin += taken;
        message.bytes -= taken;
        left -= taken;
        if (message.origin)
            m_debts.paid(message.origin, taken);
        if (front.size() == 0) {
            m_pieces.pop_front();
            if (--message.pieces == 0) {
                m_messages.pop_front();
                ++m_messagesSent;
            }
        }
    }
}

// Makes no socket call: the cork flags are only reset, as for a socket that is not corked.
void OutputQueue::clear()
{
    m_debts.clear();
    m_pieces.clear();
    m_messages.clear();
    m_bytes = 0;
    m_corked = false;
    m_uncorkPending = false;
}
