/*
 * Measures this process and its TCP connections through /proc and the allocator, and drives raw
 * sockets for load tests. The queue functions look a connection up by its port pair, and
 * waitUntilRead() combines them with waitUntil(), which keeps the event loop running and so
 * belongs on a thread that has one. The socket functions hand their work to RawTcp and block or
 * poll without an event loop. Faults alone is locked for use from several threads.
 */
#include "loadkit.h"

#include "tcptable.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QEventLoop>
#include <QFile>
#include <QFileInfo>
#include <QTimer>

#include <arpa/inet.h>
#include <cerrno>
#include <fcntl.h>
#include <malloc.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define PRATLIN_SANITIZER_ALLOCATOR
// From the sanitizers' allocator interface, whose header g++ does not ship.
extern "C" std::size_t __sanitizer_get_current_allocated_bytes();
#endif

namespace LoadKit {

int openDescriptors()
{
    // System brings in sockets, pipes and devices, which Files alone would leave out. Directories
    // are not counted, and so neither is the descriptor that this listing opens.
    return int(QDir(QStringLiteral("/proc/self/fd")).entryList(QDir::Files | QDir::System).size());
}

int openSockets()
{
    const QDir fds(QStringLiteral("/proc/self/fd"));
    int count = 0;
    for (const QFileInfo &fd : fds.entryInfoList(QDir::Files | QDir::System)) {
        // A socket's link reads like socket:[4711], and symLinkTarget() puts a directory path
        // before it, hence a search and not a comparison of the start.
        if (fd.symLinkTarget().contains(u"socket:"))
            ++count;
    }
    return count;
}

namespace {

// The connection's queue: bytes held to send (transmit) or not yet read.
qint64 queueOf(int localPort, int remotePort, bool transmit)
{
    // On loopback each end has an entry of its own with the ports mirrored, so a caller asks about
    // the other end by swapping the two ports.
    for (const TcpTable::Entry &entry : TcpTable::read()) {
        if (entry.localPort == localPort && entry.remotePort == remotePort)
            return transmit ? entry.sendQueue : entry.receiveQueue;
    }
    return -1;
}

} // namespace

qint64 receiveQueue(int localPort, int remotePort)
{
    return queueOf(localPort, remotePort, false);
}

qint64 sendQueue(int localPort, int remotePort)
{
    return queueOf(localPort, remotePort, true);
}

int localPort(int fd)
{
    // Large enough for either address family; the family that the kernel fills in decides which
    // structure is read. The port comes in network byte order.
    sockaddr_storage address {};
    socklen_t length = sizeof address;
    if (getsockname(fd, reinterpret_cast<sockaddr *>(&address), &length) != 0)
        return 0;
    if (address.ss_family == AF_INET6)
        return ntohs(reinterpret_cast<const sockaddr_in6 &>(address).sin6_port);
    return ntohs(reinterpret_cast<const sockaddr_in &>(address).sin_port);
}

int remotePort(int fd)
{
    sockaddr_storage address {};
    socklen_t length = sizeof address;
    if (getpeername(fd, reinterpret_cast<sockaddr *>(&address), &length) != 0)
        return 0;
    if (address.ss_family == AF_INET6)
        return ntohs(reinterpret_cast<const sockaddr_in6 &>(address).sin6_port);
    return ntohs(reinterpret_cast<const sockaddr_in &>(address).sin_port);
}

bool waitUntilRead(int fd, int timeoutMs)
{
    const int local = localPort(fd);
    const int remote = remotePort(fd);
    // The other end is not in this host's table when it is on another host.
    bool seen = true;
    // The ports are swapped for the other end's receive queue and in their own order for this
    // end's send queue. A missing entry ends the wait at once, and the last operand then turns
    // that into false.
    return waitUntil(
               [&] {
                   const qint64 theirs = receiveQueue(remote, local);
                   seen = theirs >= 0;
                   return !seen || (theirs == 0 && sendQueue(local, remote) == 0);
               },
               timeoutMs)
        && seen;
}

int listeningPort(qint64 pid)
{
    // The process's sockets by inode, then the listening one among the
    // kernel's TCP sockets.
    const QSet<quint64> inodes = TcpTable::socketInodes(pid);
    // The table may list sockets of other processes too, so the state alone does not settle it:
    // the inode must be among those that pid holds.
    for (const TcpTable::Entry &entry : TcpTable::read(pid)) {
        if (entry.state == TcpTable::Listen && inodes.contains(entry.inode))
            return entry.localPort;
    }
    return 0;
}

qint64 residentBytes(bool trimmed)
{
    // Without this, pages that the allocator keeps after free() would still count as resident and
    // raise the baseline.
    if (trimmed)
        malloc_trim(0);
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly))
        return 0;
    for (const QByteArray &line : status.readAll().split('\n')) {
        // From "VmRSS:   2048 kB" the label's six characters are cut, the first word 2048 is taken
        // and multiplied to 2097152 bytes.
        if (line.startsWith("VmRSS:"))
            return line.mid(6).trimmed().split(' ').value(0).toLongLong() * 1024;
    }
    return 0;
}

