#include "windowfont.h"

QFont windowFont()
{
    // Liberation Sans has the metrics of Arial, close to those the layouts
    // were drawn for; fontconfig stands in another sans serif where it lacks.
    QFont font(QStringLiteral("Liberation Sans"));
    font.setStyleHint(QFont::SansSerif);
    font.setPointSizeF(8.0);
    return font;
}
