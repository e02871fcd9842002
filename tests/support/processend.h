// How a program that a suite started has ended, told for a failure message.
#pragma once

#include <QString>

class QProcess;

// Waits up to timeoutMs for process to end. Empty when it ended on its own
// with exit code 0; otherwise what happened instead (still running, killed
// by a signal, another exit code), with the last of what it wrote when its
// output is read by the suite.
QString unexpectedEnd(QProcess &process, int timeoutMs);

// What a program that should still be running is doing, for a failure
// message: "running", or how it ended and the last of what it wrote.
QString processState(QProcess &process);
