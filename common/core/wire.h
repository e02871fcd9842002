// Every message that klient and server exchange, in its exact form.
//
// Messages are Windows-1252 text with no framing: whatever one read delivers is
// one message. Builders return the bytes to hand to SocketComponent::SendData().
#pragma once

#include <QByteArray>
#include <QString>

namespace Wire {

// Opens every command message.
inline constexpr char CommandMarker = '\x01';

// The line break of every message and of the logs.
inline constexpr char LineBreak[] = "\r\n";

// Client to server.
QByteArray nameAnnouncement(const QString &userName);
QByteArray logRequest();
QByteArray timeRequest();
QByteArray dateRequest();
QByteArray chatLine(const QString &text);
QByteArray goodbyeLine();

// Server to client.
QByteArray relayFrame(const QByteArray &name, const QByteArray &text);
QByteArray timeReply(const QString &timeText);
QByteArray dateReply(const QString &dateText);
QByteArray shutdownNotice();

// The server's record of one chat line, in the log that the log reply sends:
// the same form as the relay frame.
QByteArray logEntry(const QByteArray &name, const QByteArray &text);

// How the server reads a message.
enum class Command {
    ChatLine, // anything whose first character is not CommandMarker
    Name, // "anv"
    Time, // "tim"
    Log, // "log"
    Date, // "dat"
    Unknown, // any other code: dropped
};
Command commandOf(QByteArrayView message);

// The first message of a read. Inside a command message, CommandMarker
// followed by one of the four codes begins the next command message, so that
// an announcement and a log request that arrive together are both handled;
// the rest of the read is the messages after it. A chat line is never split:
// it is the whole read.
QByteArrayView firstMessageOf(QByteArrayView read);

// The name of a name announcement: characters 6 to the end; character 5 is
// not examined.
QByteArray announcedName(QByteArrayView message);

} // namespace Wire
