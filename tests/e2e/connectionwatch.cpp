#include "connectionwatch.h"

#include <QDir>
#include <QSet>

#include <arpa/inet.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h> // rtattr
#include <linux/sock_diag.h>
#include <linux/tcp.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

namespace EndToEnd {

namespace {

constexpr int TcpEstablished = 1; // the kernel's TCP_ESTABLISHED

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

// Looks through the established TCP sockets of one address family.
std::optional<TcpCounts> find(int family, const QSet<quint64> &inodes, int port)
{
    const int fd = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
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
    message.request.idiag_states = 1u << TcpEstablished;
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

} // namespace

std::optional<TcpCounts> connectionTo(qint64 pid, int port)
{
    const QSet<quint64> inodes = socketInodes(pid);
    if (inodes.isEmpty())
        return std::nullopt;
    if (auto counts = find(AF_INET, inodes, port))
        return counts;
    return find(AF_INET6, inodes, port);
}

} // namespace EndToEnd
