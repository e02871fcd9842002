// What the programs make of received text, beyond showing it: the web
// addresses that become links, what a notification says of an entry, and
// which bytes are the client's own lines coming back.
#include "klient/ownlines.h"
#include "linkfinder.h"
#include "notificationtext.h"

#include <QTest>

using namespace Qt::Literals::StringLiterals;

// Checks three pure functions of received text, and one class that remembers between calls,
// against tables of input and expected result. Qt Test runs each _data method first, then the test
// of the same name once per row, which fetches the columns by name. Text goes through LinkFinder
// for links and through NotificationText for the body of a notification and its escaped form.
// OwnLines differs in that frames are recorded as sent before the reads are matched, so its rows
// describe whole sequences rather than single calls.
class TestReceivedText : public QObject
{
    Q_OBJECT

private slots:
    void links_data();
    void links();
    void notificationBody_data();
    void notificationBody();
    void bodyAsMarkup_data();
    void bodyAsMarkup();
    void ownLines_data();
    void ownLines();
};

void TestReceivedText::links_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<QStringList>("addresses"); // the links, as they stand in the text
    QTest::addColumn<QStringList>("urls"); // what the browser is given for each

    // Streams the values in the order of the columns above. When urls is left empty the addresses
    // are expected back unchanged, so a row names urls just where encoding or lower-casing alters
    // the address.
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
    // The link keeps the text's own characters, while the URL has them as percent-encoded UTF-8: ä
    // becomes %C3%A4.
    row("with ä in it", u"https://sv.wikipedia.org/wiki/Räksmörgås"_s,
        {u"https://sv.wikipedia.org/wiki/Räksmörgås"_s},
        {u"https://sv.wikipedia.org/wiki/R%C3%A4ksm%C3%B6rg%C3%A5s"_s});
    // A host can't be percent-encoded like a path; it is expected in its ASCII (Punycode) form.
    row("with ä in its host", u"http://räksmörgås.se/"_s, {u"http://räksmörgås.se/"_s},
        {u"http://xn--rksmrgs-5wao1o.se/"_s});
    row("port, query and fragment", u"https://exempel.se:8080/sök?q=ä&x=1#topp"_s,
        {u"https://exempel.se:8080/sök?q=ä&x=1#topp"_s},
        {u"https://exempel.se:8080/s%C3%B6k?q=%C3%A4&x=1#topp"_s});
    // Scheme and host are lower-cased, but the path keeps its capital S, since paths may be
    // case-sensitive.
    row("capital letters", u"HTTPS://EXEMPEL.SE/Sida"_s, {u"HTTPS://EXEMPEL.SE/Sida"_s},
        {u"https://exempel.se/Sida"_s});
    row("two in a line", u"http://a.se och https://b.se/x"_s,
        {u"http://a.se"_s, u"https://b.se/x"_s});
    // The bracket closing "(musik" was opened inside the address and belongs to it; the last one
    // closes "(se" and does not.
    row("a bracket of its own", u"(se https://sv.wikipedia.org/wiki/Kiosk_(musik))"_s,
        {u"https://sv.wikipedia.org/wiki/Kiosk_(musik)"_s});
    row("in Swedish quotes", u"”https://exempel.se/”"_s, {u"https://exempel.se/"_s});
    row("in angle brackets", u"<https://exempel.se/>"_s, {u"https://exempel.se/"_s});
    row("in double quotes", u"\"https://exempel.se/\""_s, {u"https://exempel.se/"_s});
    row("after a colon", u"Länk:https://exempel.se"_s, {u"https://exempel.se"_s});
    row("an IPv6 host", u"http://[::1]:8080/"_s, {u"http://[::1]:8080/"_s});
    // The link stops at the line break, and "adress" on the next line is not joined to it.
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
    // 19 characters over the limit: no link at all is expected, not one cut to MaxLength.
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
    // start and length index into text itself, so the address is cut from the original and urlOf
    // gets it just as it was written.
    for (const LinkFinder::Link &link : LinkFinder::find(text)) {
        const QString address = text.mid(link.start, link.length);
        found.append(address);
        opened.append(LinkFinder::urlOf(address).toString(QUrl::FullyEncoded));
    }
    QCOMPARE(found, addresses);
    QCOMPARE(opened, urls);
}

void TestReceivedText::notificationBody_data()
{
    QTest::addColumn<QByteArray>("entry"); // wire bytes
    QTest::addColumn<QString>("body");

    QTest::newRow("a chat frame") << "Anna: \r\nhej\r\n"_ba << u"Anna: \nhej"_s;
    QTest::newRow("the text's second line is left out")
        << "Anna: \r\nrad 1\r\nrad 2\r\n"_ba << u"Anna: \nrad 1"_s;
    QTest::newRow("line breaks first are skipped")
        << "\r\n\r\nAnna: \r\nhej"_ba << u"Anna: \nhej"_s;
    QTest::newRow("a reply with no line break") << "Klockan: 12:00:00"_ba << u"Klockan: 12:00:00"_s;
    // Either character alone breaks a line, giving a, b and c; the third line is left out.
    QTest::newRow("lone CR and LF") << "a\rb\nc"_ba << u"a\nb"_s;
    // No line break is left dangling after the name when nothing follows it.
    QTest::newRow("an empty text") << "Anna: \r\n\r\n"_ba << u"Anna: "_s;
    // Byte 0x01 becomes U+2401 and 0x7f becomes U+2421, the visible pictures of these characters;
    // the tab becomes a plain space.
    QTest::newRow("control characters as pictures")
        << "Anna: \r\n\x01hej\x7f\tdu"_ba << u"Anna: \n\u2401hej\u2421 du"_s;
    // Byte 0x80 tells Windows-1252 from Latin-1: it is € in the first and a control character in
    // the second.
    QTest::newRow("Windows-1252") << "\xe5\xe4\xf6 \x80"_ba << u"åäö €"_s;
    // bodyOf leaves markup as it is; escaping is the separate step tested in bodyAsMarkup.
    QTest::newRow("markup is text") << "<b>&amp;</b>"_ba << u"<b>&amp;</b>"_s;
    const qsizetype most = NotificationText::MaxLineLength;
    // One character over the limit: the line is cut to most characters plus an ellipsis, and the
    // second line is dropped.
    QTest::newRow("a long first line, alone")
        << QByteArray(most + 1, 'x') + "\r\nhej" << QString(most, u'x') + u'…';
    QTest::newRow("a first line as long as is shown")
        << QByteArray(most, 'x') + "\r\nhej" << QString(most, u'x') + u"\nhej"_s;
    // The limit counts for each line by itself: the name's line takes nothing from the second
    // line's share.
    QTest::newRow("a long second line") << "Anna: \r\n"_ba + QByteArray(most + 40, 'y')
                                        << u"Anna: \n"_s + QString(most, u'y') + u'…';
}

