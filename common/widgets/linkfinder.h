// The web addresses in a text, as the log views show them as links: only
// what begins with http:// or https://. No other scheme, no bare host name
// and no file path is ever a link, so nothing else that arrives can be
// opened from a log view.
#pragma once

#include <QList>
#include <QStringView>
#include <QUrl>

namespace LinkFinder {

// A link longer than this is none: it bounds how far around a piece of a
// long line the view must look to find the links that cross it.
inline constexpr qsizetype MaxLength = 2048;

struct Link
{
    qsizetype start; // within the text
    qsizetype length;
    bool operator==(const Link &) const = default;
};

// The links of text, in order. A link ends at a space, a control character
// (so at every line break), a quote or an angle bracket; a full stop, comma
// and the like at its end, or a closing bracket that it did not open, are
// the sentence's and not the link's.
QList<Link> find(QStringView text);

// What the browser is given for a link's text: the address, encoded.
QUrl urlOf(QStringView address);

} // namespace LinkFinder
