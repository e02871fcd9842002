// How both programs start: the command line, the display, the application
// and its name on the desktop, before the main window.
#pragma once

#include "commandline.h"

#include <functional>

// Answers --help and --version, or a wrong command line, and ends; ends with
// one line and exit code 1 when there is no display to show a window on;
// otherwise creates the application, named after program for the desktop
// entry and the window class, and returns what run returns, given the
// options of the command line.
int runProgram(int &argc, char **argv, const ProgramIdentity &program,
               const std::function<int(const ProgramOptions &)> &run);
