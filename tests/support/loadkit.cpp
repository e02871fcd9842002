#include "loadkit.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QEventLoop>
#include <QFile>
#include <QFileInfo>
#include <QHash>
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

#ifdef __SANITIZE_ADDRESS__
// From AddressSanitizer's allocator interface, whose header g++ does not ship.
extern "C" std::size_t __sanitizer_get_current_allocated_bytes();
#endif

using namespace Qt::Literals::StringLiterals;

namespace LoadKit {

int openDescriptors()
{
    return int(QDir(QStringLiteral("/proc/self/fd")).entryList(QDir::Files | QDir::System).size());
}

int openSockets()
{
    const QDir fds(QStringLiteral("/proc/self/fd"));
    int count = 0;
    for (const QFileInfo &fd : fds.entryInfoList(QDir::Files | QDir::System)) {
        if (fd.symLinkTarget().contains(u"socket:"))
            ++count;
    }
    return count;
}

namespace {

// Field 4 of the connection's line in /proc/net: tx_queue:rx_queue.
qint64 queueOf(int localPort, int remotePort, bool transmit)
{
    for (const char *table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
        QFile file(QString::fromLatin1(table));
        if (!file.open(QIODevice::ReadOnly))
            continue;
        // sl local_address rem_address st tx_queue:rx_queue ...
        for (const QByteArray &line : file.readAll().split('\n')) {
            const QList<QByteArray> fields = line.simplified().split(' ');
            if (fields.size() < 5)
                continue;
            auto port = [](const QByteArray &address) {
                return address.mid(address.lastIndexOf(':') + 1).toInt(nullptr, 16);
            };
            if (port(fields[1]) == localPort && port(fields[2]) == remotePort) {
                const qsizetype colon = fields[4].indexOf(':');
                return (transmit ? fields[4].left(colon) : fields[4].mid(colon + 1))
                    .toLongLong(nullptr, 16);
            }
        }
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
    return waitUntil(
        [&] { return sendQueue(local, remote) == 0 && receiveQueue(remote, local) == 0; },
        timeoutMs);
}

int listeningPort(qint64 pid)
{
    // The process's sockets by inode, then the listening one among the
    // kernel's TCP sockets.
    QList<QByteArray> inodes;
    const QDir fds(u"/proc/%1/fd"_s.arg(pid));
    for (const QFileInfo &fd : fds.entryInfoList(QDir::Files | QDir::System)) {
        const QString target = fd.symLinkTarget();
        const qsizetype open = target.indexOf(u"socket:[");
        if (open >= 0)
            inodes.append(target.mid(open + 8).chopped(1).toLatin1());
    }
    for (const char *table : {"/proc/net/tcp6", "/proc/net/tcp"}) {
        QFile file(QString::fromLatin1(table));
        if (!file.open(QIODevice::ReadOnly))
            continue;
        // sl local_address rem_address st tx:rx tr:when retrnsmt uid timeout inode
        for (const QByteArray &line : file.readAll().split('\n')) {
            const QList<QByteArray> fields = line.simplified().split(' ');
            if (fields.size() > 9 && fields[3] == "0A" && inodes.contains(fields[9])) {
                const QByteArray &local = fields[1];
                return local.mid(local.lastIndexOf(':') + 1).toInt(nullptr, 16);
            }
        }
    }
    return 0;
}

qint64 residentBytes(bool trimmed)
{
    if (trimmed)
        malloc_trim(0);
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly))
        return 0;
    for (const QByteArray &line : status.readAll().split('\n')) {
        if (line.startsWith("VmRSS:"))
            return line.mid(6).trimmed().split(' ').value(0).toLongLong() * 1024;
    }
    return 0;
}

qint64 heapBytes()
{
#ifdef __SANITIZE_ADDRESS__
    return qint64(__sanitizer_get_current_allocated_bytes());
#else
    const struct mallinfo2 info = mallinfo2();
    return qint64(info.uordblks + info.hblkhd);
#endif
}

bool addressSanitized()
{
#ifdef __SANITIZE_ADDRESS__
    return true;
#else
    return false;
#endif
}

bool waitUntil(const std::function<bool()> &done, int timeoutMs)
{
    if (done())
        return true;
    QEventLoop loop;
    const QDeadlineTimer deadline(timeoutMs);
    QTimer poll;
    poll.setInterval(2);
    QObject::connect(&poll, &QTimer::timeout, &loop, [&] {
        if (done() || deadline.hasExpired())
            loop.quit();
    });
    poll.start();
    loop.exec();
    return done();
}

namespace {

int finishConnect(int fd, int rc, bool wait)
{
    if (rc != 0 && errno != EINPROGRESS) {
        ::close(fd);
        return -1;
    }
    if (wait && !waitConnected(fd, 10000)) {
        ::close(fd);
        return -1;
    }
    const int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return fd;
}

} // namespace

int connectTo(int port, int source, bool wait, int receiveBuffer)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    if (receiveBuffer > 0)
        setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
    if (source != 1) {
        const int one = 1;
        setsockopt(fd, IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, &one, sizeof one);
        sockaddr_in from {};
        from.sin_family = AF_INET;
        from.sin_addr.s_addr = htonl(INADDR_LOOPBACK + quint32(source - 1));
        if (bind(fd, reinterpret_cast<sockaddr *>(&from), sizeof from) != 0) {
            ::close(fd);
            return -1;
        }
    }
    sockaddr_in to {};
    to.sin_family = AF_INET;
    to.sin_port = htons(quint16(port));
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const int rc = ::connect(fd, reinterpret_cast<sockaddr *>(&to), sizeof to);
    return finishConnect(fd, rc, wait);
}

