/*
 * Carries a signal to the event loop through a non-blocking pipe: onSignal() writes a byte, and
 * the notifier at the read end runs takeSignals(), which calls m_quit. The static handler finds
 * the pipe through g_writeEnd, so that is set before the handlers are installed and cleared after
 * they are put back.
 */
#include "quitsignals.h"

#include <QSocketNotifier>

#include <atomic>
#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

namespace {

// Where the handler writes; -1 while no QuitSignals exists.
std::atomic<int> g_writeEnd {-1};
static_assert(std::atomic<int>::is_always_lock_free, "read in a signal handler");

} // namespace

QuitSignals::QuitSignals(std::function<void()> quit, QObject *parent)
    : QObject(parent), m_quit(std::move(quit))
{
    // A second object stops here with m_pipe still at -1 and nothing installed, so its destructor
    // leaves the first one's handling alone.
    if (g_writeEnd.load() >= 0 || pipe2(m_pipe, O_NONBLOCK | O_CLOEXEC) != 0)
        return;
    m_notifier = new QSocketNotifier(m_pipe[0], QSocketNotifier::Read, this);
    connect(m_notifier, &QSocketNotifier::activated, this, &QuitSignals::takeSignals);
    g_writeEnd = m_pipe[1];

    for (std::size_t i = 0; i < std::size(Handled); ++i) {
        if (sigaction(Handled[i], nullptr, &m_former[i]) != 0 || m_former[i].sa_handler == SIG_IGN)
            continue;
        struct sigaction action
        {
        };
        action.sa_handler = &QuitSignals::onSignal;
        sigemptyset(&action.sa_mask);
        action.sa_flags = SA_RESTART;
        m_installed[i] = sigaction(Handled[i], &action, nullptr) == 0;
    }
}

QuitSignals::~QuitSignals()
{
    for (std::size_t i = 0; i < std::size(Handled); ++i) {
        if (m_installed[i])
            sigaction(Handled[i], &m_former[i], nullptr);
    }
    if (m_pipe[1] >= 0) {
        // Cleared before the close, so that a handler starting later finds -1 and not a closed
        // descriptor.
        g_writeEnd = -1;
        ::close(m_pipe[0]);
        ::close(m_pipe[1]);
    }
}

void QuitSignals::onSignal(int number)
{
    // Only what is safe in a signal handler: one write, errno kept.
    const int savedErrno = errno;
    const int fd = g_writeEnd.load();
    if (fd >= 0) {
        const char byte = char(number);
        [[maybe_unused]] const ssize_t written = ::write(fd, &byte, 1);
    }
    errno = savedErrno;
}

void QuitSignals::takeSignals()
{
    char bytes[64];
    ssize_t n;
    // Each byte is one signal; on an empty pipe the non-blocking read fails, which ends the loop.
    while ((n = ::read(m_pipe[0], bytes, sizeof bytes)) > 0)
        m_received += int(n);
    if (m_received == 0 || m_quitting)
        return;
    // Set before the call, because m_quit may run an event loop that comes back here.
    m_quitting = true;
    m_quit();
}