void TestReceivedText::notificationBody()
{
    QFETCH(QByteArray, entry);
    QFETCH(QString, body);
    QCOMPARE(NotificationText::bodyOf(entry), body);
}

void TestReceivedText::bodyAsMarkup_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("markup");
    QTest::newRow("plain") << u"Anna: \nhej på dig"_s << u"Anna: \nhej på dig"_s;
    // Angle brackets are escaped, double quotes stay.
    QTest::newRow("tags") << u"<b>Hej</b> <a href=\"x\">"_s
                          << u"&lt;b&gt;Hej&lt;/b&gt; &lt;a href=\"x\"&gt;"_s;
    // Text that already looks like an entity is escaped again, so that it is shown literally:
    // "&amp;" becomes "&amp;amp;".
    QTest::newRow("an entity") << u"&amp; & &#60;"_s << u"&amp;amp; &amp; &amp;#60;"_s;
}

void TestReceivedText::bodyAsMarkup()
{
    QFETCH(QString, text);
    QFETCH(QString, markup);
    QCOMPARE(NotificationText::asMarkup(text), markup);
}

void TestReceivedText::ownLines_data()
{
    QTest::addColumn<QList<QByteArray>>("sent"); // the frames of the lines sent
    QTest::addColumn<QList<QByteArray>>("received"); // read by read
    QTest::addColumn<QList<int>>("own"); // of each read, the bytes at its start that are own

    const QByteArray one = "Kalle: \r\nhej\r\n"_ba;
    const QByteArray two = "Kalle: \r\nhur m\xe5r ni?\r\n"_ba;
    const QByteArray other = "Bertil: \r\nbra\r\n"_ba;
    const int n1 = int(one.size());
    const int n2 = int(two.size());
    using Bytes = QList<QByteArray>;
    QTest::newRow("alone") << Bytes {one} << Bytes {one} << QList<int> {n1};
    // A match carries on in the next read: of 14 bytes, 5 are own in the first piece and 9 in the
    // second.
    QTest::newRow("in two pieces")
        << Bytes {one} << Bytes {one.first(5), one.sliced(5)} << QList<int> {5, n1 - 5};
    QTest::newRow("two in one read")
        << Bytes {one, two} << Bytes {one + two} << QList<int> {n1 + n2};
    // With frames of 14 and 22 bytes, the reads hold 18 own bytes each.
    QTest::newRow("a piece across two frames")
        << Bytes {one, two} << Bytes {one + two.first(4), two.sliced(4)}
        << QList<int> {n1 + 4, n2 - 4};
    QTest::newRow("another's line after it, in one read")
        << Bytes {one} << Bytes {one + other} << QList<int> {n1};
    QTest::newRow("another's line before it")
        << Bytes {one} << Bytes {other, one} << QList<int> {0, n1};
    // What counts is the start of a read, so an own line behind another's gives 0.
    QTest::newRow("another's line first, in one read")
        << Bytes {one} << Bytes {other + one} << QList<int> {0};
    // The first 12 bytes agree with the sent frame before the texts part; such a partial match
    // counts as 0, not 12.
    QTest::newRow("the same name, another text")
        << Bytes {one} << Bytes {"Kalle: \r\nhejsan\r\n"_ba} << QList<int> {0};
    // Matching the later frame gives up the earlier one, which is no longer own when it does turn
    // up.
    QTest::newRow("a frame that never came back")
        << Bytes {one, two} << Bytes {two, one} << QList<int> {n2, 0};
    // Each sent frame is used up by one match, so a third copy is someone else's.
    QTest::newRow("the same line twice")
        << Bytes {one, one} << Bytes {one, one, one} << QList<int> {n1, n1, 0};
    QTest::newRow("nothing sent") << Bytes {} << Bytes {one} << QList<int> {0};
}

void TestReceivedText::ownLines()
{
    QFETCH(QList<QByteArray>, sent);
    QFETCH(QList<QByteArray>, received);
    QFETCH(QList<int>, own);

    OwnLines lines;
    for (const QByteArray &frame : std::as_const(sent))
        lines.sent(frame);
    QList<int> taken;
    // The reads go to the same object in order, because each result depends on what earlier reads
    // have used up.
    for (const QByteArray &read : std::as_const(received))
        taken.append(int(lines.ownPrefix(read)));
    QCOMPARE(taken, own);
}

// No application object is created, so the code tested here has to work without an event loop.
QTEST_APPLESS_MAIN(TestReceivedText)
#include "tst_receivedtext.moc"
