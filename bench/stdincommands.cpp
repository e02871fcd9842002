/*
 * Splits standard input into lines on a detached thread and runs each on context's thread, which
 * must run an event loop and must not be the reading thread, or the blocking call would deadlock.
 */
#include "stdincommands.h"

#include <QCoreApplication>
#include <QMetaObject>

#include <thread>
#include <unistd.h>

void takeCommandsFromStdin(QObject *context, std::function<void(const std::string &)> command)
{
    std::thread reader([context, command = std::move(command)] {
        std::string pending;
        char buffer[4096];
        for (;;) {
            const ssize_t n = ::read(STDIN_FILENO, buffer, sizeof buffer);
            if (n <= 0)
                break;
            pending.append(buffer, std::size_t(n));
            // One read may bring several lines or part of one: "stat\nadd 5" runs stat and keeps
            // "add 5" until its newline comes.
            for (std::size_t end; (end = pending.find('\n')) != std::string::npos;) {
                const std::string line = pending.substr(0, end);
                pending.erase(0, end + 1);
                QMetaObject::invokeMethod(
                    context, [&command, line] { command(line); }, Qt::BlockingQueuedConnection);
            }
        }
        QMetaObject::invokeMethod(
            qApp, [] { QCoreApplication::quit(); }, Qt::QueuedConnection);
    });
    reader.detach();
}
