/*
 * Clients that put a server under strain: a group of readers that one thread drains at a fixed
 * rate, a flooder that writes on one thread and reads what comes back on another, and a client
 * that only gets probed for being cut off. The callers steer the running threads through atomics
 * alone, so connect must be done before start, which hands the threads the descriptors. Calling
 * finish lets the reading run on until the line falls quiet, and stop ends it at once; both join
 * the threads, and only stop closes the sockets.
 */
#include "floodclients.h"

#include "fanout.h"
#include "peer.h"
#include "pinning.h"
#include "rawclient.h"
#include "rawtcp.h"

#include <algorithm>
#include <cerrno>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

bool SteadyReaders::connect(int port, int count, std::string &error)
{
    for (int i = 0; i < count; ++i) {
        auto reader = std::make_unique<Reader>();
        reader->fd = connectClient(port);
        if (reader->fd < 0 || !writeAll(reader->fd, nameAnnouncement(clientName('r', i)))) {
            error = "a steady reader cannot connect";
            return false;
        }
        m_readers.push_back(std::move(reader));
    }
    return true;
}

void SteadyReaders::start(double bytesPerSecond, int cpu)
{
    m_startNs = nowNs();
    m_thread = std::thread([this, bytesPerSecond, cpu] { run(bytesPerSecond, cpu); });
}

// Each link has a token bucket in which one token allows one byte. Every pass, about a millisecond
// apart, adds what the time since the last pass has earned, then reads until the tokens or the
// waiting data run out.
void SteadyReaders::run(double bytesPerSecond, int cpu)
{
    pinThisThread(cpu);
    // Ten milliseconds' worth: 10,000 bytes at 1,000,000 bytes per second.
    const double burst = bytesPerSecond * 0.010;
    std::vector<double> tokens(m_readers.size(), 0.0);
    // A link that had nothing to carry keeps no more than the bucket; one
    // that had, carried all the while, however late this thread looks.
    std::vector<char> idle(m_readers.size(), 1);
    std::vector<char> buffer(256 * 1024);
    std::int64_t last = nowNs();
    std::int64_t lastData = last;
    while (!m_stop.load()) {
        const std::int64_t now = nowNs();
        const bool unpaced = m_unpaced.load();
        const double earned = bytesPerSecond * double(now - last) * 1e-9;
        last = now;
        bool got = false;
        for (std::size_t i = 0; i < m_readers.size(); ++i) {
            Reader &r = *m_readers[i];
            if (r.endedNs.load() != 0)
                continue;
            // At 1,000,000 bytes per second and a pass 50 ms late, a busy link may read 50,000
            // bytes but an idle one 10,000. Capping both would make a busy link slower than its
            // rate whenever this thread is held up.
            tokens[i] = idle[i] ? std::min(tokens[i] + earned, burst) : tokens[i] + earned;
            // Only a read that finds nothing marks the link idle again; running out of tokens
            // leaves it busy.
            idle[i] = 0;
            while (unpaced || tokens[i] >= 1) {
                const std::size_t want =
                    unpaced ? buffer.size() : std::min(buffer.size(), std::size_t(tokens[i]));
                const ssize_t n = ::recv(r.fd, buffer.data(), want, MSG_DONTWAIT);
                if (n > 0) {
                    r.bytes += n;
                    tokens[i] -= double(n);
                    got = true;
                    continue;
                }
                if (n < 0 && errno == EINTR)
                    continue;
                // Zero means still connected, so an end within the first nanosecond is recorded as
                // 1.
                if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK))
                    r.endedNs = std::max<std::int64_t>(1, now - m_startNs);
                idle[i] = 1;
                break;
            }
        }
        if (unpaced) {
            // Silence is judged over all links together: data on one keeps the thread going for
            // the rest.
            if (got)
                lastData = now;
            else if (now - lastData > std::int64_t(m_quietMs.load()) * 1000000)
                break;
        } else {
            // While paced, the quiet time keeps starting afresh, so finish waits its full length
            // even if nothing had arrived for long before.
            lastData = now;
        }
        usleep(1000);
    }
}

void SteadyReaders::finish(int quietMs)
{
    // Set before m_unpaced, because the thread looks at the quiet time as soon as it sees that
    // flag.
    m_quietMs = quietMs;
    m_unpaced = true;
    if (m_thread.joinable())
        m_thread.join();
}

void SteadyReaders::stop()
{
    m_stop = true;
    if (m_thread.joinable())
        m_thread.join();
    // The thread must be joined by now, as it reads from these descriptors without a lock.
    for (const auto &r : m_readers) {
        if (r->fd >= 0)
            RawTcp::resetAndClose(r->fd);
        r->fd = -1;
    }
}

long long SteadyReaders::totalBytes() const
{
    long long total = 0;
    for (const auto &r : m_readers)
        total += r->bytes.load();
    return total;
}

int SteadyReaders::cutOff() const
{
    return int(std::count_if(m_readers.begin(), m_readers.end(),
                             [](const auto &r) { return r->endedNs.load() != 0; }));
}

double SteadyReaders::firstCutOffSeconds() const
{
    std::int64_t first = 0;
    for (const auto &r : m_readers) {
        const std::int64_t at = r->endedNs.load();
        if (at != 0 && (first == 0 || at < first))
            first = at;
    }
    return first == 0 ? -1 : double(first) * 1e-9;
}

