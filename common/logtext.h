// The exact text of a log view, kept in wire bytes.
//
// A log only ever becomes "new text + old log + more text"; both ends grow in
// time proportional to what is added, however long the log has become.
#pragma once

#include <QByteArray>

#include <vector>

class LogText
{
public:
    // The text becomes head, then the old text, then tail.
    void wrap(QByteArrayView head, QByteArrayView tail);

    QByteArray toBytes() const;
    qsizetype size() const { return m_size; }
    bool isEmpty() const { return m_size == 0; }

private:
    static constexpr qsizetype BlockSize = 64 * 1024;

    // Filled from its end towards its start; the used part is [begin, size).
    struct Block
    {
        QByteArray bytes;
        qsizetype begin;
    };
    // Repeats of the same tail are counted, not stored again.
    struct Run
    {
        QByteArray bytes;
        qsizetype count;
    };

    std::vector<Block> m_front; // back() holds the top of the text
    std::vector<Run> m_back;
    qsizetype m_size = 0;
};
