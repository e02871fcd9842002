#include "logtext.h"

#include <algorithm>
#include <cstring>
#include <iterator>

namespace {

// Calls found(i) for the last byte i of every line break in bytes. A CR as
// the last byte is a lone CR unless lfAfter: the byte after bytes is an LF.
// The bytes between breaks are skipped with memchr: an entry of a pasted
// megabyte has none.
template<typename Found> void forEachLineBreak(QByteArrayView bytes, bool lfAfter, Found found)
{
    const char *data = bytes.data();
    const char *const end = data + bytes.size();
    auto next = [end](const char *from, char c) {
        const void *at = from < end ? std::memchr(from, c, std::size_t(end - from)) : nullptr;
        return at ? static_cast<const char *>(at) : end;
    };
    const char *lf = next(data, '\n');
    const char *cr = next(data, '\r');
    while (lf < end || cr < end) {
        if (lf < cr) {
            found(qsizetype(lf - data));
            lf = next(lf + 1, '\n');
            continue;
        }
        // A CR right before an LF is that LF's break.
        if (cr + 1 < end ? cr[1] != '\n' : !lfAfter)
            found(qsizetype(cr - data));
        cr = next(cr + 1, '\r');
    }
}

} // namespace

qsizetype LogText::wrap(QByteArrayView head, QByteArrayView tail)
{
    if (m_observer)
        m_observer->aboutToWrap(head, tail);
    m_found[0].valid = m_found[1].valid = false;
    const qint64 firstBefore = m_firstBreak;
    prepend(head);
    const qsizetype moved = qsizetype(firstBefore - m_firstBreak);
    append(tail);
    if (m_observer)
        m_observer->wrapped(head, tail, moved);
    return moved;
}

bool LogText::tooFar(const Anchor &from, qint64 position, qint64 ordinal)
{
    return position - from.position >= AnchorBytes || ordinal - from.ordinal >= AnchorLines;
}

void LogText::prepend(QByteArrayView head)
{
    if (head.isEmpty())
        return;
    const qint64 oldTop = m_top;
    const qint64 oldFirst = m_firstBreak;
    const bool lfAfter = !isEmpty() && at(oldTop) == '\n';

    // The top block is filled to its first byte before the next one is begun.
    for (qsizetype left = head.size(); left > 0;) {
        if (m_front.empty() || m_front.back().begin == 0)
            m_front.push_back({QByteArray(BlockSize, Qt::Uninitialized), BlockSize, m_top});
        Block &top = m_front.back();
        const qsizetype n = std::min(left, top.begin);
        top.begin -= n;
        left -= n;
        // Written in place, also while log replies being sent share the
        // block: they hold only the bytes above, which never change. The
        // detaching data() would copy the whole block for every entry while
        // any reply is queued.
        char *const unused = const_cast<char *>(top.bytes.constData());
        std::memcpy(unused + top.begin, head.data() + left, std::size_t(n));
        m_top -= n;
    }

    // Where the head's CR meets an LF of the old text, the two make one break,
    // the old LF's.
    qint64 breaks = 0;
    forEachLineBreak(head, lfAfter, [&](qsizetype) { ++breaks; });
    m_firstBreak -= breaks;

    // The head's breaks are anchored as counted from the new top.
    std::vector<Anchor> added;
    Anchor from {m_top, m_firstBreak};
    qint64 ordinal = m_firstBreak;
    qint64 headLeadEnd = 0; // the last break before the head's first anchor
    qint64 headLastEnd = 0;
    forEachLineBreak(head, lfAfter, [&](qsizetype i) {
        const qint64 position = m_top + i;
        if (tooFar(from, position, ordinal)) {
            from = {position, ordinal};
            added.push_back(from);
        } else if (added.empty()) {
            headLeadEnd = position;
        }
        headLastEnd = position;
        ++ordinal;
    });
    const std::size_t headAnchors = added.size();

    // The old breaks that were found from the old top are now found from
    // the head's last anchor or the new top, further off: where too far, the
    // old top becomes an anchor.
    const qint64 oldLead =
        (m_anchors.empty() ? m_lastBreak + 1 : m_anchors.front().ordinal) - oldFirst;
    const bool anchorOldTop = oldLead > 0 && tooFar(from, m_leadEnd, oldFirst + oldLead - 1);
    if (anchorOldTop)
        added.push_back({oldTop, oldFirst});
    if (headAnchors > 0)
        m_leadEnd = headLeadEnd;
    else if (anchorOldTop || oldLead == 0)
        m_leadEnd = headLastEnd;
    m_anchors.insert(m_anchors.begin(), added.begin(), added.end());
}

void LogText::append(QByteArrayView tail)
{
    if (tail.isEmpty())
        return;
    const qint64 oldBottom = m_bottom;
    const bool crBefore = !isEmpty() && at(oldBottom - 1) == '\r';

    if (!m_back.empty() && m_back.back().bytes == tail) {
        ++m_back.back().count;
    } else {
        m_back.push_back({tail.toByteArray(), 1, oldBottom});
    }
    m_bottom += tail.size();

    qsizetype from = 0;
    if (crBefore && tail.front() == '\n') {
        // The lone CR and this LF make one line break, which now ends here.
        if (m_anchors.empty())
            m_leadEnd = oldBottom;
        from = 1;
    }
    forEachLineBreak(tail.sliced(from), false, [&](qsizetype i) {
        const qint64 position = oldBottom + from + i;
        const qint64 ordinal = ++m_lastBreak;
        const Anchor last = m_anchors.empty() ? Anchor {m_top, m_firstBreak} : m_anchors.back();
        if (tooFar(last, position, ordinal))
            m_anchors.push_back({position, ordinal});
        else if (m_anchors.empty())
            m_leadEnd = position;
    });
}

