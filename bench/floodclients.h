// The clients of the flood rows: readers that take no more than a link of a
// given rate lets through, a client that says long lines as fast as it may
// (or at a rate of its own) and reads its own lines back, and a client that
// has stopped reading.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

// Clients that read at a steady rate each, as clients behind a LAN link do:
// what each takes is bounded by a bucket that fills at the rate, and holds
// no more than 10 ms of it once the reader has found nothing to read, so
// that a reader that got nothing for a while cannot catch up faster than
// its link.
class SteadyReaders
{
public:
    ~SteadyReaders() { stop(); }
    // count clients, named r0, r1, ...; false with error otherwise.
    bool connect(int port, int count, std::string &error);
    // Reads at bytesPerSecond each, on one thread on cpu.
    void start(double bytesPerSecond, int cpu);
    // Lifts the pace: everything still queued for them is read as fast as it
    // comes, until nothing has come for quietMs; then the thread ends.
    void finish(int quietMs);
    void stop();

    std::size_t size() const { return m_readers.size(); }
    // Bytes read so far by each.
    long long bytes(std::size_t reader) const { return m_readers[reader]->bytes.load(); }
    long long totalBytes() const;
    // The readers whose connection the server ended, and when the first one
    // ended (seconds since start; negative: none).
    int cutOff() const;
    double firstCutOffSeconds() const;

private:
    struct Reader
    {
        int fd = -1;
        std::atomic<long long> bytes {0};
        std::atomic<std::int64_t> endedNs {0}; // 0: still connected
    };
    void run(double bytesPerSecond, int cpu);

    std::vector<std::unique_ptr<Reader>> m_readers;
    std::thread m_thread;
    std::atomic<bool> m_unpaced {false};
    std::atomic<bool> m_stop {false};
    std::atomic<int> m_quietMs {0};
    std::int64_t m_startNs = 0;
};

// A client that says lines of lineBytes back to back, as fast as the server
// takes them or at bytesPerSecond, with a thread that reads its own lines
// back as fast as they come (the lines are x's: nothing a numbered line
// scanner finds).
class Flooder
{
public:
    ~Flooder() { stop(); }
    bool connect(int port, const std::string &name, std::string &error);
    // bytesPerSecond 0: as fast as it can.
    void start(int lineBytes, double bytesPerSecond, int writerCpu, int readerCpu);
    // Says no more; its own lines are read back until nothing has come for
    // quietMs.
    void finish(int quietMs);
    void stop();

    long long said() const { return m_said.load(); } // bytes its kernel took
    long long echoed() const { return m_echoed.load(); } // bytes read back
    bool cutOff() const { return m_ended.load(); }

private:
    int m_fd = -1;
    std::thread m_writer;
    std::thread m_reader;
    std::atomic<bool> m_stopWriting {false};
    std::atomic<bool> m_stopReading {false};
    std::atomic<int> m_quietMs {0};
    std::atomic<long long> m_said {0};
    std::atomic<long long> m_echoed {0};
    std::atomic<bool> m_ended {false};
};

// A client that never reads (a small receive buffer, so that the server
// holds nearly all that is sent to it). It asks the time now and then
// (probe()): once the server has closed its connection, the kernel answers
// with a reset, and that tells when it was cut off.
class StoppedReader
{
public:
    ~StoppedReader();
    bool connect(int port, const std::string &name, std::string &error);
    // Asks the time; true once the connection is known to be gone.
    bool probe();
    bool cutOff() const { return m_cutOff; }
    int fd() const { return m_fd; }

private:
    int m_fd = -1;
    bool m_cutOff = false;
};
