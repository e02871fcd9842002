// One sender and N receivers on one server: connects and registers them all,
// then runs measured phases of numbered lines.
//
// A line counts as delivered when every receiver has it; the sender's own
// copy (Pratlin and the bare relay send it one, IRC does not) is read and
// thrown away. Every receiver keeps a bitmap of the numbers it has seen, so
// that loss and duplicates are found whatever order lines arrive in.
#pragma once

#include "peer.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

struct CpuPlan
{
    std::vector<int> server; // the server under test
    int sender = -1; // the sending thread
    std::vector<int> receiver; // one receiving thread per entry
};

struct ThroughputResult
{
    bool ok = false;
    std::string error;
    std::uint64_t lines = 0;
    double seconds = 0;
    double linesPerSecond = 0;
    std::uint64_t missing = 0; // line copies that never arrived
    std::uint64_t duplicates = 0;
    double serverCpuPerLineUs = 0;
};

struct LatencyResult
{
    bool ok = false;
    std::string error;
    std::uint64_t lines = 0;
    std::uint64_t missing = 0;
    double p50Ms = 0;
    double p99Ms = 0;
    double maxMs = 0;
    std::vector<double> perLineMs; // in sending order; negative: lost
};

class FanoutSession
{
public:
    FanoutSession(Kind kind, int port, int serverPid, int receivers, const CpuPlan &cpus);
    ~FanoutSession();

    // Connects, registers, warms up: afterwards every receiver gets every line.
    bool open(std::string &error);

    // As many lines as the pacing allows for about seconds: the sender sends
    // the next line once the first receiver has the last one, and keeps at
    // most window lines that some receiver still lacks. So the server never
    // finds more than one line from the sender waiting to be read (servers
    // that throttle a sender's burst are not measured on their throttle), yet
    // may deliver up to window lines at once.
    ThroughputResult throughput(int lineBytes, int window, double seconds);
    // lines at a steady rate per second, whatever comes back.
    LatencyResult latency(int lineBytes, int lines, double rate);

    void close();

private:
    struct Receiver;
    struct Worker;

    std::uint32_t reserve(std::uint64_t lines); // the first number of a phase
    void sendLine(std::uint32_t seq, int lineBytes);
    void drainSender();
    bool waitDelivered(std::uint32_t first, std::uint32_t end, int timeoutMs);
    std::uint64_t deliveredCopies(std::uint32_t first, std::uint32_t end) const;
    std::uint64_t duplicates() const;
    void startWorkers();
    void stopWorkers();

    Kind m_kind;
    int m_port;
    int m_serverPid;
    int m_receiverCount;
    CpuPlan m_cpus;

    int m_sender = -1;
    std::vector<std::unique_ptr<Receiver>> m_receivers;
    std::vector<std::unique_ptr<Worker>> m_workers;
    std::atomic<bool> m_stop {false};
    int m_wake = -1; // eventfd: a line was delivered to everyone

    // Per line number.
    std::uint32_t m_capacity = 0;
    std::uint32_t m_next = 1; // 0 is the warm-up line
    std::unique_ptr<std::atomic<std::uint32_t>[]> m_count;
    std::unique_ptr<std::atomic<std::int64_t>[]> m_doneNs;
    std::unique_ptr<std::atomic<bool>[]> m_firstHas; // the first receiver has it
    std::vector<std::int64_t> m_sentNs;
};

std::int64_t nowNs();