bool Flooder::connect(int port, const std::string &name, std::string &error)
{
    m_fd = connectClient(port);
    if (m_fd < 0 || !writeAll(m_fd, nameAnnouncement(name))) {
        error = "the flooder cannot connect";
        return false;
    }
    return true;
}

void Flooder::start(int lineBytes, double bytesPerSecond, int writerCpu, int readerCpu)
{
    m_writer = std::thread([this, lineBytes, bytesPerSecond, writerCpu] {
        pinThisThread(writerCpu);
        const std::string line(std::size_t(lineBytes), 'x');
        // A paced flooder may say a line once it has earned it, and keeps at
        // most two lines' worth of what it could not say while it waited.
        double earned = lineBytes;
        std::int64_t last = nowNs();
        while (!m_stopWriting.load()) {
            // A rate of zero or less means no pacing: lines follow each other as fast as the
            // socket takes them.
            if (bytesPerSecond > 0) {
                const std::int64_t now = nowNs();
                earned =
                    std::min(earned + bytesPerSecond * double(now - last) * 1e-9, 2.0 * lineBytes);
                last = now;
                // Only a whole line's worth lets one go: lines of 1,000 bytes at 100,000 bytes per
                // second leave 10 ms apart.
                if (earned < lineBytes) {
                    usleep(500);
                    continue;
                }
                earned -= lineBytes;
            }
            // The socket may take part of a line, so the rest is sent from where it stopped. A
            // stop can leave the last line unfinished.
            for (std::size_t done = 0; done < line.size() && !m_stopWriting.load();) {
                const ssize_t n = ::send(m_fd, line.data() + done, line.size() - done,
                                         MSG_NOSIGNAL | MSG_DONTWAIT);
                if (n > 0) {
                    done += std::size_t(n);
                    m_said += n;
                    continue;
                }
                if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
                    pollfd p {m_fd, POLLOUT, 0};
                    // The wait is bounded so that a full socket cannot keep the thread from seeing
                    // m_stopWriting.
                    poll(&p, 1, 10);
                    continue;
                }
                m_ended = true;
                return;
            }
        }
    });
    m_reader = std::thread([this, readerCpu] {
        pinThisThread(readerCpu);
        std::vector<char> buffer(1024 * 1024);
        std::int64_t lastData = nowNs();
        while (!m_stopReading.load()) {
            pollfd p {m_fd, POLLIN, 0};
            poll(&p, 1, 10);
            const ssize_t n = ::recv(m_fd, buffer.data(), buffer.size(), MSG_DONTWAIT);
            const std::int64_t now = nowNs();
            if (n > 0) {
                m_echoed += n;
                lastData = now;
                continue;
            }
            if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
                m_ended = true;
                return;
            }
            // Zero turns this test off. Silence counts from the last data received, even from
            // before finish, so a connection already quiet for longer ends the thread right away.
            const int quiet = m_quietMs.load();
            if (quiet > 0 && now - lastData > std::int64_t(quiet) * 1000000)
                return;
        }
    });
}

void Flooder::finish(int quietMs)
{
    // Writing ends first, so that the reader's wait for silence covers the answers to the last
    // bytes sent.
    m_stopWriting = true;
    if (m_writer.joinable())
        m_writer.join();
    m_quietMs = quietMs;
    if (m_reader.joinable())
        m_reader.join();
}

void Flooder::stop()
{
    m_stopWriting = true;
    m_stopReading = true;
    if (m_writer.joinable())
        m_writer.join();
    if (m_reader.joinable())
        m_reader.join();
    // Both threads use this descriptor, so it is closed only after both joins; setting it to -1
    // leaves a second call nothing to close.
    if (m_fd >= 0)
        RawTcp::resetAndClose(m_fd);
    m_fd = -1;
}

StoppedReader::~StoppedReader()
{
    if (m_fd >= 0)
        RawTcp::resetAndClose(m_fd);
}

bool StoppedReader::connect(int port, const std::string &name, std::string &error)
{
    m_fd = connectClient(port, true);
    if (m_fd < 0 || !writeAll(m_fd, nameAnnouncement(name))) {
        error = "the stopped reader cannot connect";
        return false;
    }
    return true;
}

// Once true, the answer stays true. Each probe that poll does not settle writes four bytes to the
// server, since a failing send also shows a lost connection; a full send buffer (EAGAIN) does not
// count as one.
bool StoppedReader::probe()
{
    if (m_cutOff || m_fd < 0)
        return m_cutOff;
    // POLLRDHUP reports the server's close without reading, so the data waiting in the receive
    // buffer stays there.
    pollfd p {m_fd, POLLRDHUP, 0};
    if (poll(&p, 1, 0) > 0 && (p.revents & (POLLERR | POLLHUP | POLLRDHUP)))
        m_cutOff = true;
    else if (::send(m_fd, "\x01tim", 4, MSG_NOSIGNAL | MSG_DONTWAIT) < 0 && errno != EAGAIN
             && errno != EWOULDBLOCK)
        m_cutOff = true;
    return m_cutOff;
}
