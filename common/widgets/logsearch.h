// Finding a text in the log, in either case, straight in the log's bytes:
// a week's log is read once in stretches of a megabyte, with no text made of
// it.
#pragma once

#include "logtext.h"

#include <QString>

#include <optional>
#include <vector>

namespace LogSearch {

// What to look for: the text in the code page, in one case. Empty when the
// text is empty or holds a character that no log can hold.
QByteArray needle(const QString &text);

// Bytes as the search sees them: every letter in small, as Qt's case
// rules turn the code page's letters.
void fold(char *bytes, qsizetype size);

// Where the first match starts at or after from, going on at the top once
// the end is passed. (Positions below the log's first entry are negative.)
std::optional<qint64> forward(const LogText &text, QByteArrayView needle, qint64 from);
// Where the last match starts before before, going on at the end once the
// top is passed.
std::optional<qint64> backward(const LogText &text, QByteArrayView needle, qint64 before);

// Where the matches start that overlap [from, to), the matches themselves
// within [limitFrom, limitTo).
std::vector<qint64> within(const LogText &text, QByteArrayView needle, qint64 from, qint64 to,
                           qint64 limitFrom, qint64 limitTo);

} // namespace LogSearch