int connectToIpv6(int port)
{
    const int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    sockaddr_in6 to {};
    to.sin6_family = AF_INET6;
    to.sin6_port = htons(quint16(port));
    to.sin6_addr = in6addr_loopback;
    const int rc = ::connect(fd, reinterpret_cast<sockaddr *>(&to), sizeof to);
    return finishConnect(fd, rc, true);
}

bool waitConnected(int fd, int timeoutMs)
{
    pollfd p {fd, POLLOUT, 0};
    if (::poll(&p, 1, timeoutMs) != 1)
        return false;
    int error = 0;
    socklen_t length = sizeof error;
    getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length);
    return error == 0;
}

void resetAndClose(int fd)
{
    const linger hard {1, 0};
    setsockopt(fd, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
    ::close(fd);
}

bool sendAll(int fd, QByteArrayView bytes, int timeoutMs)
{
    const QDeadlineTimer deadline(timeoutMs);
    qsizetype sent = 0;
    while (sent < bytes.size()) {
        const ssize_t n = ::send(fd, bytes.data() + sent, std::size_t(bytes.size() - sent),
                                 MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
            sent += n;
            continue;
        }
        if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)
            return false;
        if (deadline.hasExpired())
            return false;
        pollfd p {fd, POLLOUT, 0};
        ::poll(&p, 1, 50);
    }
    return true;
}

bool readAvailable(int fd, QByteArray &into, End *ended)
{
    char buffer[256 * 1024];
    for (;;) {
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
        if (n > 0) {
            into.append(buffer, n);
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

QByteArray readToEnd(int fd, int timeoutMs, End *ended)
{
    const QDeadlineTimer deadline(timeoutMs);
    QByteArray bytes;
    while (readAvailable(fd, bytes, ended) && !deadline.hasExpired()) {
        pollfd p {fd, POLLIN, 0};
        ::poll(&p, 1, 20);
    }
    return bytes;
}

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
    ++count;
    bytes += piece.size();
    // Two differently seeded hashes, so that one collision is not enough.
    hashSum += quint64(qHash(piece, 0x9e3779b9u)) ^ (quint64(qHash(piece, 7u)) << 1);
}

void Faults::add(const QString &fault)
{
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
