#pragma once

#include <QByteArray>

// A stretch of a buffer that others may share. Holding it keeps the bytes
// alive; whoever writes to the buffer afterwards writes to a copy of their own.
struct SharedBytes
{
    QByteArray buffer;
    qsizetype begin = 0;
    qsizetype end = 0;

    qsizetype size() const { return end - begin; }
    const char *data() const { return buffer.constData() + begin; }
};
