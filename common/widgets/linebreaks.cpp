#include "linebreaks.h"

#include <QTextBoundaryFinder>

namespace LineBreaks {

bool hasRunLongerThan(QStringView text, qsizetype length)
{
    if (text.size() <= length)
        return false;
    QTextBoundaryFinder breaks(QTextBoundaryFinder::Line, text);
    qsizetype start = 0;
    // The end of the text is a boundary too.
    for (qsizetype at = breaks.toNextBoundary(); at >= 0; at = breaks.toNextBoundary()) {
        if (at - start > length)
            return true;
        start = at;
    }
    return false;
}

} // namespace LineBreaks
