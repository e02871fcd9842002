// Every message that klient and server exchange, in its exact form.
//
// Messages are Windows-1252 text with no framing: each is written with one
// send, and a receiver takes what comes as one message, the pieces of one
// that the network cut joined again (SocketComponent, ServerMessageEnds).
// Builders return the bytes to hand to SocketComponent::SendData().
#pragma once

#include "messageboundary.h"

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

// Where what a server sends can end, told from the forms of its messages,
// for the client's socket. A relay frame ends in CR LF; so does a log reply,
// whose entries are followed by one CR LF each, so that it ends in at least
// one more CR LF than it has entries. The time and date replies and the
// shutdown notice end in their own texts. Anything else, a piece that ends
// in the middle of a line above all, cannot be whole. The bytes are looked at
// once, as they come, so that a log reply of many megabytes costs one pass.
class ServerMessageEnds final : public MessageBoundary
{
public:
    // The log request has gone: until the log reply has come, a message
    // with two entry heads or more ends only where a log reply can. A relay
    // frame that comes first has one head, and ends where frames do.
    void expectLogReply() { m_expectingLog = true; }
    bool expectingLogReply() const { return m_expectingLog; }

    void begin() override;
    void add(QByteArrayView bytes) override;
    bool mayEndHere() const override;
    void handedOn() override;

    // The longest time or date reply that ends a message: their texts are a
    // few characters of the server's regional format.
    static constexpr qsizetype MaxReplyLine = 64;

private:
    bool endsInReply() const;

    bool m_expectingLog = false;
    // ": " CR LF, which stands after the name in every frame and entry.
    qsizetype m_entryHeads = 0;
    int m_headMatched = 0;
    // The CR LF pairs that end what has come, one after the other.
    qsizetype m_trailingBreaks = 0;
    qsizetype m_breaksBeforeCr = 0;
    bool m_afterCr = false;
    // The line since the last CR LF: its beginning, its length, and whether
    // a lone CR or LF stands in it.
    static constexpr qsizetype KeptOfLine = 32;
    char m_lineStart[KeptOfLine] = {};
    qsizetype m_lineLength = 0;
    bool m_lineHasBreakCharacter = false;
};

} // namespace Wire
