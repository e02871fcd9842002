// What a desktop notification says of a log entry: its first line or two,
// as plain text. The chat frame's first line is who spoke, the second the
// start of what was said.
#pragma once

#include <QByteArrayView>
#include <QString>

namespace NotificationText {

// The longest line a notification shows; a longer one is cut with "…".
inline constexpr qsizetype MaxLineLength = 160;

// The first two lines of entry (wire bytes), leading line breaks skipped,
// joined by "\n". Control characters show as their pictures, as in the log
// view; a tab as a space.
QString bodyOf(QByteArrayView entry);

// text for a notification server that reads the body as markup: &, < and >
// as entities, so that the text shows as it is and nothing in it is markup.
QString asMarkup(QStringView text);

} // namespace NotificationText
