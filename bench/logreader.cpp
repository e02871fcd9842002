/*
 * Measures how fast a log can be read, over and over, on a thread of its own. The stream carries
 * no length for a reply, so run() gathers bytes until reckonReply() can tell where the reply
 * starts and ends, counts down to that end, and keeps what lies beyond it for the next round.
 * Calls go connect(), start(), stop(); the totals are atomics that run() alone writes, and the
 * error text is published through a flag.
 */
#include "logreader.h"

#include "fanout.h"
#include "peer.h"
#include "pinning.h"
#include "rawclient.h"
#include "rawtcp.h"

#include <cerrno>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

constexpr std::size_t kReadBytes = 8 * 1024 * 1024;
constexpr int kSilentMs = 30000; // a reply that stops this long has failed

// The chatter's unit at offset: its length and number. 0: not the chatter's
// (or a unit that does not look right, with error set); -1: more is needed.
long long unitAt(const std::string &head, std::size_t offset, const std::string &prefix,
                 std::uint32_t &seq, std::string &error)
{
    // Only as much of the prefix is compared as has arrived, so a prefix cut off by the end of
    // head still counts as a possible unit and leads to -1, not 0.
    const std::size_t have = head.size() - offset;
    if (head.compare(offset, std::min(have, prefix.size()), prefix, 0,
                     std::min(have, prefix.size()))
        != 0)
        return 0;
    // Eight digits and one byte after them: with the 7 byte prefix "s0: CR LF <" at least 16 bytes
    // have to be there before a digit is read.
    if (have < prefix.size() + 9)
        return -1;
    seq = 0;
    for (std::size_t i = 0; i < 8; ++i) {
        const char c = head[offset + prefix.size() + i];
        if (c < '0' || c > '9') {
            error = "a chatter's line without its number";
            return 0;
        }
        // Eight digits reach 99,999,999 at most, which fits 32 bits; "00000042" gives 42.
        seq = seq * 10 + std::uint32_t(c - '0');
    }
    // The search starts behind the prefix because the prefix holds a CR LF itself. The length
    // returned includes the closing CR LF, so adding it to offset gives the next unit.
    const std::size_t end = head.find("\r\n", offset + prefix.size());
    if (end == std::string::npos)
        return -1;
    return static_cast<long long>(end + 2 - offset);
}

} // namespace

bool FastLogReader::reckonReply(const std::string &head, const std::string &chatterPrefix,
                                long long fillBytes, long long &replyStart, long long &replyBytes,
                                std::string &error)
{
    std::vector<std::uint32_t> seqs;
    std::vector<long long> lengths;
    std::size_t offset = 0;
    for (;;) {
        std::uint32_t seq = 0;
        const long long length = unitAt(head, offset, chatterPrefix, seq, error);
        // Tested before the length, since unitAt() returns 0 both for a bad unit and for the
        // ordinary end of the chatter's units.
        if (!error.empty())
            return false;
        // False with error left empty means that more bytes are needed; the caller adds them to
        // head and the walk starts again from its beginning.
        if (length < 0)
            return false;
        if (length == 0)
            break;
        seqs.push_back(seq);
        lengths.push_back(length);
        offset += std::size_t(length);
    }
    if (offset == head.size())
        return false; // the next unit's first byte tells
    // The chatter needs at least one line in the log before the first request, or the start of the
    // reply cannot be told.
    if (seqs.empty()) {
        error = "a log reply without the chatter's lines at its top";
        return false;
    }
    // The relayed lines rise; the reply's top is the highest, or the second
    // of two equal ones (a line relayed and then found in the reply).
    std::size_t top = 0;
    // With the numbers 41, 42, 42, 41, 40 the climb stops at index 1 and the equal pair moves top
    // to 2: two relayed lines, then a reply beginning 42, 41, 40. With 41, 42, 43, 42, 41 top is 2
    // without that step.
    while (top + 1 < seqs.size() && seqs[top] < seqs[top + 1])
        ++top;
    if (top + 1 < seqs.size() && seqs[top] == seqs[top + 1])
        ++top;
    replyStart = 0;
    for (std::size_t i = 0; i < top; ++i)
        replyStart += lengths[i];
    replyBytes = fillBytes;
    // The 2 is the extra CR LF at the reply's end for each entry: three units of 50 bytes on a
    // fill of 1,000 make 1,000 + 3 * 52 = 1,156.
    for (std::size_t i = top; i < seqs.size(); ++i)
        replyBytes += lengths[i] + 2;
    return true;
}

bool FastLogReader::connect(int port, std::string &error)
{
    m_fd = connectClient(port);
    if (m_fd < 0 || !writeAll(m_fd, nameAnnouncement("L"))) {
        error = "the log reader cannot connect";
        return false;
    }
    return true;
}

