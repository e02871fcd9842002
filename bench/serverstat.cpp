/*
 * Asks the server window for its figures and keeps the highest of repeated readings. start() takes
 * the first reading itself; after that only the sampling thread touches m_peak until stop() has
 * joined it, so m_peak needs no lock.
 */
#include "serverstat.h"

#include "driver.h"
#include "pinning.h"

#include <algorithm>
#include <unistd.h>

ServerStat serverStat(Child &server)
{
    ServerStat s;
    server.writeLine("stat");
    bool ok = false;
    const std::string line = server.waitFor("stat ", 60000, ok);
    if (!ok)
        return s;
    s.logBytes = static_cast<long long>(field(line, "log_bytes"));
    s.rssKib = static_cast<long long>(field(line, "rss_kib"));
    s.heapKib = static_cast<long long>(field(line, "heap_kib"));
    // A log of zero bytes is a valid reading, so it does not count against ok.
    s.ok = s.rssKib > 0 && s.heapKib > 0;
    return s;
}

// A second start() needs a stop() first: assigning to a std::thread that is still joinable
// terminates the program.
void StatPeaks::start(int cpu)
{
    m_stop = false;
    m_peak = serverStat(m_server);
    m_thread = std::thread([this, cpu] {
        pinThisThread(cpu);
        while (m_peak.ok && !m_stop.load()) {
            const ServerStat s = serverStat(m_server);
            m_peak.ok = s.ok;
            m_peak.logBytes = std::max(m_peak.logBytes, s.logBytes);
            m_peak.rssKib = std::max(m_peak.rssKib, s.rssKib);
            m_peak.heapKib = std::max(m_peak.heapKib, s.heapKib);
            // A reading takes the window's thread for a moment: a
            // millisecond between them leaves it to the clients.
            usleep(1000);
        }
    });
}

ServerStat StatPeaks::stop()
{
    m_stop = true;
    if (m_thread.joinable())
        m_thread.join();
    return m_peak;
}
