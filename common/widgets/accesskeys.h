// Alt with a letter or a digit is an access key on every desktop: a control
// whose caption holds that letter takes it, and a text box types nothing for
// one that no enabled control takes. Qt hands such a key to the focused text
// box as the plain letter (on X11, with Anslut disabled, Alt+A typed "a").
#pragma once

class QKeyEvent;
class QWidget;

namespace AccessKeys {

// Whether the key is Alt with a letter or a digit. AltGr is not Alt: on X11
// it comes as the group switch, on Windows as Ctrl+Alt, and the characters
// it types (@ £ $ € { [ ] } \ | ~ µ on a Swedish keyboard) are typed.
bool isAccessKey(const QKeyEvent *event);

// Makes the text box type nothing for an access key that reaches it.
void guard(QWidget *textBox);

} // namespace AccessKeys
