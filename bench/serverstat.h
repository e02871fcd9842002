// What Pratlin's server window says of itself ("stat"): its log, VmRSS and
// heap, read once, or again and again while a part runs, for their peaks.
#pragma once

#include "child.h"

#include <atomic>
#include <thread>

struct ServerStat
{
    bool ok = false;
    long long logBytes = 0;
    long long rssKib = 0;
    // What the allocator has handed out and not had back: VmRSS keeps the
    // pages that glibc keeps after a free.
    long long heapKib = 0;
};

// One reading of pratlin-bench-server.
ServerStat serverStat(Child &server);

// Reads the server's stat every millisecond on a thread of its own (each
// reading runs between two of the window's events), keeping the highest
// heap and VmRSS. The server's Child is the sampler's until stop().
class StatPeaks
{
public:
    explicit StatPeaks(Child &server) : m_server(server) { }
    ~StatPeaks() { stop(); }
    void start(int cpu);
    // The peaks; ok false when a reading failed.
    ServerStat stop();

private:
    Child &m_server;
    std::thread m_thread;
    std::atomic<bool> m_stop {false};
    ServerStat m_peak;
};
