/*
 * Takes the client from its main window through the settings dialog and out again, in one of three
 * ways of giving input. Each stage is confirmed before the next one sends anything, because keys
 * go to whatever has the focus: first the main window, then the dialog. The first stage that fails
 * ends the run with a text that says what was seen. Mouse points come from the layout constants,
 * scaled by the dialog's measured width.
 */
#include "join.h"

#include "programs.h"

#include <QTest>

#include <cmath>

namespace EndToEnd {

namespace {

// The exact title, compared after the looser pattern below has found the window.
const QString SettingsTitle = QStringLiteral("Instälningar");
// xdotool matches titles byte by byte: "ä" is two bytes in UTF-8.
const QString SettingsPattern = QStringLiteral("^Inst.+lningar$");

// The dialog's layout in twips: its width, the three boxes and "Ok".
constexpr int DialogWidth = 4680;
constexpr int BoxLeft = 1320, BoxWidth = 3255, BoxHeight = 285;
constexpr int BoxTops[3] = {120, 600, 1080};
constexpr int OkLeft = 3360, OkTop = 1440, OkWidth = 1215, OkHeight = 495;

// Searches the display anew, so a failure text shows the windows as they are at that moment.
QString windowsOf(const KlientProgram &klient)
{
    return u'[' + klient.desktop().titles(klient.pid()).join(QStringLiteral(", ")) + u']';
}

} // namespace

QString join(const KlientProgram &klient, JoinBy by, const JoinSettings &settings)
{
    const Desktop &desktop = klient.desktop();
    if (!desktop.activate(klient.window()))
        return QStringLiteral("the client's window did not get the focus");

    switch (by) {
    case JoinBy::AccessKeys:
        desktop.keys({QStringLiteral("alt+a")});
        break;
    case JoinBy::TabAndSpace:
        // The window opens with the focus on "Skicka ett kommando"; "Anslut" is next.
        desktop.keys({QStringLiteral("Tab"), QStringLiteral("space")});
        break;
    case JoinBy::Mouse:
        desktop.click(klient.window(), klient.anslutButton());
        break;
    }

    const WindowId dialog = desktop.waitForWindow(klient.pid(), SettingsPattern);
    if (dialog == 0)
        return QStringLiteral("\"Anslut\" opened no settings dialog; the client's windows: ")
            + windowsOf(klient);
    // The pattern's ".+" accepts any characters in place of the "ä", so the exact spelling is
    // checked here.
    if (desktop.title(dialog) != SettingsTitle)
        return QStringLiteral("the settings dialog is titled \"%1\", not \"%2\"")
            .arg(desktop.title(dialog), SettingsTitle);
    // The window may have been found by the search before it had the focus; keys sent now could
    // still reach the main window.
    if (!desktop.waitActive(dialog))
        return QStringLiteral("the settings dialog did not get the focus");
    // Pixels for each twip. A dialog 312 pixels wide gives 312 / 4680 = 1/15, and the middle of
    // the first box, (2947, 262) in twips, becomes (196, 17).
    const double scale = double(desktop.size(dialog).width()) / DialogWidth;
    auto at = [scale](int left, int top) {
        return QPoint(int(std::lround(left * scale)), int(std::lround(top * scale)));
    };

    const QString texts[3] = {settings.name, settings.port, settings.address};
    for (int box = 0; box < 3; ++box) {
        if (by == JoinBy::Mouse) {
            // The triple click both moves the focus to the box and selects its text, so the typing
            // below replaces it.
            desktop.click(dialog, at(BoxLeft + BoxWidth / 2, BoxTops[box] + BoxHeight / 2), 3);
        } else {
            // No Tab for the first box: the keyboard ways count on the dialog opening with the
            // focus there.
            if (box > 0)
                desktop.keys({QStringLiteral("Tab")});
            // Tab selects the whole text of the box it comes to.
            if (box == 0 || by == JoinBy::AccessKeys)
                desktop.keys({QStringLiteral("ctrl+a")});
        }
        // Typing replaces the selected text, but typing nothing would leave it in place, so an
        // empty value has to delete it.
        if (texts[box].isEmpty())
            desktop.keys({QStringLiteral("BackSpace")});
        else
            desktop.type(texts[box]);
    }

    // The focus is still in the last box here, so a single Tab reaches "Ok".
    switch (by) {
    case JoinBy::AccessKeys:
        desktop.keys({QStringLiteral("alt+o")});
        break;
    case JoinBy::TabAndSpace:
        desktop.keys({QStringLiteral("Tab"), QStringLiteral("space")});
        break;
    case JoinBy::Mouse:
        desktop.click(dialog, at(OkLeft + OkWidth / 2, OkTop + OkHeight / 2));
        break;
    }
    const bool closed = QTest::qWaitFor([&] { return !desktop.isShown(dialog); }, 30000);
    if (!closed)
        return QStringLiteral(
                   "the settings dialog stayed open after \"Ok\"; the client's windows: ")
            + windowsOf(klient);
    return {};
}

} // namespace EndToEnd
