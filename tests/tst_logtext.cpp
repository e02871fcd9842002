// The log's exact text and its lines, against a plain reference.
#include "logtext.h"

#include <QRandomGenerator>
#include <QTest>

namespace {

// The lines of a text as a reader sees them: CR LF, CR and LF each end one.
QList<QByteArray> referenceLines(const QByteArray &text)
{
    QList<QByteArray> lines {QByteArray()};
    for (qsizetype i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n')
            continue;
        if (c == '\r' || c == '\n')
            lines.append(QByteArray());
        else
            lines.last().append(c);
    }
    return lines;
}

QByteArray joined(const std::vector<SharedBytes> &pieces)
{
    QByteArray bytes;
    for (const SharedBytes &piece : pieces)
        bytes.append(piece.data(), piece.size());
    return bytes;
}

void compareWithReference(const LogText &log, const QByteArray &text)
{
    QCOMPARE(log.toBytes(), text);
    QCOMPARE(joined(log.pieces()), text);
    QCOMPARE(log.size(), text.size());
    const QList<QByteArray> lines = referenceLines(text);
    QCOMPARE(log.lineCount(), lines.size());
    for (qsizetype i = 0; i < lines.size(); ++i) {
        QCOMPARE(log.line(i, 1 << 30), lines[i]);
        QCOMPARE(log.lineLength(i), lines[i].size());
    }
}

} // namespace

class TestLogText : public QObject
{
    Q_OBJECT

private slots:
    void wraps_data();
    void wraps();
    void randomWrapsMatchTheReference();
    void piecesKeepTheirBytesWhileTheLogGrows();
};

void TestLogText::wraps_data()
{
    QTest::addColumn<QList<QByteArray>>("steps"); // head, tail, head, tail, ...

    QTest::newRow("server entries")
        << QList<QByteArray> {"A: \r\nett\r\n", "\r\n", "B: \r\ntv\xE5\r\n", "\r\n"};
    QTest::newRow("client pieces")
        << QList<QByteArray> {"Klockan: 13:05:09\r\n", "", "B: \r\nhej\r\n\r\n", ""};
    QTest::newRow("CR of the head meets LF of the old text")
        << QList<QByteArray> {"\nb", "", "a\r", ""};
    QTest::newRow("CR at the end meets LF of the tail") << QList<QByteArray> {"a\r", "", "", "\nb"};
    QTest::newRow("lone CR and lone LF") << QList<QByteArray> {"a\rb\nc", "", "", "\r"};
    QTest::newRow("head without a line break joins the first line")
        << QList<QByteArray> {"old", "", "new ", ""};
    QTest::newRow("empty pieces") << QList<QByteArray> {"", "", "", "", "x", ""};
    QTest::newRow("head larger than a block") << QList<QByteArray> {
        "small\r\n", "\r\n", QByteArray(100000, 'x') + "\r\n", "\r\n", "top\r\n", "\r\n"};
}

void TestLogText::wraps()
{
    QFETCH(QList<QByteArray>, steps);
    LogText log;
    QByteArray text;
    for (qsizetype i = 0; i + 1 < steps.size(); i += 2) {
        log.wrap(steps[i], steps[i + 1]);
        text = steps[i] + text + steps[i + 1];
        compareWithReference(log, text);
    }
}

void TestLogText::randomWrapsMatchTheReference()
{
    // Pieces full of line breaks, split anywhere, some large.
    QRandomGenerator random(1252);
    const QByteArray alphabet = "ab\r\n\r\n\x01 ";
    auto piece = [&] {
        QByteArray bytes;
        const int length =
            random.bounded(12) == 0 ? random.bounded(20000, 70000) : random.bounded(6);
        for (int i = 0; i < length; ++i)
            bytes.append(alphabet[random.bounded(int(alphabet.size()))]);
        return bytes;
    };
    LogText log;
    QByteArray text;
    for (int step = 0; step < 300; ++step) {
        const QByteArray head = piece();
        const QByteArray tail = random.bounded(3) == 0 ? piece() : QByteArray("\r\n");
        log.wrap(head, tail);
        text = head + text + tail;
        QCOMPARE(log.toBytes().size(), text.size());
        if (step % 25 == 0)
            compareWithReference(log, text);
    }
    compareWithReference(log, text);
}

void TestLogText::piecesKeepTheirBytesWhileTheLogGrows()
{
    // A log reply in flight shares the log's buffers; entries written after
    // it, into the same block, must not reach it.
    LogText log;
    for (int i = 0; i < 3000; ++i)
        log.wrap(QByteArray("A: \r\nrad " + QByteArray::number(i) + "\r\n"), "\r\n");
    const std::vector<SharedBytes> reply = log.pieces();
    const QByteArray sent = log.toBytes();
    for (int i = 0; i < 3000; ++i)
        log.wrap(QByteArray("B: \r\nsenare " + QByteArray::number(i) + "\r\n"), "\r\n");
    QCOMPARE(joined(reply), sent);
    QVERIFY(
        log.toBytes().endsWith(QByteArray(sent.chopped(6000) + QByteArray("\r\n").repeated(6000))));
}

QTEST_MAIN(TestLogText)
#include "tst_logtext.moc"
