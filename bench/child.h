// Processes that the benchmark starts: pinned to the server's cores, their
// standard output read line by line, always ended when the benchmark ends.
#pragma once

#include <string>
#include <sys/types.h>
#include <vector>

class Child
{
public:
    Child() = default;
    ~Child() { stop(); }
    Child(const Child &) = delete;
    Child &operator=(const Child &) = delete;

    // Starts argv[0] (looked up in PATH) with extra environment entries
    // "NAME=value", pinned to cpus (none: not pinned). Its standard error goes
    // to errorLog, appended; so does its standard output unless readOutput,
    // since a pipe that nobody reads would stop a chatty child.
    bool start(const std::vector<std::string> &argv, const std::vector<int> &cpus,
               const std::vector<std::string> &env, const std::string &errorLog,
               bool readOutput = true);

    // The next line of its standard output, without the line break; empty
    // with ok false on timeout or end.
    std::string readLine(int timeoutMs, bool &ok);
    // Reads lines until one starts with prefix.
    std::string waitFor(const std::string &prefix, int timeoutMs, bool &ok);
    void writeLine(const std::string &line);

    pid_t pid() const { return m_pid; }
    bool running() const { return m_pid > 0; }
    // SIGTERM, a moment's grace, then SIGKILL; reaps it.
    void stop();

private:
    pid_t m_pid = -1;
    int m_in = -1;
    int m_out = -1;
    std::string m_buffer;
};

// Every child still running is killed when the benchmark is interrupted, and
// their ids are kept in this file (if set) for the run script's trap.
void setChildListFile(const std::string &path);
void installInterruptHandlers();

// Readings of another process.
double processCpuSeconds(pid_t pid);
