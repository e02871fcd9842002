#include "socketcomponent.h"

#include "senderthreads.h"
#include "sockethub.h"

#include <QHostInfo>
#include <QPointer>
#include <QTimer>

#include <algorithm>
#include <arpa/inet.h>
#include <array>
#include <cerrno>
#include <ifaddrs.h>
#include <limits>
#include <linux/sock_diag.h>
#include <net/if.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>
#include <utility>

namespace {

constexpr std::uint32_t kReadEvents = EPOLLIN | EPOLLRDHUP;

void applyNoDelay(int fd, bool noDelay)
{
    const int value = noDelay ? 1 : 0;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &value, sizeof value);
}

void limitKernelUnsent(int fd)
{
    const int bytes = int(SocketComponent::MaxKernelUnsent);
    setsockopt(fd, IPPROTO_TCP, TCP_NOTSENT_LOWAT, &bytes, sizeof bytes);
}

QHostAddress addressOf(const sockaddr_storage &address)
{
    QHostAddress host(reinterpret_cast<const sockaddr *>(&address));
    bool mapped = false;
    const quint32 ipv4 = host.toIPv4Address(&mapped);
    return mapped ? QHostAddress(ipv4) : host;
}

qint32 portOf(const sockaddr_storage &address)
{
    if (address.ss_family == AF_INET6)
        return ntohs(reinterpret_cast<const sockaddr_in6 &>(address).sin6_port);
    return ntohs(reinterpret_cast<const sockaddr_in &>(address).sin_port);
}

qint32 localPortOf(int fd)
{
    sockaddr_storage address {};
    socklen_t length = sizeof address;
    if (getsockname(fd, reinterpret_cast<sockaddr *>(&address), &length) != 0)
        return 0;
    return portOf(address);
}

socklen_t toSockaddr(const QHostAddress &host, qint32 port, sockaddr_storage &address)
{
    address = {};
    if (host.protocol() == QAbstractSocket::IPv6Protocol) {
        auto &in6 = reinterpret_cast<sockaddr_in6 &>(address);
        in6.sin6_family = AF_INET6;
        in6.sin6_port = htons(quint16(port));
        const Q_IPV6ADDR bytes = host.toIPv6Address();
        std::copy(std::begin(bytes.c), std::end(bytes.c), in6.sin6_addr.s6_addr);
        in6.sin6_scope_id = host.scopeId().toUInt();
        return sizeof in6;
    }
    auto &in4 = reinterpret_cast<sockaddr_in &>(address);
    in4.sin_family = AF_INET;
    in4.sin_port = htons(quint16(port));
    in4.sin_addr.s_addr = htonl(host.toIPv4Address());
    return sizeof in4;
}

// Failures after which the host's next address is worth a try.
bool worthNextAddress(int error)
{
    return error == ECONNREFUSED || error == ENETUNREACH || error == EHOSTUNREACH
        || error == EADDRNOTAVAIL || error == EAFNOSUPPORT;
}

// What TCP tells of a connection's link: the size of the segments that come
// (the receiver's estimate), of those this end sends and of the largest it
// lets the peer send, the same both ways on a LAN, and the smoothed
// round-trip time. Early in a connection on loopback the segments are half
// the peer's window, 32 KiB, until it grows.
struct LinkInfo
{
    qsizetype received = 0;
    qsizetype sent = 0;
    qsizetype allowed = 0;
    qint64 roundTripUs = 0;
    // The most the window offered to the peer grows to for now.
    qsizetype windowClamp = 0;

    // Whether size bytes are a whole number of segments. The estimate of
    // what comes is the longest segment so far, so a line longer than any
    // before it, or as long as the last, is one whole "segment" of it: it
    // counts only once it is a size that segments are cut to, the largest
    // allowed, this end's own or a large one of a young loopback link.
    bool fillsSegments(qsizetype size) const;
    // Whether waiting bytes left the peer less than a segment of its window.
    bool windowFilledBy(qsizetype waiting) const;
};

// TCP's default segment size: no shorter message is a whole number of
// segments, and none makes the component ask TCP.
constexpr qsizetype SmallestSegment = 536;

// Segments this large grow while a connection is young (on loopback from
// 32 KiB to 46 and 64 as the windows open), and one read may hold some of
// each: a piece that is a sum of them may be cut. Past GrowingTo the sizes
// have settled.
constexpr qsizetype LargeSegment = 16 * 1024;
constexpr qsizetype GrowingTo = 2 * 1024 * 1024;

bool LinkInfo::fillsSegments(qsizetype size) const
{
    const bool cutSize =
        received > 0 && (received == allowed || received == sent || received >= LargeSegment);
    return (cutSize && size % received == 0) || (sent > 0 && size % sent == 0);
}

