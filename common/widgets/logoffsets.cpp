/*
 * Translates between byte positions in the log and character offsets, where a CR LF pair counts as
 * one character. An offset is the number of bytes from the top less the pairs that begin among
 * them. So that a long log need not be read through, pairs are counted per stretch of StretchBytes
 * as text arrives at either end, and a lookup adds up those counts and reads bytes only near its
 * ends. A pair belongs to the stretch that holds its CR, a rule that the counting and both lookups
 * share.
 */
#include "logoffsets.h"

#include <algorithm>
#include <cstring>

namespace {

// The stretch that holds position, rounding towards minus infinity.
qint64 stretchOf(qint64 position, qint64 size)
{
    // Plain division rounds towards zero and would put -1 in stretch 0. Text added at the front
    // has positions below zero: with a size of 100, -1 and -100 are in stretch -1, and -101 is in
    // -2.
    return position >= 0 ? position / size : -((-position - 1) / size) - 1;
}

} // namespace

qint64 &LogOffsets::countAt(qint64 position)
{
    const qint64 k = stretchOf(position, StretchBytes);
    std::vector<qint64> &side = k >= 0 ? m_back : m_front;
    // Stretches from 0 up lie in m_back, those below in m_front counted outwards: -1 at index 0,
    // -2 at index 1. So either end can grow without moving the counts.
    const std::size_t i = std::size_t(k >= 0 ? k : -1 - k);
    if (side.size() <= i)
        side.resize(i + 1, 0);
    return side[i];
}

qint64 LogOffsets::countOf(qint64 k) const
{
    const std::vector<qint64> &side = k >= 0 ? m_back : m_front;
    const std::size_t i = std::size_t(k >= 0 ? k : -1 - k);
    // A stretch that no pair has been counted in may have no entry, which means 0.
    return i < side.size() ? side[i] : 0;
}

void LogOffsets::countPairs(QByteArrayView bytes, qint64 position)
{
    // A stretch at a time.
    const auto *data = reinterpret_cast<const unsigned char *>(bytes.data());
    const qsizetype size = bytes.size();
    for (qsizetype from = 0; from + 1 < size;) {
        const qint64 stretchEnd = (stretchOf(position + from, StretchBytes) + 1) * StretchBytes;
        // The last byte is left out, as the byte after it is not in this piece; update() looks at
        // the seams.
        const qsizetype to = qsizetype(std::min<qint64>(stretchEnd - position, size - 1));
        // CRs are found with memchr: a pasted megabyte has none, and a
        // log's entries have one every few dozen bytes.
        unsigned pairs = 0;
        for (qsizetype i = from; i < to;) {
            const void *cr = std::memchr(data + i, '\r', std::size_t(to - i));
            if (!cr)
                break;
            i = qsizetype(static_cast<const unsigned char *>(cr) - data);
            pairs += unsigned(data[i + 1] == '\n');
            ++i;
        }
        if (pairs > 0) {
            // The stretch's count and the total must change together, or characterCount() and
            // offsetOf() would disagree.
            countAt(position + from) += pairs;
            m_pairs += pairs;
        }
        from = to;
    }
}

void LogOffsets::update(const Mark &before, QByteArrayView head, QByteArrayView tail)
{
    const bool wasEmpty = before.top == before.bottom;
    if (!head.isEmpty()) {
        countPairs(head, before.top - head.size());
        // The head's last CR and the old text's first LF make one more.
        if (!wasEmpty && head.back() == '\r' && m_text.bytes(before.top, before.top + 1) == "\n") {
            ++countAt(before.top - 1);
            ++m_pairs;
        }
    }
    if (!tail.isEmpty()) {
        const qint64 top = m_text.lineStart(0);
        // Compares with the present top, not before.top, so a head just put into an empty text
        // counts as what precedes the tail.
        if (before.bottom > top && tail.front() == '\n'
            && m_text.bytes(before.bottom - 1, before.bottom) == "\r") {
            ++countAt(before.bottom - 1);
            ++m_pairs;
        }
        countPairs(tail, before.bottom);
    }
}

