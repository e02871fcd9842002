// Character offsets in the log as it is shown: every line break is one
// character, "\n", whether it is a CR LF, a lone CR or a lone LF. Positions
// in the log (LogText's) and offsets differ by the CR LF pairs before them,
// which are counted per stretch of the text as the text grows, so that any
// offset is found without reading more than two stretches.
#pragma once

#include "logtext.h"

#include <vector>

class LogOffsets
{
public:
    explicit LogOffsets(const LogText &text) : m_text(text) { }

    struct Mark
    {
        qint64 top;
        qint64 bottom;
    };
    Mark mark() const { return {m_text.lineStart(0), m_text.lineStart(0) + m_text.size()}; }
    // The text has become head + old text + tail.
    void update(const Mark &before, QByteArrayView head, QByteArrayView tail);

    qint64 characterCount() const { return m_text.size() - m_pairs; }
    qint64 offsetOf(qint64 position) const;
    // The first position at offset (a CR LF's LF shares its CR's offset).
    qint64 positionOf(qint64 offset) const;

    // The CR LF pairs whose CR stands in [from, to).
    qint64 pairsBetween(qint64 from, qint64 to) const;

private:
    static constexpr qint64 StretchBytes = 16 * 1024;

    qint64 &countAt(qint64 position);
    qint64 countOf(qint64 stretch) const;
    qint64 pairsInBytes(qint64 from, qint64 to) const;
    void countPairs(QByteArrayView bytes, qint64 position);

    const LogText &m_text;
    // Pairs per stretch [k * StretchBytes, (k + 1) * StretchBytes), by where
    // their CR stands: m_back for k >= 0, m_front for k = -1 - i.
    std::vector<qint64> m_back;
    std::vector<qint64> m_front;
    qint64 m_pairs = 0;
};
