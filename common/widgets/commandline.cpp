/*
 * Turns the argument list into a request: start the program with options, or end at once with a
 * text and an exit code. readCommandLine leaves Qt's own options out through withoutQtOptions, has
 * QCommandLineParser sort the rest, and tests for errors before it looks at the flags. Nothing is
 * printed here; the text goes back to the caller in output or error. The parser names an unknown
 * option without its dashes and does not point out a flag given a value, so two helpers search the
 * arguments again for what the user typed.
 */
#include "commandline.h"

#include "qtoptions.h"

#include <QCommandLineOption>
#include <QCommandLineParser>
#include <QFileInfo>

namespace {

// Starts in lower case because usageError puts it after "; " in the middle of a line.
const QString OnlyOptions =
    QStringLiteral("programmet tar bara --help, --version, --no-notifications och Qt:s egna "
                   "flaggor");

// An unknown option as the user wrote it, "-x" or "--port", without a value.
QString asWritten(const QString &name, const QStringList &arguments)
{
    // Starts at 1 to pass over the program's path; what follows a bare "--" is no option, so the
    // search ends there.
    for (qsizetype i = 1; i < arguments.size(); ++i) {
        const QString &argument = arguments[i];
        if (argument == QLatin1String("--"))
            break;
        // Cuts the value off before comparing: "--port=80" becomes "--port", which matches the
        // name "port".
        const QString written = argument.section(QLatin1Char('='), 0, 0);
        if (written == QLatin1Char('-') + name || written == QLatin1String("--") + name)
            return written;
    }
    // No argument matched, so the dashes are chosen by length: "x" gives "-x", "port" gives
    // "--port".
    return QLatin1String(name.size() == 1 ? "-" : "--") + name;
}

// The first option that was given a value, "--help=ja".
QString optionWithValue(const QStringList &arguments)
{
    for (qsizetype i = 1; i < arguments.size(); ++i) {
        if (arguments[i] == QLatin1String("--"))
            break;
        // The whole argument is returned, value included, so that the message can quote it.
        if (arguments[i].startsWith(QLatin1Char('-')) && arguments[i].contains(QLatin1Char('=')))
            return arguments[i];
    }
    return {};
}

QString helpText(const QString &invokedAs, const ProgramIdentity &program)
{
    return QStringLiteral("Användning: ") % invokedAs % QStringLiteral(" [flagga]\n")
        % program.summary
        % QStringLiteral("\n\n"
                         "Flaggor:\n"
                         "  -h, --help          Visar den här hjälpen.\n"
                         "  -v, --version       Visar versionsinformation.\n"
                         "  --no-notifications  Visar inga skrivbordsaviseringar om nya rader\n"
                         "                      medan du är i ett annat fönster.\n"
                         "\n"
                         "Qt:s egna flaggor, som -session och -style, tas som Qt tar dem.\n"
                         "Programmet tar inga andra argument; allt annat görs i fönstret.\n");
}

// Ends at once, with a text on standard output.
CommandLineRequest answer(const QString &output)
{
    CommandLineRequest request;
    request.start = false;
    request.output = output;
    return request;
}

CommandLineRequest usageError(const QString &invokedAs, const QString &problem)
{
    // Exit code 2 sets a usage error apart from the 0 of help and version. The error reads as one
    // line: the name, the problem, then the options there are.
    CommandLineRequest request;
    request.start = false;
    request.exitCode = 2;
    request.error = invokedAs % QStringLiteral(": ") % problem % QStringLiteral("; ") % OnlyOptions
        % QLatin1Char('\n');
    return request;
}

} // namespace

QString programVersion()
{
    return QStringLiteral(PRATLIN_VERSION);
}

QString invocationName(const QStringList &arguments, const ProgramIdentity &program)
{
    // "/usr/bin/pratlin-server" gives "pratlin-server"; an empty list or an empty file name falls
    // back to program.name.
    const QString name = arguments.isEmpty() ? QString() : QFileInfo(arguments.first()).fileName();
    return name.isEmpty() ? program.name : name;
}

CommandLineRequest readCommandLine(const QStringList &arguments, const ProgramIdentity &program)
{
    const QString invokedAs = invocationName(arguments, program);
    QCommandLineParser parser;
    // "-help" is --help, not -h -e -l -p.
    parser.setSingleDashWordOptionMode(QCommandLineParser::ParseAsLongOptions);
    const QCommandLineOption help(QStringList {QStringLiteral("h"), QStringLiteral("help")});
    const QCommandLineOption version(QStringList {QStringLiteral("v"), QStringLiteral("version")});
    const QCommandLineOption quiet(QStringLiteral("no-notifications"));
    parser.addOption(help);
    parser.addOption(version);
    parser.addOption(quiet);

    // The parser wants the program's path first, as main gets it. What
    // QApplication takes as its own is left to it.
    const QStringList withProgram =
        withoutQtOptions(arguments.isEmpty() ? QStringList {program.name} : arguments);
    const bool parsed = parser.parse(withProgram);
    // Tested before parsed, since parse() returns false for an unknown option too, and the message
    // would then not name it.
    if (!parser.unknownOptionNames().isEmpty()) {
        const QString option = asWritten(parser.unknownOptionNames().first(), withProgram);
        return usageError(invokedAs, QStringLiteral("okänd flagga \"") % option % QLatin1Char('"'));
    }
    if (!parsed) {
        const QString option = optionWithValue(withProgram);
        if (option.isEmpty())
            return usageError(invokedAs, QStringLiteral("kan inte läsa kommandoraden"));
        return usageError(invokedAs,
                          QStringLiteral("flaggan \"") % option
                              % QStringLiteral("\" tar inget värde"));
    }
    // Stray words do not make parse() fail, so they need a test of their own; the first is
    // reported.
    if (!parser.positionalArguments().isEmpty()) {
        const QString argument = parser.positionalArguments().first();
        return usageError(invokedAs,
                          QStringLiteral("okänt argument \"") % argument % QLatin1Char('"'));
    }
    // Help wins over version when both are given. As errors are tested first, "--help foo" ends
    // with code 2 and shows no help.
    if (parser.isSet(help))
        return answer(helpText(invokedAs, program));
    if (parser.isSet(version))
        return answer(program.name % QStringLiteral(" (Pratlin) ") % programVersion()
                      % QLatin1Char('\n'));
    // The defaults already mean start with exit code 0; only the notifications setting is filled
    // in, inverted from the flag.
    CommandLineRequest request;
    request.options.notifications = !parser.isSet(quiet);
    return request;
}
