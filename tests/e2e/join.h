// Joining a chat the ways people do it: "Anslut", the three boxes of the
// settings dialog "Instälningar", "Ok", with access keys, with Tab and Space,
// or with the mouse.
#pragma once

#include <QString>

namespace EndToEnd {

class KlientProgram;

enum class JoinBy {
    AccessKeys, // Alt+A; Ctrl+A and typing in each box, Tab to the next; Alt+O
    TabAndSpace, // Tab to "Anslut", Space; the boxes; Tab to "Ok", Space
    Mouse, // a click on "Anslut"; a triple click in each box, then typing; a click on "Ok"
};

struct JoinSettings
{
    QString name; // empty: the name box is emptied
    QString port;
    QString address;
};

// Fills in and closes the settings dialog. Returns what went wrong, or an
// empty text once "Ok" has been pressed and the dialog has gone.
QString join(const KlientProgram &klient, JoinBy by, const JoinSettings &settings);

} // namespace EndToEnd
