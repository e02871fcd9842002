// The exact text of a log view, kept in wire bytes, with an index of its lines.
//
// A log only ever becomes "new text + old log + more text"; both ends grow in
// time proportional to what is added, however long the log has become.
// Every byte has a fixed position: text put in front takes the positions
// below the old first byte, so nothing already stored ever moves.
//
// Memory follows the bytes, whatever they are: the bytes put in front fill
// blocks to the last byte, and the line index keeps one anchor (16 bytes)
// for at most every AnchorLines line breaks or AnchorBytes bytes, so a text
// of nothing but line breaks costs little more than the text itself. A line
// is found from the anchor before it by reading at most about that much.
#pragma once

#include "sharedbytes.h"

#include <QByteArray>

#include <deque>
#include <vector>

class LogText
{
public:
    // Whoever shows the text (a log view) hears of every change, just before
    // and just after it; moved is by how many lines the old text moved down.
    class Observer
    {
    public:
        virtual void aboutToWrap(QByteArrayView head, QByteArrayView tail) = 0;
        virtual void wrapped(QByteArrayView head, QByteArrayView tail, qsizetype moved) = 0;

    protected:
        ~Observer() = default;
    };

    LogText() = default;
    // A log is the one conversation: views and replies share it, never copy it.
    LogText(const LogText &) = delete;
    LogText &operator=(const LogText &) = delete;

    // At most one; nullptr for none.
    void setObserver(Observer *observer) { m_observer = observer; }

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
    qsizetype lineCount() const { return qsizetype(m_lastBreak - m_firstBreak + 2); }
    // Line index without its line break, at most maxBytes of it.
    QByteArray line(qsizetype index, qsizetype maxBytes) const;
    qsizetype lineLength(qsizetype index) const;
    // Where line index begins. A position never moves, so it names the line.
    qint64 lineStart(qsizetype index) const;

    // How far apart the anchors of the line index are at most, in line
    // breaks and in bytes.
    static constexpr qint64 AnchorLines = 128;
    static constexpr qint64 AnchorBytes = 4096;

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
        // A block's worth of repeats, made for the first reply that needs it.
        mutable QByteArray repeats = {};
    };

    // Line breaks are numbered in text order; the numbers of those already
    // there never change (those put in front count down). A break is known
    // by its last byte: the LF of a CR LF, or the lone CR or LF.
    //
    // An anchor: the first break at or after position is number ordinal.
    // Every break lies within AnchorLines breaks and about AnchorBytes bytes
    // after the last anchor before it, or after the top of the text.
    struct Anchor
    {
        qint64 position;
        qint64 ordinal;
    };

    void prepend(QByteArrayView head);
    void append(QByteArrayView tail);
    // The anchor that break `ordinal` is found from.
    Anchor anchorFor(qint64 ordinal) const;
    // The position of the last byte of break ordinal.
    qint64 breakAt(qint64 ordinal) const;
    void remember(qint64 ordinal, qint64 position) const;
    static bool tooFar(const Anchor &from, qint64 position, qint64 ordinal);
    // Calls each(data, size, position) for the stretches of the text from
    // position from on, in order, until it returns false.
    template<typename Each> void forEachSpan(qint64 from, Each each) const;
    void copy(qint64 from, qint64 to, char *out) const;
    char at(qint64 position) const;
    qint64 lineEnd(qsizetype index) const;

    std::vector<Block> m_front; // back() holds the top of the text
    std::vector<Run> m_back;
    qint64 m_top = 0; // position of the first byte
    qint64 m_bottom = 0; // position after the last byte

    qint64 m_firstBreak = 0; // number of the first line break
    qint64 m_lastBreak = -1; // of the last; one less than the first when none
    std::deque<Anchor> m_anchors;
    // The last byte of the last break before the first anchor, while there is one.
    qint64 m_leadEnd = 0;
    // The two breaks found last, the newer first: a reader of lines in sight
    // asks for a line's start and end, then the next line's, so reading goes
    // on from there instead of from the anchor.
    struct Found
    {
        qint64 ordinal = 0;
        qint64 position = 0;
        bool valid = false;
    };
    mutable Found m_found[2];
    Observer *m_observer = nullptr;
};
