/*
 * Stores a log that grows at both ends: wrap() puts the head in front blocks and the tail in
 * counted runs, and toBytes() copies both out in reading order.
 */
#include "logtext.h"

#include <cstring>

void LogText::wrap(QByteArrayView head, QByteArrayView tail)
{
    if (head.size() > BlockSize / 2) {
        // With begin at 0 this block has no room left, so the next short head opens a new one.
        m_front.push_back({head.toByteArray(), 0});
    } else if (!head.isEmpty()) {
        // A head is never split over two blocks; one that does not fit leaves the old block's rest
        // unused.
        if (m_front.empty() || m_front.back().begin < head.size())
            m_front.push_back({QByteArray(BlockSize, Qt::Uninitialized), BlockSize});
        Block &top = m_front.back();
        top.begin -= head.size();
        std::memcpy(top.bytes.data() + top.begin, head.data(), std::size_t(head.size()));
    }
    if (!tail.isEmpty()) {
        if (!m_back.empty() && m_back.back().bytes == tail)
            ++m_back.back().count;
        else
            m_back.push_back({tail.toByteArray(), 1});
    }
    m_size += head.size() + tail.size();
}

QByteArray LogText::toBytes() const
{
    QByteArray text;
    text.reserve(m_size);
    for (auto block = m_front.rbegin(); block != m_front.rend(); ++block)
        text.append(block->bytes.constData() + block->begin, block->bytes.size() - block->begin);
    for (const Run &run : m_back) {
        for (qsizetype i = 0; i < run.count; ++i)
            text.append(run.bytes);
    }
    return text;
}
