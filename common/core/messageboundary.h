// What a program knows of where its peer's messages end.
//
// The wire has no framing, and TCP cuts a long message into segments that
// may come in several reads. The socket component joins the pieces of a
// message again where TCP's segments show a cut (SocketComponent); an owner
// that knows the forms of what its peer sends tells it more through one of
// these, fed with each message's bytes as they come.
#pragma once

#include <QByteArrayView>
#include <QtGlobal>

class MessageBoundary
{
public:
    // A new message begins.
    virtual void begin() = 0;
    // The next bytes of it.
    virtual void add(QByteArrayView bytes) = 0;
    // Whether what has come so far can be a whole message.
    virtual bool mayEndHere() const = 0;
    // Where what has come is a whole message followed by the beginning of
    // others, which the network joined: the length of that first message.
    // -1 when it does not tell. Asked once mayEndHere() holds.
    virtual qsizetype firstMessageLength() const { return -1; }
    // The message is handed on, whole or as far as it came.
    virtual void handedOn() = 0;

protected:
    ~MessageBoundary() = default;
};
