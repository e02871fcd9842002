// Plain Pratlin clients for the parts of the run that need more than the
// load generator: idle ones, stalled ones, joining ones.
#pragma once

#include <atomic>
#include <functional>
#include <string>
#include <thread>
#include <vector>

// The name announcement for name, as the client sends it.
std::string nameAnnouncement(const std::string &name);

// A blocking connection to the server; with smallReceiveBuffer the kernel
// keeps little of what the server sends, so that a client that never reads
// stalls the server's sends at once. -1 on failure.
int connectClient(int port, bool smallReceiveBuffer = false);

// Reads from fd into got until done(got) holds or timeoutMs pass; false on
// timeout or end of stream.
bool readUntil(int fd, std::string &got, const std::function<bool(const std::string &)> &done,
               int timeoutMs);

// A thread that reads, and throws away, whatever arrives on a set of
// connections: idle clients that keep up.
class Drain
{
public:
    ~Drain() { stop(); }
    void start(const std::vector<int> &fds);
    void stop();

private:
    std::thread m_thread;
    std::atomic<bool> m_stop {false};
};

// How many of these connections the server has closed or reset.
int closedByServer(const std::vector<int> &fds);

// Closes every descriptor and empties the list.
void closeAll(std::vector<int> &fds);
