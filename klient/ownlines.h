// What comes back of the client's own lines: the server relays every line
// to its sender too, and a notification of what one has just said tells
// nothing. The frames of the lines sent are awaited, in order, and matched
// byte for byte against the start of what arrives, also when a frame comes
// in pieces or several come in one.
#pragma once

#include <QByteArray>
#include <QByteArrayView>

#include <deque>

class OwnLines
{
public:
    // At most this many frames are awaited; older ones have been lost.
    static constexpr std::size_t MaxAwaited = 32;

    // A line has gone out; frame is what the server will send back of it.
    void sent(QByteArray frame);
    // How many bytes at the start of what arrived are frames of lines sent;
    // those frames are no longer awaited.
    qsizetype ownPrefix(QByteArrayView received);
    // A new connection: nothing is awaited.
    void clear();

private:
    // How far the awaited frames, from the index'th on (of which partial
    // bytes have come already), make up the start of received: whole frames,
    // and the start of one that received ends inside.
    struct Match
    {
        qsizetype taken = 0;
        std::size_t index = 0; // the first frame not wholly taken
        qsizetype partial = 0; // how much of it has come
    };
    Match match(QByteArrayView received, std::size_t index, qsizetype partial) const;

    std::deque<QByteArray> m_awaited;
    qsizetype m_partial = 0; // how much of the first has come already
};
