// What the log view keeps beside the log's text: the segments that long
// lines are shown in, the character offsets of the text as shown, and find;
// each checked against the whole text worked out the slow way.
#include "logoffsets.h"
#include "logsearch.h"
#include "logsegments.h"
#include "logtext.h"

#include "cp1252.h"

#include <QRandomGenerator>
#include <QTest>

#include <optional>

using namespace Qt::Literals::StringLiterals;

namespace {

// A log with what the view keeps beside it, kept up by every wrap.
struct Log
{
    LogText text;
    LogSegments segments {text};
    LogOffsets offsets {text};

    void wrap(QByteArrayView head, QByteArrayView tail)
    {
        const LogSegments::Mark segmentsBefore = segments.mark();
        const LogOffsets::Mark offsetsBefore = offsets.mark();
        const qsizetype moved = text.wrap(head, tail);
        segments.update(segmentsBefore, head, tail, moved);
        offsets.update(offsetsBefore, head, tail);
    }
    qint64 top() const { return text.lineStart(0); }
    qint64 bottom() const { return text.lineStart(0) + text.size(); }
};

// Pieces that make lines of every kind: line breaks of the three forms,
// halves of a CR LF, short text and runs longer than a segment, with and
// without spaces near the cuts.
QByteArray randomPiece(QRandomGenerator &random)
{
    switch (random.bounded(9)) {
    case 0:
        return "\r\n";
    case 1:
        return "\r";
    case 2:
        return "\n";
    case 3:
        return QByteArray(random.bounded(1, 3 * LogSegments::SegmentBytes), 'x');
    case 4: {
        QByteArray words;
        while (words.size() < 2 * LogSegments::SegmentBytes + 500)
            words += "ord" + QByteArray::number(random.bounded(1000)) + ' ';
        return words;
    }
    case 5:
        return "";
    default:
        return "Anna: hej " + QByteArray::number(random.bounded(100));
    }
}

QByteArray randomText(QRandomGenerator &random)
{
    QByteArray text;
    for (int i = random.bounded(1, 4); i > 0; --i)
        text += randomPiece(random);
    return text;
}

// Positions of the pairs' LFs, which share their CR's offset.
bool isLfOfPair(const QByteArray &bytes, qsizetype i)
{
    return i > 0 && i < bytes.size() && bytes[i] == '\n' && bytes[i - 1] == '\r';
}

} // namespace

class TestLogModel : public QObject
{
    Q_OBJECT

private slots:
    void bytesBetweenPositions();
    void segmentsCoverEveryLine_data();
    void segmentsCoverEveryLine();
    void longLinesAreCutAfterASpace();
    void offsetsCountEveryLineBreakOnce_data();
    void offsetsCountEveryLineBreakOnce();
    void foldIsQtsLowerCase();
    void findGoesRoundBothWays_data();
    void findGoesRoundBothWays();
    void findsAcrossStretches();
};

void TestLogModel::bytesBetweenPositions()
{
    LogText text;
    text.wrap("mitt\r\n", "slut");
    text.wrap(QByteArray(QByteArray(70000, 'a') + "\r\n"), "!"); // a head of a block of its own
    const QByteArray whole = text.toBytes();
    const qint64 top = text.lineStart(0);
    QCOMPARE(text.bytes(top, top + text.size()), whole);
    QCOMPARE(text.bytes(top + 69998, top + 70008), whole.mid(69998, 10));
    QCOMPARE(text.bytes(top + text.size() - 5, top + text.size()), "slut!"_ba);
    QCOMPARE(text.bytes(top + 3, top + 3), QByteArray());
}

void TestLogModel::segmentsCoverEveryLine_data()
{
    QTest::addColumn<quint32>("seed");
    for (quint32 seed : {1u, 2u, 3u, 4u, 5u, 6u, 7u, 8u})
        QTest::newRow(qPrintable(u"seed %1"_s.arg(seed))) << seed;
}

