/*
 * Turns text or raw bytes into one quoted line for a failure message; bytes pass through Latin-1,
 * one character each.
 */
#include "wiretext.h"

namespace EndToEnd {

QString printable(const QString &text, qsizetype most)
{
    QString shown;
    for (const QChar c : text) {
        if (c == u'\r')
            shown += QStringLiteral("\\r");
        else if (c == u'\n')
            shown += QStringLiteral("\\n");
        else if (c.unicode() < 0x20 || c.unicode() == 0x7f)
            shown += QStringLiteral("\\x%1").arg(c.unicode(), 2, 16, QLatin1Char('0'));
        else
            shown += c;
    }
    // Measured after escaping: with most 400 and 450 shown characters, 200 stay at each end around
    // a note of 50.
    if (shown.size() > most) {
        const qsizetype half = most / 2;
        shown = shown.left(half) + QStringLiteral(" […%1 characters…] ").arg(shown.size() - most)
            + shown.right(half);
    }
    return u'"' + shown + u'"';
}

QString printable(const QByteArray &bytes, qsizetype most)
{
    return printable(QString::fromLatin1(bytes), most);
}

} // namespace EndToEnd
