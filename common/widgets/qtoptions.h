// The options that QApplication takes from the command line as its own
// (-session, -style, -platform, -display and the rest), so that the programs
// accept them as Qt takes them: a session manager restarts a program with
// -session <id>.
#pragma once

#include <QStringList>

// arguments, the program's path first, without what QApplication will take
// as its own, matched the way Qt matches them: "--style" is "-style", an
// option that needs a value takes the next argument whatever it is, and one
// that Qt takes only with a value is left when it comes last.
QStringList withoutQtOptions(const QStringList &arguments);

// The value that Qt takes for one of its options ("-platform", "-display"),
// the last one given; empty when none is.
QString qtOptionValue(const QStringList &arguments, const char *name);