template<typename Each> void LogText::forEachSpan(qint64 from, Each each) const
{
    if (from < 0) {
        // The part put in front: blocks in falling order of position. The
        // first block that ends at or below from follows the one that holds it.
        const auto after = std::partition_point(m_front.begin(), m_front.end(),
                                                [from](const Block &b) { return b.end > from; });
        for (auto block = std::make_reverse_iterator(after); block != m_front.rend(); ++block) {
            const qint64 start = block->end - (block->bytes.size() - block->begin);
            const qint64 begin = std::max(from, start);
            if (!each(block->bytes.constData() + block->begin + (begin - start),
                      qsizetype(block->end - begin), begin))
                return;
        }
        from = 0;
    }
    if (from >= m_bottom)
        return;
    auto run = std::prev(std::partition_point(m_back.begin(), m_back.end(),
                                              [from](const Run &r) { return r.start <= from; }));
    for (; run != m_back.end(); ++run) {
        const qint64 length = run->bytes.size();
        const qint64 offset = std::max<qint64>(0, from - run->start);
        qsizetype within = qsizetype(offset % length);
        for (qint64 repeat = offset / length; repeat < run->count; ++repeat, within = 0) {
            if (!each(run->bytes.constData() + within, qsizetype(length - within),
                      run->start + repeat * length + within))
                return;
        }
    }
}

void LogText::copy(qint64 from, qint64 to, char *out) const
{
    if (from >= to)
        return;
    forEachSpan(from, [&](const char *data, qsizetype size, qint64 position) {
        const qsizetype n = qsizetype(std::min<qint64>(size, to - position));
        std::memcpy(out, data, std::size_t(n));
        out += n;
        return position + n < to;
    });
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
    pieces.reserve(m_front.size() + m_back.size() + std::size_t(m_bottom / BlockSize));
    for (auto block = m_front.rbegin(); block != m_front.rend(); ++block) {
        if (block->begin < block->bytes.size())
            pieces.push_back({block->bytes, block->begin, block->bytes.size()});
    }
    for (const Run &run : m_back) {
        if (run.count == 1) {
            pieces.push_back({run.bytes, 0, run.bytes.size()});
            continue;
        }
        // The repeats come from one buffer of the run's, shared by every
        // reply: a reply costs its pieces, not a copy of the tail.
        if (run.repeats.isNull())
            run.repeats = run.bytes.repeated(std::max<qsizetype>(1, BlockSize / run.bytes.size()));
        const qint64 perPiece = run.repeats.size() / run.bytes.size();
        for (qint64 left = run.count; left > 0; left -= perPiece) {
            const qsizetype size = qsizetype(std::min(left, perPiece) * run.bytes.size());
            pieces.push_back({run.repeats, 0, size});
        }
    }
    return pieces;
}

LogText::Anchor LogText::anchorFor(qint64 ordinal) const
{
    const auto after =
        std::upper_bound(m_anchors.begin(), m_anchors.end(), ordinal,
                         [](qint64 wanted, const Anchor &a) { return wanted < a.ordinal; });
    return after == m_anchors.begin() ? Anchor {m_top, m_firstBreak} : *std::prev(after);
}

void LogText::remember(qint64 ordinal, qint64 position) const
{
    if (!m_found[0].valid || m_found[0].ordinal != ordinal) {
        m_found[1] = m_found[0];
        m_found[0] = {ordinal, position, true};
    }
}

qint64 LogText::breakAt(qint64 ordinal) const
{
    // Reading starts at the anchor, or at a break found lately between it
    // and the one wanted.
    Anchor from = anchorFor(ordinal);
    for (const Found found : m_found) {
        if (!found.valid || found.ordinal > ordinal || found.ordinal < from.ordinal)
            continue;
        if (found.ordinal == ordinal) {
            remember(ordinal, found.position);
            return found.position;
        }
        from = {found.position + 1, found.ordinal + 1};
    }

    qint64 next = from.ordinal;
    qint64 position = m_bottom - 1;
    qint64 cr = 0;
    bool crPending = false;
    auto wanted = [&](qint64 at) {
        if (next++ != ordinal)
            return false;
        position = at;
        return true;
    };
    forEachSpan(from.position, [&](const char *data, qsizetype size, qint64 start) {
        for (qsizetype i = 0; i < size; ++i) {
            const char c = data[i];
            if (crPending) {
                crPending = false;
                if (c != '\n' && wanted(cr))
                    return false;
            }
            if (c == '\n') {
                if (wanted(start + i))
                    return false;
            } else if (c == '\r') {
                crPending = true;
                cr = start + i;
            }
        }
        return true;
    });
    // A CR as the very last byte is a lone one.
    if (crPending)
        wanted(cr);
    remember(ordinal, position);
    return position;
}

qint64 LogText::lineStart(qsizetype index) const
{
    return index == 0 ? m_top : breakAt(m_firstBreak + index - 1) + 1;
}

qint64 LogText::lineEnd(qsizetype index) const
{
    if (index + 1 >= lineCount())
        return m_bottom;
    // Leave out the line break: CR LF, CR or LF. A CR just before an LF is
    // never a break of its own, so it belongs to this one.
    const qint64 end = breakAt(m_firstBreak + index);
    if (end > m_top && at(end) == '\n' && at(end - 1) == '\r')
        return end - 1;
    return end;
}

qsizetype LogText::lineLength(qsizetype index) const
{
    const qint64 start = lineStart(index);
    return qsizetype(lineEnd(index) - start);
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
    const qint64 start = lineStart(index);
    const qint64 end = std::min(lineEnd(index), start + maxBytes);
    QByteArray bytes(qsizetype(end - start), Qt::Uninitialized);
    if (end > start)
        copy(start, end, bytes.data());
    return bytes;
}