qint64 LogOffsets::pairsInBytes(qint64 from, qint64 to) const
{
    if (to <= from)
        return 0;
    // The byte after the last one tells whether a CR there makes a pair.
    const qint64 bottom = m_text.lineStart(0) + m_text.size();
    // In "a\r\n", the range 0 to 2 ends between CR and LF and still counts the pair, so the LF
    // gets the same offset as its CR.
    const QByteArray bytes = m_text.bytes(from, std::min(to + 1, bottom));
    qint64 pairs = 0;
    const qsizetype within = qsizetype(to - from);
    for (qsizetype i = 0; i < within && i + 1 < bytes.size(); ++i) {
        if (bytes[i] == '\r' && bytes[i + 1] == '\n')
            ++pairs;
    }
    return pairs;
}

qint64 LogOffsets::pairsBetween(qint64 from, qint64 to) const
{
    // Beyond this length there is at least one whole stretch between the two ends. With stretches
    // of 100, 50 to 350 reads bytes 50 to 100 and 300 to 350 and takes stretches 1 and 2 from the
    // counts.
    if (to - from <= 2 * StretchBytes)
        return pairsInBytes(from, to);
    const qint64 first = stretchOf(from, StretchBytes) + 1;
    const qint64 last = stretchOf(to, StretchBytes);
    qint64 pairs = pairsInBytes(from, first * StretchBytes) + pairsInBytes(last * StretchBytes, to);
    for (qint64 k = first; k < last; ++k)
        pairs += countOf(k);
    return pairs;
}

qint64 LogOffsets::offsetOf(qint64 position) const
{
    const qint64 top = m_text.lineStart(0);
    position = std::clamp(position, top, top + m_text.size());
    return position - top - pairsBetween(top, position);
}

// The inverse of offsetOf(): the offset of a pair gives the position of its CR, and offsets out of
// range give the top or the bottom.
qint64 LogOffsets::positionOf(qint64 offset) const
{
    const qint64 top = m_text.lineStart(0);
    const qint64 bottom = top + m_text.size();
    if (offset <= 0)
        return top;
    if (offset >= characterCount())
        return bottom;
    // Whole stretches first, then the bytes of the one that holds it.
    qint64 position = top;
    qint64 at = 0; // the offset of position
    qint64 k = stretchOf(top, StretchBytes) + 1;
    if (k * StretchBytes < bottom) {
        const qint64 head = k * StretchBytes - top - pairsInBytes(top, k * StretchBytes);
        // If the offset lies before the first stretch boundary, the scan below starts at the top
        // instead.
        if (head <= offset) {
            position = k * StretchBytes;
            at = head;
            while ((k + 1) * StretchBytes <= bottom) {
                const qint64 stretch = StretchBytes - countOf(k);
                if (at + stretch > offset)
                    break;
                at += stretch;
                ++k;
                position = k * StretchBytes;
            }
        }
    }
    // One byte more than a stretch, so that a CR in its last byte is seen together with its LF.
    const QByteArray bytes = m_text.bytes(position, std::min(bottom, position + StretchBytes + 1));
    qsizetype i = 0;
    // A stretch can begin with the LF of a pair whose CR ends the one before.
    if (position > top && bytes.startsWith('\n') && m_text.bytes(position - 1, position) == "\r") {
        // The pair is counted with its CR, so at is here the offset of that CR, one byte back.
        // Otherwise the LF is skipped, and the scan goes on with the next character.
        if (at == offset)
            return position - 1;
        ++at;
        i = 1;
    }
    for (; i < bytes.size(); ++i) {
        if (at == offset)
            return position + i;
        if (bytes[i] == '\r' && i + 1 < bytes.size() && bytes[i + 1] == '\n')
            ++i;
        ++at;
    }
    return std::min(bottom, position + bytes.size());
}
