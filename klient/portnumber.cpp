#include "portnumber.h"

#include <QRegularExpression>

#include <cmath>
#include <limits>

namespace PortNumber {

namespace {

const QRegularExpression &numberPattern()
{
    static const QRegularExpression pattern(
        QStringLiteral("^\\s*[+-]?(\\d+([.,]\\d*)?|[.,]\\d+)\\s*$"));
    return pattern;
}

} // namespace

bool isNumber(const QString &text)
{
    return numberPattern().match(text).hasMatch();
}

qint32 toInt32(const QString &text)
{
    if (!isNumber(text))
        throw std::invalid_argument("not a number");
    QString normal = text.trimmed();
    normal.replace(u',', u'.');
    // Spell out the digits that may be left out on either side of the point.
    if (normal.endsWith(u'.'))
        normal.append(u'0');
    const qsizetype point = normal.indexOf(u'.');
    if (point == 0 || (point == 1 && !normal.front().isDigit()))
        normal.insert(point, u'0');

    // The text is a number, so a failed conversion is one out of a double's
    // range: too large comes back infinite and fails here like any other out
    // of range; too small comes back 0, which is what it rounds to.
    const double value = std::nearbyint(normal.toDouble());
    if (!(value >= double(std::numeric_limits<qint32>::min())
          && value <= double(std::numeric_limits<qint32>::max())))
        throw std::out_of_range("outside 32 bits");
    return qint32(value);
}

} // namespace PortNumber
