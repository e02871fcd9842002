// How the programs start: the command line, the display check, and the
// real executables without a display.
#include "commandline.h"
#include "displaycheck.h"

#include <QProcess>
#include <QTest>

using namespace Qt::Literals::StringLiterals;

namespace {

// The first string opens the --version output and the second is the second line of the help. The
// "test" in the messages does not come from here but from the first argument.
const ProgramIdentity TestProgram {u"pratlin-test"_s, u"Gör ingenting alls."_s};

// The tail shared by the refusals in both tables. It starts with the semicolon and ends with the
// line break, so a row puts just its own finding before it.
const QString OnlyOptions =
    u"; programmet tar bara --help, --version, --no-notifications och Qt:s egna flaggor\n"_s;

// Compared whole, so a changed space or line break in the help fails the rows. The u prefix and
// the _s suffix hold for all the joined literals, which make one QString.
const QString TestHelp = u"Användning: test [flagga]\n"
                         "Gör ingenting alls.\n"
                         "\n"
                         "Flaggor:\n"
                         "  -h, --help          Visar den här hjälpen.\n"
                         "  -v, --version       Visar versionsinformation.\n"
                         "  --no-notifications  Visar inga skrivbordsaviseringar om nya rader\n"
                         "                      medan du är i ett annat fönster.\n"
                         "\n"
                         "Qt:s egna flaggor, som -session och -style, tas som Qt tar dem.\n"
                         "Programmet tar inga andra argument; allt annat görs i fönstret.\n"_s;

} // namespace

