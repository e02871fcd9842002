// Tools of the load and fault suites: raw loopback sockets that a helper
// thread can drive while the windows under test run on the main thread,
// parsing of relay frames and logs, and what the process holds.
#pragma once

#include "filelimit.h"
#include "rawtcp.h"

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <algorithm>
#include <atomic>
#include <functional>
#include <mutex>
#include <vector>

namespace LoadKit {

int openDescriptors();
int openSockets();
// Bytes waiting unread in the receive queue of the TCP connection between
// the two loopback ports, as the kernel tells in /proc/net; -1 if none.
qint64 receiveQueue(int localPort, int remotePort);
// Bytes of that connection that the kernel holds to send or to see
// acknowledged; -1 if none.
qint64 sendQueue(int localPort, int remotePort);
// The local port of a socket, and the port it is connected to.
int localPort(int fd);
int remotePort(int fd);
// Waits until the program at the other end of the loopback connection fd has
// read everything written on it: the kernel holds none of it on either side.
// What is written next then reaches it as a read of its own. False at once
// when the other end is not on this host.
bool waitUntilRead(int fd, int timeoutMs);
// The port on which process pid listens (its first listening TCP socket), as
// /proc tells it; 0 if none.
int listeningPort(qint64 pid);

// VmRSS of this process; trimmed gives freed heap back first, for a baseline.
qint64 residentBytes(bool trimmed = false);
// Heap bytes that this process holds: what the allocator has handed out and
// not had back. Unlike VmRSS it does not fall when freed memory is reused, as
// under AddressSanitizer, whose allocator keeps what is freed.
qint64 heapBytes();
// Whether this build runs under AddressSanitizer or ThreadSanitizer, whose
// shadow memory and caches are in the resident memory too.
bool sanitized();

// Runs the event loop, asking done() every 2 ms, until it holds or timeoutMs
// has passed; returns its last answer. done() is not asked again once it has
// held: it may act (accept a connection, read), and a second call would not
// find the same.
bool waitUntil(const std::function<bool()> &done, int timeoutMs);

// A non-blocking loopback connection to port from the source address
// 127.0.0.<source> (see RawTcp::Options), or from ::1. Returns the
// descriptor, or -1. With wait, returns once the handshake is done.
int connectTo(int port, int source = 1, bool wait = true, int receiveBuffer = 0);
int connectToIpv6(int port);
using RawTcp::resetAndClose;
using RawTcp::waitConnected;

// Sends everything, waiting for room when the kernel has none; false once the
// connection has failed.
bool sendAll(int fd, QByteArrayView bytes, int timeoutMs = 60000);
// Appends what has arrived without waiting. Returns false once the stream has
// ended (end or error); then ended tells which.
using RawTcp::End;
bool readAvailable(int fd, QByteArray &into, End *ended = nullptr);

// Reads until the other end closes or timeoutMs passes; the bytes before it.
QByteArray readToEnd(int fd, int timeoutMs, End *ended = nullptr);

// A relay frame or log entry: name ": " CR LF text CR LF.
struct Frame
{
    QByteArray name;
    QByteArray text;
};

// Splits a stream of relay frames whose name and text hold no CR LF.
class FrameSplitter
{
public:
    // Appends bytes and hands out every frame completed by them.
    template<typename Each> void feed(QByteArrayView bytes, Each each)
    {
        m_rest.append(bytes);
        qsizetype at = 0;
        for (;;) {
            // Searches go on where the last one stopped, so that a long frame
            // that comes in many pieces is scanned once.
            if (m_head < 0) {
                m_head = m_rest.indexOf("\r\n", std::max(at, m_searched));
                if (m_head < 0) {
                    m_searched = std::max(at, m_rest.size() - 1);
                    break;
                }
                m_searched = m_head + 2;
            }
            const qsizetype tail = m_rest.indexOf("\r\n", std::max(m_head + 2, m_searched));
            if (tail < 0) {
                m_searched = std::max(m_head + 2, m_rest.size() - 1);
                break;
            }
            const QByteArrayView line(m_rest.constData() + at, m_head - at);
            if (!line.endsWith(": "))
                m_malformed = true;
            each(Frame {line.chopped(2).toByteArray(),
                        m_rest.sliced(m_head + 2, tail - m_head - 2)});
            at = tail + 2;
            m_head = -1;
            m_searched = at;
        }
        m_rest.remove(0, at);
        m_searched -= at;
        if (m_head >= 0)
            m_head -= at;
    }
    bool malformed() const { return m_malformed; }
    const QByteArray &rest() const { return m_rest; }

private:
    QByteArray m_rest;
    qsizetype m_head = -1; // the first line's CR LF, once found
    qsizetype m_searched = 0; // where the next search for a CR LF starts
    bool m_malformed = false;
};

// The entries of a server log (newest first) whose names and texts hold no
// CR LF. False when the log is not such entries followed by one CR LF each.
bool splitLog(const QByteArray &log, std::vector<Frame> &entries);

// An order-free fingerprint of a set of byte strings: equal sets give equal
// prints.
struct Multiset
{
    qint64 count = 0;
    qint64 bytes = 0;
    quint64 hashSum = 0;
    void add(QByteArrayView piece);
    bool operator==(const Multiset &) const = default;
};

// Failures seen on a helper thread, handed to the test on the main thread.
class Faults
{
public:
    void add(const QString &fault);
    bool any() const { return m_count.load() > 0; }
    QString summary() const;

private:
    mutable std::mutex m_mutex;
    QStringList m_first;
    std::atomic<int> m_count {0};
};

} // namespace LoadKit
