/*
 * Times bare blocking TCP between two threads of this process, so that both ends read the same
 * clock. Both transfers have one shape: a listening thread takes a port the kernel picks and
 * passes it back through a promise, and only then does a second thread connect and measure. The
 * caller joins the connecting thread first, sets an atomic flag and then joins the listening one.
 * A port of -1 means that no listener came up, and the connecting thread is not started. A
 * transfer that fails part of the way gives an empty result, not a partial one.
 */
#include "plaintransfer.h"

#include "fanout.h"
#include "pinning.h"
#include "rawtcp.h"

#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <future>
#include <memory>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace {

// The thread is on the place's host and core while it lives.
class AtPlace
{
public:
    // Only the host is left again at destruction; the core stays set for the thread, which here
    // ends together with this object.
    explicit AtPlace(const Place &place)
    {
        if (place.network)
            m_host = std::make_unique<OnHost>(*place.network, place.host);
        pinThisThread(place.cpu);
    }
    // Without a network there is no host to enter, so loopback counts as ok; a failed pinning is
    // not reported.
    bool ok() const { return !m_host || m_host->entered(); }

private:
    std::unique_ptr<OnHost> m_host;
};

std::string addressOf(const Place &place)
{
    return place.network ? place.network->address(place.host) : std::string("127.0.0.1");
}

// A blocking listener on every address of the thread's host (loopback only
// on this machine's own); its port in port, -1 on failure.
int listenHere(bool loopback, int &port)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // The port stays 0, which lets the kernel choose a free one; getsockname reads it back below.
    sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(loopback ? INADDR_LOOPBACK : INADDR_ANY);
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0
        || listen(fd, 16) != 0) {
        if (fd >= 0)
            ::close(fd);
        return -1;
    }
    socklen_t length = sizeof address;
    getsockname(fd, reinterpret_cast<sockaddr *>(&address), &length);
    port = ntohs(address.sin_port);
    return fd;
}

// An accepted connection, or -1 after timeoutMs.
int acceptWithin(int listener, int timeoutMs)
{
    pollfd p {listener, POLLIN, 0};
    // A timeout and a poll error both end in -1.
    if (poll(&p, 1, timeoutMs) <= 0)
        return -1;
    const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd >= 0) {
        const int one = 1;
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    }
    return fd;
}

// Reads until want bytes have come in all; false on end, error or timeout.
bool readBytes(int fd, long long want, int timeoutMs)
{
    const std::int64_t deadline = nowNs() + std::int64_t(timeoutMs) * 1000000;
    // Too large to put on the stack lightly, and one per thread so that two readers never share
    // it; the bytes are only counted.
    static thread_local char buffer[256 * 1024];
    long long got = 0;
    while (got < want) {
        const std::int64_t left = (deadline - nowNs()) / 1000000;
        if (left < 0)
            return false;
        pollfd p {fd, POLLIN, 0};
        // The added millisecond keeps the last fraction before the deadline from becoming a poll
        // of 0, which would spin.
        if (poll(&p, 1, int(left) + 1) <= 0)
            continue;
        // Never blocks, so the deadline holds even if poll woke for nothing: EAGAIN just goes
        // round again. It may take more than want, and the surplus is lost to the next call, so
        // callers must not have later data under way.
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
        if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR))
            return false;
        if (n > 0)
            got += n;
    }
    return true;
}

// One blocking send of everything; the kernel may take it in parts.
bool sendBlocking(int fd, const std::string &bytes)
{
    return RawTcp::sendAll(fd, bytes.data(), bytes.size(), 120000);
}

int connectTo(const Place &to, int port)
{
    RawTcp::Options options;
    options.address = addressOf(to);
    options.blocking = true;
    return RawTcp::connect(port, options);
}

} // namespace