bool LinkInfo::windowFilledBy(qsizetype waiting) const
{
    return windowClamp > 0 && waiting + std::max(received, SmallestSegment) >= windowClamp;
}

// Whether what waits in the kernel takes half its receive buffer or more:
// TCP then offers the peer less than its window, and at the window's edge
// the peer's kernel sends what fits, a piece of a segment.
bool receiveBufferHalfFull(int fd)
{
    std::array<quint32, SK_MEMINFO_VARS> memory {};
    socklen_t length = sizeof memory;
    if (getsockopt(fd, SOL_SOCKET, SO_MEMINFO, memory.data(), &length) != 0
        || length < socklen_t((SK_MEMINFO_RCVBUF + 1) * sizeof(quint32)))
        return false;
    const quint64 used = memory[SK_MEMINFO_RMEM_ALLOC];
    const quint64 buffer = memory[SK_MEMINFO_RCVBUF];
    return buffer > 0 && 2 * used >= buffer;
}

LinkInfo linkInfo(int fd)
{
    tcp_info info {};
    socklen_t length = sizeof info;
    if (fd < 0 || getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &length) != 0)
        return {};
    return {qsizetype(info.tcpi_rcv_mss), qsizetype(info.tcpi_snd_mss), qsizetype(info.tcpi_advmss),
            qint64(info.tcpi_rtt), qsizetype(info.tcpi_rcv_ssthresh)};
}

// Whether size is a sum of whole segments of the sizes given (at most
// three kinds, all of them large).
bool sumOfSegments(qsizetype size, const std::array<qsizetype, 3> &sizes, int count)
{
    if (count == 0)
        return false;
    const qsizetype first = sizes[0];
    if (count == 1)
        return size % first == 0;
    for (qsizetype left = size; left >= 0; left -= first) {
        if (count == 2 ? left % sizes[1] == 0 : sumOfSegments(left, {sizes[1], sizes[2], 0}, 2))
            return true;
    }
    return false;
}

void checkPort(qint32 port)
{
    if (port < 0 || port > 65535)
        throw SocketException(SocketErrors::InvalidPropertyValue);
}

} // namespace

SocketComponent::SocketComponent(QObject *parent)
    : QObject(parent), m_hub(SocketHub::instance()), m_output(std::make_shared<SharedOutput>())
{ }

SocketComponent::~SocketComponent()
{
    Close();
}

void SocketComponent::setRemoteHost(const QString &host)
{
    m_remoteHost = host;
}

void SocketComponent::setRemotePort(qint32 port)
{
    checkPort(port);
    m_remotePort = port;
}

void SocketComponent::setLocalPort(qint32 port)
{
    checkPort(port);
    m_localPort = port;
}

QString SocketComponent::LocalIP()
{
    QString found = QStringLiteral("127.0.0.1");
    ifaddrs *list = nullptr;
    if (getifaddrs(&list) != 0)
        return found;
    for (const ifaddrs *entry = list; entry; entry = entry->ifa_next) {
        if (!entry->ifa_addr || entry->ifa_addr->sa_family != AF_INET)
            continue;
        if ((entry->ifa_flags & IFF_LOOPBACK) || !(entry->ifa_flags & IFF_UP))
            continue;
        char text[INET_ADDRSTRLEN];
        const auto *in4 = reinterpret_cast<const sockaddr_in *>(entry->ifa_addr);
        if (inet_ntop(AF_INET, &in4->sin_addr, text, sizeof text)) {
            found = QString::fromLatin1(text);
            break;
        }
    }
    freeifaddrs(list);
    return found;
}

void SocketComponent::Listen()
{
    if (m_state != Closed)
        throw SocketException(SocketErrors::WrongState);

    // One IPv6 socket that also takes IPv4 covers every address of the machine.
    int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    const bool dualStack = fd >= 0;
    if (!dualStack)
        fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0)
        throw SocketException(SocketErrors::fromErrno(errno));

    const int one = 1;
    const int zero = 0;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_storage address {};
    socklen_t length;
    if (dualStack) {
        setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof zero);
        length = toSockaddr(QHostAddress(QHostAddress::AnyIPv6), m_localPort, address);
    } else {
        length = toSockaddr(QHostAddress(QHostAddress::AnyIPv4), m_localPort, address);
    }
    if (bind(fd, reinterpret_cast<sockaddr *>(&address), length) != 0
        || listen(fd, SOMAXCONN) != 0) {
        const int error = errno;
        ::close(fd);
        throw SocketException(SocketErrors::fromErrno(error));
    }
    m_fd = fd;
    m_localPort = localPortOf(fd);
    m_state = Listening;
    m_hub->watch(this, fd, EPOLLIN);
}

