// The raw TCP connections of the tests and the benchmarks, in plain C++ (no
// Qt, so that the benchmarks use it too): connecting with the options the
// suites need, sending everything, reading what has arrived, and closing with
// a reset. It knows nothing of the protocol; LoadKit and TestPeer build on it.
#pragma once

#include <cerrno>
#include <cstddef>
#include <functional>
#include <string>

#include <sys/socket.h>

namespace RawTcp {

struct Options
{
    // The server's address, IPv4 or IPv6; empty: loopback (127.0.0.1, or ::1
    // with ipv6).
    std::string address;
    bool ipv6 = false;
    // Connects from the loopback source address 127.0.0.<source>, with the
    // port chosen at connect time, so that several sources multiply the
    // ephemeral ports. 1 leaves the choice to the kernel.
    int source = 1;
    // Above 0, bounds what the kernel takes in before the test reads,
    // whatever the machine's default; set before connecting, so that the
    // window offered is scaled to it.
    int receiveBuffer = 0;
    // Small writes leave at once, as the chat client's do.
    bool noDelay = true;
    // A descriptor whose connect() and send() block; otherwise non-blocking.
    bool blocking = false;
    // Returns once the handshake is done (always so when blocking).
    bool wait = true;
    int waitMs = 10000;
};

// A connection to port, as the options say: its descriptor, or -1. The
// network namespace is the calling thread's, so that a suite connects from a
// host of its own by entering it first.
int connect(int port, const Options &options = {});
bool waitConnected(int fd, int timeoutMs);
// Closes with a reset (RST) instead of an orderly close.
void resetAndClose(int fd);

// Sends everything, waiting for room when the kernel has none; false once the
// connection has failed or timeoutMs has passed. waitForRoom, when given, is
// how to wait (a test whose windows read on the same thread runs its event
// loop there); otherwise it waits for the socket to become writable.
bool sendAll(int fd, const char *bytes, std::size_t size, int timeoutMs = 60000,
             const std::function<void()> &waitForRoom = {});

// How a stream ended.
enum class End { None, Orderly, Error };

// Hands every piece that has arrived to append(const char *, std::size_t),
// without waiting. Returns false once the stream has ended; then ended tells
// how.
template<typename Append> bool readAvailable(int fd, Append append, End *ended = nullptr)
{
    char buffer[256 * 1024];
    for (;;) {
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
        if (n > 0) {
            append(static_cast<const char *>(buffer), std::size_t(n));
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            return true;
        if (ended)
            *ended = n == 0 ? End::Orderly : End::Error;
        return false;
    }
}

} // namespace RawTcp
