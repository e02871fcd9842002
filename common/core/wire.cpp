/*
 * Builds the byte messages of the chat, with user text encoded through Cp1252, and takes received
 * bytes apart again. firstMessageOf() finds where a command ends by asking commandOf() at each
 * later marker, and announcedName() relies on its caller having found Command::Name. No state is
 * kept between calls.
 */
#include "wire.h"

#include "cp1252.h"

#include <algorithm>

namespace Wire {

namespace {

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
    return "Klockan: " + Cp1252::encode(timeText);
}

QByteArray dateReply(const QString &dateText)
{
    return "Datum: " + Cp1252::encode(dateText);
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

QByteArray announcedName(QByteArrayView message)
{
    // Five bytes are the marker and "anv:"; a message no longer than that gives an empty name.
    return message.size() > 5 ? message.sliced(5).toByteArray() : QByteArray();
}

} // namespace Wire