void SocketComponent::acceptWaiting()
{
    QPointer<SocketComponent> self(this);
    const QPointer<SocketHub> hub = m_hub;
    // A bounded batch per pass keeps the other connections served in a storm.
    for (int i = 0; i < 64 && self && m_state == Listening; ++i) {
        const int fd = accept4(m_fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) {
            if (errno == EINTR || errno == ECONNABORTED)
                continue;
            if (errno == EMFILE || errno == ENFILE) {
                hub->dropConnectionWithoutDescriptor(m_fd);
                continue;
            }
            return;
        }
        hub->offer(fd);
        raiseConnectionRequest(fd);
        // A request that no handler took is refused.
        if (hub)
            hub->withdraw(fd);
    }
}

void SocketComponent::Accept(qint32 requestId)
{
    if (m_state != Closed)
        throw SocketException(SocketErrors::WrongState);
    if (!m_hub->take(requestId))
        throw SocketException(SocketErrors::InvalidArgument);
    adopt(requestId);
}

void SocketComponent::adopt(int fd)
{
    applyNoDelay(fd, m_noDelay);
    limitKernelUnsent(fd);
    sockaddr_storage peer {};
    socklen_t length = sizeof peer;
    if (getpeername(fd, reinterpret_cast<sockaddr *>(&peer), &length) == 0) {
        m_remoteHost = addressOf(peer).toString();
        m_remotePort = portOf(peer);
    }
    m_localPort = localPortOf(fd);
    m_fd = fd;
    m_pace = std::make_shared<SenderPace>();
    m_largeSegmentKinds = 0;
    startOutput(fd, true);
    m_state = Connected;
    m_peerClosed = false;
    m_readErrno = 0;
    m_sendErrno = 0;
    m_watchedEvents = kReadEvents;
    m_hub->watch(this, fd, kReadEvents);
}

void SocketComponent::Connect()
{
    if (m_state != Closed)
        throw SocketException(SocketErrors::WrongState);
    if (m_remoteHost.isEmpty())
        throw SocketException(SocketErrors::DestinationRequired);

    m_state = ResolvingHost;
    m_peerClosed = false;
    m_readErrno = 0;
    m_sendErrno = 0;
    m_addresses.clear();
    if (!m_connectTimer) {
        m_connectTimer = std::make_unique<QTimer>();
        m_connectTimer->setSingleShot(true);
        // A coarse timer may fire up to 5 % early: a second before the
        // time-out that the program promises.
        m_connectTimer->setTimerType(Qt::PreciseTimer);
        connect(m_connectTimer.get(), &QTimer::timeout, this, &SocketComponent::connectTimedOut);
    }
    m_connectTimer->start(ConnectTimeoutMs);

    QString host = m_remoteHost;
    if (host.startsWith(u'[') && host.endsWith(u']'))
        host = host.mid(1, host.size() - 2);
    QHostAddress literal;
    if (literal.setAddress(host)) {
        m_addresses = {literal};
        connectToNextAddress();
    } else {
        m_lookupId = QHostInfo::lookupHost(host, this, &SocketComponent::hostLookedUp);
    }
}

void SocketComponent::hostLookedUp(const QHostInfo &info)
{
    if (info.lookupId() != m_lookupId || m_state != ResolvingHost)
        return;
    m_lookupId = -1;
    if (info.error() != QHostInfo::NoError || info.addresses().isEmpty()) {
        failWith(SocketErrors::HostNotFound);
        return;
    }
    m_addresses = info.addresses();
    connectToNextAddress();
}

