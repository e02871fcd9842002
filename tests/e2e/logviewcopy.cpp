/*
 * Reads a client's log view through the clipboard and compares the copy with bytes from the wire.
 * copyLogView makes one copy, and copyLogViewUntil repeats it, handing each copy on as the
 * previous text of the next. The comparisons turn the bytes into shown text with asShown first, so
 * that both sides have the same form.
 */
#include "logviewcopy.h"

#include "programs.h"
#include "wiretext.h"

#include <QTest>

namespace EndToEnd {

std::optional<QString> copyLogView(const KlientProgram &klient, const QString &previous)
{
    const Desktop &desktop = klient.desktop();
    if (!desktop.activate(klient.window()))
        return std::nullopt;
    // The log view takes the focus by a click, not by Tab.
    desktop.click(klient.window(), klient.logView());
    desktop.keys({QStringLiteral("ctrl+a"), QStringLiteral("ctrl+c")});
    // The client answers for the clipboard once it has taken the keys.
    QString copied;
    // A copy equal to previous looks the same as no answer, so a view that has not changed uses up
    // the wait and gives nothing.
    const bool changed = QTest::qWaitFor(
        [&] {
            copied = desktop.clipboard();
            return !copied.isEmpty() && copied != previous;
        },
        30000);
    return changed ? std::optional<QString>(copied) : std::nullopt;
}

bool copyLogViewUntil(const KlientProgram &klient,
                      const std::function<bool(const QString &)> &shows,
                      std::optional<QString> &shown, int timeoutMs)
{
    QString previous = klient.desktop().clipboard();
    return QTest::qWaitFor(
        [&] {
            std::optional<QString> copied = copyLogView(klient, previous);
            if (!copied)
                return false;
            // Must come before the move below, which leaves copied without its text. shown keeps
            // the latest copy even if time runs out.
            previous = *copied;
            shown = std::move(copied);
            return shows(*shown);
        },
        timeoutMs);
}

bool showsBlock(const QString &shown, const QByteArray &bytes)
{
    return shown.contains(asShown(bytes));
}

QSet<QString> linesOf(const QString &shown)
{
    const QStringList lines = shown.split(u'\n');
    return QSet<QString>(lines.begin(), lines.end());
}

bool showsLines(const QSet<QString> &shownLines, const QByteArray &bytes)
{
    QStringList lines = asShown(bytes).split(u'\n');
    // A closing line break leaves an empty last piece, which is no line of its own.
    if (bytes.endsWith("\r\n"))
        lines.removeLast();
    for (const QString &line : std::as_const(lines)) {
        if (shownLines.contains(line))
            continue;
        bool cut = false;
        // Tries each cut that leaves both parts non-empty: "abcd" as a+bcd, ab+cd and abc+d. A
        // line of one character or none must therefore stand whole. Since the lines are a set,
        // neither their order nor how often they occur is checked.
        for (qsizetype at = 1; at < line.size() && !cut; ++at)
            cut = shownLines.contains(line.left(at)) && shownLines.contains(line.mid(at));
        if (!cut)
            return false;
    }
    return true;
}

} // namespace EndToEnd
