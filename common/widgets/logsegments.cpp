/*
 * Numbers the log's lines and the pieces of its long lines in one sequence, and turns numbers into
 * byte ranges and back. Only lines of more than 4096 bytes have a record in m_long, sorted by
 * start; any other line's number is its index plus the extra segments recorded above it. update()
 * keeps the records in step with the text and needs a mark() taken before the text changed.
 * count(), at() and numberOf() read the sums that extraBefore() renews once records have changed.
 * Cuts are not stored: cut() works them out from the line's bytes each time.
 */
#include "logsegments.h"

#include <algorithm>
#include <cstring>

namespace {

bool isLineBreak(char c)
{
    return c == '\r' || c == '\n';
}

// Where the first line break at or after from is, or size: memchr skips a
// pasted megabyte's line at memory speed.
qsizetype nextBreak(const unsigned char *bytes, qsizetype from, qsizetype size)
{
    if (from >= size)
        return size;
    const std::size_t left = std::size_t(size - from);
    const void *lf = std::memchr(bytes + from, '\n', left);
    const qsizetype lfAt = lf ? qsizetype(static_cast<const unsigned char *>(lf) - bytes) : size;
    // Only the bytes before the LF are searched for a CR, so the earlier of the two wins.
    const void *cr = std::memchr(bytes + from, '\r', std::size_t(lfAt - from));
    return cr ? qsizetype(static_cast<const unsigned char *>(cr) - bytes) : lfAt;
}

// Where the line that holds the byte before from begins.
qsizetype lineStartBefore(const unsigned char *bytes, qsizetype from)
{
    // Only the bytes after the last LF can hold a later CR. With from = 0 both searches read
    // nothing and the line starts at 0.
    const void *lf = memrchr(bytes, '\n', std::size_t(from));
    const qsizetype after = lf ? qsizetype(static_cast<const unsigned char *>(lf) - bytes) + 1 : 0;
    const void *cr = memrchr(bytes + after, '\r', std::size_t(from - after));
    return cr ? qsizetype(static_cast<const unsigned char *>(cr) - bytes) + 1 : after;
}

} // namespace

qsizetype LogSegments::segmentsFor(qint64 length)
{
    // Rounds up, and gives an empty line a segment too: 4096 bytes make 1, 4097 make (4097 + 4095)
    // / 4096 = 2, 8192 still 2.
    return length <= SegmentBytes ? 1 : qsizetype((length + SegmentBytes - 1) / SegmentBytes);
}

LogSegments::Mark LogSegments::mark() const
{
    return {m_text.lineStart(0), m_text.lineCount(), m_text.lineStart(m_text.lineCount() - 1)};
}

void LogSegments::addLong(std::vector<LongLine> &to, qint64 start, qint64 length) const
{
    if (length > SegmentBytes)
        to.push_back({start, length, segmentsFor(length) - 1});
}

void LogSegments::eraseFrom(qint64 start)
{
    // m_long is sorted by start, so all records from this place on go, and a binary search finds
    // it.
    const auto first = std::partition_point(m_long.begin(), m_long.end(),
                                            [start](const LongLine &l) { return l.start < start; });
    if (first != m_long.end()) {
        m_long.erase(first, m_long.end());
        m_extraDue = true;
    }
}

void LogSegments::addLongLines(std::vector<LongLine> &to, QByteArrayView head, qint64 top) const
{
    // A line longer than a segment holds a whole probe of half a segment
    // without a line break, wherever it begins: the probes are read fast,
    // and only around one without a break are lines looked for. The head's
    // last line, when no line break ends it, is the caller's.
    constexpr qsizetype Probe = SegmentBytes / 2;
    const auto *bytes = reinterpret_cast<const unsigned char *>(head.data());
    const qsizetype size = head.size();
    qsizetype examined = 0; // lines that begin before it are done
    // Half a segment is short enough: a run without a break that holds no whole probe has at most
    // 2047 + 2047 = 4094 bytes, fewer than the 4097 of the shortest long line.
    for (qsizetype probe = 0; probe + Probe <= size; probe += Probe) {
        if (probe < examined)
            continue;
        unsigned char breaks = 0;
        for (qsizetype i = probe; i < probe + Probe; ++i)
            breaks |= static_cast<unsigned char>((bytes[i] == '\r') | (bytes[i] == '\n'));
        if (breaks)
            continue;
        const qsizetype start = lineStartBefore(bytes, probe);
        const qsizetype end = nextBreak(bytes, probe + Probe, size);
        if (end < size)
            addLong(to, top + start, end - start);
        // The probes left in this line would find it again and record it twice; they are skipped
        // up to its end.
        examined = end;
    }
}

