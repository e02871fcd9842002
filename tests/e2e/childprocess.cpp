/*
 * Runs child processes in two ways, startChild for programs that live on and runTool for tools
 * that run to their end. Both first pass through prepare, which sets the environment, ties the
 * child's life to the suite and routes its output. startChild leaves the ending to the deleter of
 * the Child it returns, while runTool waits and reports in a ToolResult, with failure filled in
 * wherever ok stays false.
 */
#include "childprocess.h"

#include <csignal>
#include <sys/prctl.h>
#include <unistd.h>

namespace EndToEnd {

namespace {

void prepare(QProcess &process, const QProcessEnvironment &environment, Output output)
{
    process.setProcessEnvironment(environment);
    // Read before the fork, so that the child can compare it with its parent: an orphan has
    // another parent by then and would wait in vain for the signal. The kernel ties the signal to
    // the thread that forked, so children must be started from a thread that outlives them.
    const pid_t suite = getpid();
    process.setChildProcessModifier([suite] {
        // Killed with the suite, also when the suite itself is killed.
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (getppid() != suite)
            _exit(127); // the suite ended before the death signal was set
    });
    switch (output) {
    case Output::Discard:
        process.setStandardOutputFile(QProcess::nullDevice());
        process.setStandardErrorFile(QProcess::nullDevice());
        break;
    case Output::Forward:
        process.setProcessChannelMode(QProcess::ForwardedChannels);
        break;
    case Output::Capture:
        process.setProcessChannelMode(QProcess::SeparateChannels);
        break;
    case Output::KeepErrors:
        process.setProcessChannelMode(QProcess::ForwardedOutputChannel);
        break;
    }
}

} // namespace

void ChildEnd::operator()(QProcess *process) const
{
    if (process->state() != QProcess::NotRunning) {
        process->kill();
        process->waitForFinished(10000);
    }
    delete process;
}

Child startChild(const QString &program, const QStringList &arguments,
                 const QProcessEnvironment &environment, Output output)
{
    Child process(new QProcess);
    prepare(*process, environment, output);
    process->start(program, arguments);
    return process;
}

ToolResult runTool(const QString &program, const QStringList &arguments,
                   const QProcessEnvironment &environment, int timeoutMs, const QByteArray &input)
{
    QProcess process;
    prepare(process, environment, Output::Capture);
    process.start(program, arguments);
    ToolResult result;
    const QString call = program + u' ' + arguments.join(u' ');
    if (!process.waitForStarted(timeoutMs)) {
        result.failure = QStringLiteral("%1 did not start: %2").arg(call, process.errorString());
        return result;
    }
    if (!input.isEmpty())
        process.write(input);
    // Lets a tool that reads its input to the end see that end; what was written before is still
    // delivered.
    process.closeWriteChannel();
    // Start and run each get the full timeoutMs, so with 30000 a call can take about 61 seconds,
    // the last one being the wait after the kill.
    if (!process.waitForFinished(timeoutMs)) {
        process.kill();
        process.waitForFinished(1000);
        result.failure = QStringLiteral("%1 did not end within %2 ms").arg(call).arg(timeoutMs);
        return result;
    }
    result.output = process.readAllStandardOutput();
    // An exit code means something only after a normal exit, so a crash is tested first. The
    // output is already stored, and callers can read it even when ok is false.
    if (process.exitStatus() != QProcess::NormalExit || process.exitCode() != 0) {
        result.failure = QStringLiteral("%1 failed (exit code %2): %3")
                             .arg(call)
                             .arg(process.exitCode())
                             .arg(QString::fromLocal8Bit(process.readAllStandardError().trimmed()));
        return result;
    }
    result.ok = true;
    return result;
}

} // namespace EndToEnd
