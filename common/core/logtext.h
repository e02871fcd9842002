// The exact text of a log view, kept in wire bytes, with an index of its lines.
//
// A log only ever becomes "new text + old log + more text"; both ends grow in
// time proportional to what is added, however long the log has become.
// Every byte has a fixed position: text put in front takes the positions
// below the old first byte, so nothing already stored ever moves.
#pragma once

#include "sharedbytes.h"

#include <QByteArray>

#include <deque>
#include <vector>

class LogText
{
public:
    // The text becomes head, then the old text, then tail. Returns by how
    // many lines the old text moved down.
    qsizetype wrap(QByteArrayView head, QByteArrayView tail);

    QByteArray toBytes() const;
    // The whole text as stretches of its own buffers, for sending without a
    // copy; the bytes of a position never change once written.
    std::vector<SharedBytes> pieces() const;
    qsizetype size() const { return qsizetype(m_bottom - m_top); }
    bool isEmpty() const { return m_top == m_bottom; }

    // Lines as a reader sees them: a CR LF, a lone CR or a lone LF ends one.
    // The text after the last line break is a line too, also when empty.
    qsizetype lineCount() const { return qsizetype(m_lineStarts.size()); }
    // Line index without its line break, at most maxBytes of it.
    QByteArray line(qsizetype index, qsizetype maxBytes) const;
    qsizetype lineLength(qsizetype index) const;
    // Where line index begins. A position never moves, so it names the line.
    qint64 lineStart(qsizetype index) const { return m_lineStarts[std::size_t(index)]; }

    // The bytes at the positions [from, to), which lie within the text: the
    // text begins at lineStart(0) and holds size() bytes.
    QByteArray bytes(qint64 from, qint64 to) const;

private:
    static constexpr qsizetype BlockSize = 64 * 1024;

    // Bytes put in front. A block fills from its end towards its start and
    // holds the positions [end - used, end).
    struct Block
    {
        QByteArray bytes;
        qsizetype begin; // first used byte in bytes
        qint64 end;
    };
    // Bytes put after; repeats of the same tail are counted, not stored again.
    struct Run
    {
        QByteArray bytes;
        qint64 count;
        qint64 start;
    };

    void prepend(QByteArrayView head);
    void append(QByteArrayView tail);
    void copy(qint64 from, qint64 to, char *out) const;
    char at(qint64 position) const;
    qint64 lineEnd(qsizetype index) const;

    std::vector<Block> m_front; // back() holds the top of the text
    std::vector<Run> m_back;
    qint64 m_top = 0; // position of the first byte
    qint64 m_bottom = 0; // position after the last byte
    std::deque<qint64> m_lineStarts {0};
};