void TestLogModel::segmentsCoverEveryLine()
{
    // Whatever lines the wraps make, the segments are the lines cut in
    // order, each at most a segment long but for the cut's search, and every
    // way of naming a segment finds the same one.
    QFETCH(quint32, seed);
    QRandomGenerator random(seed);
    Log log;
    for (int step = 0; step < 60; ++step) {
        log.wrap(randomText(random), random.bounded(3) == 0 ? randomText(random) : "\r\n"_ba);

        qsizetype number = 0;
        for (qsizetype line = 0; line < log.text.lineCount(); ++line) {
            const qint64 start = log.text.lineStart(line);
            const qint64 end = start + log.text.lineLength(line);
            qint64 at = start;
            const qsizetype pieces = log.segments.segmentsOf(line);
            for (qsizetype index = 0; index < pieces; ++index, ++number) {
                const LogSegments::Segment segment = log.segments.at(number);
                QCOMPARE(segment.line, line);
                QCOMPARE(segment.index, index);
                QCOMPARE(segment.start, at);
                QVERIFY(segment.end > segment.start || (start == end && pieces == 1));
                QVERIFY(segment.end - segment.start
                        <= LogSegments::SegmentBytes + LogSegments::CutSearchBytes);
                QCOMPARE(log.segments.numberOf(segment), number);
                QCOMPARE(log.segments.containing(segment.start), segment);
                QCOMPARE(log.segments.containing(segment.end - 1 < segment.start ? segment.start
                                                                                 : segment.end - 1),
                         segment);
                at = segment.end;
            }
            QCOMPARE(at, end);
        }
        QCOMPARE(log.segments.count(), number);
    }
}

void TestLogModel::longLinesAreCutAfterASpace()
{
    Log log;
    QByteArray words;
    for (int i = 0; words.size() < 5 * LogSegments::SegmentBytes; ++i)
        words += "ord" + QByteArray::number(i) + ' ';
    log.wrap(QByteArray("A: \r\n" + words + "\r\n"), "\r\n");
    const qsizetype line = 1;
    QCOMPARE(log.segments.segmentsOf(line), 5 + 1);
    for (LogSegments::Segment segment = log.segments.lineSegment(line, 0);
         segment.isValid() && segment.line == line; segment = log.segments.next(segment)) {
        const QByteArray bytes = log.text.bytes(segment.start, segment.end);
        QVERIFY2(bytes.endsWith(' ') || segment.end == log.text.lineStart(1) + words.size(),
                 bytes.right(20).constData());
    }
    // Without a space near the cut, the cut is where the segment is full.
    log.wrap(QByteArray(QByteArray(3 * LogSegments::SegmentBytes, 'x') + "\r\n"), {});
    QCOMPARE(log.segments.lineSegment(0, 0).end - log.segments.lineSegment(0, 0).start,
             LogSegments::SegmentBytes);
}

void TestLogModel::offsetsCountEveryLineBreakOnce_data()
{
    QTest::addColumn<quint32>("seed");
    QTest::addColumn<int>("stretches"); // how far the log grows, in stretches of 16 KB
    QTest::newRow("small logs") << 11u << 0;
    QTest::newRow("breaks across the joins") << 12u << 0;
    QTest::newRow("logs of many stretches") << 13u << 8;
}

void TestLogModel::offsetsCountEveryLineBreakOnce()
{
    // The text as shown has every line break as one "\n": a position's
    // offset is what comes before it in that text, and an offset's position
    // the first byte at it.
    QFETCH(quint32, seed);
    QFETCH(int, stretches);
    QRandomGenerator random(seed);
    Log log;
    for (int step = 0; step < 40 || log.text.size() < stretches * 16 * 1024; ++step) {
        log.wrap(randomText(random), random.bounded(2) == 0 ? randomText(random) : QByteArray());
        if (step % 5 != 0)
            continue;
        const QByteArray bytes = log.text.toBytes();
        // offset: the characters before byte i; every byte begins one but
        // the LF of a CR LF.
        qint64 offset = 0;
        const qsizetype probe = std::max<qsizetype>(1, bytes.size() / 300);
        for (qsizetype i = 0; i <= bytes.size(); ++i) {
            const bool near = i < 3000 || i + 3000 > bytes.size();
            if (near || i % probe == 0) {
                if (isLfOfPair(bytes, i)) {
                    QCOMPARE(log.offsets.offsetOf(log.top() + i), offset - 1);
                } else {
                    QCOMPARE(log.offsets.offsetOf(log.top() + i), offset);
                    QCOMPARE(log.offsets.positionOf(offset), log.top() + i);
                }
            }
            if (i < bytes.size() && !isLfOfPair(bytes, i))
                ++offset;
        }
        QCOMPARE(log.offsets.characterCount(), offset);
        QString shown = Cp1252::decode(bytes);
        shown.replace(u"\r\n"_s, u"\n"_s).replace(u'\r', u'\n');
        QCOMPARE(log.offsets.characterCount(), shown.size());
    }
}

