/*
 * Opens, fills and closes TCP sockets straight through the system calls. connect works out the
 * destination, sets the socket options before the handshake and then connects; a non-blocking
 * connection that is to be waited for goes on through waitConnected. The caller owns the
 * descriptor it gets and ends it with close or resetAndClose.
 */
#include "rawtcp.h"

#include <chrono>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <unistd.h>

namespace RawTcp {

namespace {

// The destination, as the options say; false when the address is not one.
bool destination(int port, const Options &options, sockaddr_storage &to, socklen_t &length)
{
    // Dotted IPv4 has no colon, so "::1" selects IPv6 even when ipv6 is false.
    const bool ipv6 = options.ipv6 || options.address.find(':') != std::string::npos;
    if (ipv6) {
        auto &address = reinterpret_cast<sockaddr_in6 &>(to);
        address.sin6_family = AF_INET6;
        address.sin6_port = htons(std::uint16_t(port));
        address.sin6_addr = in6addr_loopback;
        length = sizeof address;
        // Loopback stands when no address is given; otherwise inet_pton overwrites it, and a
        // result other than 1 means the text did not parse.
        return options.address.empty()
            || inet_pton(AF_INET6, options.address.c_str(), &address.sin6_addr) == 1;
    }
    auto &address = reinterpret_cast<sockaddr_in &>(to);
    address.sin_family = AF_INET;
    address.sin_port = htons(std::uint16_t(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    length = sizeof address;
    return options.address.empty()
        || inet_pton(AF_INET, options.address.c_str(), &address.sin_addr) == 1;
}

bool bindSource(int fd, int source)
{
    const int one = 1;
    // Without this option bind reserves a port at once; with it the port is chosen in connect,
    // when the destination is known.
    setsockopt(fd, IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, &one, sizeof one);
    sockaddr_in from {};
    from.sin_family = AF_INET;
    from.sin_addr.s_addr = htonl(INADDR_LOOPBACK + std::uint32_t(source - 1));
    return bind(fd, reinterpret_cast<sockaddr *>(&from), sizeof from) == 0;
}

} // namespace

int connect(int port, const Options &options)
{
    sockaddr_storage to {};
    socklen_t length = 0;
    if (!destination(port, options, to, length))
        return -1;
    const int fd = ::socket(to.ss_family,
                            SOCK_STREAM | SOCK_CLOEXEC | (options.blocking ? 0 : SOCK_NONBLOCK), 0);
    if (fd < 0)
        return -1;
    auto fail = [fd] {
        ::close(fd);
        return -1;
    };
    if (options.receiveBuffer > 0)
        setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &options.receiveBuffer, sizeof options.receiveBuffer);
    if (options.noDelay) {
        const int one = 1;
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    }
    if (options.source != 1 && (to.ss_family != AF_INET || !bindSource(fd, options.source)))
        return fail();
    // A non-blocking connect normally reports EINPROGRESS: the handshake has begun, which is no
    // failure.
    if (::connect(fd, reinterpret_cast<sockaddr *>(&to), length) != 0
        && (options.blocking || errno != EINPROGRESS))
        return fail();
    if (!options.blocking && options.wait && !waitConnected(fd, options.waitMs))
        return fail();
    return fd;
}

bool waitConnected(int fd, int timeoutMs)
{
    pollfd p {fd, POLLOUT, 0};
    if (::poll(&p, 1, timeoutMs) != 1)
        return false;
    // The socket also becomes writable when connecting has failed; SO_ERROR tells the two apart.
    int error = 0;
    socklen_t length = sizeof error;
    getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length);
    return error == 0;
}

void resetAndClose(int fd)
{
    // Lingering switched on with zero seconds makes close drop unsent data and send a reset.
    const linger hard {1, 0};
    setsockopt(fd, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
    ::close(fd);
}

bool sendAll(int fd, const char *bytes, std::size_t size, int timeoutMs,
             const std::function<void()> &waitForRoom)
{
    using Clock = std::chrono::steady_clock;
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    std::size_t sent = 0;
    while (sent < size) {
        // MSG_DONTWAIT keeps even a blocking descriptor from holding the loop past its deadline,
        // and MSG_NOSIGNAL turns a broken connection into an error instead of SIGPIPE.
        const ssize_t n = ::send(fd, bytes + sent, size - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
            sent += std::size_t(n);
            continue;
        }
        if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)
            return false;
        if (Clock::now() >= deadline)
            return false;
        if (waitForRoom) {
            waitForRoom();
            continue;
        }
        pollfd p {fd, POLLOUT, 0};
        ::poll(&p, 1, 50);
    }
    return true;
}

} // namespace RawTcp
