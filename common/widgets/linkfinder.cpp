#include "linkfinder.h"

namespace LinkFinder {

namespace {

// Where an address ends: spaces, control characters, and what quotes or
// brackets an address in a sentence or in markup.
bool endsAddress(QChar c)
{
    if (c.isSpace() || c.category() == QChar::Other_Control)
        return true;
    switch (c.unicode()) {
    case u'<':
    case u'>':
    case u'"':
    case u'`':
    case u'\\':
    case 0x00AB: // «
    case 0x00BB: // »
    case 0x2018: // ‘
    case 0x2019: // ’
    case 0x201C: // “
    case 0x201D: // ”, the Swedish quote
        return true;
    default:
        return false;
    }
}

// Punctuation that ends a sentence rather than an address.
bool trailsSentence(QChar c)
{
    return QStringView(u".,:;!?'*\u2026").contains(c);
}

// A closing bracket that the address itself did not open.
bool unmatchedCloser(QStringView address)
{
    const QChar last = address.back();
    const QChar opener = last == u')' ? u'(' : last == u']' ? u'[' : last == u'}' ? u'{' : QChar();
    if (opener.isNull())
        return false;
    return address.count(last) > address.count(opener);
}

// A scheme that is not part of a longer word or scheme ("xhttp://",
// "git+https://").
bool startsWord(QStringView text, qsizetype at)
{
    if (at == 0)
        return true;
    const QChar before = text[at - 1];
    return !before.isLetterOrNumber() && before != u'+' && before != u'-' && before != u'.';
}

// The length of "http://" or "https://" at position at, or 0.
qsizetype schemeAt(QStringView text, qsizetype at)
{
    for (const QStringView scheme : {QStringView(u"https://"), QStringView(u"http://")}) {
        if (text.mid(at).startsWith(scheme, Qt::CaseInsensitive))
            return scheme.size();
    }
    return 0;
}

} // namespace

QList<Link> find(QStringView text)
{
    QList<Link> links;
    qsizetype at = 0;
    while (true) {
        // The next "http" that opens a scheme.
        at = text.indexOf(u"http", at, Qt::CaseInsensitive);
        if (at < 0)
            break;
        const qsizetype scheme = schemeAt(text, at);
        if (scheme == 0 || !startsWord(text, at)) {
            at += 4;
            continue;
        }
        qsizetype end = at + scheme;
        while (end < text.size() && !endsAddress(text[end]))
            ++end;
        QStringView address = text.mid(at, end - at);
        while (address.size() > scheme
               && (trailsSentence(address.back()) || unmatchedCloser(address)))
            address.chop(1);
        const QUrl url = urlOf(address);
        if (address.size() <= MaxLength && url.isValid() && !url.host().isEmpty()) {
            links.append({at, address.size()});
            at += address.size();
        } else {
            // Not an address; one that it holds may still be.
            at += scheme;
        }
    }
    return links;
}

QUrl urlOf(QStringView address)
{
    return QUrl(address.toString(), QUrl::TolerantMode);
}

} // namespace LinkFinder
