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

    bool ok = false;
    const double value = std::nearbyint(normal.toDouble(&ok));
    // A number too long for a double fails here like any other out of range.
    if (!ok
        || !(value >= double(std::numeric_limits<qint32>::min())
             && value <= double(std::numeric_limits<qint32>::max())))
        throw std::out_of_range("outside 32 bits");
    return qint32(value);
}

} // namespace PortNumber
