/*
 * Turns each action and question into a run of xdotool, xwininfo or xclip in the display's
 * environment, and parses the text that comes back. The object holds nothing but that environment,
 * so every answer is read anew from the display. Key strokes go to the focused window, so callers
 * activate a window before they type. The waiting methods poll these same questions through
 * QTest::qWaitFor, which keeps the suite's own events running.
 */
#include "desktop.h"

#include "childprocess.h"

#include <QDeadlineTimer>
#include <QRegularExpression>
#include <QTest>

namespace EndToEnd {

namespace {

// Between two key events: time enough for the program to take each one.
const QString KeyDelayMs = QStringLiteral("5");

} // namespace

QByteArray Desktop::xdotool(const QStringList &arguments, bool *ok) const
{
    // The output is returned also when the tool fails; a caller that must tell the two apart
    // passes ok.
    const ToolResult result = runTool(QStringLiteral("xdotool"), arguments, m_environment);
    if (ok)
        *ok = result.ok;
    return result.output;
}

QList<WindowId> Desktop::windows(qint64 pid, const QString &titlePattern) const
{
    // A search that finds nothing exits with 1; that is an answer too.
    const QByteArray found = xdotool(
        {QStringLiteral("search"), QStringLiteral("--all"), QStringLiteral("--onlyvisible"),
         QStringLiteral("--pid"), QString::number(pid), QStringLiteral("--name"), titlePattern});
    QList<WindowId> ids;
    // The piece after the last line break is empty and fails the number test, as does all the
    // output of a search without a match, which so gives an empty list.
    for (const QByteArray &line : found.split('\n')) {
        bool ok = false;
        const WindowId id = line.trimmed().toULongLong(&ok);
        if (ok)
            ids.append(id);
    }
    return ids;
}

WindowId Desktop::waitForWindow(qint64 pid, const QString &titlePattern, int timeoutMs) const
{
    // The pattern is read by two engines, QRegularExpression here and xdotool's own in windows(),
    // so it should keep to syntax that means the same in both.
    const QRegularExpression title(titlePattern);
    WindowId id = 0;
    int polls = 0;
    [[maybe_unused]] const bool found = QTest::qWaitFor(
        [&] {
            const Active now = active();
            if (now.pid == pid && title.match(now.title).hasMatch()) {
                id = now.window;
            } else if (++polls % 8 == 0) {
                // The costly search runs only on every eighth poll that the active window did not
                // answer. It finds windows that came up without the focus.
                const QList<WindowId> shown = windows(pid, titlePattern);
                id = shown.isEmpty() ? 0 : shown.first();
            }
            return id != 0;
        },
        timeoutMs);
    return id;
}

QString Desktop::title(WindowId window) const
{
    // Only the line break that xdotool adds is removed; spaces that belong to the title stay.
    QByteArray name = xdotool({QStringLiteral("getwindowname"), QString::number(window)});
    if (name.endsWith('\n'))
        name.chop(1);
    return QString::fromUtf8(name);
}

QSize Desktop::size(WindowId window) const
{
    // "Geometry: 519x319" among the lines.
    static const QRegularExpression geometry(QStringLiteral("Geometry: (\\d+)x(\\d+)"));
    const QRegularExpressionMatch match = geometry.match(
        QString::fromUtf8(xdotool({QStringLiteral("getwindowgeometry"), QString::number(window)})));
    // Without a match the size is invalid (-1 x -1), which cannot be mistaken for a real one.
    if (!match.hasMatch())
        return {};
    return {match.captured(1).toInt(), match.captured(2).toInt()};
}

QStringList Desktop::titles(qint64 pid) const
{
    QStringList names;
    // The pattern "." needs one character, so windows with an empty title are left out.
    for (const WindowId window : windows(pid, QStringLiteral(".")))
        names.append(title(window));
    return names;
}

Desktop::Active Desktop::active() const
{
    // One call: the process, the title, then the window.
    bool ok = false;
    // The first getactivewindow only hands its window to the commands after it; the last one
    // prints it. Output such as "4242", "Chat", "8388610" thus gives the pid, the title and the
    // window, in that order. When no window is active the zeros of an empty Active are returned.
    const QList<QByteArray> lines =
        xdotool({QStringLiteral("getactivewindow"), QStringLiteral("getwindowpid"),
                 QStringLiteral("getwindowname"), QStringLiteral("getactivewindow")},
                &ok)
            .split('\n');
    if (!ok || lines.size() < 3)
        return {};
    return {lines[2].toULongLong(), lines[0].toLongLong(), QString::fromUtf8(lines[1])};
}

bool Desktop::isShown(WindowId window) const
{
    const ToolResult info =
        runTool(QStringLiteral("xwininfo"), {QStringLiteral("-id"), QString::number(window)},
                m_environment);
    // An unmapped window gives another map state, and one that is gone makes the tool fail, so
    // both count as not shown.
    return info.ok && info.output.contains("IsViewable");
}

bool Desktop::activate(WindowId window) const
{
    xdotool({QStringLiteral("windowactivate"), QStringLiteral("--sync"), QString::number(window)});
    // The tool's own result is not used: what decides is which window is active afterwards.
    return waitActive(window);
}

bool Desktop::waitActive(WindowId window, int timeoutMs) const
{
    return QTest::qWaitFor([&] { return activeWindow() == window; }, timeoutMs);
}

void Desktop::keys(const QStringList &chords) const
{
    xdotool(QStringList {QStringLiteral("key"), QStringLiteral("--delay"), KeyDelayMs} + chords);
}

void Desktop::type(const QString &text) const
{
    xdotool({QStringLiteral("type"), QStringLiteral("--delay"), KeyDelayMs, text});
}

// The point is relative to the window, but the click goes to whatever lies topmost there, so the
// window must not be covered. Move and clicks share one call, which keeps the pointer in place
// between them.
void Desktop::click(WindowId window, QPoint at, int count) const
{
    // The delay between the clicks is well inside a double-click's time.
    xdotool({QStringLiteral("mousemove"), QStringLiteral("--window"), QString::number(window),
             QString::number(at.x()), QString::number(at.y()), QStringLiteral("click"),
             QStringLiteral("--repeat"), QString::number(count), QStringLiteral("--delay"),
             count > 1 ? QStringLiteral("80") : QStringLiteral("0"), QStringLiteral("1")});
}

QString Desktop::clipboard() const
{
    const ToolResult result =
        runTool(QStringLiteral("xclip"),
                {QStringLiteral("-o"), QStringLiteral("-selection"), QStringLiteral("clipboard"),
                 QStringLiteral("-t"), QStringLiteral("UTF8_STRING")},
                m_environment, 30000);
    return result.ok ? QString::fromUtf8(result.output) : QString();
}

bool Desktop::setClipboard(const QString &text) const
{
    const ToolResult result = runTool(
        QStringLiteral("xclip"),
        {QStringLiteral("-i"), QStringLiteral("-selection"), QStringLiteral("clipboard"),
         QStringLiteral("-t"), QStringLiteral("UTF8_STRING")},
        m_environment, 30000, text.toUtf8());
    // Reading the text back shows that the new owner of the clipboard really answers before the
    // caller pastes.
    return result.ok && QTest::qWaitFor([&] { return clipboard() == text; }, 30000);
}

} // namespace EndToEnd
