/*
 * Shows two command buttons, each of which stores its command in ModVariabler::PendingCommand and
 * closes the dialog. Nothing is sent from here: the choice leaves only through that variable, and
 * closing the dialog without a button leaves the variable as it was.
 */
#include "frmskickakommando.h"

#include "modvariabler.h"
#include "pushbutton.h"
#include "twips.h"

#include <QPushButton>

namespace klient {

namespace {

QPushButton *button(const char *name, const QString &caption, QWidget *parent, int left, int top)
{
    auto *button = new PushButton(caption, parent);
    button->setObjectName(QLatin1String(name));
    // Push buttons in a dialog are auto-default unless told otherwise. PushButton handles Enter
    // itself, and only while it has the focus.
    button->setAutoDefault(false);
    Twips::place(button, left, top, 1215, 495);
    return button;
}

} // namespace

FrmSkickaKommando::FrmSkickaKommando(QWidget *parent)
    : FixedDialog(QStringLiteral("Skicka"), 1410, 1290, parent)
    , CmdServerTid(button("CmdServerTid", QStringLiteral("&Server tid"), this, 120, 120))
    , CmdServerDatum(button("CmdServerDatum", QStringLiteral("Server &Datum"), this, 135, 720))
{
    setObjectName(QStringLiteral("FrmSkickaKommando"));

    connect(CmdServerTid, &QPushButton::clicked, this, &FrmSkickaKommando::CmdServerTid_Click);
    connect(CmdServerDatum, &QPushButton::clicked, this, &FrmSkickaKommando::CmdServerDatum_Click);

    // The date button comes first, so it has the focus when the dialog opens.
    setTabOrder(CmdServerDatum, CmdServerTid);
    CmdServerDatum->setFocus();
}

void FrmSkickaKommando::CmdServerTid_Click()
{
    // Set before close(), so that the choice is in place when the dialog goes.
    ModVariabler::PendingCommand = ModVariabler::CommandTime;
    close();
}

void FrmSkickaKommando::CmdServerDatum_Click()
{
    ModVariabler::PendingCommand = ModVariabler::CommandDate;
    close();
}

} // namespace klient