// Qt Test runs a slot once for each row of the _data slot that bears its name with that suffix.
// Three pairs call functions in this process; the last pair runs the built programs, to see that
// they really use those functions' answers.
class TestProgramStart : public QObject
{
    Q_OBJECT

private slots:
    // A row is an argument list, program path first, and what must come of it: start or not, exit
    // code, the two texts, and the notification choice. Answers such as help end with 0 and
    // refusals with 2.
    void commandLine_data()
    {
        QTest::addColumn<QStringList>("arguments");
        QTest::addColumn<bool>("start");
        QTest::addColumn<int>("exitCode");
        QTest::addColumn<QString>("output");
        QTest::addColumn<QString>("error");
        QTest::addColumn<bool>("notifications");

        // Built from programVersion(), so the rows pin the form of the line and stay valid when
        // the version changes.
        const QString version = u"pratlin-test (Pratlin) "_s + programVersion() + u"\n"_s;
        QTest::newRow("nothing") << QStringList {u"test"_s} << true << 0 << QString() << QString()
                                 << true;
        // The list may be empty, so the reader must not count on a first element being there.
        QTest::newRow("no program path")
            << QStringList() << true << 0 << QString() << QString() << true;
        // With nothing behind it, "--" leaves no argument over and the program starts.
        QTest::newRow("--") << QStringList {u"test"_s, u"--"_s} << true << 0 << QString()
                            << QString() << true;
        QTest::newRow("--help") << QStringList {u"test"_s, u"--help"_s} << false << 0 << TestHelp
                                << QString() << true;
        QTest::newRow("-h") << QStringList {u"test"_s, u"-h"_s} << false << 0 << TestHelp
                            << QString() << true;
        // One dash before a long name does as well as two. That is why "-hv" further down is
        // refused as one unknown name and not read as -h and -v.
        QTest::newRow("-help") << QStringList {u"test"_s, u"-help"_s} << false << 0 << TestHelp
                               << QString() << true;
        // The expected help still begins "Användning: test", so the directory must be cut from the
        // path.
        QTest::newRow("by its path") << QStringList {u"/usr/bin/test"_s, u"--help"_s} << false << 0
                                     << TestHelp << QString() << true;
        QTest::newRow("--version") << QStringList {u"test"_s, u"--version"_s} << false << 0
                                   << version << QString() << true;
        QTest::newRow("-v") << QStringList {u"test"_s, u"-v"_s} << false << 0 << version
                            << QString() << true;
        // Help wins over the version whatever their order: --version stands first here, yet the
        // output is the help alone.
        QTest::newRow("help before version") << QStringList {u"test"_s, u"--version"_s, u"--help"_s}
                                             << false << 0 << TestHelp << QString() << true;
        QTest::newRow("unknown long option")
            << QStringList {u"test"_s, u"--port"_s} << false << 2 << QString()
            << u"test: okänd flagga \"--port\""_s + OnlyOptions << true;
        QTest::newRow("unknown short option")
            << QStringList {u"test"_s, u"-x"_s} << false << 2 << QString()
            << u"test: okänd flagga \"-x\""_s + OnlyOptions << true;
        QTest::newRow("short options together")
            << QStringList {u"test"_s, u"-hv"_s} << false << 2 << QString()
            << u"test: okänd flagga \"-hv\""_s + OnlyOptions << true;
        // What QApplication takes as its own is left to it, as Qt takes it.
        QTest::newRow("Qt's own option") << QStringList {u"test"_s, u"-platform"_s, u"offscreen"_s}
                                         << true << 0 << QString() << QString() << true;
        // The value has to be taken along with its option. Left over, it would be refused as an
        // unknown argument, like "localhost" further down.
        QTest::newRow("-session, from a session manager")
            << QStringList {u"test"_s, u"-session"_s, u"10d3f1a2b3c4d5_1735180000"_s} << true << 0
            << QString() << QString() << true;
        QTest::newRow("--session") << QStringList {u"test"_s, u"--session"_s, u"abc"_s} << true << 0
                                   << QString() << QString() << true;
        // Values come in both forms here: "-style=fusion" carries its own, while ":0", "chatt" and
        // "Pratlin" follow their options as separate arguments. "-reverse" has none, so it must
        // not swallow "-display".
        QTest::newRow("Qt's options, several")
            << QStringList {u"test"_s,   u"-style=fusion"_s, u"-reverse"_s, u"-display"_s,
                            u":0"_s,     u"-name"_s,         u"chatt"_s,    u"-qwindowtitle"_s,
                            u"Pratlin"_s}
            << true << 0 << QString() << QString() << true;
        // Reading goes on after a Qt option and its value, so the program's own options are found
        // behind them.
        QTest::newRow("Qt's option, then --help")
            << QStringList {u"test"_s, u"-style"_s, u"fusion"_s, u"--help"_s} << false << 0
            << TestHelp << QString() << true;
        // Qt takes -platform's value whatever it is, -session's only when there is one.
        QTest::newRow("-platform takes what follows")
            << QStringList {u"test"_s, u"-platform"_s, u"--port"_s} << true << 0 << QString()
            << QString() << true;
        QTest::newRow("-session last")
            << QStringList {u"test"_s, u"-session"_s} << false << 2 << QString()
            << u"test: okänd flagga \"-session\""_s + OnlyOptions << true;
        // Names must match whole: "-sessions" merely begins like "-session" and is refused.
        QTest::newRow("like a Qt option")
            << QStringList {u"test"_s, u"-sessions"_s, u"abc"_s} << false << 2 << QString()
            << u"test: okänd flagga \"-sessions\""_s + OnlyOptions << true;
        // "-reverse" takes no value, so "localhost" is left over as an argument of its own.
        QTest::newRow("Qt's option, then an argument")
            << QStringList {u"test"_s, u"-reverse"_s, u"localhost"_s} << false << 2 << QString()
            << u"test: okänt argument \"localhost\""_s + OnlyOptions << true;
        // A refusal outweighs help: nothing goes to the output, and the exit code is 2. The
        // message names the option without its value, "--port" and not "--port=5000".
        QTest::newRow("unknown option after --help")
            << QStringList {u"test"_s, u"--help"_s, u"--port=5000"_s} << false << 2 << QString()
            << u"test: okänd flagga \"--port\""_s + OnlyOptions << true;
        // Here the option is known and the value is what is wrong, so the message quotes both,
        // "--help=ja".
        QTest::newRow("option with a value")
            << QStringList {u"test"_s, u"--help=ja"_s} << false << 2 << QString()
            << u"test: flaggan \"--help=ja\" tar inget värde"_s + OnlyOptions << true;
        QTest::newRow("argument") << QStringList {u"test"_s, u"localhost"_s} << false << 2
                                  << QString()
                                  << u"test: okänt argument \"localhost\""_s + OnlyOptions << true;
        // After "--" everything counts as an argument, so "--help" is refused as one and shows no
        // help.
        QTest::newRow("option after --")
            << QStringList {u"test"_s, u"--"_s, u"--help"_s} << false << 2 << QString()
            << u"test: okänt argument \"--help\""_s + OnlyOptions << true;
        // Notifications are on unless the command line turns them off.
        QTest::newRow("--no-notifications") << QStringList {u"test"_s, u"--no-notifications"_s}
                                            << true << 0 << QString() << QString() << false;
        QTest::newRow("-no-notifications, among Qt's options")
            << QStringList {u"test"_s, u"-style"_s, u"fusion"_s, u"-no-notifications"_s} << true
            << 0 << QString() << QString() << false;
        QTest::newRow("--no-notifications=ja")
            << QStringList {u"test"_s, u"--no-notifications=ja"_s} << false << 2 << QString()
            << u"test: flaggan \"--no-notifications=ja\" tar inget värde"_s + OnlyOptions << true;
        // The true in the last column says nothing about --no-notifications: commandLine() does
        // not compare it when the program is not to start.
        QTest::newRow("--no-notifications, --help")
            << QStringList {u"test"_s, u"--no-notifications"_s, u"--help"_s} << false << 0
            << TestHelp << QString() << true;
    }

