// How the benchmark's own programs take their commands: standard input is
// read on a thread of its own, and each line is handed to the thread of
// context as a posted call, waited for, so that the event loop being
// measured watches no descriptor of the benchmark's and no command runs
// inside another's event processing. At the end of the input the
// application quits.
#pragma once

#include <functional>
#include <string>

class QObject;

void takeCommandsFromStdin(QObject *context, std::function<void(const std::string &)> command);
