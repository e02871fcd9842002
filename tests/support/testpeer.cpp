/*
 * Drives raw sockets from the thread that also runs the windows under test, so the polling waits
 * go through QTest's event loop. Received bytes gather in one buffer: received() drains the socket
 * into it, take() empties it, and the waits for bytes or for the end call received() until their
 * condition holds. A descriptor of -1 marks a peer without a connection, for which sending and
 * reading do nothing. The listener owns the connections it accepts and closes them with a reset.
 */
#include "testpeer.h"

#include "loadkit.h"
#include "rawtcp.h"

#include <QTest>

#include <utility>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

int connectPeer(int port, RawTcp::Options options)
{
    // Blocking: the constructor returns once the connection is set up.
    options.blocking = true;
    return RawTcp::connect(port, options);
}

} // namespace

TestPeer::TestPeer(int port, bool ipv6, int receiveBuffer)
{
    RawTcp::Options options;
    options.ipv6 = ipv6;
    options.receiveBuffer = receiveBuffer;
    m_fd = connectPeer(port, options);
}

TestPeer::TestPeer(const QString &address, int port)
{
    RawTcp::Options options;
    options.address = address.toStdString();
    m_fd = connectPeer(port, options);
}

TestPeer::~TestPeer()
{
    close();
}

void TestPeer::send(const QByteArray &bytes)
{
    // The window at the other end reads on this thread: while the kernel has
    // no room, the event loop runs.
    if (m_fd >= 0)
        RawTcp::sendAll(m_fd, bytes.constData(), std::size_t(bytes.size()), 60000,
                        [] { QTest::qWait(1); });
}

const QByteArray &TestPeer::received()
{
    // Once the stream has ended the socket is not read again, but the bytes gathered before that
    // stay available.
    if (m_fd >= 0 && !m_ended)
        m_ended = !RawTcp::readAvailable(m_fd, [&](const char *piece, std::size_t size) {
            m_received.append(piece, qsizetype(size));
        });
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

bool TestPeer::announce(const QByteArray &name, int timeoutMs)
{
    // The control byte is joined on separately: in a single literal "\x01anv" the hexadecimal
    // escape would swallow the a.
    send(QByteArray(1, '\x01') + "anv:" + name);
    if (waitUntilRead(timeoutMs))
        return true;
    // Searching from the present size keeps an older time reply in the buffer from being taken for
    // this one.
    const qsizetype before = received().size();
    send(QByteArray(1, '\x01') + "tim");
    qsizetype reply = -1;
    const bool answered = QTest::qWaitFor(
        [&] { return (reply = received().indexOf("Klockan: ", before)) >= 0; }, timeoutMs);
    if (!answered)
        return false;
    // The time text is short and comes in the same segment as its head.
    qsizetype end = reply + 9;
    // The scan starts 9 characters in, past "Klockan: ", and stops at the carriage return, which
    // stays in the buffer with whatever follows.
    while (end < m_received.size() && m_received[end] != '\r')
        ++end;
    m_received.remove(reply, end - reply);
    return true;
}

bool TestPeer::waitForBytes(qsizetype count, int timeoutMs)
{
    // The end of the stream also stops the wait, as no more can come; the count then decides the
    // result.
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
    // With -1 here, the close() in the destructor does nothing more.
    m_fd = -1;
}

void TestPeer::reset()
{
    if (m_fd >= 0)
        RawTcp::resetAndClose(m_fd);
    m_fd = -1;
}

namespace {

int boundSocket(int &port)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address {};
    // The port is left at zero, so bind() lets the kernel choose one, and getsockname() reads it
    // back.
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
    // accept4() must return at once when nobody is waiting, so that the event loop runs between
    // attempts.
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
    // The descriptor stays the listener's: resetAccepted() closes it, so the caller must not.
    if (fd >= 0)
        m_accepted.append(fd);
    return fd;
}

void TestListener::resetAccepted()
{
    for (const int fd : std::as_const(m_accepted))
        RawTcp::resetAndClose(fd);
    m_accepted.clear();
}

int TestListener::unusedPort()
{
    int port = 0;
    ::close(boundSocket(port));
    return port;
}