    void commandLine()
    {
        QFETCH(QStringList, arguments);
        QFETCH(bool, start);
        QFETCH(int, exitCode);
        QFETCH(QString, output);
        QFETCH(QString, error);
        QFETCH(bool, notifications);

        const CommandLineRequest request = readCommandLine(arguments, TestProgram);
        QCOMPARE(request.start, start);
        QCOMPARE(request.exitCode, exitCode);
        QCOMPARE(request.output, output);
        QCOMPARE(request.error, error);
        // The choice matters only to a program that starts. Rows that end in help, a version or a
        // refusal carry true as filler.
        if (start)
            QCOMPARE(request.options.notifications, notifications);
    }

    // Three settings go in, an empty one meaning that it is not set. An empty last column means
    // that nothing is missing and the program may go on.
    void missingDisplay_data()
    {
        QTest::addColumn<QString>("platform");
        QTest::addColumn<QString>("x11");
        QTest::addColumn<QString>("wayland");
        QTest::addColumn<QString>("missing");

        // With no platform chosen either display would do, so the message names both variables.
        // With xcb chosen only DISPLAY counts, and the other message names that alone.
        const QString neither =
            u"ingen skärm att visa fönstret på (varken DISPLAY eller WAYLAND_DISPLAY är satt)"_s;
        const QString noX11 = u"ingen skärm att visa fönstret på (DISPLAY är inte satt)"_s;
        QTest::newRow("default, X11") << QString() << u":0"_s << QString() << QString();
        QTest::newRow("default, Wayland") << QString() << QString() << u"wayland-0"_s << QString();
        QTest::newRow("default, neither") << QString() << QString() << QString() << neither;
        QTest::newRow("xcb") << u"xcb"_s << u":1"_s << QString() << QString();
        QTest::newRow("xcb, only Wayland") << u"xcb"_s << QString() << u"wayland-0"_s << noX11;
        // What follows the colon is options for the platform. The name has to be cut at it, or
        // "xcb:nograb" would not be known as xcb and the missing DISPLAY would go unnoticed.
        QTest::newRow("xcb with options") << u"xcb:nograb"_s << QString() << QString() << noX11;
        QTest::newRow("XCB") << u"XCB"_s << QString() << QString() << noX11;
        // A semicolon parts platforms to try in turn. Offscreen needs no display, so nothing is
        // missing even though xcb could not be used.
        QTest::newRow("xcb, then offscreen")
            << u"xcb;offscreen"_s << QString() << QString() << QString();
        QTest::newRow("offscreen") << u"offscreen"_s << QString() << QString() << QString();
        QTest::newRow("minimal") << u"minimal"_s << QString() << QString() << QString();
        // Wayland has a default display name, so an unset WAYLAND_DISPLAY does not prove that
        // there is no display.
        QTest::newRow("wayland, its default display")
            << u"wayland"_s << QString() << QString() << QString();
    }

    void missingDisplay()
    {
        QFETCH(QString, platform);
        QFETCH(QString, x11);
        QFETCH(QString, wayland);
        QFETCH(QString, missing);

        // The :: is needed: inside the class the bare name finds this slot, which hides the free
        // function. The braces fill the settings by position: platform, X11, Wayland.
        QCOMPARE(::missingDisplay({platform, x11, wayland}), missing);
    }

