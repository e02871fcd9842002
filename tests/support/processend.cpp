/*
 * Turns the state of a QProcess into one sentence for a failure message. unexpectedEnd waits first
 * and says nothing about an exit with code 0, while processState reports at once; both leave the
 * wording of an end to endOf, which adds what lastOutput can still read from the process.
 */
#include "processend.h"

#include <QProcess>

namespace {

// The end of what the program wrote: the reason it gave is there.
QString lastOutput(QProcess &process)
{
    // Forwarded output has gone straight to the suite's own channels, so nothing is left here to
    // read.
    if (process.processChannelMode() == QProcess::ForwardedChannels)
        return {};
    QByteArray output = process.readAllStandardOutput() + process.readAllStandardError();
    if (output.trimmed().isEmpty())
        return {};
    constexpr qsizetype Tail = 2000;
    if (output.size() > Tail)
        output = "..." + output.right(Tail);
    return QStringLiteral("; it wrote: ") + QString::fromLocal8Bit(output.trimmed());
}

QString endOf(QProcess &process)
{
    if (process.exitStatus() == QProcess::CrashExit)
        return QStringLiteral("it was killed (%1)").arg(process.errorString())
            + lastOutput(process);
    return QStringLiteral("it ended with exit code %1").arg(process.exitCode())
        + lastOutput(process);
}

} // namespace

QString unexpectedEnd(QProcess &process, int timeoutMs)
{
    // waitForFinished also returns false for a process that has already ended, so the state is
    // asked first.
    if (process.state() != QProcess::NotRunning && !process.waitForFinished(timeoutMs))
        return QStringLiteral("%1 was still running %2 s later")
            .arg(process.program())
            .arg(timeoutMs / 1000.0);
    if (process.exitStatus() == QProcess::NormalExit && process.exitCode() == 0)
        return {};
    return process.program() + u' ' + endOf(process);
}

QString processState(QProcess &process)
{
    if (process.state() == QProcess::Running)
        return process.program() + QStringLiteral(" is running");
    if (process.state() == QProcess::Starting)
        return process.program() + QStringLiteral(" is still starting");
    return process.program() + u' ' + endOf(process);
}
