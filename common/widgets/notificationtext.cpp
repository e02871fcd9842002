#include "notificationtext.h"

#include "cp1252.h"

namespace NotificationText {

namespace {

QString shown(QByteArrayView line)
{
    const bool cut = line.size() > MaxLineLength;
    QString text = Cp1252::decode(line.first(std::min(line.size(), MaxLineLength)));
    for (QChar &c : text) {
        if (c == u'\t')
            c = u' ';
        else if (c.unicode() < 0x20)
            c = QChar(0x2400 + c.unicode());
        else if (c.unicode() == 0x7F)
            c = QChar(0x2421);
    }
    if (cut)
        text += QChar(0x2026);
    return text;
}

// The length of the line at the start of text, and of the line break after
// it. A line longer than a notification shows is not read to its end: the
// notification shows it alone.
std::pair<qsizetype, qsizetype> lineAt(QByteArrayView text)
{
    const qsizetype within = std::min(text.size(), MaxLineLength + 1);
    for (qsizetype i = 0; i < within; ++i) {
        if (text[i] == '\n')
            return {i, 1};
        if (text[i] == '\r')
            return {i, i + 1 < text.size() && text[i + 1] == '\n' ? 2 : 1};
    }
    return {within, 0};
}

} // namespace

QString bodyOf(QByteArrayView entry)
{
    while (!entry.isEmpty() && (entry.front() == '\r' || entry.front() == '\n'))
        entry = entry.sliced(1);
    const auto [first, firstBreak] = lineAt(entry);
    QString body = shown(entry.first(first));
    const QByteArrayView rest = entry.sliced(first + firstBreak);
    const QByteArrayView second = rest.first(lineAt(rest).first);
    if (firstBreak > 0 && !second.isEmpty())
        body += u'\n' + shown(second);
    return body;
}

QString asMarkup(QStringView text)
{
    QString escaped;
    escaped.reserve(text.size());
    for (const QChar c : text) {
        switch (c.unicode()) {
        case u'&':
            escaped += u"&amp;";
            break;
        case u'<':
            escaped += u"&lt;";
            break;
        case u'>':
            escaped += u"&gt;";
            break;
        default:
            escaped += c;
        }
    }
    return escaped;
}

} // namespace NotificationText
