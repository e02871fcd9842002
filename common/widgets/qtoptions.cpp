#include "qtoptions.h"

#include <QString>

#include <array>

namespace {

enum class Value {
    None, // -reverse
    Next, // -platform offscreen; taken even when nothing follows
    NextIfAny, // -session <id>; left alone when it comes last
};

struct QtOption
{
    const char *name;
    Value value;
};

// QGuiApplication's, QApplication's and the X11 platform's options in Qt 6.
constexpr std::array QtOptions {
    QtOption {"-platform", Value::Next},
    QtOption {"-platformpluginpath", Value::Next},
    QtOption {"-platformtheme", Value::Next},
    QtOption {"-plugin", Value::Next},
    QtOption {"-qwindowgeometry", Value::Next},
    QtOption {"-geometry", Value::Next},
    QtOption {"-qwindowtitle", Value::Next},
    QtOption {"-title", Value::Next},
    QtOption {"-qwindowicon", Value::Next},
    QtOption {"-icon", Value::Next},
    QtOption {"-reverse", Value::None},
    QtOption {"-session", Value::NextIfAny},
    QtOption {"-style", Value::NextIfAny},
    QtOption {"-stylesheet", Value::NextIfAny},
    QtOption {"-widgetcount", Value::None},
    QtOption {"-testability", Value::None},
    QtOption {"-qmljsdebugger", Value::NextIfAny},
    QtOption {"-display", Value::NextIfAny},
    QtOption {"-name", Value::NextIfAny},
    QtOption {"-visual", Value::NextIfAny},
};

// Options that Qt also takes with their value after "=".
constexpr std::array QtOptionsWithEquals {"-style=", "-stylesheet=", "-qmljsdebugger="};

// Calls taken(name, value) for every option that Qt takes, named as Qt
// names it ("-style" for "--style"), and rest(argument) for the others.
template<typename Taken, typename Rest>
void sortArguments(const QStringList &arguments, Taken taken, Rest rest)
{
    for (qsizetype i = 0; i < arguments.size(); ++i) {
        const QString &argument = arguments[i];
        if (i == 0 || !argument.startsWith(QLatin1Char('-'))) {
            rest(argument);
            continue;
        }
        // Qt reads "--name" as "-name".
        const QString name = argument.startsWith(QLatin1String("--")) ? argument.mid(1) : argument;
        bool isQts = false;
        for (const char *prefix : QtOptionsWithEquals) {
            if (!isQts && name.startsWith(QLatin1String(prefix))) {
                isQts = true;
                taken(name.section(QLatin1Char('='), 0, 0), name.section(QLatin1Char('='), 1));
            }
        }
        for (const QtOption &option : QtOptions) {
            if (isQts || name != QLatin1String(option.name))
                continue;
            const bool last = i + 1 >= arguments.size();
            if (option.value == Value::NextIfAny && last)
                break;
            isQts = true;
            if (option.value == Value::None)
                taken(name, QString());
            else
                taken(name, ++i < arguments.size() ? arguments[i] : QString());
        }
        if (!isQts)
            rest(argument);
    }
}

} // namespace

QStringList withoutQtOptions(const QStringList &arguments)
{
    QStringList rest;
    sortArguments(
        arguments, [](const QString &, const QString &) {},
        [&](const QString &argument) { rest.append(argument); });
    return rest;
}

QString qtOptionValue(const QStringList &arguments, const char *name)
{
    QString value;
    sortArguments(
        arguments,
        [&](const QString &option, const QString &given) {
            if (option == QLatin1String(name))
                value = given;
        },
        [](const QString &) {});
    return value;
}
