// A raw peer whose thread reads the moment bytes arrive and keeps every read
// apart, as a program's read handler sees them: for the suites that check
// how the bytes came (in which reads, in how many TCP segments), not only
// which bytes.
#pragma once

#include "loadkit.h"

#include <QByteArray>
#include <QMutex>

#include <atomic>
#include <thread>
#include <vector>

class PromptReader
{
public:
    // Takes over fd, a connected socket (-1 for none), and reads it until
    // the stream ends or the reader goes.
    explicit PromptReader(int fd);
    ~PromptReader();
    PromptReader(const PromptReader &) = delete;
    PromptReader &operator=(const PromptReader &) = delete;

    bool isConnected() const { return m_fd >= 0; }
    std::vector<QByteArray> reads() const;
    // The TCP segments with data that have reached this reader so far: the
    // kernel counts them as they came off the wire, before any joining on
    // the way up to the reads.
    quint32 dataSegmentsIn() const;
    // The relay frames of every read so far, in order.
    std::vector<LoadKit::Frame> frames() const;

private:
    void readPromptly();

    int m_fd = -1;
    std::atomic<bool> m_stop = false;
    mutable QMutex m_mutex;
    std::vector<QByteArray> m_reads;
    std::thread m_thread;
};
