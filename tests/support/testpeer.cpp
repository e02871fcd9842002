#include "testpeer.h"

#include "loadkit.h"

#include <QTest>

#include <utility>

#include <arpa/inet.h>
#include <cerrno>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

TestPeer::TestPeer(int port, bool ipv6, int receiveBuffer)
{
    m_fd = ::socket(ipv6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (receiveBuffer > 0) // before connect(), so that the window is scaled to it
        setsockopt(m_fd, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
    int rc;
    if (ipv6) {
        sockaddr_in6 address {};
        address.sin6_family = AF_INET6;
        address.sin6_port = htons(quint16(port));
        address.sin6_addr = in6addr_loopback;
        rc = ::connect(m_fd, reinterpret_cast<sockaddr *>(&address), sizeof address);
    } else {
        sockaddr_in address {};
        address.sin_family = AF_INET;
        address.sin_port = htons(quint16(port));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        rc = ::connect(m_fd, reinterpret_cast<sockaddr *>(&address), sizeof address);
    }
    if (rc != 0) {
        ::close(m_fd);
        m_fd = -1;
        return;
    }
    const int one = 1;
    setsockopt(m_fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

TestPeer::TestPeer(const QString &ipv4, int port)
{
    sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_port = htons(quint16(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (!ipv4.isEmpty() && inet_pton(AF_INET, ipv4.toLatin1().constData(), &address.sin_addr) != 1)
        return;
    m_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (::connect(m_fd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0) {
        ::close(m_fd);
        m_fd = -1;
        return;
    }
    const int one = 1;
    setsockopt(m_fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

TestPeer::~TestPeer()
{
    close();
}

void TestPeer::send(const QByteArray &bytes)
{
    qsizetype sent = 0;
    while (m_fd >= 0 && sent < bytes.size()) {
        const ssize_t n = ::send(m_fd, bytes.constData() + sent, std::size_t(bytes.size() - sent),
                                 MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0)
            sent += n;
        else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            QTest::qWait(1); // let the window read
        else
            return;
    }
}

const QByteArray &TestPeer::received()
{
    char buffer[65536];
    while (m_fd >= 0 && !m_ended) {
        const ssize_t n = ::recv(m_fd, buffer, sizeof buffer, MSG_DONTWAIT);
        if (n > 0) {
            m_received.append(buffer, n);
            continue;
        }
        if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR))
            m_ended = true;
        break;
    }
    return m_received;
}

QByteArray TestPeer::take()
{
    received();
    return std::exchange(m_received, QByteArray());
}

bool TestPeer::ended()
{
    received();
    return m_ended;
}

bool TestPeer::waitUntilRead(int timeoutMs)
{
    return m_fd >= 0 && LoadKit::waitUntilRead(m_fd, timeoutMs);
}

bool TestPeer::waitForBytes(qsizetype count, int timeoutMs)
{
    return QTest::qWaitFor([&] { return received().size() >= count || m_ended; }, timeoutMs)
        && m_received.size() >= count;
}

bool TestPeer::waitForEnd(int timeoutMs)
{
    return QTest::qWaitFor([&] { return ended(); }, timeoutMs);
}

bool TestPeer::staysQuiet(int ms)
{
    const qsizetype before = received().size();
    QTest::qWait(ms);
    return received().size() == before;
}

void TestPeer::close()
{
    if (m_fd >= 0)
        ::close(m_fd);
    m_fd = -1;
}

void TestPeer::reset()
{
    if (m_fd < 0)
        return;
    const linger hard {1, 0};
    setsockopt(m_fd, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
    close();
}

namespace {

int boundSocket(int &port)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address);
    socklen_t length = sizeof address;
    getsockname(fd, reinterpret_cast<sockaddr *>(&address), &length);
    port = ntohs(address.sin_port);
    return fd;
}

} // namespace

TestListener::TestListener()
{
    m_fd = boundSocket(m_port);
    fcntl(m_fd, F_SETFL, O_NONBLOCK);
    ::listen(m_fd, 16);
}

TestListener::~TestListener()
{
    resetAccepted();
    ::close(m_fd);
}

int TestListener::accept(int timeoutMs)
{
    int fd = -1;
    [[maybe_unused]] const bool accepted = QTest::qWaitFor(
        [&] {
            fd = ::accept4(m_fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
            return fd >= 0;
        },
        timeoutMs);
    if (fd >= 0)
        m_accepted.append(fd);
    return fd;
}

void TestListener::resetAccepted()
{
    for (const int fd : std::as_const(m_accepted)) {
        const linger hard {1, 0};
        setsockopt(fd, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
        ::close(fd);
    }
    m_accepted.clear();
}

int TestListener::unusedPort()
{
    int port = 0;
    ::close(boundSocket(port));
    return port;
}
