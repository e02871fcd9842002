/*
 * Runs the netlab program as a child that provides a test network, and lets a thread step into one
 * host's part of it. The constructor forks, then reads the child's output until it says "ready"
 * and keeps each host's namespace and address for the lookups. The pipe to the child's standard
 * input stays open as long as the network is wanted; the destructor closes it and waits. OnHost
 * uses the namespace names, so it needs a Netlab that came up.
 */
#include "netlab.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <sstream>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// netlab's answer when the machine cannot make the network.
constexpr int Unavailable = 77;

// Waits up to timeoutMs for the process to end; its exit code, or -1.
int waitForExit(pid_t pid, int timeoutMs)
{
    // Looks every 10 ms, and at least once even with a timeout of 0. A process ended by a signal
    // gives 128 plus its number, so SIGTERM (15) gives 143. -1 stands for a timeout as well as for
    // a failed waitpid.
    int status = 0;
    for (int waited = 0; waited <= timeoutMs; waited += 10) {
        const pid_t done = waitpid(pid, &status, WNOHANG);
        if (done == pid)
            return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        if (done < 0)
            return -1;
        usleep(10000);
    }
    return -1;
}

} // namespace

Netlab::Netlab(int delayMs, int jitterMs, const std::vector<std::string> &hosts,
               const std::vector<int> &cpus)
{
    int toLab[2];
    int fromLab[2];
    // Close-on-exec keeps the pipe ends out of programs started later; a stray copy of the write
    // end would keep netlab from seeing its input end.
    if (pipe2(toLab, O_CLOEXEC) != 0 || pipe2(fromLab, O_CLOEXEC) != 0) {
        m_failure = "no pipes for netlab";
        return;
    }
    std::vector<std::string> argv = {PRATLIN_NETLAB_PATH, std::to_string(delayMs),
                                     std::to_string(jitterMs)};
    argv.insert(argv.end(), hosts.begin(), hosts.end());
    // args points into the strings of argv, so argv must not change from here to the exec.
    std::vector<char *> args;
    for (std::string &a : argv)
        args.push_back(a.data());
    args.push_back(nullptr);
    cpu_set_t set;
    CPU_ZERO(&set);
    for (const int cpu : cpus)
        CPU_SET(cpu, &set);

    // Not one of the run's children (child.h), which are killed outright
    // when the run is: netlab is told to go by a terminate signal when the
    // driver ends, and removes its network then.
    m_pid = fork();
    if (m_pid < 0) {
        m_failure = "cannot start netlab";
        return;
    }
    if (m_pid == 0) {
        // Set in the child, since fork does not pass it on, while exec keeps it. Linux sends the
        // signal when the thread that forked ends, so that thread has to outlive the network.
        prctl(PR_SET_PDEATHSIG, SIGTERM);
        if (!cpus.empty())
            sched_setaffinity(0, sizeof set, &set);
        // The copies made by dup2 do not carry close-on-exec, so these two survive the exec while
        // the original ends close.
        dup2(toLab[0], STDIN_FILENO);
        dup2(fromLab[1], STDOUT_FILENO);
        // An ignored signal stays ignored across exec, so the default is put back for netlab.
        std::signal(SIGPIPE, SIG_DFL);
        execv(args[0], args.data());
        // Reached only if the exec failed. _Exit skips the exit handlers and the stdio buffers
        // that were copied from the parent.
        std::_Exit(127);
    }
    ::close(toLab[0]);
    ::close(fromLab[1]);
    m_in = toLab[1];

    // "HOST NAMESPACE ADDRESS" per host, then "ready".
    std::string said;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    // Polling in steps of 100 ms lets the deadline be checked while nothing arrives. The output is
    // gathered because "ready" may come split over two reads.
    while (said.find("ready\n") == std::string::npos
           && std::chrono::steady_clock::now() < deadline) {
        pollfd p {fromLab[0], POLLIN, 0};
        if (poll(&p, 1, 100) <= 0)
            continue;
        char chunk[1024];
        const ssize_t n = ::read(fromLab[0], chunk, sizeof chunk);
        if (n <= 0)
            break;
        said.append(chunk, std::size_t(n));
    }
    ::close(fromLab[0]);
    if (said.find("ready\n") == std::string::npos) {
        ::close(m_in);
        m_in = -1;
        // Closing its input has told netlab to leave, so it gets 30 seconds to do so before the
        // signal.
        const int code = waitForExit(m_pid, 30000);
        if (code < 0)
            ::kill(m_pid, SIGTERM);
        // Tells the destructor that there is no child left to wait for.
        m_pid = -1;
        // Only exit code 77 counts as unavailable; a failed exec, with 127, is reported as an
        // ordinary failure.
        m_unavailable = code == Unavailable;
        m_failure = m_unavailable ? "no network namespaces here (needs root, vde2, nftables)"
                                  : "netlab made no network (see its messages above)";
        return;
    }
    std::istringstream lines(said);
    for (std::string line; std::getline(lines, line);) {
        std::istringstream fields(line);
        std::string host, ns, address;
        // The "ready" line has one word, so reading three fails and it is not stored as a host.
        if (fields >> host >> ns >> address)
            m_hosts[host] = {ns, address};
    }
}

Netlab::~Netlab()
{
    if (m_pid <= 0)
        return;
    ::close(m_in);
    // Removing takes a moment; a terminate signal only if it hangs.
    if (waitForExit(m_pid, 30000) < 0) {
        ::kill(m_pid, SIGTERM);
        waitForExit(m_pid, 10000);
    }
}

std::string Netlab::address(const std::string &host) const
{
    const auto it = m_hosts.find(host);
    return it == m_hosts.end() ? std::string() : it->second.address;
}

std::string Netlab::nameSpace(const std::string &host) const
{
    const auto it = m_hosts.find(host);
    return it == m_hosts.end() ? std::string() : it->second.nameSpace;
}

std::vector<std::string> Netlab::runOn(const std::string &host) const
{
    // The front part of a command line; the caller adds the program and its arguments.
    return {"ip", "netns", "exec", nameSpace(host)};
}

OnHost::OnHost(const Netlab &network, const std::string &host)
{
    const std::string path = "/run/netns/" + network.nameSpace(host);
    const int there = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (there < 0)
        return;
    // Namespaces belong to threads, so the way back is taken from thread-self, and before the
    // switch. m_home stays open only if the switch worked, which is how the destructor knows
    // whether to go back.
    m_home = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
    if (m_home >= 0 && ::setns(there, CLONE_NEWNET) != 0) {
        ::close(m_home);
        m_home = -1;
    }
    ::close(there);
}

// Has to run on the thread that made the object, because setns moves only its caller. Sockets
// opened in between stay in the host's namespace.
OnHost::~OnHost()
{
    if (m_home < 0)
        return;
    ::setns(m_home, CLONE_NEWNET);
    ::close(m_home);
}
