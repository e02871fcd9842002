// Processes that the end-to-end suite starts: the display, the window
// manager, the programs under test and the X tools. None of them can outlive
// the suite: each is killed when the suite's process ends, however it ends.
#pragma once

#include <QByteArray>
#include <QProcess>
#include <QProcessEnvironment>
#include <QString>
#include <QStringList>

#include <memory>

namespace EndToEnd {

enum class Output {
    Discard, // daemons whose chatter tells nothing
    Forward, // the programs under test: their warnings and sanitizer reports
    Capture, // tools whose answer is read
    KeepErrors, // a program whose standard error is read; its output is forwarded
};

// Kills the process and waits for its end.
struct ChildEnd
{
    void operator()(QProcess *process) const;
};
using Child = std::unique_ptr<QProcess, ChildEnd>;

// Starts program; the process is killed when the Child goes, and at the
// latest with the suite's process.
Child startChild(const QString &program, const QStringList &arguments,
                 const QProcessEnvironment &environment, Output output);

// What a short-lived tool did.
struct ToolResult
{
    bool ok = false; // started, ended in time and exited with 0
    QByteArray output; // its standard output
    QString failure; // what went wrong, when not ok
};

// Runs a tool to its end, giving it input on its standard input.
ToolResult runTool(const QString &program, const QStringList &arguments,
                   const QProcessEnvironment &environment, int timeoutMs = 30000,
                   const QByteArray &input = {});

} // namespace EndToEnd
