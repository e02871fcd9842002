/*
 * Runs child processes for the benchmark and talks to them by lines over pipes. Starting one
 * forks, pins and execs it and enters its pid in a list shared under one lock; stopping it reaps
 * it and takes the pid out again. The list is mirrored to a file once a path is set, and an
 * interrupt kills whatever is still on it. Reads keep leftover bytes in the object's buffer, so
 * one chunk may serve several calls.
 */
#include "child.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <mutex>
#include <poll.h>
#include <sched.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

std::mutex g_lock;
std::vector<pid_t> g_children;
std::string g_listFile;

// Rewrites the whole file, one pid per line. The callers hold g_lock, which is not recursive, so
// it must not be taken here.
void saveList()
{
    if (g_listFile.empty())
        return;
    if (std::FILE *f = std::fopen(g_listFile.c_str(), "w")) {
        for (const pid_t pid : g_children)
            std::fprintf(f, "%d\n", int(pid));
        std::fclose(f);
    }
}

void remember(pid_t pid)
{
    std::lock_guard guard(g_lock);
    g_children.push_back(pid);
    saveList();
}

void forget(pid_t pid)
{
    std::lock_guard guard(g_lock);
    std::erase(g_children, pid);
    saveList();
}

void onInterrupt(int signal)
{
    // No locking here: the list is only read, and the process ends at once.
    for (const pid_t pid : g_children)
        ::kill(pid, SIGKILL);
    // SIGINT is 2, so an interrupted run exits with 130.
    std::_Exit(128 + signal);
}

} // namespace

void setChildListFile(const std::string &path)
{
    std::lock_guard guard(g_lock);
    g_listFile = path;
    saveList();
}

void installInterruptHandlers()
{
    std::signal(SIGINT, onInterrupt);
    std::signal(SIGTERM, onInterrupt);
    std::signal(SIGHUP, onInterrupt);
    // Writing to a child that has ended then returns an error instead of killing the benchmark.
    std::signal(SIGPIPE, SIG_IGN);
}

bool Child::start(const std::vector<std::string> &argv, const std::vector<int> &cpus,
                  const std::vector<std::string> &env, const std::string &errorLog, bool readOutput)
{
    int toChild[2];
    int fromChild[2];
    // Close-on-exec keeps these ends out of other children, where a stray write end would hold
    // back end of file. The copies dup2() makes below lose the flag and survive exec.
    if (pipe2(toChild, O_CLOEXEC) != 0 || pipe2(fromChild, O_CLOEXEC) != 0)
        return false;
    const int errorFd = ::open(errorLog.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);

    // Everything is prepared before fork(): the child only calls what is safe
    // between fork() and exec() in a process with threads.
    std::vector<char *> args;
    for (const std::string &a : argv)
        args.push_back(const_cast<char *>(a.c_str()));
    args.push_back(nullptr);
    std::vector<char *> environment;
    for (char **e = environ; *e; ++e)
        environment.push_back(*e);
    for (const std::string &e : env)
        environment.push_back(const_cast<char *>(e.c_str()));
    environment.push_back(nullptr);
    cpu_set_t set;
    CPU_ZERO(&set);
    for (const int cpu : cpus)
        CPU_SET(cpu, &set);

    const pid_t pid = fork();
    if (pid < 0)
        return false;
    if (pid == 0) {
        // The kernel sends this when the thread that forked ends, so call start() from a thread
        // that outlives the child.
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (!cpus.empty())
            sched_setaffinity(0, sizeof set, &set);
        dup2(toChild[0], STDIN_FILENO);
        // Output goes to the log unless the caller wants to read it or the log could not be
        // opened.
        dup2(readOutput || errorFd < 0 ? fromChild[1] : errorFd, STDOUT_FILENO);
        if (errorFd >= 0)
            dup2(errorFd, STDERR_FILENO);
        // An ignored signal stays ignored across exec, so the default is put back for the child.
        std::signal(SIGPIPE, SIG_DFL);
        execvpe(args[0], args.data(), environment.data());
        static const char message[] = "cannot start a benchmark process\n";
        [[maybe_unused]] const ssize_t n = ::write(STDERR_FILENO, message, sizeof message - 1);
        std::_Exit(127);
    }
    ::close(toChild[0]);
    ::close(fromChild[1]);
    if (errorFd >= 0)
        ::close(errorFd);
    m_pid = pid;
    m_in = toChild[1];
    m_out = fromChild[0];
    m_buffer.clear();
    remember(pid);
    return true;
}

std::string Child::readLine(int timeoutMs, bool &ok)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        const std::size_t end = m_buffer.find('\n');
        if (end != std::string::npos) {
            std::string line = m_buffer.substr(0, end);
            m_buffer.erase(0, end + 1);
            ok = true;
            return line;
        }
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                              deadline - std::chrono::steady_clock::now())
                              .count();
        if (left <= 0 || m_out < 0)
            break;
        pollfd p {m_out, POLLIN, 0};
        // A timeout or an interrupted poll goes round again, and the deadline check above decides.
        if (poll(&p, 1, int(left)) <= 0)
            continue;
        char chunk[4096];
        const ssize_t n = ::read(m_out, chunk, sizeof chunk);
        if (n <= 0)
            break;
        m_buffer.append(chunk, std::size_t(n));
    }
    ok = false;
    return {};
}

// Lines without the prefix are read and dropped.
std::string Child::waitFor(const std::string &prefix, int timeoutMs, bool &ok)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                              deadline - std::chrono::steady_clock::now())
                              .count();
        // With no time left, zero still lets readLine hand out lines already buffered.
        std::string line = readLine(int(std::max<long long>(left, 0)), ok);
        if (!ok || line.rfind(prefix, 0) == 0)
            return line;
    }
}

void Child::writeLine(const std::string &line)
{
    const std::string data = line + "\n";
    [[maybe_unused]] const ssize_t n = ::write(m_in, data.data(), data.size());
}

void Child::stop()
{
    if (m_pid <= 0)
        return;
    // A child that reads its input to the end can quit by itself.
    if (m_in >= 0)
        ::close(m_in);
    ::kill(m_pid, SIGTERM);
    int status = 0;
    bool reaped = false;
    // 200 tries 10 ms apart give it about two seconds before SIGKILL.
    for (int i = 0; i < 200 && !reaped; ++i) {
        if (waitpid(m_pid, &status, WNOHANG) == m_pid)
            reaped = true;
        else
            usleep(10000);
    }
    if (!reaped) {
        ::kill(m_pid, SIGKILL);
        waitpid(m_pid, &status, 0);
    }
    // Forgotten only once reaped, so an interrupt during the wait still kills it.
    forget(m_pid);
    if (m_out >= 0)
        ::close(m_out);
    m_pid = -1;
    m_in = -1;
    m_out = -1;
}

// User and system time of all the process's threads, or -1 if its clock cannot be read.
double processCpuSeconds(pid_t pid)
{
    clockid_t clock;
    timespec t {};
    if (clock_getcpuclockid(pid, &clock) != 0 || clock_gettime(clock, &t) != 0)
        return -1;
    return double(t.tv_sec) + double(t.tv_nsec) * 1e-9;
}
