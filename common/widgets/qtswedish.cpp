#include "qtswedish.h"

#include <QCoreApplication>
#include <QLibraryInfo>
#include <QLocale>
#include <QTranslator>

#include <cstring>

namespace {

// Debian's qt_sv.qm was made when two of the toolkit's classes had other
// names: the multi-line text boxes' control (QWidgetTextControl was
// QTextControl) and the standard buttons' texts (QPlatformTheme's were
// QDialogButtonBox's). Their texts are looked up under the old names when
// the new ones find nothing.
class QtSwedish : public QTranslator
{
public:
    using QTranslator::QTranslator;

    QString translate(const char *context, const char *sourceText, const char *disambiguation,
                      int n) const override
    {
        static const char *const renamed[][2] = {
            {"QWidgetTextControl", "QTextControl"},
            {"QPlatformTheme", "QDialogButtonBox"},
        };
        const QString text = QTranslator::translate(context, sourceText, disambiguation, n);
        if (!text.isEmpty() || !context)
            return text;
        for (const auto &[now, before] : renamed) {
            if (std::strcmp(context, now) == 0)
                return QTranslator::translate(before, sourceText, disambiguation, n);
        }
        return text;
    }
};

} // namespace

void installQtSwedish()
{
    auto *translator = new QtSwedish(QCoreApplication::instance());
    if (translator->load(QLocale(QLocale::Swedish, QLocale::Sweden), QStringLiteral("qt"),
                         QStringLiteral("_"), QLibraryInfo::path(QLibraryInfo::TranslationsPath)))
        QCoreApplication::installTranslator(translator);
    else
        delete translator;
}
