/*
 * A background thread waits in poll, takes what has arrived with one recv and appends it as a
 * separate entry under the mutex. reads copies that list under the same lock, and frames rebuilds
 * the relay frames from the copy.
 */
#include "promptreader.h"

#include <linux/tcp.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

PromptReader::PromptReader(int fd) : m_fd(fd)
{
    if (m_fd >= 0)
        m_thread = std::thread([this] { readPromptly(); });
}

PromptReader::~PromptReader()
{
    // The thread sees the flag within one 50 ms poll, and it must be joined before the descriptor
    // it reads is closed.
    m_stop = true;
    if (m_thread.joinable())
        m_thread.join();
    if (m_fd >= 0)
        ::close(m_fd);
}

std::vector<QByteArray> PromptReader::reads() const
{
    const QMutexLocker lock(&m_mutex);
    return m_reads;
}

quint32 PromptReader::dataSegmentsIn() const
{
    tcp_info info {};
    socklen_t size = sizeof info;
    if (::getsockopt(m_fd, IPPROTO_TCP, TCP_INFO, &info, &size) != 0)
        return 0;
    return info.tcpi_data_segs_in;
}

std::vector<LoadKit::Frame> PromptReader::frames() const
{
    LoadKit::FrameSplitter splitter;
    std::vector<LoadKit::Frame> all;
    for (const QByteArray &read : reads())
        splitter.feed(read, [&](LoadKit::Frame frame) { all.push_back(std::move(frame)); });
    return all;
}

void PromptReader::readPromptly()
{
    char buffer[65536];
    while (!m_stop) {
        pollfd ready {m_fd, POLLIN, 0};
        if (::poll(&ready, 1, 50) != 1)
            continue;
        const ssize_t n = ::recv(m_fd, buffer, sizeof buffer, 0);
        // Zero is the end of the stream and below zero an error; either ends the thread, and the
        // reads so far are kept.
        if (n <= 0)
            return;
        const QMutexLocker lock(&m_mutex);
        m_reads.emplace_back(buffer, qsizetype(n));
    }
}
