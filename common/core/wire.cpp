#include "wire.h"

#include "cp1252.h"

#include <algorithm>
#include <cstring>

namespace Wire {

namespace {

constexpr char TimePrefix[] = "Klockan: ";
constexpr char DatePrefix[] = "Datum: ";

QByteArray command(const char *code)
{
    return QByteArray(1, CommandMarker) + code;
}

// Whether text begins with CommandMarker and one of the four codes.
bool beginsKnownCommand(QByteArrayView text)
{
    const Command kind = commandOf(text.first(std::min<qsizetype>(4, text.size())));
    return kind != Command::ChatLine && kind != Command::Unknown;
}

} // namespace

QByteArray nameAnnouncement(const QString &userName)
{
    return command("anv:") + Cp1252::encode(userName);
}

QByteArray logRequest()
{
    return command("log");
}

QByteArray timeRequest()
{
    return command("tim");
}

QByteArray dateRequest()
{
    return command("dat");
}

QByteArray chatLine(const QString &text)
{
    return Cp1252::encode(text);
}

QByteArray goodbyeLine()
{
    return Cp1252::encode(u"Hej då");
}

QByteArray relayFrame(const QByteArray &name, const QByteArray &text)
{
    QByteArray frame;
    frame.reserve(name.size() + text.size() + 6);
    // Both parts go in as bytes already encoded; nothing converts them here.
    frame.append(name).append(": ").append(LineBreak).append(text).append(LineBreak);
    return frame;
}

QByteArray timeReply(const QString &timeText)
{
    return TimePrefix + Cp1252::encode(timeText);
}

QByteArray dateReply(const QString &dateText)
{
    return DatePrefix + Cp1252::encode(dateText);
}

QByteArray shutdownNotice()
{
    return Cp1252::encode(u"Server: Servern stängs nu");
}

QByteArray logEntry(const QByteArray &name, const QByteArray &text)
{
    return relayFrame(name, text);
}

Command commandOf(QByteArrayView message)
{
    if (message.isEmpty() || message.front() != CommandMarker)
        return Command::ChatLine;
    // A marker alone gives an empty code, hence Unknown. Bytes past the third are ignored: "timer"
    // counts as "tim".
    const QByteArrayView code = message.sliced(1, std::min<qsizetype>(3, message.size() - 1));
    if (code == "anv")
        return Command::Name;
    if (code == "tim")
        return Command::Time;
    if (code == "log")
        return Command::Log;
    if (code == "dat")
        return Command::Date;
    return Command::Unknown;
}

QByteArrayView firstMessageOf(QByteArrayView read)
{
    // Chat text is never split, even if it contains a command.
    if (commandOf(read) == Command::ChatLine)
        return read;
    // Marker, "anv:Bo", marker, "tim" is cut at index 7; a marker before an unknown code stays in
    // the message.
    for (qsizetype i = 1; i < read.size(); ++i) {
        if (read[i] == CommandMarker && beginsKnownCommand(read.sliced(i)))
            return read.first(i);
    }
    return read;
}

namespace {

// A time or date reply, or the shutdown notice, as the last line of a read.
bool isReplyLine(QByteArrayView line)
{
    if (line.size() > ServerMessageEnds::MaxReplyLine || line.contains('\r') || line.contains('\n'))
        return false;
    return line == shutdownNotice() || line.startsWith(TimePrefix) || line.startsWith(DatePrefix);
}

} // namespace

QByteArrayView firstServerMessageOf(QByteArrayView read)
{
    if (read.endsWith("\r\n\r\n"))
        return read;
    const qsizetype nameEnd = read.indexOf("\r\n");
    if (nameEnd < 2 || read.sliced(nameEnd - 2, 2) != ": ")
        return read;
    const qsizetype textStart = nameEnd + 2;
    for (qsizetype line = textStart; line < read.size();) {
        const qsizetype end = read.indexOf("\r\n", line);
        if (end < 0)
            return line > textStart && isReplyLine(read.sliced(line)) ? read.first(line) : read;
        if (line > textStart && end - line >= 2 && read.sliced(end - 2, 2) == ": ")
            return read.first(line);
        line = end + 2;
    }
    return read;
}

QByteArray announcedName(QByteArrayView message)
{
    // Five bytes are the marker and "anv:"; a message no longer than that gives an empty name.
    return message.size() > 5 ? message.sliced(5).toByteArray() : QByteArray();
}

void ServerMessageEnds::begin()
{
    m_size = 0;
    m_entryHeads = 0;
    m_pairEnd = -1;
    m_run = 0;
    m_logRun = {};
    m_lastRun = {};
    m_tailSize = 0;
}

void ServerMessageEnds::endRun()
{
    if (m_run >= 2) {
        m_lastRun = {m_pairEnd + 1, m_run, m_entryHeads};
        if (endsLog(m_run, m_entryHeads))
            m_logRun = m_lastRun;
    }
    m_run = 0;
}

void ServerMessageEnds::add(QByteArrayView bytes)
{
    const char *const data = bytes.data();
    const qsizetype size = bytes.size();
    // A byte at a place in the message: of these bytes, or of the tail
    // kept of those before.
    auto at = [&](qsizetype place) -> char {
        const qsizetype i = place - m_size;
        if (i >= 0)
            return data[i];
        return m_tailSize + i >= 0 ? m_tail[m_tailSize + i] : '\0';
    };
    // Only the line feeds are looked at one by one: each ends a pair or
    // stands alone, and a pair may end a head.
    for (qsizetype i = 0; i < size; ++i) {
        const void *found = std::memchr(data + i, '\n', std::size_t(size - i));
        if (!found)
            break;
        i = static_cast<const char *>(found) - data;
        const qsizetype place = m_size + i;
        if (at(place - 1) != '\r')
            continue;
        if (m_pairEnd != place - 2)
            endRun();
        ++m_run;
        m_pairEnd = place;
        if (at(place - 3) == ':' && at(place - 2) == ' ')
            ++m_entryHeads;
    }
    m_size += size;
    // A run that other bytes follow is over, unless a CR that may begin its
    // next pair is all of them.
    if (m_run > 0 && m_pairEnd < m_size - 1
        && !(m_pairEnd == m_size - 2 && (size > 0 ? data[size - 1] : '\0') == '\r'))
        endRun();

    const qsizetype kept = std::min<qsizetype>(size, MaxReplyLine);
    const qsizetype stay = std::min(m_tailSize, MaxReplyLine - kept);
    std::memmove(m_tail, m_tail + m_tailSize - stay, std::size_t(stay));
    std::memcpy(m_tail + stay, data + size - kept, std::size_t(kept));
    m_tailSize = stay + kept;
}

qsizetype ServerMessageEnds::trailingBreaks() const
{
    return m_pairEnd == m_size - 1 ? m_run : 0;
}

qsizetype ServerMessageEnds::logEnd() const
{
    if (m_logRun.end >= 0)
        return m_logRun.end;
    if (m_lastRun.end >= 0 && m_entryHeads - m_lastRun.headsBefore >= FramesAfterLog)
        return m_lastRun.end;
    return -1;
}

bool ServerMessageEnds::mayEndHere() const
{
    const qsizetype breaks = trailingBreaks();
    if (breaks == 0) {
        // The last line, if it is short enough to be a reply.
        const qsizetype line = m_size - (m_pairEnd + 1);
        return line <= m_tailSize && isReplyLine(QByteArrayView(m_tail + m_tailSize - line, line));
    }
    if (!m_expectingLog || m_entryHeads < 2)
        return true;
    return endsLog(breaks, m_entryHeads) || logEnd() >= 0;
}

qsizetype ServerMessageEnds::firstMessageLength() const
{
    if (!m_expectingLog || m_entryHeads < 2 || endsLog(trailingBreaks(), m_entryHeads))
        return -1;
    return logEnd();
}

void ServerMessageEnds::handedOn()
{
    // The log reply is the message that the rule above held, or one that
    // looked like a reply of one entry.
    if (m_entryHeads >= 2 || (m_entryHeads == 1 && trailingBreaks() >= 2))
        m_expectingLog = false;
    begin();
}

} // namespace Wire