void LogSegments::update(const Mark &before, QByteArrayView head, QByteArrayView tail,
                         qsizetype movedLines)
{
    if (!head.isEmpty()) {
        // A head without a line break at its end goes on the old first line.
        const bool joins = !isLineBreak(head.back());
        // The old first line now begins inside the head, so its record has the wrong start and
        // length. The joined line is measured anew below, at index movedLines.
        if (joins && !m_long.empty() && m_long.front().start == before.top) {
            m_long.erase(m_long.begin());
            m_extraDue = true;
        }
        std::vector<LongLine> added;
        addLongLines(added, head, m_text.lineStart(0));
        if (joins)
            addLong(added, m_text.lineStart(movedLines), m_text.lineLength(movedLines));
        // The head's lines stand above all recorded ones, and the joined line comes last among
        // them, so inserting at the front keeps m_long sorted.
        if (!added.empty()) {
            m_long.insert(m_long.begin(), added.begin(), added.end());
            m_extraDue = true;
        }
    }
    // A tail of line breaks alone, such as the server's, ends lines without
    // making any longer.
    if (std::all_of(tail.begin(), tail.end(), isLineBreak))
        return;
    const qsizetype oldLast = before.lineCount - 1 + movedLines;
    // The tail may lengthen the old last line. If that was also the first line and the head joined
    // it, it now starts earlier than the mark says; the smaller start also removes the record just
    // added for it, which the loop adds again.
    eraseFrom(std::min(before.lastLineStart, m_text.lineStart(oldLast)));
    for (qsizetype line = oldLast; line < m_text.lineCount(); ++line)
        addLong(m_long, m_text.lineStart(line), m_text.lineLength(line));
    m_extraDue = true;
}

const std::vector<qsizetype> &LogSegments::extraBefore() const
{
    // The size differs on the very first call, when nothing is due yet but the sums are still
    // empty. Extras of 2 and 1 give {0, 2, 3}; the last entry is the total.
    if (m_extraDue || m_extraBefore.size() != m_long.size() + 1) {
        m_extraBefore.resize(m_long.size() + 1);
        qsizetype sum = 0;
        for (std::size_t i = 0; i < m_long.size(); ++i) {
            m_extraBefore[i] = sum;
            sum += m_long[i].extra;
        }
        m_extraBefore.back() = sum;
        m_extraDue = false;
    }
    return m_extraBefore;
}

qsizetype LogSegments::count() const
{
    return m_text.lineCount() + extraBefore().back();
}

qsizetype LogSegments::lineAt(qint64 position) const
{
    qsizetype low = 0;
    qsizetype high = m_text.lineCount();
    while (high - low > 1) {
        const qsizetype middle = low + (high - low) / 2;
        if (m_text.lineStart(middle) <= position)
            low = middle;
        else
            high = middle;
    }
    return low;
}

qint64 LogSegments::cut(qint64 lineStart, qint64 lineLength, qsizetype index) const
{
    if (index <= 0)
        return lineStart;
    if (index >= segmentsFor(lineLength))
        return lineStart + lineLength;
    const qint64 nominal = lineStart + qint64(index) * SegmentBytes;
    const QByteArray before = m_text.bytes(nominal - CutSearchBytes, nominal);
    const qsizetype space = before.lastIndexOf(' ');
    // A cut lies 0 to 127 bytes before its nominal place, so cuts stay in order and a segment
    // holds at most 4096 + 127 = 4223 bytes. For a space at 100 of the 128 bytes searched, the cut
    // is 27 bytes early.
    return space < 0 ? nominal : nominal - CutSearchBytes + space + 1;
}

