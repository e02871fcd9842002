#include "wire.h"

#include "cp1252.h"

#include <algorithm>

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
    if (commandOf(read) == Command::ChatLine)
        return read;
    for (qsizetype i = 1; i < read.size(); ++i) {
        if (read[i] == CommandMarker && beginsKnownCommand(read.sliced(i)))
            return read.first(i);
    }
    return read;
}

QByteArray announcedName(QByteArrayView message)
{
    return message.size() > 5 ? message.sliced(5).toByteArray() : QByteArray();
}

void ServerMessageEnds::begin()
{
    m_entryHeads = 0;
    m_headMatched = 0;
    m_trailingBreaks = 0;
    m_breaksBeforeCr = 0;
    m_afterCr = false;
    m_lineLength = 0;
    m_lineHasBreakCharacter = false;
}

void ServerMessageEnds::add(QByteArrayView bytes)
{
    static constexpr char Head[] = ": \r\n";
    for (const char c : bytes) {
        // The entry heads; ": " CR LF cannot overlap itself.
        if (c == Head[m_headMatched]) {
            if (++m_headMatched == 4) {
                ++m_entryHeads;
                m_headMatched = 0;
            }
        } else {
            m_headMatched = c == ':' ? 1 : 0;
        }

        if (c == '\n' && m_afterCr) {
            m_trailingBreaks = m_breaksBeforeCr + 1;
            m_afterCr = false;
            m_lineLength = 0;
            m_lineHasBreakCharacter = false;
            continue;
        }
        // A CR that no LF follows, or an LF on its own, is part of the line.
        if (m_afterCr || c == '\n')
            m_lineHasBreakCharacter = true;
        m_afterCr = c == '\r';
        m_breaksBeforeCr = m_afterCr ? m_trailingBreaks : 0;
        m_trailingBreaks = 0;
        if (m_lineLength < KeptOfLine)
            m_lineStart[m_lineLength] = c;
        ++m_lineLength;
    }
}

bool ServerMessageEnds::endsInReply() const
{
    if (m_afterCr || m_lineHasBreakCharacter || m_lineLength > MaxReplyLine)
        return false;
    const QByteArrayView line(m_lineStart, std::min(m_lineLength, KeptOfLine));
    return line == shutdownNotice() || line.startsWith(TimePrefix) || line.startsWith(DatePrefix);
}

bool ServerMessageEnds::mayEndHere() const
{
    if (m_trailingBreaks == 0)
        return endsInReply();
    // A log reply's last entry ends in CR LF, and one more follows for
    // each entry.
    if (m_expectingLog && m_entryHeads >= 2)
        return m_trailingBreaks >= m_entryHeads + 1;
    return true;
}

void ServerMessageEnds::handedOn()
{
    // The log reply is the message that looked like one, or the first that
    // the rule above held: it was handed on when its time was up.
    if (m_entryHeads >= 2 || (m_entryHeads >= 1 && m_trailingBreaks >= m_entryHeads + 1))
        m_expectingLog = false;
    begin();
}

} // namespace Wire
