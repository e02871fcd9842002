/*
 * Finds a process's TCP connections by matching the inodes of its sockets with what the kernel
 * lists. connectionTo and isConnecting let find ask over netlink, one address family and one state
 * at a time, through a socket opened in the process's network namespace. tcpSocketsOf goes through
 * the entries of TcpTable instead. Nothing is kept between calls, so each answer is a new
 * snapshot.
 */
#include "connectionwatch.h"

#include "tcptable.h"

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

// Netlink messages and their attributes are aligned to four bytes.
constexpr std::size_t aligned(std::size_t size)
{
    // Rounds up to the next multiple of four: 5 gives 8, and 8 stays 8.
    return (size + 3) & ~std::size_t(3);
}

// A socket diagnostics socket of the network namespace of process pid: the
// kernel tells each namespace's connections only there. A process on a host
// of its own (a namespace) is reached from a thread that enters it for the
// moment it takes to open the socket.
int diagnosticsSocketOf(qint64 pid)
{
    // A netlink socket keeps the network namespace it was created in, whichever thread uses it
    // later. That is why entering the other namespace just for this call is enough.
    const auto open = [] {
        return ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
    };
    const QByteArray theirs = QStringLiteral("/proc/%1/ns/net").arg(pid).toLocal8Bit();
    struct stat own
    {
    }, other {};
    // Device and inode together identify a namespace. If either cannot be looked up, the socket is
    // opened in the suite's own.
    if (::stat("/proc/thread-self/ns/net", &own) != 0 || ::stat(theirs.constData(), &other) != 0
        || (own.st_dev == other.st_dev && own.st_ino == other.st_ino))
        return open();
    const int ns = ::open(theirs.constData(), O_RDONLY | O_CLOEXEC);
    if (ns < 0)
        return -1;
    int fd = -1;
    // setns moves only the calling thread, so a thread of its own keeps the suite's threads where
    // they are. The join comes before ns is closed and fd is read; fd stays -1 if the namespace
    // cannot be entered.
    std::thread([&] {
        if (::setns(ns, CLONE_NEWNET) == 0)
            fd = open();
    }).join();
    ::close(ns);
    return fd;
}

// Looks through the TCP sockets of one address family in state.
std::optional<TcpCounts> find(qint64 pid, int family, const QSet<quint64> &inodes, int port,
                              int state = TcpTable::Established)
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
    // One bit for each state number, so state 2 is asked for with 1 << 2 = 4. The extension mask
    // below counts from one instead: INET_DIAG_INFO is 2 and has bit 1.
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
        // A dump can span several reads, and the end message is what stops the loop. A failed read
        // also stops it, and what was found until then is returned.
        ssize_t length = ::recv(fd, buffer, sizeof buffer, 0);
        if (length <= 0)
            break;
        // The messages of one read, and the attributes of each, both
        // aligned to four bytes.
        const std::size_t size = std::size_t(length);
        for (std::size_t at = 0; at + sizeof(nlmsghdr) <= size;) {
            nlmsghdr header;
            std::memcpy(&header, buffer + at, sizeof header);
            // The length is checked before it is used: one shorter than the header could leave the
            // walk standing still, and one past the read would lead outside the buffer.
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
                // The dump covers the whole namespace, so the inode is what ties a socket to the
                // process. The remote port comes in network byte order. If several sockets match,
                // the last one listed gives the counts.
                if (ntohs(socket.id.idiag_dport) == port && inodes.contains(socket.idiag_inode)) {
                    for (std::size_t a = body + aligned(sizeof socket);
                         a + sizeof(rtattr) <= end;) {
                        rtattr attribute;
                        std::memcpy(&attribute, buffer + a, sizeof attribute);
                        // A length of 0 would never move the loop on, so an attribute shorter than
                        // its own header ends the walk.
                        if (attribute.rta_len < sizeof attribute || a + attribute.rta_len > end)
                            break;
                        if (attribute.rta_type == INET_DIAG_INFO) {
                            tcp_info info {};
                            const std::size_t data = a + aligned(sizeof attribute);
                            // The kernel's tcp_info may be shorter or longer than the one compiled
                            // in. Only the common part is copied, and fields the kernel did not
                            // send stay zero.
                            std::memcpy(&info, buffer + data,
                                        std::min(a + attribute.rta_len - data, sizeof info));
                            found = TcpCounts {info.tcpi_bytes_acked, info.tcpi_bytes_received};
                        }
                        a += aligned(attribute.rta_len);
                    }
                }
            }
            // nlmsg_len leaves out the padding: after a message of 74 bytes the next one starts 76
            // bytes on.
            at += aligned(header.nlmsg_len);
        }
    }
    ::close(fd);
    return found;
}

} // namespace

QStringList tcpSocketsOf(qint64 pid)
{
    const QSet<quint64> inodes = TcpTable::socketInodes(pid);
    QStringList sockets;
    for (const TcpTable::Entry &entry : TcpTable::read(pid)) {
        if (inodes.contains(entry.inode))
            sockets.append(QStringLiteral("%1 %2 -> %3")
                               .arg(TcpTable::stateName(entry.state),
                                    TcpTable::address(entry.local),
                                    TcpTable::address(entry.remote)));
    }
    return sockets;
}

std::optional<TcpCounts> connectionTo(qint64 pid, int port)
{
    const QSet<quint64> inodes = TcpTable::socketInodes(pid);
    if (inodes.isEmpty())
        return std::nullopt;
    // IPv6 is asked only when IPv4 has no match, so an IPv4 connection wins if the process has
    // both.
    if (auto counts = find(pid, AF_INET, inodes, port))
        return counts;
    return find(pid, AF_INET6, inodes, port);
}

bool isConnecting(qint64 pid, int port)
{
    const QSet<quint64> inodes = TcpTable::socketInodes(pid);
    // Only the presence of a match counts here; the byte counts are ignored.
    return !inodes.isEmpty() && find(pid, AF_INET, inodes, port, TcpTable::SynSent).has_value();
}

} // namespace EndToEnd