qsizetype LogSegments::segmentsOf(qsizetype line) const
{
    return segmentsFor(m_text.lineLength(line));
}

LogSegments::Segment LogSegments::lineSegment(qsizetype line, qsizetype index) const
{
    const qint64 start = m_text.lineStart(line);
    const qint64 length = m_text.lineLength(line);
    index = std::clamp<qsizetype>(index, 0, segmentsFor(length) - 1);
    return {line, index, cut(start, length, index), cut(start, length, index + 1)};
}

qsizetype LogSegments::numberOf(const Segment &segment) const
{
    const qint64 start = m_text.lineStart(segment.line);
    // Counts the long lines above this one; the line itself is left out, as its own extras are
    // covered by segment.index.
    const auto records = std::partition_point(
        m_long.begin(), m_long.end(), [start](const LongLine &l) { return l.start < start; });
    return segment.line + extraBefore()[std::size_t(records - m_long.begin())] + segment.index;
}

LogSegments::Segment LogSegments::at(qsizetype number) const
{
    // The clamp needs count() to be at least 1, that is, a text with at least one line.
    number = std::clamp<qsizetype>(number, 0, count() - 1);
    const std::vector<qsizetype> &before = extraBefore();
    // The first segment of the long line k is its line's number plus the
    // extra segments of the long lines above it.
    auto first = [&](std::size_t k) { return lineAt(m_long[k].start) + before[k]; };
    std::ptrdiff_t low = -1;
    std::ptrdiff_t high = std::ptrdiff_t(m_long.size());
    while (high - low > 1) {
        const std::ptrdiff_t middle = low + (high - low) / 2;
        if (first(std::size_t(middle)) <= number)
            low = middle;
        else
            high = middle;
    }
    if (low < 0)
        return lineSegment(number, 0);
    const LongLine &longLine = m_long[std::size_t(low)];
    const qsizetype line = lineAt(longLine.start);
    const qsizetype firstNumber = line + before[std::size_t(low)];
    if (number <= firstNumber + longLine.extra)
        return lineSegment(line, number - firstNumber);
    return lineSegment(line + 1 + (number - firstNumber - longLine.extra - 1), 0);
}

LogSegments::Segment LogSegments::containing(qint64 position) const
{
    const qsizetype line = lineAt(position);
    const qint64 start = m_text.lineStart(line);
    const qint64 length = m_text.lineLength(line);
    const qsizetype segments = segmentsFor(length);
    qsizetype index = 0;
    if (segments > 1) {
        index = qsizetype(std::clamp<qint64>((position - start) / SegmentBytes, 0, segments - 1));
        // The division assumes nominal cuts, but a cut may be up to 127 bytes earlier: with a cut
        // at 4069, byte 4080 divides to 0 and belongs to 1. Cuts are never late, so one step
        // forward is enough.
        if (index + 1 < segments && position >= cut(start, length, index + 1))
            ++index;
    }
    return {line, index, cut(start, length, index), cut(start, length, index + 1)};
}

LogSegments::Segment LogSegments::next(const Segment &segment) const
{
    if (!segment.isValid())
        return {};
    if (segment.index + 1 < segmentsOf(segment.line))
        return lineSegment(segment.line, segment.index + 1);
    if (segment.line + 1 < m_text.lineCount())
        return lineSegment(segment.line + 1, 0);
    return {};
}

LogSegments::Segment LogSegments::previous(const Segment &segment) const
{
    if (!segment.isValid())
        return {};
    if (segment.index > 0)
        return lineSegment(segment.line, segment.index - 1);
    if (segment.line > 0)
        return lineSegment(segment.line - 1, segmentsOf(segment.line - 1) - 1);
    return {};
}
