/*
 * Searches the log's bytes without regard to case by folding a copy of each stretch and running
 * memmem over it. needle must prepare the search text, since it is compared with folded bytes as
 * it stands. forward and backward go through the log from a position and wrap round once, while
 * within collects the matches that touch a range. Results are log positions, which holds because
 * folding keeps every byte in its place.
 */
#include "logsearch.h"

#include "cp1252.h"

#include <algorithm>
#include <cstring>

namespace {

constexpr qint64 StretchBytes = 1024 * 1024;

// Where in bytes the first match of needle starts in [from, limit); -1 when none does.
qsizetype firstIn(const QByteArray &bytes, QByteArrayView needle, qsizetype from, qsizetype limit)
{
    // limit bounds where a match starts, not where it ends. With from 0, limit 4 and a needle of 3
    // bytes, 6 bytes are searched, and the last possible start is 3.
    if (from >= limit)
        return -1;
    const void *found =
        memmem(bytes.constData() + from,
               std::size_t(std::min(bytes.size() - from, limit - from + needle.size() - 1)),
               needle.data(), std::size_t(needle.size()));
    return found ? qsizetype(static_cast<const char *>(found) - bytes.constData()) : -1;
}

QByteArray folded(const LogText &text, qint64 from, qint64 to)
{
    QByteArray bytes = text.bytes(from, to);
    LogSearch::fold(bytes.data(), bytes.size());
    return bytes;
}

// The first match starting in [from, to).
std::optional<qint64> firstBetween(const LogText &text, QByteArrayView needle, qint64 from,
                                   qint64 to)
{
    const qint64 bottom = text.lineStart(0) + text.size();
    for (qint64 start = from; start < to; start += StretchBytes) {
        const qint64 limit = std::min(to, start + StretchBytes);
        // Reads needle.size() - 1 bytes into the next stretch, so a match across the border is
        // found, and only by the stretch it starts in.
        const qint64 end = std::min(bottom, limit + needle.size() - 1);
        // Too little text is left for a match, and further on there is even less.
        if (end - start < needle.size())
            break;
        const QByteArray bytes = folded(text, start, end);
        const qsizetype found = firstIn(bytes, needle, 0, qsizetype(limit - start));
        if (found >= 0)
            return start + found;
    }
    return std::nullopt;
}

// The last match starting in [from, to).
std::optional<qint64> lastBetween(const LogText &text, QByteArrayView needle, qint64 from,
                                  qint64 to)
{
    const qint64 bottom = text.lineStart(0) + text.size();
    for (qint64 limit = to; limit > from; limit -= StretchBytes) {
        const qint64 start = std::max(from, limit - StretchBytes);
        const qint64 end = std::min(bottom, limit + needle.size() - 1);
        // Not a break as in firstBetween: a stretch further up has more text after it.
        if (end - start < needle.size())
            continue;
        const QByteArray bytes = folded(text, start, end);
        qsizetype last = -1;
        // memmem only goes forwards, so the last match is reached through all the earlier ones.
        // Going on at found + 1 keeps overlapping ones: "aa" in "aaa" is found at 0 and then at 1.
        for (qsizetype found = firstIn(bytes, needle, 0, qsizetype(limit - start)); found >= 0;
             found = firstIn(bytes, needle, found + 1, qsizetype(limit - start)))
            last = found;
        if (last >= 0)
            return start + last;
    }
    return std::nullopt;
}

} // namespace

namespace LogSearch {

void fold(char *bytes, qsizetype size)
{
    // The code page's capitals and their small letters: A-Z and À-Þ but ×
    // 0x20 apart, Š Œ Ž 0x10, Ÿ 0x60. Branch-free, so that it becomes vector code.
    auto *b = reinterpret_cast<unsigned char *>(bytes);
    for (qsizetype i = 0; i < size; ++i) {
        const unsigned char c = b[i];
        // The unsigned difference wraps for bytes below 'A', so one comparison checks both ends of
        // the range.
        const unsigned char ascii = static_cast<unsigned char>(c - 'A') < 26;
        // Ö, 0xD6, is 0x16 above 0xC0 and becomes 0xF6; ß, 0xDF, is 0x1F above and stays as it is.
        const unsigned char latin = (static_cast<unsigned char>(c - 0xC0) < 0x1F) & (c != 0xD7);
        const unsigned char high = (c == 0x8A) | (c == 0x8C) | (c == 0x8E);
        const unsigned char yDiaeresis = c == 0x9F;
        b[i] = static_cast<unsigned char>(c + ((ascii | latin) << 5) + (high << 4)
                                          + yDiaeresis * 0x60);
    }
}

QByteArray needle(const QString &text)
{
    QByteArray bytes = Cp1252::encode(text);
    // A character outside the code page does not survive the round trip. The empty needle then
    // makes the searches find nothing, rather than something similar.
    if (Cp1252::decode(bytes) != text)
        return {};
    fold(bytes.data(), bytes.size());
    return bytes;
}

std::optional<qint64> forward(const LogText &text, QByteArrayView needle, qint64 from)
{
    if (needle.isEmpty())
        return std::nullopt;
    const qint64 top = text.lineStart(0);
    const qint64 bottom = top + text.size();
    from = std::clamp(from, top, bottom);
    const std::optional<qint64> found = firstBetween(text, needle, from, bottom);
    // The second round covers the starts before from; such a match may still reach past it.
    return found ? found : firstBetween(text, needle, top, from);
}

std::optional<qint64> backward(const LogText &text, QByteArrayView needle, qint64 before)
{
    if (needle.isEmpty())
        return std::nullopt;
    const qint64 top = text.lineStart(0);
    const qint64 bottom = top + text.size();
    before = std::clamp(before, top, bottom);
    const std::optional<qint64> found = lastBetween(text, needle, top, before);
    // A match that starts at before itself is found only now, so a lone match is found again.
    return found ? found : lastBetween(text, needle, before, bottom);
}

std::vector<qint64> within(const LogText &text, QByteArrayView needle, qint64 from, qint64 to,
                           qint64 limitFrom, qint64 limitTo)
{
    std::vector<qint64> starts;
    if (needle.isEmpty())
        return starts;
    // With a needle of 4 bytes and the range [10, 20), bytes 7 to 22 are read: a match at 7 still
    // covers 10, and one at 19 still begins inside.
    const qint64 start = std::max(limitFrom, from - needle.size() + 1);
    const qint64 end = std::min(limitTo, to + needle.size() - 1);
    if (end - start < needle.size())
        return starts;
    const QByteArray bytes = folded(text, start, end);
    for (qsizetype found = firstIn(bytes, needle, 0, bytes.size()); found >= 0;
         found = firstIn(bytes, needle, found + 1, bytes.size()))
        starts.push_back(start + found);
    return starts;
}

} // namespace LogSearch