qint64 heapBytes()
{
#ifdef PRATLIN_SANITIZER_ALLOCATOR
    return qint64(__sanitizer_get_current_allocated_bytes());
#else
    // Large blocks are mapped outside the arenas and are missing from uordblks; hblkhd adds them.
    const struct mallinfo2 info = mallinfo2();
    return qint64(info.uordblks + info.hblkhd);
#endif
}

bool sanitized()
{
#ifdef PRATLIN_SANITIZER_ALLOCATOR
    return true;
#else
    return false;
#endif
}

bool waitUntil(const std::function<bool()> &done, int timeoutMs)
{
    // Asked before any event is processed, so a condition that already holds returns without
    // running the loop.
    bool held = done();
    if (held)
        return true;
    QEventLoop loop;
    const QDeadlineTimer deadline(timeoutMs);
    QTimer poll;
    poll.setInterval(2);
    QObject::connect(&poll, &QTimer::timeout, &loop, [&] {
        // Asked before the deadline is looked at, so a condition that comes true on the last tick
        // still counts.
        held = done();
        if (held || deadline.hasExpired())
            loop.quit();
    });
    poll.start();
    loop.exec();
    return held;
}

int connectTo(int port, int source, bool wait, int receiveBuffer)
{
    RawTcp::Options options;
    options.source = source;
    options.wait = wait;
    options.receiveBuffer = receiveBuffer;
    return RawTcp::connect(port, options);
}

int connectToIpv6(int port)
{
    RawTcp::Options options;
    options.ipv6 = true;
    return RawTcp::connect(port, options);
}

bool sendAll(int fd, QByteArrayView bytes, int timeoutMs)
{
    return RawTcp::sendAll(fd, bytes.data(), std::size_t(bytes.size()), timeoutMs);
}

bool readAvailable(int fd, QByteArray &into, End *ended)
{
    return RawTcp::readAvailable(
        fd, [&](const char *bytes, std::size_t size) { into.append(bytes, qsizetype(size)); },
        ended);
}

QByteArray readToEnd(int fd, int timeoutMs, End *ended)
{
    const QDeadlineTimer deadline(timeoutMs);
    QByteArray bytes;
    // Reads before it looks at the deadline, so even a timeout of 0 takes what has already
    // arrived. The wait of at most 20 ms keeps the loop from spinning and the deadline checked on
    // a silent connection; its result is not needed, as the next read tells.
    while (readAvailable(fd, bytes, ended) && !deadline.hasExpired()) {
        pollfd p {fd, POLLIN, 0};
        ::poll(&p, 1, 20);
    }
    return bytes;
}

// entries must come in empty, since its size is what the trailing line breaks are checked against.
// After false it may hold the entries split so far. An empty log gives true and no entries.
bool splitLog(const QByteArray &log, std::vector<Frame> &entries)
{
    qsizetype at = 0;
    while (at < log.size()) {
        const qsizetype head = log.indexOf("\r\n", at);
        if (head < 0)
            return false;
        // Every entry's first line ends in ": ", so an empty line begins the
        // trailing line breaks.
        if (head == at)
            break;
        const qsizetype tail = log.indexOf("\r\n", head + 2);
        if (tail < 0 || !QByteArrayView(log).sliced(at, head - at).endsWith(": "))
            return false;
        // For "a: \r\nhi\r\n\r\n" head is 3 and tail is 7: the name is the 1 byte before ": ", the
        // text the 2 bytes from 5, and at moves to 9, where the empty line ends the loop. The 2
        // bytes left match one entry.
        entries.push_back({log.sliced(at, head - at - 2), log.sliced(head + 2, tail - head - 2)});
        at = tail + 2;
    }
    const qsizetype trailing = log.size() - at;
    if (trailing != 2 * qsizetype(entries.size()))
        return false;
    for (qsizetype i = at; i < log.size(); i += 2) {
        if (log[i] != '\r' || log[i + 1] != '\n')
            return false;
    }
    return true;
}

void Multiset::add(QByteArrayView piece)
{
    // The hashes are added up over the pieces, which makes the order indifferent. A piece added
    // twice counts twice, where XOR over the pieces would cancel it out.
    ++count;
    bytes += piece.size();
    // Two differently seeded hashes, so that one collision is not enough.
    hashSum += quint64(qHash(piece, 0x9e3779b9u)) ^ (quint64(qHash(piece, 7u)) << 1);
}

void Faults::add(const QString &fault)
{
    // fetch_add() returns the count before this fault, so the first 20 are kept as text and later
    // ones are only counted, without taking the lock.
    if (m_count.fetch_add(1) < 20) {
        const std::lock_guard lock(m_mutex);
        m_first.append(fault);
    }
}

QString Faults::summary() const
{
    const std::lock_guard lock(m_mutex);
    return QStringLiteral("%1 faults, first: ").arg(m_count.load()) + m_first.join(u"; ");
}

} // namespace LoadKit
