/*
 * Builds the bytes that go to each kind of server and opens and writes the sockets that carry
 * them. A line starts as numberedText, whose mark SeqScanner can find again in the stream, and
 * lineMessage then wraps it for IRC or leaves it bare. An IRC client has to send ircLogin, wait
 * for the welcome and only then send ircJoin.
 */
#include "peer.h"

#include "rawtcp.h"

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

const char *kindName(Kind kind)
{
    switch (kind) {
    case Kind::Pratlin:
        return "Pratlin";
    case Kind::Ngircd:
        return "ngIRCd";
    case Kind::Inspircd:
        return "InspIRCd";
    case Kind::Hybrid:
        return "ircd-hybrid";
    case Kind::Bare:
        return "bare relay";
    case Kind::ThreadedBare:
        return "threaded bare relay";
    }
    return "?";
}

std::string numberedText(std::uint32_t seq, int length)
{
    char head[16];
    // Number 42 at length 40 gives "<00000042>" and 30 x's. A length under 10 is raised to 10, so
    // the mark is never cut. SeqScanner reads exactly eight digits, so seq must stay below
    // 100,000,000.
    std::snprintf(head, sizeof head, "<%08u>", seq);
    std::string text(head);
    text.resize(std::size_t(std::max(length, 10)), 'x');
    return text;
}

bool isIrc(Kind kind)
{
    return kind == Kind::Ngircd || kind == Kind::Inspircd || kind == Kind::Hybrid;
}

std::string lineMessage(Kind kind, const std::string &targets, const std::string &text)
{
    if (isIrc(kind))
        return "PRIVMSG " + targets + " :" + text + "\r\n";
    return text;
}

std::string clientName(char letter, int number)
{
    std::string name(1, letter);
    name += std::to_string(number);
    return name;
}

std::string channelName(int number)
{
    std::string name = "#";
    name += std::to_string(number);
    return name;
}

std::string ircLogin(const std::string &nick)
{
    return "NICK " + nick + "\r\nUSER " + nick + " 0 * :bench\r\n";
}

std::string ircJoin(const std::string &channels)
{
    return "JOIN " + channels + "\r\n";
}

namespace {

int connectTo(int port, bool blocking)
{
    // Non-blocking ones return at once, the handshake under way.
    RawTcp::Options options;
    options.blocking = blocking;
    options.wait = false;
    return RawTcp::connect(port, options);
}

} // namespace

int connectLoopback(int port)
{
    return connectTo(port, false);
}

int connectLoopbackBlocking(int port)
{
    return connectTo(port, true);
}

bool setNonBlocking(int fd, bool on)
{
    // The present flags are read first so that only O_NONBLOCK changes.
    const int flags = fcntl(fd, F_GETFL);
    return fcntl(fd, F_SETFL, on ? flags | O_NONBLOCK : flags & ~O_NONBLOCK) == 0;
}

bool writeAll(int fd, const std::string &data, int timeoutMs)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    std::size_t done = 0;
    while (done < data.size()) {
        // MSG_NOSIGNAL turns a write to a closed connection into an error return, where SIGPIPE
        // would end the process.
        const ssize_t n = ::send(fd, data.data() + done, data.size() - done, MSG_NOSIGNAL);
        if (n > 0) {
            done += std::size_t(n);
            continue;
        }
        if (n < 0 && errno != EAGAIN && errno != EINTR)
            return false;
        // Looked at only after a send that moved nothing, so a slow transfer that keeps advancing
        // is not cut off. On false, part of data may already be sent.
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        pollfd p {fd, POLLOUT, 0};
        poll(&p, 1, 10);
    }
    return true;
}
