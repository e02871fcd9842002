// What the programs make of received text, beyond showing it: the web
// addresses that become links.
#include "linkfinder.h"

#include <QTest>

using namespace Qt::Literals::StringLiterals;

class TestReceivedText : public QObject
{
    Q_OBJECT

private slots:
    void links_data();
    void links();
};

void TestReceivedText::links_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<QStringList>("addresses"); // the links, as they stand in the text
    QTest::addColumn<QStringList>("urls"); // what the browser is given for each

    auto row = [](const char *name, const QString &text, const QStringList &addresses,
                  const QStringList &urls = {}) {
        QTest::newRow(name) << text << addresses << (urls.isEmpty() ? addresses : urls);
    };
    row("inside a sentence", u"Titta på https://exempel.se/sida och säg vad du tycker"_s,
        {u"https://exempel.se/sida"_s});
    row("at a line's end, after a full stop", u"Läs mer på http://exempel.se."_s,
        {u"http://exempel.se"_s});
    row("at a line's end, after a question mark", u"Har du sett https://exempel.se/a?"_s,
        {u"https://exempel.se/a"_s});
    row("with ä in it", u"https://sv.wikipedia.org/wiki/Räksmörgås"_s,
        {u"https://sv.wikipedia.org/wiki/Räksmörgås"_s},
        {u"https://sv.wikipedia.org/wiki/R%C3%A4ksm%C3%B6rg%C3%A5s"_s});
    row("with ä in its host", u"http://räksmörgås.se/"_s, {u"http://räksmörgås.se/"_s},
        {u"http://xn--rksmrgs-5wao1o.se/"_s});
    row("port, query and fragment", u"https://exempel.se:8080/sök?q=ä&x=1#topp"_s,
        {u"https://exempel.se:8080/sök?q=ä&x=1#topp"_s},
        {u"https://exempel.se:8080/s%C3%B6k?q=%C3%A4&x=1#topp"_s});
    row("capital letters", u"HTTPS://EXEMPEL.SE/Sida"_s, {u"HTTPS://EXEMPEL.SE/Sida"_s},
        {u"https://exempel.se/Sida"_s});
    row("two in a line", u"http://a.se och https://b.se/x"_s,
        {u"http://a.se"_s, u"https://b.se/x"_s});
    row("a bracket of its own", u"(se https://sv.wikipedia.org/wiki/Kiosk_(musik))"_s,
        {u"https://sv.wikipedia.org/wiki/Kiosk_(musik)"_s});
    row("in Swedish quotes", u"”https://exempel.se/”"_s, {u"https://exempel.se/"_s});
    row("in angle brackets", u"<https://exempel.se/>"_s, {u"https://exempel.se/"_s});
    row("in double quotes", u"\"https://exempel.se/\""_s, {u"https://exempel.se/"_s});
    row("after a colon", u"Länk:https://exempel.se"_s, {u"https://exempel.se"_s});
    row("an IPv6 host", u"http://[::1]:8080/"_s, {u"http://[::1]:8080/"_s});
    row("an address cut across two lines", u"se https://exempel.se/en/lång\r\nadress här"_s,
        {u"https://exempel.se/en/lång"_s}, {u"https://exempel.se/en/l%C3%A5ng"_s});
    row("a control character ends it", u"https://exempel.se/a\u0001b"_s,
        {u"https://exempel.se/a"_s});
    // Nothing but http:// and https:// is ever a link.
    row("javascript:", u"javascript:alert('hej')"_s, {});
    row("file:///etc/passwd", u"file:///etc/passwd"_s, {});
    row("a path", u"/etc/passwd och ~/.bashrc"_s, {});
    row("another scheme", u"ftp://exempel.se mailto:a@exempel.se data:text/html,<b>"_s, {});
    row("no scheme", u"www.exempel.se"_s, {});
    row("no host", u"http:// och https:///etc/passwd"_s, {});
    row("part of a longer scheme or word", u"git+https://exempel.se xhttps://exempel.se"_s, {});
    row("too long", u"https://exempel.se/"_s + QString(LinkFinder::MaxLength, u'a'), {});
    const QString longest = u"https://exempel.se/"_s + QString(LinkFinder::MaxLength - 19, u'a');
    row("as long as a link can be", longest + u" slut"_s, {longest});
}

void TestReceivedText::links()
{
    QFETCH(QString, text);
    QFETCH(QStringList, addresses);
    QFETCH(QStringList, urls);

    QStringList found;
    QStringList opened;
    for (const LinkFinder::Link &link : LinkFinder::find(text)) {
        const QString address = text.mid(link.start, link.length);
        found.append(address);
        opened.append(LinkFinder::urlOf(address).toString(QUrl::FullyEncoded));
    }
    QCOMPARE(found, addresses);
    QCOMPARE(opened, urls);
}

QTEST_APPLESS_MAIN(TestReceivedText)
#include "tst_receivedtext.moc"
