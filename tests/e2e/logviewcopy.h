// A client's log view as a person reads it out: a click into it, Ctrl+A and
// Ctrl+C, then the clipboard; and what the copy must hold.
#pragma once

#include <QByteArray>
#include <QSet>
#include <QString>

#include <functional>
#include <optional>

namespace EndToEnd {

class KlientProgram;

// The copied text of the log view. previous is what the clipboard held
// before: the copy must replace it. Nothing if the clipboard did not change.
std::optional<QString> copyLogView(const KlientProgram &klient, const QString &previous);

// Copies the log view again and again, each copy the view's text by then,
// until shows() holds for one; shown is the last copy. False if time ran out.
bool copyLogViewUntil(const KlientProgram &klient,
                      const std::function<bool(const QString &)> &shows,
                      std::optional<QString> &shown, int timeoutMs);

// Whether the view shows bytes as one stretch of lines.
bool showsBlock(const QString &shown, const QByteArray &bytes);

// The view's lines, for showsLines.
QSet<QString> linesOf(const QString &shown);
// Whether every line of bytes stands as a line of the view, where a line
// may be cut in two: a text that the client read in two pieces is shown as
// two messages, the later piece above.
bool showsLines(const QSet<QString> &shownLines, const QByteArray &bytes);

} // namespace EndToEnd
