#include "displaycheck.h"

#include <QStringList>

namespace {

const QString NoScreen = QStringLiteral("ingen skärm att visa fönstret på");

// The platforms Qt will try, in order, lowercase and without their options
// ("xcb:nograb" is "xcb"); empty for Qt's default.
QStringList platformNames(const QString &platform)
{
    QStringList names;
    for (const QString &entry : platform.split(QLatin1Char(';'), Qt::SkipEmptyParts)) {
        const QString name = entry.section(QLatin1Char(':'), 0, 0).trimmed().toLower();
        if (!name.isEmpty())
            names.append(name);
    }
    return names;
}

} // namespace

DisplayEnvironment DisplayEnvironment::current()
{
    return {qEnvironmentVariable("QT_QPA_PLATFORM"), qEnvironmentVariable("DISPLAY"),
            qEnvironmentVariable("WAYLAND_DISPLAY")};
}

QString missingDisplay(const DisplayEnvironment &environment)
{
    const QStringList names = platformNames(environment.platform);
    if (names.isEmpty()) {
        // Qt's default is X11, or Wayland in a Wayland session.
        if (environment.x11Display.isEmpty() && environment.waylandDisplay.isEmpty())
            return NoScreen % QStringLiteral(" (varken DISPLAY eller WAYLAND_DISPLAY är satt)");
        return {};
    }
    // Wayland has a default display of its own, and the other platforms
    // (offscreen, vnc, ...) need none: only X11 can be told missing here.
    for (const QString &name : names) {
        if (name != QLatin1String("xcb") || !environment.x11Display.isEmpty())
            return {};
    }
    return NoScreen % QStringLiteral(" (DISPLAY är inte satt)");
}

QString unreachableDisplay(const DisplayEnvironment &environment)
{
    const QStringList names = platformNames(environment.platform);
    const bool x11 = names.isEmpty() || names.contains(QLatin1String("xcb"));
    bool wayland = names.isEmpty();
    for (const QString &name : names)
        wayland = wayland || name.startsWith(QLatin1String("wayland"));
    QStringList tried;
    if (x11 && !environment.x11Display.isEmpty())
        tried.append(QStringLiteral("DISPLAY=") % environment.x11Display);
    if (wayland && !environment.waylandDisplay.isEmpty())
        tried.append(QStringLiteral("WAYLAND_DISPLAY=") % environment.waylandDisplay);
    if (tried.isEmpty() && !names.isEmpty())
        tried.append(QStringLiteral("QT_QPA_PLATFORM=") % environment.platform);
    const QString where = tried.isEmpty()
        ? QString()
        : QStringLiteral(" (") % tried.join(QStringLiteral(", ")) % QLatin1Char(')');
    return QStringLiteral("kan inte visa fönstret: Qt får ingen kontakt med skärmen") % where;
}
