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

// The first message of what the client read from its server. Frames that
// the network joined are taken one at a time: a line that ends in ": " (the
// name line of a frame) begins the next, once the one before has had a line
// of its own, and so does a time or date reply or the shutdown notice that
// ends the read. What ends in a blank line (a log reply, or a frame whose
// text ends in one) and what does not begin as a frame is one message. A
// frame whose text has a line of its own that ends in ": " is taken as two.
QByteArrayView firstServerMessageOf(QByteArrayView read);

// The name of a name announcement: characters 6 to the end; character 5 is
// not examined.
QByteArray announcedName(QByteArrayView message);

// Where what a server sends can end, told from the forms of its messages,
// for the client's socket. A relay frame ends in CR LF; the time and date
// replies and the shutdown notice end in their own texts. Anything else, a
// piece that ends in the middle of a line above all, cannot be whole.
//
// A log reply is entries of a frame's form followed by one CR LF each, so
// that it ends in a run of at least one more CR LF than it has entries: a
// piece of it that ends after an entry looks like frames. So until the log
// reply has come, a message with two entry heads (": " CR LF) or more ends
// only after such a run, one that is long enough for the heads before it
// less the few frames that may have come just before the reply in the same
// read (FramesBeforeLog), or one that three heads or more have followed:
// the frames said after the reply, which the kernel joined to its last
// segment. Those are a message of their own: the reply ends after the run.
// The bytes are looked at once, as they come, so that a log reply of many
// megabytes costs one pass.
class ServerMessageEnds final : public MessageBoundary
{
public:
    // The log request has gone.
    void expectLogReply() { m_expectingLog = true; }
    bool expectingLogReply() const { return m_expectingLog; }

    void begin() override;
    void add(QByteArrayView bytes) override;
    bool mayEndHere() const override;
    qsizetype firstMessageLength() const override;
    void handedOn() override;

    // The longest time or date reply that ends a message: their texts are a
    // few characters of the server's regional format.
    static constexpr qsizetype MaxReplyLine = 64;
    static constexpr qsizetype FramesBeforeLog = 4;
    static constexpr qsizetype FramesAfterLog = 3;

private:
    // A run of two CR LF pairs or more that has ended: where, how long, and
    // the entry heads before it.
    struct Run
    {
        qsizetype end = -1;
        qsizetype pairs = 0;
        qsizetype headsBefore = 0;
    };
    static bool endsLog(qsizetype pairs, qsizetype headsBefore)
    {
        return pairs >= 2 && headsBefore <= pairs - 1 + FramesBeforeLog;
    }
    void endRun();
    qsizetype trailingBreaks() const;
    // Where the log reply ended, if it has, and more came after it.
    qsizetype logEnd() const;

    bool m_expectingLog = false;
    qsizetype m_size = 0;
    // ": " CR LF, which stands after the name in every frame and entry.
    qsizetype m_entryHeads = 0;
    // The last CR LF pair (where its LF stands) and the run of pairs that it
    // ends, one right after the other.
    qsizetype m_pairEnd = -1;
    qsizetype m_run = 0;
    // The last run that ends a log reply, and the last long run of all.
    Run m_logRun;
    Run m_lastRun;
    // The last bytes that came: the end of a pair or a head that a piece
    // cut, and the last line when it is short enough to be a reply.
    char m_tail[MaxReplyLine] = {};
    qsizetype m_tailSize = 0;
};

} // namespace Wire