void SocketComponent::connectToNextAddress()
{
    // May run inside Connect(), so a failure is raised from the event loop.
    int error = EADDRNOTAVAIL;
    while (!m_addresses.isEmpty()) {
        const QHostAddress host = m_addresses.takeFirst();
        sockaddr_storage address {};
        const socklen_t length = toSockaddr(host, m_remotePort, address);
        const int fd = ::socket(address.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        if (fd < 0) {
            error = errno;
            continue;
        }
        applyNoDelay(fd, m_noDelay);
        limitKernelUnsent(fd);
        if (::connect(fd, reinterpret_cast<sockaddr *>(&address), length) == 0
            || errno == EINPROGRESS) {
            m_fd = fd;
            startOutput(fd, false);
            m_state = Connecting;
            m_hub->watch(this, fd, EPOLLOUT);
            return;
        }
        error = errno;
        ::close(fd);
        if (!worthNextAddress(error))
            break;
    }
    m_state = Connecting;
    m_postedError = SocketErrors::fromErrno(error);
    m_hub->post(this);
}

void SocketComponent::finishConnect()
{
    int error = 0;
    socklen_t length = sizeof error;
    if (getsockopt(m_fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0)
        error = errno;
    if (error == 0) {
        m_connectTimer->stop();
        m_addresses.clear();
        m_localPort = localPortOf(m_fd);
        m_state = Connected;
        m_largeSegmentKinds = 0;
        m_watchedEvents = kReadEvents;
        m_hub->rewatch(m_fd, kReadEvents);
        raiseConnect();
        return;
    }
    m_hub->unwatch(m_fd);
    detachOutput();
    ::close(m_fd);
    m_fd = -1;
    if (worthNextAddress(error) && !m_addresses.isEmpty()) {
        connectToNextAddress();
        return;
    }
    failWith(SocketErrors::fromErrno(error));
}

void SocketComponent::connectTimedOut()
{
    if (m_state == ResolvingHost || m_state == Connecting)
        failWith(SocketErrors::TimedOut);
}

bool SocketComponent::SendData(const QByteArray &data, const std::shared_ptr<SenderPace> &origin)
{
    return SendData(std::vector<SharedBytes> {{data, 0, data.size()}}, origin);
}

bool SocketComponent::SendData(const std::vector<SharedBytes> &pieces,
                               const std::shared_ptr<SenderPace> &origin)
{
    qint64 total = 0;
    for (const SharedBytes &piece : pieces)
        total += piece.size();
    if (total == 0)
        return m_state == Connected && m_fd >= 0;
    if (m_state != Connected || m_fd < 0)
        return false;

    bool overLimit = false;
    bool idle = false;
    bool kernelFull = false;
    bool holdsBack = false;
    {
        const SharedOutput::WindowLock guard(*m_output);
        // The message being sent does not count, however large (a log
        // reply); what waits behind it does, at what it costs.
        overLimit = m_sendQueueLimit > 0 && m_output->queue.costBehindFront() > m_sendQueueLimit;
        if (!overLimit) {
            idle = m_output->queue.empty();
            m_output->queue.push(pieces, origin);
            kernelFull = m_output->kernelFull;
            holdsBack = origin && m_output->queue.holdsBack();
        }
    }
    if (holdsBack)
        watchWhomItHolds();
    if (overLimit) {
        cutOff(SocketErrors::NoBufferSpace);
        return false;
    }
    if (threaded()) {
        // Its thread sends it once it is handed over; one whose kernel is
        // full goes on by itself when the kernel has room.
        if (!kernelFull && !m_pendingListed) {
            m_pendingListed = true;
            m_hub->setOutputPending(this, true);
        }
        return true;
    }
    // Behind other output the message waits its turn; otherwise the kernel
    // takes what it can now, and only the rest stays queued.
    if (idle)
        return flushOutput();
    updateWatch();
    return true;
}

bool SocketComponent::threaded() const
{
    return m_output->sender >= 0 && m_hub;
}

void SocketComponent::startOutput(int fd, bool threaded)
{
    m_output = std::make_shared<SharedOutput>();
    m_output->fd = fd;
    SenderThreads *senders = threaded && m_hub ? m_hub->senders() : nullptr;
    m_output->sender = senders ? senders->assign() : -1;
}

void SocketComponent::takeOutputBack()
{
    if (!threaded())
        return;
    const SharedOutput::WindowLock guard(*m_output);
    m_hub->senders()->release(m_output);
}

OutputQueue SocketComponent::detachOutput()
{
    takeOutputBack();
    const SharedOutput::WindowLock guard(*m_output);
    m_output->fd = -1;
    m_output->kernelFull = false;
    return std::exchange(m_output->queue, OutputQueue());
}

bool SocketComponent::outputEmpty() const
{
    const SharedOutput::WindowLock guard(*m_output);
    return m_output->queue.empty();
}

qint64 SocketComponent::PendingOutput() const
{
    const SharedOutput::WindowLock guard(*m_output);
    return m_output->queue.bytes();
}

void SocketComponent::flushWithRoom()
{
    {
        const SharedOutput::WindowLock guard(*m_output);
        m_output->kernelFull = false;
    }
    flushOutput();
}

bool SocketComponent::prepareToFinish()
{
    if (m_fd < 0 || (m_state != Connected && m_state != PeerClosed))
        return false;
    takeOutputBack();
    return true;
}

void SocketComponent::sendPending()
{
    m_pendingListed = false;
    if (threaded())
        m_hub->senders()->stage(m_output);
    else
        flushOutput();
}

bool SocketComponent::flushOutput()
{
    bool broken = false;
    bool empty = false;
    {
        const SharedOutput::WindowLock guard(*m_output);
        broken = m_output->flush() == SharedOutput::Flushed::Broken;
        empty = m_output->queue.empty();
    }
    // A peer that has stopped sending has had the last of what was queued.
    if (m_state == PeerClosed && empty && m_fd >= 0) {
        handOverDescriptor();
        return !broken;
    }
    updateWatch();
    return !broken;
}

void SocketComponent::handOverDescriptor()
{
    if (m_pendingListed && m_hub)
        m_hub->setOutputPending(this, false);
    m_pendingListed = false;
    OutputQueue queue = detachOutput();
    const int fd = std::exchange(m_fd, -1);
    m_watchedEvents = 0;
    if (!m_hub) {
        ::close(fd);
        return;
    }
    m_hub->unwatch(fd);
    m_hub->closeOrderly(fd, std::move(queue));
}

QByteArray SocketComponent::GetData()
{
    return GetData(std::numeric_limits<qsizetype>::max());
}

QByteArray SocketComponent::GetData(qsizetype maxBytes)
{
    readIfIdle();
    const qsizetype left = m_inbox.size() - m_inboxTaken;
    if (maxBytes < left) {
        const QByteArray part = m_inbox.sliced(m_inboxTaken, std::max<qsizetype>(maxBytes, 0));
        m_inboxTaken += part.size();
        return part;
    }
    QByteArray rest =
        m_inboxTaken == 0 ? std::exchange(m_inbox, QByteArray()) : m_inbox.sliced(m_inboxTaken);
    m_inbox.clear();
    m_inboxTaken = 0;
    return rest;
}

QByteArrayView SocketComponent::PeekData()
{
    readIfIdle();
    return QByteArrayView(m_inbox).sliced(m_inboxTaken);
}

void SocketComponent::setMessageBoundary(MessageBoundary *boundary)
{
    m_boundary = boundary;
    if (m_boundary)
        m_boundary->begin();
}

qint64 SocketComponent::PendingInput() const
{
    qint64 bytes = m_inbox.size() - m_inboxTaken + m_message.size();
    for (const QByteArray &read : m_reads)
        bytes += read.size();
    return bytes;
}

void SocketComponent::readIfIdle()
{
    // Outside a DataArrival handler there is no read being handed over:
    // take what the kernel holds now.
    if (m_inbox.isEmpty() && m_reads.empty() && m_message.isEmpty() && m_state == Connected
        && m_fd >= 0 && !m_peerClosed && !m_readErrno)
        readWaiting(m_inbox, MaxReadSize);
}

void SocketComponent::readWaiting(QByteArray &into, qsizetype limit, ReadStart *start)
{
    // One read takes what the kernel holds at its start, and nothing that
    // comes while it reads: that is a message of its own, to be read next.
    // It is sized to what the kernel shows, with no room to grow: reads may
    // wait in a queue by the thousand.
    const qsizetype room = limit - into.size();
    if (room <= 0)
        return;
    int waiting = 0;
    ioctl(m_fd, FIONREAD, &waiting);
    ssize_t n;
    if (waiting > 0) {
        const qsizetype want = std::min<qsizetype>(waiting, room);
        if (start) {
            start->waiting = waiting;
            start->moreWaiting = waiting > want;
            // Below a segment's size nothing is cut, and nothing is asked.
            start->bufferHalfFull = waiting >= SmallestSegment && receiveBufferHalfFull(m_fd);
        }
        const qsizetype old = into.size();
        if (old == 0)
            into = QByteArray(want, Qt::Uninitialized);
        else
            into.resize(old + want);
        do {
            n = ::recv(m_fd, into.data() + old, std::size_t(want), 0);
        } while (n < 0 && errno == EINTR);
        into.resize(old + std::max<ssize_t>(n, 0));
    } else {
        // The kernel shows none: a look at one byte, to learn of an end.
        // What has come since the count is left in the kernel, and epoll
        // reports it again for a read of its own; taken here, its first
        // byte would be a message by itself.
        char byte;
        do {
            n = ::recv(m_fd, &byte, 1, MSG_PEEK);
        } while (n < 0 && errno == EINTR);
        if (n == 1)
            return;
    }
    if (n == 0)
        m_peerClosed = true;
    else if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)
        m_readErrno = errno;
}

qsizetype SocketComponent::queuedCost(const QByteArray &read)
{
    return read.capacity() + QueuedReadOverhead;
}

qsizetype SocketComponent::inputRoom() const
{
    // Whole messages wait up to MaxQueuedInput; the one still coming may
    // grow to its limit, within the larger of the two bounds with them.
    if (m_queuedCost >= MaxQueuedInput)
        return 0;
    const qsizetype bound = std::max(MaxQueuedInput, m_messageLimit);
    return std::min(m_messageLimit - m_message.size(), bound - m_queuedCost - m_message.size());
}

void SocketComponent::queueRead()
{
    if (m_fd < 0 || m_peerClosed || m_readErrno)
        return;
    if (heldBack()) {
        // Read once the readers have caught up; till then TCP holds the rest.
        waitUntilCaughtUp();
        updateWatch();
        return;
    }
    const qsizetype room = inputRoom();
    if (room > 0) {
        QByteArray read;
        ReadStart start;
        readWaiting(read, std::min(MaxReadSize, room), &start);
        if (!read.isEmpty())
            addToMessage(std::move(read), start);
    }
    // Nothing more comes: what came of the message is all of it.
    if (m_peerClosed || m_readErrno)
        endMessage();
    updateWatch();
}

void SocketComponent::addToMessage(QByteArray piece, const ReadStart &start)
{
    if (m_boundary)
        m_boundary->add(piece);
    const qsizetype pieceSize = piece.size();
    if (pieceSize >= LargeSegment)
        noteSegmentSizes();
    if (m_message.isEmpty())
        m_message = std::move(piece);
    else
        m_message.append(piece);
    if (looksCut(start, pieceSize)) {
        waitForRest();
        return;
    }
    // What the network joined to the end of a whole message is a message of
    // its own.
    const qsizetype first = m_boundary ? m_boundary->firstMessageLength() : -1;
    if (first > 0 && first < m_message.size()) {
        QByteArray rest = m_message.sliced(first);
        m_message.truncate(first);
        endMessage();
        // It is the end of the read, and the kernel held what the read did.
        addToMessage(std::move(rest), start);
        return;
    }
    endMessage();
}

bool SocketComponent::looksCut(const ReadStart &start, qsizetype lastPiece) const
{
    if (m_message.size() >= m_messageLimit)
        return false;
    if (start.moreWaiting || start.bufferHalfFull || (m_boundary && !m_boundary->mayEndHere()))
        return true;
    // The pieces of one send are whole segments, all but the last: counted
    // from where the message began, since a read may end inside a segment
    // when the room for it does, or by the last piece alone, since the
    // segments grow while the connection is young (on loopback from 32 KiB
    // to 46 and 64).
    if (m_message.size() < SmallestSegment)
        return false;
    const LinkInfo link = linkInfo(m_fd);
    if (link.fillsSegments(m_message.size()) || link.fillsSegments(lastPiece)
        || link.windowFilledBy(start.waiting))
        return true;
    return m_message.size() <= GrowingTo
        && sumOfSegments(m_message.size(), m_largeSegments, m_largeSegmentKinds);
}

void SocketComponent::noteSegmentSizes()
{
    const LinkInfo link = linkInfo(m_fd);
    for (const qsizetype size : {link.received, link.sent}) {
        const auto known = m_largeSegments.begin() + m_largeSegmentKinds;
        if (size < LargeSegment || std::find(m_largeSegments.begin(), known, size) != known
            || m_largeSegmentKinds == int(m_largeSegments.size()))
            continue;
        m_largeSegments[std::size_t(m_largeSegmentKinds++)] = size;
    }
}

void SocketComponent::waitForRest()
{
    if (!m_restTimer) {
        m_restTimer = std::make_unique<QTimer>();
        m_restTimer->setSingleShot(true);
        connect(m_restTimer.get(), &QTimer::timeout, this, &SocketComponent::restTimedOut);
    }
    const qint64 roundTripMs = linkInfo(m_fd).roundTripUs / 1000;
    m_restTimer->start(
        int(std::min<qint64>(RestWaitMs + RestWaitRoundTrips * roundTripMs, RestWaitMaxMs)));
}

void SocketComponent::restTimedOut()
{
    if (m_message.isEmpty() || m_state != Connected || m_fd < 0)
        return;
    int waiting = 0;
    ioctl(m_fd, FIONREAD, &waiting);
    if (waiting > 0 && inputRoom() <= 0) {
        // Its rest waits in the kernel behind the messages that wait for
        // their handler.
        waitForRest();
        return;
    }
    // What came meanwhile and has not been read (its event is still on
    // its way) is the rest, judged as any piece; with nothing, the message
    // is what came.
    if (waiting > 0)
        queueRead();
    else
        endMessage();
    if (!m_reads.empty() && !m_raisingData)
        m_hub->post(this);
}

void SocketComponent::watchWhomItHolds()
{
    // Whoever this queue holds back waits for nothing once its client has
    // stopped reading: its queue then holds nobody back, whether or not a
    // line comes to queue.
    if (!m_holdTimer) {
        m_holdTimer = std::make_unique<QTimer>();
        m_holdTimer->setInterval(int(OutputQueue::StoppedAfterMs / 4));
        connect(m_holdTimer.get(), &QTimer::timeout, this, [this] {
            bool holds = false;
            {
                const SharedOutput::WindowLock guard(*m_output);
                m_output->queue.checkStopped();
                holds = m_output->queue.holdsBack();
            }
            if (!holds)
                m_holdTimer->stop();
        });
    }
    if (!m_holdTimer->isActive())
        m_holdTimer->start();
}

void SocketComponent::waitUntilCaughtUp()
{
    if (!m_paceTimer) {
        m_paceTimer = std::make_unique<QTimer>();
        m_paceTimer->setInterval(PaceLookMs);
        connect(m_paceTimer.get(), &QTimer::timeout, this, [this] {
            if (heldBack() && m_state == Connected)
                return;
            m_paceTimer->stop();
            // What waited in the kernel is reported again.
            updateWatch();
        });
    }
    if (!m_paceTimer->isActive())
        m_paceTimer->start();
}

void SocketComponent::endMessage()
{
    if (m_restTimer)
        m_restTimer->stop();
    if (m_message.isEmpty())
        return;
    m_queuedCost += queuedCost(m_message);
    m_reads.push_back(std::exchange(m_message, QByteArray()));
    if (m_boundary)
        m_boundary->handedOn();
}

void SocketComponent::raiseWaitingData()
{
    if (m_inbox.isEmpty() && !m_reads.empty()) {
        m_inbox = std::move(m_reads.front());
        m_reads.pop_front();
        m_queuedCost -= queuedCost(m_inbox);
        updateWatch();
    }
    if (!m_inbox.isEmpty()) {
        QPointer<SocketComponent> self(this);
        raiseDataArrival(qint32(m_inbox.size() - m_inboxTaken));
        if (!self)
            return;
    }
    endIfPeerGone();
}

void SocketComponent::endIfPeerGone()
{
    if (m_state != Connected)
        return;
    if (!m_inbox.isEmpty() || !m_reads.empty()) {
        // Nothing may be left unread behind a handler: raise the rest in turn.
        m_hub->post(this);
        return;
    }
    if (!m_sendErrno) {
        const SharedOutput::WindowLock guard(*m_output);
        m_sendErrno = m_output->sendErrno;
    }
    if (!m_message.isEmpty()) {
        // Its rest may still come, unless the connection has broken: then
        // what came of it is all of it.
        if (m_sendErrno) {
            endMessage();
            m_hub->post(this);
        }
        return;
    }
    if (const int error = m_readErrno ? m_readErrno : m_sendErrno) {
        const qint16 number = SocketErrors::fromErrno(error);
        releaseDescriptor();
        m_state = Failed;
        raiseError(number);
    } else if (m_peerClosed) {
        // The state stays "peer closed" until Close(), and the socket takes
        // nothing new. What is still queued goes out first, for a peer may
        // read on after it has stopped sending; then, or at once, the
        // operating system's socket is given back.
        m_state = PeerClosed;
        // The window thread sends the rest, and knows when it has gone.
        takeOutputBack();
        if (outputEmpty())
            releaseDescriptor();
        else
            updateWatch();
        raiseClose();
    }
}

void SocketComponent::handleEvents(std::uint32_t events, bool mayRaise)
{
    switch (m_state) {
    case Listening:
        if (mayRaise)
            acceptWaiting();
        break;
    case Connecting:
        if (mayRaise)
            finishConnect();
        break;
    case Connected:
        if (events & EPOLLOUT)
            flushWithRoom();
        if (m_state != Connected || !(events & (EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR)))
            break;
        // What has arrived is read now, as one read of its own, even when it
        // cannot be handed over yet: left in the kernel it would join the
        // messages that come after it.
        queueRead();
        if (m_raisingData)
            break; // raised once this socket's own handler has returned
        if (mayRaise)
            raiseWaitingData();
        else
            m_hub->post(this);
        break;
    case PeerClosed:
        // Still sending what was queued before the peer stopped.
        if (events & (EPOLLOUT | EPOLLHUP | EPOLLERR))
            flushWithRoom();
        break;
    default:
        break;
    }
}

void SocketComponent::handlePosted()
{
    if (m_postedError) {
        failWith(std::exchange(m_postedError, qint16(0)));
        return;
    }
    if (m_state != Connected || m_raisingData)
        return;
    raiseWaitingData();
}

void SocketComponent::failWith(qint16 number)
{
    releaseDescriptor();
    // Input that waited behind a handler goes with the connection: nothing
    // raises it any more, and a slot that has failed may wait a long time
    // for its Close().
    dropInput();
    m_state = Failed;
    raiseError(number);
}

void SocketComponent::dropInput()
{
    m_inbox = QByteArray();
    m_inboxTaken = 0;
    std::deque<QByteArray>().swap(m_reads);
    m_queuedCost = 0;
    m_message = QByteArray();
    if (m_restTimer)
        m_restTimer->stop();
    if (m_boundary)
        m_boundary->begin();
}

void SocketComponent::cutOff(qint16 number)
{
    releaseDescriptor();
    m_state = Failed;
    m_postedError = number;
    m_hub->post(this);
}

void SocketComponent::Close()
{
    if ((m_state == Connected || m_state == PeerClosed) && m_fd >= 0) {
        // What its thread has not sent yet, the window thread sends.
        takeOutputBack();
        bool kernelFull = false;
        {
            const SharedOutput::WindowLock guard(*m_output);
            kernelFull = m_output->kernelFull;
        }
        if (!kernelFull)
            flushOutput();
        // What the kernel did not take yet goes out after the close, then
        // the end of the stream.
        if (m_fd >= 0 && m_hub) {
            handOverDescriptor();
        } else if (m_fd >= 0) {
            // Unread input would make the kernel answer the close with a
            // reset, which may overtake what was just sent.
            char scrap[65536];
            for (int i = 0; i < 16 && ::recv(m_fd, scrap, sizeof scrap, 0) > 0; ++i) { }
        }
    }
    releaseDescriptor();
    dropInput();
    m_peerClosed = false;
    m_readErrno = 0;
    m_sendErrno = 0;
    m_postedError = 0;
    if (m_hub)
        m_hub->forget(this);
    m_state = Closed;
}

void SocketComponent::releaseDescriptor()
{
    if (m_lookupId >= 0) {
        QHostInfo::abortHostLookup(m_lookupId);
        m_lookupId = -1;
    }
    if (m_connectTimer)
        m_connectTimer->stop();
    m_addresses.clear();
    detachOutput();
    if (m_pendingListed && m_hub)
        m_hub->setOutputPending(this, false);
    m_pendingListed = false;
    if (m_fd >= 0) {
        if (m_hub)
            m_hub->unwatch(m_fd);
        ::close(m_fd);
        m_fd = -1;
    }
    m_watchedEvents = 0;
}

void SocketComponent::updateWatch()
{
    if (m_fd < 0 || !m_hub)
        return;
    // A sender thread watches its own connections' output.
    if (threaded()) {
        updateInputWatch(0);
        return;
    }
    bool wantOutput = false;
    bool kernelFull = false;
    {
        const SharedOutput::WindowLock guard(*m_output);
        wantOutput = !m_output->queue.empty();
        kernelFull = m_output->kernelFull;
    }
    // The yield flushes a queue only while the kernel may have room for it.
    const bool pending = wantOutput && !kernelFull;
    if (pending != m_pendingListed) {
        m_pendingListed = pending;
        m_hub->setOutputPending(this, pending);
    }
    updateInputWatch(wantOutput ? std::uint32_t(EPOLLOUT) : 0u);
}

void SocketComponent::updateInputWatch(std::uint32_t outputEvents)
{
    // Input is watched until the queue of reads is full, or nothing more
    // can come; then it waits in the kernel.
    bool wantInput = m_state == Connected && !m_peerClosed && !m_readErrno && inputRoom() > 0;
    if (wantInput && heldBack()) {
        wantInput = false;
        waitUntilCaughtUp();
    }
    const std::uint32_t events = (wantInput ? kReadEvents : 0u) | outputEvents;
    if (events != m_watchedEvents) {
        m_watchedEvents = events;
        m_hub->rewatch(m_fd, events);
    }
}

void SocketComponent::setEventSink(SocketEventSink *sink, qint16 index)
{
    m_sink = sink;
    m_index = index;
}

void SocketComponent::raiseConnectionRequest(qint32 requestId)
{
    if (m_sink)
        m_sink->raiseConnectionRequest(m_index, requestId);
    else
        emit ConnectionRequestEvent(requestId);
}

void SocketComponent::raiseConnect()
{
    if (m_sink)
        m_sink->raiseConnect(m_index);
    else
        emit ConnectEvent();
}

void SocketComponent::raiseDataArrival(qint32 bytes)
{
    QPointer<SocketComponent> self(this);
    m_raisingData = true;
    if (m_sink)
        m_sink->raiseDataArrival(m_index, bytes);
    else
        emit DataArrivalEvent(bytes);
    if (self)
        m_raisingData = false;
}

void SocketComponent::raiseClose()
{
    if (m_sink)
        m_sink->raiseClose(m_index);
    else
        emit CloseEvent();
}

void SocketComponent::raiseError(qint16 number)
{
    const QString description = SocketErrors::description(number);
    if (m_sink)
        m_sink->raiseError(m_index, number, description);
    else
        emit ErrorEvent(number, description);
}