    // The last column holds just the ending in parentheses; the test puts the common sentence
    // before it.
    void unreachableDisplay_data()
    {
        QTest::addColumn<QString>("platform");
        QTest::addColumn<QString>("x11");
        QTest::addColumn<QString>("wayland");
        QTest::addColumn<QString>("where");

        QTest::newRow("default, X11") << QString() << u":7"_s << QString() << u" (DISPLAY=:7)"_s;
        QTest::newRow("default, both") << QString() << u":7"_s << u"wayland-1"_s
                                       << u" (DISPLAY=:7, WAYLAND_DISPLAY=wayland-1)"_s;
        // Both variables are set, but xcb uses only DISPLAY, so naming the Wayland one would
        // mislead the user.
        QTest::newRow("xcb") << u"xcb"_s << u":7"_s << u"wayland-1"_s << u" (DISPLAY=:7)"_s;
        QTest::newRow("wayland") << u"wayland"_s << u":7"_s << u"wayland-1"_s
                                 << u" (WAYLAND_DISPLAY=wayland-1)"_s;
        // No display variable is set that could be named, so the chosen platform is named instead.
        QTest::newRow("wayland, its default")
            << u"wayland"_s << QString() << QString() << u" (QT_QPA_PLATFORM=wayland)"_s;
        // DISPLAY is set but has no bearing on a platform of this name, so the message points at
        // QT_QPA_PLATFORM.
        QTest::newRow("a platform that is not there")
            << u"nosuch"_s << u":7"_s << QString() << u" (QT_QPA_PLATFORM=nosuch)"_s;
    }

    void unreachableDisplay()
    {
        QFETCH(QString, platform);
        QFETCH(QString, x11);
        QFETCH(QString, wayland);
        QFETCH(QString, where);

        // The text has neither program name nor line break; the programs add both, as the expected
        // errors in executable_data() show.
        QCOMPARE(::unreachableDisplay({platform, x11, wayland}),
                 u"kan inte visa fönstret: Qt får ingen kontakt med skärmen"_s + where);
    }

    // The real executables; an environment entry without "=" is removed.
    void executable_data()
    {
        QTest::addColumn<QString>("program");
        QTest::addColumn<QStringList>("arguments");
        QTest::addColumn<QStringList>("environment");
        QTest::addColumn<int>("exitCode");
        QTest::addColumn<QString>("output");
        QTest::addColumn<QString>("error");

        // The paths come from macros that must expand to string literals, since QStringLiteral
        // takes nothing else.
        const QString server = QStringLiteral(PRATLIN_SERVER_PATH);
        const QString klient = QStringLiteral(PRATLIN_KLIENT_PATH);
        // QT_QPA_PLATFORM has to go too. If the test run itself had it set to offscreen, the
        // programs would pass the display check and might never end.
        const QStringList noDisplay {u"DISPLAY"_s, u"WAYLAND_DISPLAY"_s, u"QT_QPA_PLATFORM"_s};
        // The platform is forced to xcb, and ":pratlin" has no display number after its colon, so
        // no X server can answer. DISPLAY is set all the same: the first check passes and Qt's own
        // attempt has to fail.
        const QStringList deadX11 {u"WAYLAND_DISPLAY"_s, u"QT_QPA_PLATFORM=xcb"_s,
                                   u"DISPLAY=:pratlin"_s};
        const QString unreachable =
            u": kan inte visa fönstret: Qt får ingen kontakt med skärmen (DISPLAY=:pratlin)\n"_s;
        const QString noScreen =
            u": ingen skärm att visa fönstret på (varken DISPLAY eller WAYLAND_DISPLAY är satt)\n"_s;

        // Help must work without a display, so the command line has to be handled before the
        // display check. The expected text lacks a final line break, which makes executable()
        // compare the first line alone.
        QTest::newRow("server --help, no display")
            << server << QStringList {u"--help"_s} << noDisplay << 0
            << u"Användning: server [flagga]"_s << QString();
        QTest::newRow("klient --help, no display")
            << klient << QStringList {u"--help"_s} << noDisplay << 0
            << u"Användning: klient [flagga]"_s << QString();
        QTest::newRow("server --version")
            << server << QStringList {u"--version"_s} << noDisplay << 0
            << u"pratlin-server (Pratlin) "_s + programVersion() + u"\n"_s << QString();
        QTest::newRow("klient --version")
            << klient << QStringList {u"--version"_s} << noDisplay << 0
            << u"pratlin-klient (Pratlin) "_s + programVersion() + u"\n"_s << QString();
        QTest::newRow("server -session, --version")
            << server << QStringList {u"-session"_s, u"10d3f1a2_1"_s, u"--version"_s} << noDisplay
            << 0 << u"pratlin-server (Pratlin) "_s + programVersion() + u"\n"_s << QString();
        QTest::newRow("server --no-notifications, --version")
            << server << QStringList {u"--no-notifications"_s, u"--version"_s} << noDisplay << 0
            << u"pratlin-server (Pratlin) "_s + programVersion() + u"\n"_s << QString();
        QTest::newRow("klient -style, --version")
            << klient << QStringList {u"-style"_s, u"fusion"_s, u"--version"_s} << noDisplay << 0
            << u"pratlin-klient (Pratlin) "_s + programVersion() + u"\n"_s << QString();
        // Qt's -display stands above the environment, for the check and for Qt.
        QTest::newRow("klient -display, X11 unreachable")
            << klient << QStringList {u"-display"_s, u":pratlin"_s} << noDisplay << 1 << QString()
            << u"klient"_s + unreachable;
        // The environment is left as it is: a refused command line ends with 2 whether or not
        // there is a display.
        QTest::newRow("klient, -session last")
            << klient << QStringList {u"-session"_s} << QStringList() << 2 << QString()
            << u"klient: okänd flagga \"-session\""_s + OnlyOptions;
        QTest::newRow("server, unknown option")
            << server << QStringList {u"--port"_s} << QStringList() << 2 << QString()
            << u"server: okänd flagga \"--port\""_s + OnlyOptions;
        QTest::newRow("klient, argument")
            << klient << QStringList {u"localhost"_s} << QStringList() << 2 << QString()
            << u"klient: okänt argument \"localhost\""_s + OnlyOptions;
        // Display trouble ends with 1, which tells it apart from a refused command line's 2.
        QTest::newRow("server, no display")
            << server << QStringList() << noDisplay << 1 << QString() << u"server"_s + noScreen;
        QTest::newRow("klient, no display")
            << klient << QStringList() << noDisplay << 1 << QString() << u"klient"_s + noScreen;
        QTest::newRow("server, X11 unreachable")
            << server << QStringList() << deadX11 << 1 << QString() << u"server"_s + unreachable;
        QTest::newRow("klient, X11 unreachable")
            << klient << QStringList() << deadX11 << 1 << QString() << u"klient"_s + unreachable;
    }

