// Where a text may be broken into lines, by the Unicode line breaking rules
// that Qt's text layout follows: after a space, at a hyphen, between two
// ideographs, never at a no-break space.
#pragma once

#include <QStringView>

namespace LineBreaks {

// Whether text holds a run of more than length characters in which no line
// may break.
bool hasRunLongerThan(QStringView text, qsizetype length);

} // namespace LineBreaks
