// How the log view cuts its lines for showing. A line of up to SegmentBytes
// is one segment; a longer one is cut into segments of about SegmentBytes,
// each ending after a space where one is near its end, so that however long
// a line is, only the segments in sight are ever laid out. The scroll bar
// counts segments: any segment can stand at the top. A cut ends a row where
// the row could have gone on, so cuts are made seldom: every 4 KB, about 40
// rows of the windows' log views.
//
// Only the lines longer than a segment are recorded, by where they begin; a
// log of ordinary lines costs nothing here.
#pragma once

#include "logtext.h"

#include <vector>

class LogSegments
{
public:
    static constexpr qsizetype SegmentBytes = 4096;
    // How far back from a cut a space is looked for.
    static constexpr qsizetype CutSearchBytes = 128;

    explicit LogSegments(const LogText &text) : m_text(text) { }

    struct Segment
    {
        qsizetype line = -1;
        qsizetype index = 0; // within its line
        qint64 start = 0;
        qint64 end = 0; // the line break is in no segment
        bool isValid() const { return line >= 0; }
        bool operator==(const Segment &) const = default;
    };

    // What the text was before a change; update() takes it after the change.
    struct Mark
    {
        qint64 top;
        qsizetype lineCount;
        qint64 lastLineStart;
    };
    Mark mark() const;
    // The text has become head + old text + tail; movedLines is what
    // LogText::wrap() returned. Costs the head and the tail.
    void update(const Mark &before, QByteArrayView head, QByteArrayView tail, qsizetype movedLines);

    qsizetype count() const;
    Segment at(qsizetype number) const;
    qsizetype numberOf(const Segment &segment) const;
    // The segment that holds position; a line break belongs to the line it ends.
    Segment containing(qint64 position) const;
    Segment next(const Segment &segment) const;
    Segment previous(const Segment &segment) const;
    Segment lineSegment(qsizetype line, qsizetype index) const;
    qsizetype segmentsOf(qsizetype line) const;

    // The line that holds position.
    qsizetype lineAt(qint64 position) const;

private:
    struct LongLine
    {
        qint64 start;
        qint64 length;
        qsizetype extra; // segments beyond the first
    };
    static qsizetype segmentsFor(qint64 length);
    qint64 cut(qint64 lineStart, qint64 lineLength, qsizetype index) const;
    void addLong(std::vector<LongLine> &to, qint64 start, qint64 length) const;
    void addLongLines(std::vector<LongLine> &to, QByteArrayView head, qint64 top) const;
    void eraseFrom(qint64 start);
    const std::vector<qsizetype> &extraBefore() const;

    const LogText &m_text;
    std::vector<LongLine> m_long; // in the text's order
    mutable std::vector<qsizetype> m_extraBefore; // [i]: extra segments of m_long[0..i)
    mutable bool m_extraDue = false;
};
