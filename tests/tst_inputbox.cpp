// How the input box wraps its lines: at word boundaries, as text boxes do,
// until it holds a run too long to lay out so (no place to break a line in
// more than InputBox::LongRun characters); then anywhere, and at word
// boundaries again once no such run is left.
#include "inputbox.h"
#include "linebreaks.h"

#include <QTest>
#include <QTextCursor>

using namespace Qt::Literals::StringLiterals;

namespace {

constexpr qsizetype Long = InputBox::LongRun;

QString run(qsizetype length, QChar letter = u'x')
{
    return QString(length, letter);
}

// Words of four letters joined by no-break spaces: no place to break.
QString joinedWords(qsizetype length)
{
    QString text = u"ord\u00A0"_s.repeated(length / 4 + 1);
    text.truncate(length);
    return text;
}

} // namespace

class TestInputBox : public QObject
{
    Q_OBJECT

private slots:
    void runsWithoutABreak_data();
    void runsWithoutABreak();
    void wrapFollowsTheLongestRun_data();
    void wrapFollowsTheLongestRun();
    void pastedRunIsKeptAsItIs();
};

void TestInputBox::runsWithoutABreak_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<int>("length");
    QTest::addColumn<bool>("longer");

    QTest::newRow("empty") << QString() << 0 << false;
    QTest::newRow("a word, as long") << u"hej"_s << 3 << false;
    QTest::newRow("a word, longer") << u"hej"_s << 2 << true;
    QTest::newRow("a space breaks") << u"hej hopp"_s << 5 << false;
    QTest::newRow("after the space") << u"hej hoppsan"_s << 5 << true;
    QTest::newRow("a hyphen breaks") << u"hej-hopp"_s << 5 << false;
    QTest::newRow("a no-break space does not") << u"hej\u00A0hopp"_s << 5 << true;
    QTest::newRow("a line separator breaks") << u"hej\u2028hopp"_s << 5 << false;
    QTest::newRow("ideographs break") << u"中文中文中文"_s << 2 << false;
}

void TestInputBox::runsWithoutABreak()
{
    QFETCH(QString, text);
    QFETCH(int, length);
    QFETCH(bool, longer);
    QCOMPARE(LineBreaks::hasRunLongerThan(text, length), longer);
}

void TestInputBox::wrapFollowsTheLongestRun_data()
{
    QTest::addColumn<QString>("before"); // what the box holds
    QTest::addColumn<int>("at"); // where the cursor is put
    QTest::addColumn<int>("remove"); // characters deleted there
    QTest::addColumn<QString>("insert"); // then inserted there
    QTest::addColumn<bool>("anywhere"); // then the box wraps anywhere

    QTest::newRow("typing") << u"Hej på er"_s << 9 << 0 << u" alla!"_s << false;
    QTest::newRow("a run as long as a long run") << QString() << 0 << 0 << run(Long) << false;
    QTest::newRow("a longer one pasted") << QString() << 0 << 0 << run(Long + 1) << true;
    QTest::newRow("words joined by no-break spaces")
        << QString() << 0 << 0 << joinedWords(Long + 1) << true;
    QTest::newRow("words joined by hyphens")
        << QString() << 0 << 0 << u"ord-"_s.repeated(Long) << false;
    QTest::newRow("in a later paragraph") << u"hej\nhopp"_s << 8 << 0 << run(Long + 1) << true;
    QTest::newRow("a letter makes it long") << run(Long) << 0 << 0 << u"x"_s << true;
    QTest::newRow("a space removed joins two runs")
        << run(Long / 2) + u' ' + run(Long / 2 + 1) << int(Long / 2) << 1 << QString() << true;
    QTest::newRow("a space typed splits it")
        << run(Long + 1) << int(Long / 2) << 0 << u" "_s << false;
    QTest::newRow("a letter deleted") << run(Long + 1) << 0 << 1 << QString() << false;
    QTest::newRow("one long run of two deleted")
        << run(Long + 1) + u'\n' + run(Long + 1) << 0 << int(Long + 2) << QString() << true;
    QTest::newRow("all deleted") << run(Long + 1) << 0 << int(Long + 1) << QString() << false;
}

// The box, after a change of what it holds, wraps anywhere only while a long
// run is left, wherever it is.
void TestInputBox::wrapFollowsTheLongestRun()
{
    QFETCH(QString, before);
    QFETCH(int, at);
    QFETCH(int, remove);
    QFETCH(QString, insert);
    QFETCH(bool, anywhere);

    InputBox box;
    box.insertPlainText(before);
    QTextCursor cursor(box.document());
    cursor.setPosition(at);
    cursor.setPosition(at + remove, QTextCursor::KeepAnchor);
    cursor.insertText(insert);
    QCOMPARE(box.wordWrapMode(),
             anywhere ? QTextOption::WrapAnywhere : QTextOption::WrapAtWordBoundaryOrAnywhere);
}

// What wraps anywhere is still the text pasted, no-break spaces and all.
void TestInputBox::pastedRunIsKeptAsItIs()
{
    InputBox box;
    const QString pasted = joinedWords(4 * Long) + u'\n' + u"hej då"_s;
    box.insertPlainText(pasted);
    QCOMPARE(box.wordWrapMode(), QTextOption::WrapAnywhere);
    QCOMPARE(box.text(), QString(pasted).replace(u'\n', u"\r\n"_s));
}

QTEST_MAIN(TestInputBox)
#include "tst_inputbox.moc"
