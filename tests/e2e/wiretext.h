// Texts as they travel and as they are shown. The suite's names and lines
// use only characters that Windows-1252 and Latin-1 share (å, ä and ö are
// the single bytes E5, E4 and F6 in both), so Latin-1 converts them exactly.
#pragma once

#include <QByteArray>
#include <QString>

namespace EndToEnd {

inline QByteArray wireText(const QString &text)
{
    return text.toLatin1();
}

// A relay frame, and a log entry without its trailing line break: name,
// ": ", CR LF, text, CR LF.
inline QByteArray relayFrame(const QByteArray &name, const QByteArray &text)
{
    return name + ": \r\n" + text + "\r\n";
}

// What a log view shows of these bytes, as its copy gives it: one line per
// CR LF, joined by "\n".
inline QString asShown(const QByteArray &bytes)
{
    QString text = QString::fromLatin1(bytes);
    text.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
    return text;
}

// Bytes for a failure message: control characters as \xNN, CR LF as \r\n,
// and a long text cut in the middle.
QString printable(const QByteArray &bytes, qsizetype most = 400);
QString printable(const QString &text, qsizetype most = 400);

} // namespace EndToEnd
