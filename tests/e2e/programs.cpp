/*
 * Starts a program under test as a child process, finds its main window by process id and title
 * pattern, and measures that window so that layout positions can be turned into pixels.
 * Construction does the whole job in order: start, window, title, scale. A step that fails leaves
 * its reason in m_failure and ends the sequence, so callers check failure() before anything else.
 * The derived constructors then hold the title to its full form, and the client's queries look up
 * its TCP connection by process id and server port.
 */
#include "programs.h"

#include "childprocess.h"
#include "xsession.h"

#include <QRegularExpression>
#include <QTest>

#include <cmath>

namespace EndToEnd {

namespace {

// Both main windows' client areas are this wide, in twips.
constexpr int MainWindowWidthTwips = 7785;

} // namespace

namespace {

// Splits at the first "=" only, so "A=b=c" sets A to "b=c". A setting replaces the session's value
// of that name, and of two with the same name the later one counts.
QProcessEnvironment environmentOf(const XSession &session, const Launch &launch)
{
    QProcessEnvironment environment = session.environment();
    for (const QString &setting : launch.environment)
        environment.insert(setting.section(u'=', 0, 0), setting.section(u'=', 1));
    return environment;
}

} // namespace

// With a host, the first word of onHost is the executable, and its remaining words, the path and
// the program's own arguments follow in that order.
Program::Program(const XSession &session, const QString &path, const QString &titlePattern,
                 const QStringList &onHost, const Launch &launch)
    : m_desktop(session.desktop())
    , m_process(onHost.isEmpty()
                    ? startChild(path, launch.arguments, environmentOf(session, launch),
                                 launch.keepErrors ? Output::KeepErrors : Output::Forward)
                    : startChild(onHost.first(), onHost.mid(1) << path << launch.arguments,
                                 environmentOf(session, launch),
                                 launch.keepErrors ? Output::KeepErrors : Output::Forward))
{
    if (!m_process->waitForStarted(20000)) {
        m_failure = QStringLiteral("%1 did not start: %2").arg(path, m_process->errorString());
        return;
    }
    m_window = m_desktop.waitForWindow(pid(), titlePattern);
    if (m_window == 0) {
        m_failure = QStringLiteral("%1 showed no window titled like \"%2\"; its windows: %3")
                        .arg(path, titlePattern, m_desktop.titles(pid()).join(u", "));
        return;
    }
    m_title = m_desktop.title(m_window);
    const QSize size = m_desktop.size(m_window);
    // A window 519 pixels wide gives 519 / 7785 = 1/15 pixel per twip. Without a width the default
    // scale stays, since zero would put every point at the origin.
    if (size.width() > 0)
        m_pixelsPerTwip = double(size.width()) / MainWindowWidthTwips;
}

Program::~Program() = default;

QByteArray Program::errors() const
{
    // Reading drains the process's buffer, so the pieces are gathered in m_errors and each call
    // returns everything so far.
    m_errors += m_process->readAllStandardError();
    return m_errors;
}

QPoint Program::at(int leftTwips, int topTwips) const
{
    // At 1/15, the input box's middle (3907, 3547) becomes (260, 236).
    return {int(std::lround(leftTwips * m_pixelsPerTwip)),
            int(std::lround(topTwips * m_pixelsPerTwip))};
}

ServerProgram::ServerProgram(const XSession &session, const QStringList &onHost,
                             const Launch &launch)
    : Program(session, QStringLiteral(PRATLIN_SERVER_PATH), QStringLiteral("^Server - Port:"),
              onHost, launch)
{
    // Keeps the base's failure, which the title check would otherwise overwrite.
    if (!m_failure.isEmpty())
        return;
    static const QRegularExpression form(
        QStringLiteral("^Server - Port:(\\d+) - Local IP: (\\d+\\.\\d+\\.\\d+\\.\\d+)$"));
    const QRegularExpressionMatch match = form.match(title());
    if (!match.hasMatch()) {
        m_failure = QStringLiteral("the server's title \"%1\" is not \"Server - Port:<port> - "
                                   "Local IP: <address>\"")
                        .arg(title());
        return;
    }
    m_port = match.captured(1).toInt();
    m_localIP = match.captured(2);
}

KlientProgram::KlientProgram(const XSession &session, const QStringList &onHost,
                             const Launch &launch)
    : Program(session, QStringLiteral(PRATLIN_KLIENT_PATH), QStringLiteral("^Klient - "), onHost,
              launch)
{
    if (!m_failure.isEmpty())
        return;
    static const QRegularExpression form(
        QStringLiteral("^Klient - Local IP: \\d+\\.\\d+\\.\\d+\\.\\d+$"));
    if (!form.match(title()).hasMatch())
        m_failure =
            QStringLiteral("the client's title \"%1\" is not \"Klient - Local IP: <address>\"")
                .arg(title());
}

std::optional<TcpCounts> KlientProgram::connection(int serverPort) const
{
    return connectionTo(pid(), serverPort);
}

bool KlientProgram::isConnecting(int serverPort) const
{
    // Qualified because the member of the same name hides the free function.
    return EndToEnd::isConnecting(pid(), serverPort);
}

bool KlientProgram::waitForSent(int serverPort, quint64 bytes, int timeoutMs) const
{
    // A missing connection counts as not yet sent. The count is compared as a total, so callers
    // add the bytes they expect to an earlier reading.
    return QTest::qWaitFor(
        [&] {
            const std::optional<TcpCounts> counts = connection(serverPort);
            return counts && counts->sent >= bytes;
        },
        timeoutMs);
}

QString KlientProgram::report() const
{
    const ToolResult status =
        runTool(QStringLiteral("/usr/bin/python3"),
                {QStringLiteral(PRATLIN_STATUSLINE_PATH), QString::number(pid())},
                QProcessEnvironment::systemEnvironment());
    const QStringList sockets = tcpSocketsOf(pid());
    // One arg() call fills all three places at once, so a "%1" inside a window title stays as it
    // is.
    return QStringLiteral("its windows: [%1]; its status line: %2; its TCP sockets: [%3]")
        .arg(desktop().titles(pid()).join(QStringLiteral(", ")),
             status.ok ? QString::fromUtf8(status.output.trimmed()) : status.failure,
             sockets.join(QStringLiteral(", ")));
}

} // namespace EndToEnd
