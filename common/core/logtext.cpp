#include "logtext.h"

#include <algorithm>
#include <cstring>

namespace {

// Calls found(p) for every line break in bytes that ends at offset p; a CR
// as the last byte counts as a lone CR.
template<typename Found> void forEachLineBreak(QByteArrayView bytes, Found found)
{
    for (qsizetype i = 0; i < bytes.size(); ++i) {
        const char c = bytes[i];
        if (c == '\n' || (c == '\r' && (i + 1 == bytes.size() || bytes[i + 1] != '\n')))
            found(i);
    }
}

} // namespace

qsizetype LogText::wrap(QByteArrayView head, QByteArrayView tail)
{
    const qsizetype before = lineCount();
    prepend(head);
    const qsizetype moved = lineCount() - before;
    append(tail);
    return moved;
}

void LogText::prepend(QByteArrayView head)
{
    if (head.isEmpty())
        return;
    const qint64 oldTop = m_top;
    const bool oldStartsWithLf = !isEmpty() && at(oldTop) == '\n';

    if (head.size() > BlockSize / 2) {
        m_front.push_back({head.toByteArray(), 0, oldTop});
    } else {
        if (m_front.empty() || m_front.back().begin < head.size())
            m_front.push_back({QByteArray(BlockSize, Qt::Uninitialized), BlockSize, oldTop});
        Block &top = m_front.back();
        top.begin -= head.size();
        std::memcpy(top.bytes.data() + top.begin, head.data(), std::size_t(head.size()));
    }
    m_top -= head.size();

    // The old first line either goes on the head's last line, or, where the
    // head's CR and the old LF make one CR LF, the empty line between them goes.
    const char last = head.back();
    if ((last != '\n' && last != '\r') || (last == '\r' && oldStartsWithLf))
        m_lineStarts.pop_front();

    std::vector<qint64> starts {m_top};
    forEachLineBreak(head, [&](qsizetype end) {
        if (end + 1 < head.size())
            starts.push_back(m_top + end + 1);
    });
    m_lineStarts.insert(m_lineStarts.begin(), starts.begin(), starts.end());
}

void LogText::append(QByteArrayView tail)
{
    if (tail.isEmpty())
        return;
    const qint64 oldBottom = m_bottom;
    const bool oldEndsWithCr = !isEmpty() && at(oldBottom - 1) == '\r';

    if (!m_back.empty() && m_back.back().bytes == tail) {
        ++m_back.back().count;
    } else {
        m_back.push_back({tail.toByteArray(), 1, oldBottom});
    }
    m_bottom += tail.size();

    qsizetype from = 0;
    if (oldEndsWithCr && tail.front() == '\n') {
        // The lone CR and this LF make one line break: the next line starts after the LF.
        m_lineStarts.back() = oldBottom + 1;
        from = 1;
    }
    forEachLineBreak(tail.sliced(from),
                     [&](qsizetype end) { m_lineStarts.push_back(oldBottom + from + end + 1); });
}

void LogText::copy(qint64 from, qint64 to, char *out) const
{
    // The part put in front: blocks in falling order of position.
    if (from < 0) {
        auto block = std::partition_point(m_front.begin(), m_front.end(),
                                          [from](const Block &b) { return b.end > from; });
        // partition_point finds the first block that ends at or below from; the one before holds
        // it.
        --block;
        while (from < std::min<qint64>(to, 0)) {
            const qint64 blockStart = block->end - (block->bytes.size() - block->begin);
            const qint64 until = std::min(to, block->end);
            std::memcpy(out, block->bytes.constData() + block->begin + (from - blockStart),
                        std::size_t(until - from));
            out += until - from;
            from = until;
            if (block == m_front.begin())
                break;
            --block;
        }
    }
    if (from >= to)
        return;
    auto run = std::partition_point(m_back.begin(), m_back.end(),
                                    [from](const Run &r) { return r.start <= from; });
    --run;
    while (from < to) {
        const qint64 length = run->bytes.size();
        const qint64 until = std::min(to, run->start + length * run->count);
        for (qint64 p = from; p < until; ++p)
            *out++ = run->bytes[qsizetype((p - run->start) % length)];
        from = until;
        ++run;
    }
}

char LogText::at(qint64 position) const
{
    char c;
    copy(position, position + 1, &c);
    return c;
}

QByteArray LogText::toBytes() const
{
    QByteArray text(size(), Qt::Uninitialized);
    if (!isEmpty())
        copy(m_top, m_bottom, text.data());
    return text;
}

std::vector<SharedBytes> LogText::pieces() const
{
    std::vector<SharedBytes> pieces;
    pieces.reserve(m_front.size() + m_back.size());
    for (auto block = m_front.rbegin(); block != m_front.rend(); ++block) {
        if (block->begin < block->bytes.size())
            pieces.push_back({block->bytes, block->begin, block->bytes.size()});
    }
    for (const Run &run : m_back) {
        const QByteArray bytes =
            run.count == 1 ? run.bytes : run.bytes.repeated(qsizetype(run.count));
        pieces.push_back({bytes, 0, bytes.size()});
    }
    return pieces;
}

qint64 LogText::lineEnd(qsizetype index) const
{
    const qint64 start = m_lineStarts[std::size_t(index)];
    qint64 end = std::size_t(index) + 1 < m_lineStarts.size() ? m_lineStarts[std::size_t(index) + 1]
                                                              : m_bottom;
    if (end > start && index + 1 < lineCount()) {
        // Leave out the line break: CR LF, CR or LF.
        --end;
        if (end > start && at(end) == '\n' && at(end - 1) == '\r')
            --end;
    }
    return end;
}

qsizetype LogText::lineLength(qsizetype index) const
{
    return qsizetype(lineEnd(index) - m_lineStarts[std::size_t(index)]);
}

QByteArray LogText::bytes(qint64 from, qint64 to) const
{
    QByteArray bytes(qsizetype(to - from), Qt::Uninitialized);
    if (to > from)
        copy(from, to, bytes.data());
    return bytes;
}

QByteArray LogText::line(qsizetype index, qsizetype maxBytes) const
{
    const qint64 start = m_lineStarts[std::size_t(index)];
    const qint64 end = std::min(lineEnd(index), start + maxBytes);
    QByteArray bytes(qsizetype(end - start), Qt::Uninitialized);
    if (end > start)
        copy(start, end, bytes.data());
    return bytes;
}
