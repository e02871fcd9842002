#pragma once

#include <QByteArray>

// A stretch of a buffer that others may share. Holding it keeps the bytes
// alive, and the bytes of the stretch never change while it is held: the
// buffer's owner may write only outside every stretch it has handed out (a
// log block fills downwards, below the stretches of the replies it is in).
struct SharedBytes
{
    QByteArray buffer;
    qsizetype begin = 0;
    qsizetype end = 0;

    qsizetype size() const { return end - begin; }
    const char *data() const { return buffer.constData() + begin; }
};