    void executable()
    {
        QFETCH(QString, program);
        QFETCH(QStringList, arguments);
        QFETCH(QStringList, environment);
        QFETCH(int, exitCode);
        QFETCH(QString, output);
        QFETCH(QString, error);

        // The programs inherit the rest of the environment, such as library paths they may need; a
        // row changes just the variables it lists.
        QProcessEnvironment processEnvironment = QProcessEnvironment::systemEnvironment();
        for (const QString &entry : environment) {
            // The entry is split at its first "=": "DISPLAY=:pratlin" gives the name DISPLAY and
            // the value ":pratlin", and a further "=" would stay in the value. Removing a variable
            // is not the same as setting it empty.
            if (entry.contains(u'='))
                processEnvironment.insert(entry.section(u'=', 0, 0), entry.section(u'=', 1));
            else
                processEnvironment.remove(entry);
        }
        QProcess process;
        process.setProcessEnvironment(processEnvironment);
        process.start(program, arguments);
        // There is no time limit here, so a row must make its program end by itself. The wait also
        // returns false when the program could not be started, and the error string then tells
        // why.
        QVERIFY2(process.waitForFinished(-1), qPrintable(process.errorString()));
        // This comes before the exit code, which means nothing after a crash.
        QCOMPARE(process.exitStatus(), QProcess::NormalExit);
        QCOMPARE(process.exitCode(), exitCode);
        // Help is checked by its first line here: its text is the table above.
        const QString stdoutText = QString::fromUtf8(process.readAllStandardOutput());
        // An empty expectation is compared whole as well, so it demands that nothing was written.
        // For "Användning: server [flagga]" the added line break makes sure that the first line
        // ends right there.
        if (output.endsWith(u'\n') || output.isEmpty())
            QCOMPARE(stdoutText, output);
        else
            QVERIFY2(stdoutText.startsWith(output + u"\n"_s), qPrintable(stdoutText));
        // The error text is compared whole in every row, so a stray warning from Qt fails the row
        // too.
        QCOMPARE(QString::fromUtf8(process.readAllStandardError()), error);
    }
};

// The guiless main makes a QCoreApplication, so the test itself runs where there is no display.
QTEST_GUILESS_MAIN(TestProgramStart)
#include "tst_programstart.moc"
