// What the log views and the notifications make of any received bytes: the
// links are web addresses and nothing else, and a notification's body is
// plain text of at most two short lines, with nothing in it that a
// notification server could read as markup once escaped.
#include "cp1252.h"
#include "linkfinder.h"
#include "notificationtext.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>

namespace {

// Aborting is what makes the fuzzer keep the input as a failure; a plain return would count as a
// pass.
[[noreturn]] void fail(const char *what)
{
    std::fprintf(stderr, "fuzz_receivedtext: %s\n", what);
    std::abort();
}

void checkLinks(const QString &text)
{
    qsizetype after = 0;
    for (const LinkFinder::Link &link : LinkFinder::find(text)) {
        // These bounds come first because the slice and the look at the character before the link
        // rely on them. After a link at 4 of length 10, the next may start at 14 but not at 13,
        // which would overlap.
        if (link.start < after || link.length <= 0 || link.start + link.length > text.size())
            fail("a link out of order or out of the text");
        if (link.length > LinkFinder::MaxLength)
            fail("a link longer than a link can be");
        const QStringView address = QStringView(text).mid(link.start, link.length);
        if (!address.startsWith(u"http://", Qt::CaseInsensitive)
            && !address.startsWith(u"https://", Qt::CaseInsensitive))
            fail("a link that is no web address");
        if (link.start > 0) {
            const QChar before = text[link.start - 1];
            if (before.isLetterOrNumber() || before == u'+' || before == u'-' || before == u'.')
                fail("a link inside a word or a longer scheme");
        }
        for (const QChar c : address) {
            if (c.isSpace() || c.category() == QChar::Other_Control || c == u'<' || c == u'>'
                || c == u'"')
                fail("a link across a space, a control character, a quote or a bracket");
        }
        const QUrl url = LinkFinder::urlOf(address);
        if (!url.isValid() || url.host().isEmpty()
            || (url.scheme() != u"http" && url.scheme() != u"https"))
            fail("a link whose URL is no web address");
        after = link.start + link.length;
    }
}

void checkBody(QByteArrayView bytes)
{
    const QString body = NotificationText::bodyOf(bytes);
    if (body.count(u'\n') > 1)
        fail("a body of more than two lines");
    for (const QStringView line : QStringView(body).split(u'\n')) {
        // One character beyond MaxLineLength still passes; two beyond fail.
        if (line.size() > NotificationText::MaxLineLength + 1)
            fail("a line longer than a notification shows");
    }
    for (const QChar c : body) {
        // The line feed is exempt as the separator of the two lines; a tab or a carriage return
        // fails.
        if ((c.unicode() < 0x20 && c != u'\n') || c.unicode() == 0x7F)
            fail("a control character in a body");
    }
    const QString markup = NotificationText::asMarkup(body);
    if (markup.contains(u'<') || markup.contains(u'>'))
        fail("a bracket left in the escaped body");
    // The search moves on by one character, so a bare ampersand right after a whole entity is
    // still found.
    for (qsizetype at = markup.indexOf(u'&'); at >= 0; at = markup.indexOf(u'&', at + 1)) {
        const QStringView rest = QStringView(markup).sliced(at);
        if (!rest.startsWith(u"&amp;") && !rest.startsWith(u"&lt;") && !rest.startsWith(u"&gt;"))
            fail("an ampersand that opens no entity of the escape");
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    // The view copies nothing. An empty input gives an empty view, and both checks still run on
    // it.
    const QByteArrayView bytes(reinterpret_cast<const char *>(data), qsizetype(size));
    checkLinks(Cp1252::decode(bytes));
    checkBody(bytes);
    return 0;
}
