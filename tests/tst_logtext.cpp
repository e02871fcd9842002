// The log's exact text and its lines, against a plain reference, and what
// the log costs in memory per byte, whatever the bytes are.
#include "loadkit.h"
#include "logtext.h"

#include <QRandomGenerator>
#include <QTest>

#include <memory>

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

// Lines asked for in a random order, so that each is found from its anchor
// rather than from the line read before it.
void compareInRandomOrder(const LogText &log, const QByteArray &text, quint32 seed)
{
    const QList<QByteArray> lines = referenceLines(text);
    QCOMPARE(log.lineCount(), lines.size());
    QRandomGenerator random(seed);
    qint64 start = 0;
    std::vector<qint64> starts;
    for (const QByteArray &line : lines) {
        starts.push_back(start);
        start += line.size();
    }
    for (int i = 0; i < 2000; ++i) {
        const qsizetype index = random.bounded(int(lines.size()));
        QCOMPARE(log.lineLength(index), lines[index].size());
        QCOMPARE(log.line(index, 1 << 30), lines[index]);
        if (index > 0)
            QVERIFY(log.lineStart(index) > log.lineStart(index - 1));
    }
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
    void linesFoundFromTheirAnchors_data();
    void linesFoundFromTheirAnchors();
    void memoryFollowsTheBytes_data();
    void memoryFollowsTheBytes();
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

void TestLogText::linesFoundFromTheirAnchors_data()
{
    // What each wrap puts in front and after, repeated until the text is
    // long enough to need many anchors. Line breaks come as long runs, lines
    // as long as several anchors' reach, and CRs that meet LFs across wraps.
    QTest::addColumn<QByteArray>("head");
    QTest::addColumn<QByteArray>("tail");
    QTest::addColumn<int>("wraps");

    const auto lfs = [](qsizetype n) { return QByteArray(n, '\n'); };
    QTest::newRow("one LF per wrap") << lfs(1) << QByteArray() << 3000;
    QTest::newRow("LF runs of one anchor's reach")
        << lfs(LogText::AnchorLines) << QByteArray() << 300;
    QTest::newRow("LF runs just past it") << lfs(LogText::AnchorLines + 1) << QByteArray() << 300;
    QTest::newRow("LF runs of 100,000") << lfs(100000) << QByteArray("\r\n") << 6;
    QTest::newRow("client reads of LFs") << lfs(5) + "\r\n" << QByteArray() << 2000;
    QTest::newRow("server entries") << QByteArray("N: \r\nx\r\n") << QByteArray("\r\n") << 3000;
    QTest::newRow("server entries of LFs") << QByteArray("N: \r\n") + lfs(300) + "\r\n"
                                           << QByteArray("\r\n") << 300;
    QTest::newRow("lines longer than an anchor's reach")
        << QByteArray(3 * LogText::AnchorBytes, 'x') + "\n"
        << QByteArray("y\n") << 100;
    QTest::newRow("no line breaks in front") << QByteArray(1000, 'x') << QByteArray("\n") << 500;
    QTest::newRow("CR in front meets LF") << QByteArray("\na\r") << QByteArray() << 2000;
    QTest::newRow("CR at the end meets LF after") << QByteArray() << QByteArray("\nb\r") << 2000;
    QTest::newRow("lone CRs") << QByteArray("\r\r") << QByteArray("\r") << 2000;
}

void TestLogText::linesFoundFromTheirAnchors()
{
    QFETCH(QByteArray, head);
    QFETCH(QByteArray, tail);
    QFETCH(int, wraps);
    LogText log;
    QByteArray front;
    QByteArray back;
    for (int i = 0; i < wraps; ++i) {
        // A count in front now and then, so that no two wraps are alike.
        const QByteArray numbered = i % 7 == 0 ? QByteArray::number(i) + head : head;
        const qsizetype before = log.lineCount();
        const qsizetype moved = log.wrap(numbered, tail);
        front.prepend(numbered);
        back.append(tail);
        QVERIFY(moved >= 0 && log.lineCount() >= before);
    }
    const QByteArray text = front + back;
    QCOMPARE(log.size(), text.size());
    compareInRandomOrder(log, text, 1252);
    compareWithReference(log, text);
}

void TestLogText::memoryFollowsTheBytes_data()
{
    // How the log is said: what a wrap puts in front and after. The client
    // puts each read and a CR LF in front; the server an entry in front and a
    // CR LF after.
    QTest::addColumn<QByteArray>("head");
    QTest::addColumn<QByteArray>("tail");

    QTest::newRow("reads of 1 MiB of LF") << QByteArray(1024 * 1024, '\n') + "\r\n" << QByteArray();
    QTest::newRow("reads of one LF") << QByteArray("\n\r\n") << QByteArray();
    QTest::newRow("entries of 64 KiB of LF") << QByteArray("N: \r\n") + QByteArray(64 * 1024, '\n')
            + "\r\n" << QByteArray("\r\n");
    QTest::newRow("entries of one byte") << QByteArray("N: \r\nx\r\n") << QByteArray("\r\n");
    QTest::newRow("entries of ordinary text")
        << QByteArray("Anna: \r\nHej, kommer du till m\xF6tet i morgon klockan tio?\r\n")
        << QByteArray("\r\n");
    QTest::newRow("reads of 40 KiB of text")
        << QByteArray("ett tv\xE5 tre fyra fem sex sju \xE5tta nio tio\r\n").repeated(1000)
        << QByteArray();
}

// At most two bytes of memory per byte of log: the heap that the log holds,
// and the process's resident memory, with slack for what the process itself
// moves about.
void TestLogText::memoryFollowsTheBytes()
{
    QFETCH(QByteArray, head);
    QFETCH(QByteArray, tail);
    constexpr qint64 MiB = 1024 * 1024;
    constexpr qint64 Size = 48 * MiB;

    const qint64 heapBefore = LoadKit::heapBytes();
    const qint64 residentBefore = LoadKit::residentBytes(true);
    auto log = std::make_unique<LogText>();
    while (log->size() < Size)
        log->wrap(head, tail);
    // Reading lines here and there sets up nothing that stays.
    for (qsizetype i = 0; i < log->lineCount(); i += log->lineCount() / 97 + 1)
        QVERIFY(log->lineLength(i) >= 0);
    const qint64 heap = LoadKit::heapBytes() - heapBefore;
    const qint64 resident = LoadKit::residentBytes(true) - residentBefore;
    const double size = double(log->size());
    qInfo("bytes per byte of log: %.2f of heap, %.2f resident (%lld lines, %lld MiB)",
          double(heap) / size, double(resident) / size, qint64(log->lineCount()),
          log->size() / MiB);
    QVERIFY2(heap <= 2 * log->size(),
             qPrintable(QStringLiteral("%1 MiB of heap for a log of %2 MiB")
                            .arg(heap / MiB)
                            .arg(log->size() / MiB)));
    // Under a sanitizer resident memory holds the sanitizer's own shadow
    // and caches too; its allocator's count of the heap is exact.
    if (!LoadKit::sanitized()) {
        QVERIFY2(resident <= 2 * log->size() + 4 * MiB,
                 qPrintable(QStringLiteral("%1 MiB resident for a log of %2 MiB")
                                .arg(resident / MiB)
                                .arg(log->size() / MiB)));
    }
    log.reset();
}

QTEST_MAIN(TestLogText)
#include "tst_logtext.moc"
