// The programs' command line: --help, --version and --no-notifications,
// and Qt's own options (qtoptions.h), nothing else.
#pragma once

#include <QString>
#include <QStringList>

// What a program tells about itself on its command line.
struct ProgramIdentity
{
    // The installed command; also the name of its desktop entry and its
    // window class.
    QString name;
    // What the program does, in a Swedish sentence or two, for --help.
    QString summary;
};

// How the program runs, as its command line sets it.
struct ProgramOptions
{
    // Desktop notifications of new entries; --no-notifications turns them off.
    bool notifications = true;
};

// What a command line asks for: to start the program with options, or to end
// at once with a text for standard output or standard error.
struct CommandLineRequest
{
    bool start = true;
    int exitCode = 0;
    QString output;
    QString error;
    ProgramOptions options;
};

// arguments as main gets them, the path the program was started by first.
CommandLineRequest readCommandLine(const QStringList &arguments, const ProgramIdentity &program);

// The name the program was started by, for its messages: "server" in the
// build tree, "pratlin-server" once installed.
QString invocationName(const QStringList &arguments, const ProgramIdentity &program);

// The project's version, "1.0".
QString programVersion();