void TestLogModel::foldIsQtsLowerCase()
{
    for (int b = 0; b < 256; ++b) {
        char byte = char(b);
        LogSearch::fold(&byte, 1);
        const char original = char(b);
        const QString lower = Cp1252::decode(QByteArrayView(&original, 1)).toLower();
        const QByteArray expected = Cp1252::decode(Cp1252::encode(lower)) == lower
            ? Cp1252::encode(lower)
            : QByteArray(1, original);
        QVERIFY2(QByteArray(1, byte) == expected, qPrintable(u"byte %1"_s.arg(b, 2, 16)));
    }
    QCOMPARE(LogSearch::needle(u"ÅSA Öl Šš"_s), Cp1252::encode(u"åsa öl šš"_s));
    QVERIFY(LogSearch::needle(u"Ω"_s).isEmpty()); // no log can hold it
}

void TestLogModel::findGoesRoundBothWays_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<int>("fromMatch"); // the match to start from; -1: the top
    QTest::addColumn<bool>("backward");
    QTest::addColumn<int>("expected"); // the match found; -1: none

    // Matches 0, 1, 2 from the top: "Kaffe", "kaffe", "KAFFE".
    QTest::newRow("from the top, forward") << u"kaffe"_s << -1 << false << 0;
    QTest::newRow("after the first") << u"kaffe"_s << 0 << false << 1;
    QTest::newRow("after the last, round to the first") << u"KAFFE"_s << 2 << false << 0;
    QTest::newRow("before the last") << u"kaffe"_s << 2 << true << 1;
    QTest::newRow("before the first, round to the last") << u"Kaffe"_s << 0 << true << 2;
    QTest::newRow("a word with å") << u"ÅSA"_s << -1 << false << 3;
    QTest::newRow("nowhere") << u"te"_s << -1 << false << -1;
}

void TestLogModel::findGoesRoundBothWays()
{
    QFETCH(QString, text);
    QFETCH(int, fromMatch);
    QFETCH(bool, backward);
    QFETCH(int, expected);

    Log log;
    log.wrap("\xC5sa: \r\nv\xE4lkommen\r\n", "\r\n");
    log.wrap("C: \r\nKAFFE\r\n", "\r\n");
    log.wrap("B: \r\nen kaffe till\r\n", "\r\n");
    log.wrap("A: \r\nKaffe?\r\n", "\r\n");
    const QByteArray whole = log.text.toBytes();
    const QList<qint64> matches = {
        log.top() + whole.indexOf("Kaffe"), log.top() + whole.indexOf("kaffe"),
        log.top() + whole.indexOf("KAFFE"), log.top() + whole.indexOf("\xC5sa")};

    const QByteArray needle = LogSearch::needle(text);
    const qint64 from = fromMatch < 0 ? log.top() : matches[fromMatch] + (backward ? 0 : 1);
    const std::optional<qint64> found = backward ? LogSearch::backward(log.text, needle, from)
                                                 : LogSearch::forward(log.text, needle, from);
    if (expected < 0)
        QVERIFY(!found);
    else
        QCOMPARE(found, std::optional<qint64>(matches[expected]));
}

void TestLogModel::findsAcrossStretches()
{
    // Find reads the log a megabyte at a time: a match across the seam of two
    // reads, and the highlights of a line, are found all the same.
    Log log;
    const qsizetype seam = 1024 * 1024;
    QByteArray filler(seam - 3, 'a');
    log.wrap(QByteArray(filler + "zebrafink\r\n" + QByteArray(seam, 'b') + "\r\n"), "\r\n");
    const QByteArray needle = LogSearch::needle(u"ZebraFink"_s);
    QCOMPARE(LogSearch::forward(log.text, needle, log.top() + 5),
             std::optional<qint64>(log.top() + seam - 3));
    QCOMPARE(LogSearch::backward(log.text, needle, log.bottom()),
             std::optional<qint64>(log.top() + seam - 3));
    const std::vector<qint64> within = LogSearch::within(
        log.text, needle, log.top() + seam, log.top() + seam + 1, log.top(), log.bottom());
    QCOMPARE(within, std::vector<qint64> {log.top() + seam - 3});
}

QTEST_GUILESS_MAIN(TestLogModel)
#include "tst_logmodel.moc"
