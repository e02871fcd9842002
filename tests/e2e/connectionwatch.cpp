#include "connectionwatch.h"

#include <QDir>
#include <QFile>
#include <QHostAddress>
#include <QSet>

#include <arpa/inet.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h> // rtattr
#include <linux/sock_diag.h>
#include <linux/tcp.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <fcntl.h>
#include <thread>

namespace EndToEnd {

namespace {

constexpr int TcpEstablished = 1; // the kernel's TCP_ESTABLISHED
constexpr int TcpSynSent = 2; // TCP_SYN_SENT: a connection being set up

// Netlink messages and their attributes are aligned to four bytes.
constexpr std::size_t aligned(std::size_t size)
{
    return (size + 3) & ~std::size_t(3);
}

// The inodes of the sockets that process pid holds.
QSet<quint64> socketInodes(qint64 pid)
{
    QSet<quint64> inodes;
    const QString fds = QStringLiteral("/proc/%1/fd").arg(pid);
    for (const QString &fd : QDir(fds).entryList(QDir::System | QDir::NoDotAndDotDot)) {
        char target[64] = {};
        const QByteArray path = (fds + u'/' + fd).toLocal8Bit();
        const ssize_t length = ::readlink(path.constData(), target, sizeof target - 1);
        // "socket:[12345]"
        if (length > 8 && std::strncmp(target, "socket:[", 8) == 0)
            inodes.insert(QByteArray(target + 8, int(length) - 9).toULongLong());
    }
    return inodes;
}

// A socket diagnostics socket of the network namespace of process pid: the
// kernel tells each namespace's connections only there. A process on a host
// of its own (a namespace) is reached from a thread that enters it for the
// moment it takes to open the socket.
int diagnosticsSocketOf(qint64 pid)
{
    const auto open = [] {
        return ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
    };
    const QByteArray theirs = QStringLiteral("/proc/%1/ns/net").arg(pid).toLocal8Bit();
    struct stat own
    {
    }, other {};
    if (::stat("/proc/thread-self/ns/net", &own) != 0 || ::stat(theirs.constData(), &other) != 0
        || (own.st_dev == other.st_dev && own.st_ino == other.st_ino))
        return open();
    const int ns = ::open(theirs.constData(), O_RDONLY | O_CLOEXEC);
    if (ns < 0)
        return -1;
    int fd = -1;
    std::thread([&] {
        if (::setns(ns, CLONE_NEWNET) == 0)
            fd = open();
    }).join();
    ::close(ns);
    return fd;
}

// Looks through the TCP sockets of one address family in state.
std::optional<TcpCounts> find(qint64 pid, int family, const QSet<quint64> &inodes, int port,
                              int state = TcpEstablished)
{
    const int fd = diagnosticsSocketOf(pid);
    if (fd < 0)
        return std::nullopt;
    struct
    {
        nlmsghdr header;
        inet_diag_req_v2 request;
    } message {};
    message.header.nlmsg_len = sizeof message;
    message.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    message.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
    message.request.sdiag_family = quint8(family);
    message.request.sdiag_protocol = IPPROTO_TCP;
    message.request.idiag_states = 1u << state;
    message.request.idiag_ext = 1u << (INET_DIAG_INFO - 1);
    sockaddr_nl kernel {};
    kernel.nl_family = AF_NETLINK;
    if (::sendto(fd, &message, sizeof message, 0, reinterpret_cast<sockaddr *>(&kernel),
                 sizeof kernel)
        < 0) {
        ::close(fd);
        return std::nullopt;
    }

    std::optional<TcpCounts> found;
    char buffer[32768];
    for (bool done = false; !done;) {
        ssize_t length = ::recv(fd, buffer, sizeof buffer, 0);
        if (length <= 0)
            break;
        // The messages of one read, and the attributes of each, both
        // aligned to four bytes.
        const std::size_t size = std::size_t(length);
        for (std::size_t at = 0; at + sizeof(nlmsghdr) <= size;) {
            nlmsghdr header;
            std::memcpy(&header, buffer + at, sizeof header);
            if (header.nlmsg_type == NLMSG_DONE || header.nlmsg_type == NLMSG_ERROR
                || header.nlmsg_len < sizeof header || at + header.nlmsg_len > size) {
                done = true;
                break;
            }
            const std::size_t body = at + aligned(sizeof header);
            const std::size_t end = at + header.nlmsg_len;
            inet_diag_msg socket;
            if (body + sizeof socket <= end) {
                std::memcpy(&socket, buffer + body, sizeof socket);
                if (ntohs(socket.id.idiag_dport) == port && inodes.contains(socket.idiag_inode)) {
                    for (std::size_t a = body + aligned(sizeof socket);
                         a + sizeof(rtattr) <= end;) {
                        rtattr attribute;
                        std::memcpy(&attribute, buffer + a, sizeof attribute);
                        if (attribute.rta_len < sizeof attribute || a + attribute.rta_len > end)
                            break;
                        if (attribute.rta_type == INET_DIAG_INFO) {
                            tcp_info info {};
                            const std::size_t data = a + aligned(sizeof attribute);
                            std::memcpy(&info, buffer + data,
                                        std::min(a + attribute.rta_len - data, sizeof info));
                            found = TcpCounts {info.tcpi_bytes_acked, info.tcpi_bytes_received};
                        }
                        a += aligned(attribute.rta_len);
                    }
                }
            }
            at += aligned(header.nlmsg_len);
        }
    }
    ::close(fd);
    return found;
}

// "0100007F:15B3" of /proc/net/tcp (tcp6: 32 digits), each 32-bit word
// of the address in the machine's order.
QString endpoint(const QByteArray &field)
{
    const QList<QByteArray> parts = field.split(':');
    if (parts.size() != 2)
        return QString::fromLatin1(field);
    const QByteArray words = QByteArray::fromHex(parts[0]);
    QByteArray address;
    for (qsizetype at = 0; at + 4 <= words.size(); at += 4) {
        quint32 word;
        std::memcpy(&word, words.constData() + at, 4);
        word = htonl(word);
        address.append(reinterpret_cast<const char *>(&word), 4);
    }
    QHostAddress host;
    if (address.size() == 4) {
        quint32 ipv4;
        std::memcpy(&ipv4, address.constData(), 4);
        host.setAddress(ntohl(ipv4));
    } else if (address.size() == 16) {
        host.setAddress(reinterpret_cast<const quint8 *>(address.constData()));
    }
    return host.toString() + u':' + QString::number(parts[1].toUInt(nullptr, 16));
}

} // namespace

QStringList tcpSocketsOf(qint64 pid)
{
    // The kernel's TCP states, numbered from 1.
    static const char *const states[] = {"ESTABLISHED", "SYN_SENT",  "SYN_RECV", "FIN_WAIT1",
                                         "FIN_WAIT2",   "TIME_WAIT", "CLOSE",    "CLOSE_WAIT",
                                         "LAST_ACK",    "LISTEN",    "CLOSING"};
    const QSet<quint64> inodes = socketInodes(pid);
    QStringList sockets;
    for (const char *table : {"tcp", "tcp6"}) {
        QFile file(QStringLiteral("/proc/%1/net/%2").arg(pid).arg(QLatin1String(table)));
        if (!file.open(QIODevice::ReadOnly))
            continue;
        file.readLine(); // the heading
        for (QByteArray line = file.readLine(); !line.isEmpty(); line = file.readLine()) {
            // sl local remote state queues timer retransmits uid timeout inode
            const QList<QByteArray> fields = line.simplified().split(' ');
            if (fields.size() < 10 || !inodes.contains(fields[9].toULongLong()))
                continue;
            const uint state = fields[3].toUInt(nullptr, 16);
            sockets.append(QStringLiteral("%1 %2 -> %3")
                               .arg(state >= 1 && state <= std::size(states)
                                        ? QLatin1String(states[state - 1])
                                        : QLatin1String(fields[3]),
                                    endpoint(fields[1]), endpoint(fields[2])));
        }
    }
    return sockets;
}

std::optional<TcpCounts> connectionTo(qint64 pid, int port)
{
    const QSet<quint64> inodes = socketInodes(pid);
    if (inodes.isEmpty())
        return std::nullopt;
    if (auto counts = find(pid, AF_INET, inodes, port))
        return counts;
    return find(pid, AF_INET6, inodes, port);
}

bool isConnecting(qint64 pid, int port)
{
    const QSet<quint64> inodes = socketInodes(pid);
    return !inodes.isEmpty() && find(pid, AF_INET, inodes, port, TcpSynSent).has_value();
}

} // namespace EndToEnd
