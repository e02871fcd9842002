// The toolkit's own texts in Swedish, whatever the desktop's language: the
// text boxes' context menus, the message boxes' buttons and the like. The
// system's own texts are Swedish already.
#pragma once

// Loads Qt's Swedish translation into the application; call it once the
// application object exists. Without the translation the texts stay English.
void installQtSwedish();
