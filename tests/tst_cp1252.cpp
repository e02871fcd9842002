/*
 * Checks the code page 1252 conversion both ways: all 256 byte values are decoded and encoded
 * back, then a table of chosen texts is encoded and, where nothing is lost, decoded again.
 */
#include "cp1252.h"

#include <QTest>

class TestCp1252 : public QObject
{
    Q_OBJECT

private slots:
    void everyByteRoundTrips();
    void characters_data();
    void characters();
};

void TestCp1252::everyByteRoundTrips()
{
    QByteArray all;
    for (int b = 0; b < 256; ++b)
        all.append(char(b));
    const QString text = Cp1252::decode(all);
    // One character per byte, so the undefined bytes may be neither dropped nor merged.
    QCOMPARE(text.size(), 256);
    QCOMPARE(Cp1252::encode(text), all);
}

void TestCp1252::characters_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<QByteArray>("bytes");
    // False where encoding puts '?' for a character, since decoding gives back only '?'.
    QTest::addColumn<bool>("roundTrips");

    QTest::newRow("swedish") << u"åäöÅÄÖ"_qs << QByteArray("\xE5\xE4\xF6\xC5\xC4\xD6") << true;
    QTest::newRow("euro") << u"€"_qs << QByteArray("\x80") << true;
    QTest::newRow("quotes and dashes")
        << u"‘’“”–—…"_qs << QByteArray("\x91\x92\x93\x94\x96\x97\x85") << true;
    QTest::newRow("undefined 0x81") << QString(QChar(0x81)) << QByteArray("\x81") << true;
    QTest::newRow("undefined 0x9D") << QString(QChar(0x9D)) << QByteArray("\x9D") << true;
    // Byte 0x80 is the euro sign, so U+0080 has no byte left.
    QTest::newRow("C1 control not in the page") << QString(QChar(0x80)) << QByteArray("?") << false;
    QTest::newRow("greek") << u"π"_qs << QByteArray("?") << false;
    QTest::newRow("cyrillic word") << u"Да!"_qs
                                   << QByteArray("?"
                                                 "?!")
                                   << false;
    // Two UTF-16 units, yet a single '?'.
    QTest::newRow("emoji is one character") << u"a😀b"_qs << QByteArray("a?b") << false;
    QTest::newRow("lone surrogate") << QString(QChar(0xD800)) << QByteArray("?") << false;
    // Built by count, as a C string would end at the NUL and give an empty array.
    QTest::newRow("NUL") << QString(QChar(0)) << QByteArray(1, '\0') << true;
}

void TestCp1252::characters()
{
    QFETCH(QString, text);
    QFETCH(QByteArray, bytes);
    QFETCH(bool, roundTrips);
    QCOMPARE(Cp1252::encode(text), bytes);
    if (roundTrips)
        QCOMPARE(Cp1252::decode(bytes), text);
}

QTEST_APPLESS_MAIN(TestCp1252)
#include "tst_cp1252.moc"