std::vector<double> plainHistory(const Place &server, const Place &client, long long bytes,
                                 int runs)
{
    // Set on failure too, so the get() below always returns.
    std::promise<int> listening;
    std::atomic<bool> readerDone {false};
    std::thread sender([&] {
        const AtPlace here(server);
        int port = 0;
        const int listener = here.ok() ? listenHere(!server.network, port) : -1;
        listening.set_value(listener < 0 ? -1 : port);
        if (listener < 0)
            return;
        const std::string history(std::size_t(bytes), 'x');
        for (int r = 0; r < runs && !readerDone; ++r) {
            const int fd = acceptWithin(listener, 30000);
            if (fd < 0)
                break;
            // The request, then the history in one send; the reader closes
            // first, so that nothing it has not read is reset.
            char request = 0;
            if (::recv(fd, &request, 1, 0) == 1)
                sendBlocking(fd, history);
            // Waits for the reader's close, not for a byte: the end of the stream makes this
            // return false, which is ignored.
            readBytes(fd, 1, 30000);
            ::close(fd);
        }
        ::close(listener);
    });
    const int port = listening.get_future().get();
    std::vector<double> ms;
    if (port > 0) {
        std::thread reader([&] {
            const AtPlace here(client);
            for (int r = 0; r < runs && here.ok(); ++r) {
                // The clock starts before the connect, so the handshake counts: at a round trip of
                // 50 ms, one for it and one for the request make 100 ms before the first byte
                // arrives.
                const std::int64_t t0 = nowNs();
                const int fd = connectTo(server, port);
                const bool ok =
                    fd >= 0 && writeAll(fd, std::string(1, 'l')) && readBytes(fd, bytes, 120000);
                const std::int64_t t1 = nowNs();
                if (fd >= 0)
                    ::close(fd);
                if (!ok) {
                    ms.clear();
                    break;
                }
                // Needs no lock: the caller touches ms only after joining this thread.
                ms.push_back(double(t1 - t0) * 1e-6);
            }
        });
        reader.join();
    }
    readerDone = true;
    sender.join();
    return ms;
}

// The receiving end listens here and the sending end connects. They go in step: a line leaves only
// once the one before it has been read whole, so readBytes never swallows part of the next.
std::vector<double> plainLines(const Place &from, const Place &to, int bytes, int lines, int idleMs,
                               double &roundTripMs)
{
    roundTripMs = 0;
    std::promise<int> listening;
    std::atomic<int> linesRead {0};
    std::atomic<std::int64_t> lastAt {0};
    std::atomic<bool> done {false};
    std::thread reader([&] {
        const AtPlace here(to);
        int port = 0;
        const int listener = here.ok() ? listenHere(!to.network, port) : -1;
        listening.set_value(listener < 0 ? -1 : port);
        if (listener < 0)
            return;
        const int fd = acceptWithin(listener, 30000);
        ::close(listener);
        for (int l = 0; l < lines && fd >= 0 && !done; ++l) {
            if (!readBytes(fd, bytes, 30000))
                break;
            // Stored before the count goes up, so a sender that sees the new count also sees this
            // line's time.
            lastAt = nowNs();
            ++linesRead;
        }
        if (fd >= 0)
            ::close(fd);
    });
    const int port = listening.get_future().get();
    std::vector<double> ms;
    if (port > 0) {
        std::thread sender([&] {
            const AtPlace here(from);
            const int fd = here.ok() ? connectTo(to, port) : -1;
            const std::string line(std::size_t(bytes), 'x');
            for (int l = 0; l < lines && fd >= 0; ++l) {
                // The pause comes before the clock starts, ahead of the first line too, and is not
                // part of any time.
                usleep(useconds_t(idleMs) * 1000);
                const std::int64_t t0 = nowNs();
                if (!sendBlocking(fd, line))
                    break;
                const std::int64_t deadline = t0 + 30'000'000'000LL;
                // Line l is read once the count exceeds l: the first, l = 0, waits for 1. The 50
                // µs steps do not blur the result, which uses the reader's own time.
                while (linesRead.load() <= l && nowNs() < deadline)
                    usleep(50);
                if (linesRead.load() <= l)
                    break;
                ms.push_back(double(lastAt.load() - t0) * 1e-6);
            }
            if (fd >= 0) {
                // Must be read before the close. The kernel gives microseconds: 20500 becomes 20.5
                // ms.
                tcp_info info {};
                socklen_t length = sizeof info;
                if (getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &length) == 0)
                    roundTripMs = info.tcpi_rtt / 1000.0;
                ::close(fd);
            }
            // A line that failed or passed its 30 s leaves fewer times than lines, and then none
            // are returned; roundTripMs may still be set.
            if (int(ms.size()) != lines)
                ms.clear();
        });
        sender.join();
    }
    done = true;
    reader.join();
    return ms;
}