void FastLogReader::start(long long fillBytes, const std::string &chatter, int cpu)
{
    // Both fields are set before the thread exists, as run() reads them without a lock. An object
    // is started once: m_stop is not set back, and assigning to a thread that is still joinable
    // ends the program.
    m_fillBytes = fillBytes;
    m_prefix = chatter + ": \r\n<";
    m_thread = std::thread([this, cpu] { run(cpu); });
}

void FastLogReader::run(int cpu)
{
    pinThisThread(cpu);
    std::vector<char> buffer(kReadBytes);
    std::string head; // since the last reply, until the reply is reckoned
    // The text is written before the flag, so error(), which looks at the flag first, does not
    // read a string that is still being written.
    auto fail = [this](const std::string &why) {
        m_error = why;
        m_failed = true;
    };
    while (!m_stop.load()) {
        const std::int64_t asked = nowNs();
        if (!writeAll(m_fd, "\x01log")) {
            fail("the log request was refused");
            return;
        }
        long long replyStart = -1;
        long long replyBytes = 0;
        long long left = -1; // of the reply, once reckoned
        std::string tail; // its last four bytes
        std::int64_t lastData = nowNs();
        while (left != 0) {
            pollfd p {m_fd, POLLIN, 0};
            if (poll(&p, 1, 100) <= 0) {
                // The factor turns milliseconds into nanoseconds; 30,000 * 1,000,000 does not fit
                // 32 bits, hence the cast before multiplying.
                if (nowNs() - lastData > std::int64_t(kSilentMs) * 1000000) {
                    fail("a log reply stopped");
                    return;
                }
                continue;
            }
            const ssize_t n = ::recv(m_fd, buffer.data(), buffer.size(), MSG_DONTWAIT);
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR))
                continue;
            if (n <= 0) {
                fail("the server ended the log reader's connection");
                return;
            }
            lastData = nowNs();
            const char *data = buffer.data();
            std::size_t size = std::size_t(n);
            if (left < 0) {
                head.append(data, size);
                std::string error;
                if (!reckonReply(head, m_prefix, m_fillBytes, replyStart, replyBytes, error)) {
                    if (!error.empty()) {
                        fail(error);
                        return;
                    }
                    continue;
                }
                // What the reply is made of from here on: the rest of head.
                left = replyBytes;
                // data now points into head, so head has to stay unchanged until the rest has been
                // copied out of it below.
                data = head.data() + replyStart;
                size = head.size() - std::size_t(replyStart);
            }
            // With 1,000 bytes left and 1,500 at hand, 1,000 belong to the reply and 500 go to
            // head.
            const std::size_t taken =
                std::size_t(std::min<long long>(left, static_cast<long long>(size)));
            // The final four bytes may be spread over several reads, so each read adds its last
            // ones and the string is trimmed back to four.
            tail.append(data + (taken > 4 ? taken - 4 : 0), std::min<std::size_t>(taken, 4));
            if (tail.size() > 4)
                tail.erase(0, tail.size() - 4);
            left -= static_cast<long long>(taken);
            // What came after the reply begins the next stream.
            std::string rest(data + taken, size - taken);
            head = std::move(rest);
        }
        // Checks the reckoned length against the stream: a reply ends in at least two CR LF, so
        // other bytes here mean that the count was off.
        if (tail != "\r\n\r\n") {
            fail("a log reply did not end where it was reckoned to");
            return;
        }
        // Reached by whole replies only, so one that breaks off adds neither bytes nor time.
        m_replyBytes += replyBytes;
        m_replyNs += nowNs() - asked;
        ++m_replies;
        // What follows a reply is the chatter's, or nothing yet.
        if (head.compare(0, std::min(head.size(), m_prefix.size()), m_prefix, 0,
                         std::min(head.size(), m_prefix.size()))
            != 0) {
            fail("a log reply was longer than it was reckoned");
            return;
        }
    }
}

void FastLogReader::stop()
{
    // The flag is looked at only between replies. The join comes before the close because the
    // thread uses the socket until it ends. A second call, as from the destructor, finds nothing
    // left to do.
    m_stop = true;
    if (m_thread.joinable())
        m_thread.join();
    if (m_fd >= 0)
        RawTcp::resetAndClose(m_fd);
    m_fd = -1;
}

double FastLogReader::bytesPerSecond() const
{
    const std::int64_t ns = m_replyNs.load();
    return ns > 0 ? double(m_replyBytes.load()) / (double(ns) * 1e-9) : 0;
}

std::string FastLogReader::error() const
{
    return m_failed.load() ? m_error : std::string();
}
