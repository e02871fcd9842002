/*
 * A netlab child process holds the network up for as long as the Network object lives. The
 * constructor reads its output up to "ready" and fills the host table, from which the lookups,
 * runOn() and OnHost take their namespaces. OnHost moves the calling thread into a host's
 * namespace and its destructor moves it back, so both must run on the same thread.
 */
#include "network.h"

#include <QDeadlineTimer>

#include <csignal>
#include <fcntl.h>
#include <sched.h>
#include <sys/prctl.h>
#include <unistd.h>

namespace EndToEnd {

namespace {

// netlab's answer when the machine cannot make the network.
constexpr int Unavailable = 77;

} // namespace

Network::Network(int delayMs, int jitterMs, const QStringList &hosts)
{
    // netlab removes the network when its input closes, which it does when
    // the suite's process ends in any way; a terminate signal when the
    // suite's thread goes does the same.
    const pid_t suite = getpid();
    m_lab.setChildProcessModifier([suite] {
        ::prctl(PR_SET_PDEATHSIG, SIGTERM);
        // If the suite ended before prctl took effect, no signal would come; a changed parent
        // shows that, and the child leaves.
        if (getppid() != suite)
            _exit(1);
    });
    // Standard output is parsed, and standard error becomes the failure text, so they must not
    // mix.
    m_lab.setProcessChannelMode(QProcess::SeparateChannels);
    m_lab.start(QStringLiteral(PRATLIN_NETLAB_PATH),
                QStringList {QString::number(delayMs), QString::number(jitterMs)} + hosts);
    if (!m_lab.waitForStarted(10000)) {
        m_failure = QStringLiteral("netlab did not start: ") + m_lab.errorString();
        return;
    }
    QByteArray said;
    const QDeadlineTimer deadline(60000);
    // The output is gathered across reads, since "ready" may arrive in pieces; the loop also ends
    // when netlab exits or a minute has passed.
    while (!said.contains("ready\n") && !deadline.hasExpired()
           && m_lab.state() == QProcess::Running) {
        m_lab.waitForReadyRead(100);
        said += m_lab.readAllStandardOutput();
    }
    if (!said.contains("ready\n")) {
        m_lab.waitForFinished(1000);
        // The exit code counts only once netlab has ended; one that still runs is a failure, not
        // an unavailable network.
        m_unavailable = m_lab.state() == QProcess::NotRunning && m_lab.exitCode() == Unavailable;
        m_failure = QStringLiteral("netlab made no network: ")
            + QString::fromLocal8Bit(m_lab.readAllStandardError().trimmed());
        return;
    }
    for (const QByteArray &line : said.split('\n')) {
        const QList<QByteArray> fields = line.split(' ');
        // A host's line is its name, namespace and address, parted by single spaces. "ready" has
        // one field and is passed over.
        if (fields.size() == 3)
            m_hosts.insert(QString::fromLatin1(fields[0]),
                           {QString::fromLatin1(fields[1]), QString::fromLatin1(fields[2])});
    }
}

Network::~Network()
{
    if (m_lab.state() == QProcess::NotRunning)
        return;
    // The closed input asks netlab to clean up by itself; the terminate signal comes only if that
    // takes over 30 seconds.
    m_lab.closeWriteChannel();
    if (!m_lab.waitForFinished(30000)) {
        m_lab.terminate();
        m_lab.waitForFinished(10000);
    }
}

QStringList Network::runOn(const QString &host) const
{
    return {QStringLiteral("ip"), QStringLiteral("netns"), QStringLiteral("exec"), nameSpace(host)};
}

OnHost::OnHost(const Network &network, const QString &host)
{
    const QByteArray path =
        QStringLiteral("/run/netns/%1").arg(network.nameSpace(host)).toLocal8Bit();
    const int there = ::open(path.constData(), O_RDONLY | O_CLOEXEC);
    if (there < 0)
        return;
    // setns moves one thread only, so the way back is read from that thread's own entry, and
    // before the move.
    m_home = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
    if (m_home >= 0 && ::setns(there, CLONE_NEWNET) != 0) {
        ::close(m_home);
        // m_home stays set only after a successful move, which is what entered() and the
        // destructor go by.
        m_home = -1;
    }
    ::close(there);
}

OnHost::~OnHost()
{
    if (m_home < 0)
        return;
    ::setns(m_home, CLONE_NEWNET);
    ::close(m_home);
}

} // namespace EndToEnd
