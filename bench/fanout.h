// Senders and N receivers on one server: connects and registers them all,
// then runs measured phases of numbered lines.
//
// A line counts as delivered when every receiver has it; the senders' copies
// (Pratlin and the bare relay send them one, IRC sends a sender the others'
// lines) are read and thrown away. Every receiver keeps a bitmap of the
// numbers it has seen, so that loss and duplicates are found whatever order
// lines arrive in.
//
// On IRC the receivers are spread over channels of at most 200 members, and
// a line is one PRIVMSG to all of them: the server still sends it to every
// receiver once, but the joins, each of which the server announces to every
// member of the channel, cost N × 200 / 2 deliveries instead of N² / 2.
#pragma once

#include "peer.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

struct CpuPlan
{
    std::vector<int> server; // the server under test
    int sender = -1; // the sending thread
    std::vector<int> receiver; // one receiving thread per entry
    std::vector<int> load; // every core of the load generator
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

struct LockstepResult
{
    bool ok = false;
    std::string error;
    std::uint64_t lines = 0;
    double linesPerSecond = 0;
    double p50Ms = 0; // send to the last receiver
    double p99Ms = 0;
    double serverCpuPerLineUs = 0;
    // (sent, on CLOCK_MONOTONIC, as other traces of the run; its time)
    std::vector<std::pair<double, double>> perLineMs;
};

struct OpenLoopResult
{
    bool ok = false;
    std::string error;
    std::uint64_t lines = 0;
    std::uint64_t lost = 0; // lines that some receiver never got
    double p50Ms = 0; // from the time a line was due to the last receiver
    double p99Ms = 0;
    std::vector<double> senderP99Ms;
    std::vector<std::uint64_t> senderLost;
};

class FanoutSession
{
public:
    FanoutSession(Kind kind, int port, int serverPid, int receivers, const CpuPlan &cpus,
                  int senders = 1);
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
    // One line at a time: the next once every receiver has the last, for at
    // least seconds and minLines.
    LockstepResult lockstep(int lineBytes, double seconds, int minLines);
    // Every sender sends rate lines per second on its own clock, whatever
    // comes back, for seconds; the senders' clocks are spread evenly.
    OpenLoopResult openLoop(int lineBytes, double rate, double seconds);

    int channels() const { return m_channels; }
    void close();

private:
    struct Receiver;
    struct Worker;

    std::uint32_t reserve(std::uint64_t lines); // the first number of a phase
    void sendLine(std::uint32_t seq, int lineBytes, std::size_t sender = 0);
    void drainSenders();
    void waitSome(std::int64_t timeoutNs);
    bool waitDelivered(std::uint32_t first, std::uint32_t end, int timeoutMs);
    bool delivered(std::uint32_t seq) const;
    std::uint64_t deliveredCopies(std::uint32_t first, std::uint32_t end) const;
    std::uint64_t duplicates() const;
    bool registerSenders(std::string &error);
    void startWorkers();
    void stopWorkers();

    Kind m_kind;
    int m_port;
    int m_serverPid;
    int m_receiverCount;
    int m_senderCount;
    int m_channels = 1;
    std::string m_targets; // every channel, for a PRIVMSG
    CpuPlan m_cpus;

    std::vector<int> m_senders;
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
    std::vector<std::uint8_t> m_senderOf;
};

std::int64_t nowNs();

// The p-quantile (0..1) of values, sorted in place.
double quantile(std::vector<double> &values, double p);
