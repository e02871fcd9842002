// The driver's handle on one load generator process (loadmain.cpp): the
// clients of one server, and the measured phases run through them.
#pragma once

#include "child.h"
#include "fanout.h"

#include <string>

class LoadProcess
{
public:
    // Starts the process and waits until every client is connected and
    // registered; false with error otherwise.
    bool open(Kind kind, int port, int serverPid, int receivers, const CpuPlan &cpus,
              std::string &error, int senders = 1);

    LockstepResult lockstep(int lineBytes, double seconds, int minLines,
                            const std::string &dump = std::string());
    ThroughputResult throughput(int lineBytes, int window, double seconds);
    LatencyResult latency(int lineBytes, int lines, double rate, const std::string &dump = {});
    OpenLoopResult openLoop(int lineBytes, double rate, double seconds);

    bool running() const { return m_child.running(); }
    // Ends the process and with it every client.
    void close() { m_child.stop(); }

private:
    std::string ask(const std::string &command, const std::string &answerPrefix,
                    std::string &error);

    Child m_child;
};

// A line's p50 / max in milliseconds, as the flood and log reader tables
// show it.
std::string p50AndMax(const LatencyResult &latency);
