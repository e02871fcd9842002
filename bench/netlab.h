// Hosts apart, for the parts of the run that cross a link: network
// namespaces on a virtual switch whose links delay every frame, made and
// removed by tests/e2e/netlab. A program runs on a host through runOn(); a
// thread of the driver makes its sockets there while an OnHost lives.
#pragma once

#include <map>
#include <string>
#include <sys/types.h>
#include <vector>

class Netlab
{
public:
    // Each link delays a frame by delayMs ± jitterMs, both ways; the switches
    // and wires run on cpus (none: anywhere).
    Netlab(int delayMs, int jitterMs, const std::vector<std::string> &hosts,
           const std::vector<int> &cpus);
    // Closes netlab's input, on which it removes everything it made.
    ~Netlab();
    Netlab(const Netlab &) = delete;
    Netlab &operator=(const Netlab &) = delete;

    bool up() const { return m_failure.empty(); }
    // Why not; empty once up.
    const std::string &failure() const { return m_failure; }
    // Whether this machine cannot make one (not root, no namespaces, a
    // package missing): netlab's exit code 77.
    bool unavailable() const { return m_unavailable; }

    std::string address(const std::string &host) const;
    std::string nameSpace(const std::string &host) const;
    // What runs a program on the host: its argv follows.
    std::vector<std::string> runOn(const std::string &host) const;

private:
    struct Host
    {
        std::string nameSpace;
        std::string address;
    };
    pid_t m_pid = -1;
    int m_in = -1;
    std::map<std::string, Host> m_hosts;
    std::string m_failure;
    bool m_unavailable = false;
};

// While it lives, the sockets the calling thread makes are made on a host of
// the network; those it made there stay there.
class OnHost
{
public:
    OnHost(const Netlab &network, const std::string &host);
    ~OnHost();
    OnHost(const OnHost &) = delete;
    OnHost &operator=(const OnHost &) = delete;

    bool entered() const { return m_home >= 0; }

private:
    int m_home = -1; // the namespace to go back to
};
