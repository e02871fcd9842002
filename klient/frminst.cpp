/*
 * Builds the settings dialog and hands over what was typed in it. The constructor lays out three
 * labelled boxes and the OK button in twips and links them in one tab chain. CmdOk_Click() copies
 * the boxes into Settings and accepts the dialog only when address and port are both filled in, so
 * a caller should read Settings only after an accepted exec().
 */
#include "frminst.h"

#include "accesskeys.h"
#include "messagebox.h"
#include "pushbutton.h"
#include "twips.h"

#include <QLabel>
#include <QLineEdit>
#include <QPushButton>

namespace klient {

namespace {

QLabel *label(const char *name, const QString &caption, QWidget *parent, int left, int top)
{
    auto *label = new QLabel(caption, parent);
    label->setObjectName(QLatin1String(name));
    label->setTextFormat(Qt::PlainText);
    Twips::move(label, left, top);
    // No layout manages the label, so it must size itself to its caption; Twips::move() leaves the
    // size alone.
    label->adjustSize();
    return label;
}

QLineEdit *textBox(const char *name, const QString &text, QWidget *parent, int top)
{
    auto *box = new QLineEdit(text, parent);
    box->setObjectName(QLatin1String(name));
    // The boxes share left edge and width and end at 4575 twips, as the OK button does (3360 +
    // 1215).
    Twips::place(box, 1320, top, 3255, 285);
    AccessKeys::guard(box);
    return box;
}

} // namespace

FrmInst::FrmInst(QWidget *parent)
    : FixedDialog(QStringLiteral("Instälningar"), 4680, 2025, parent, FixedDialog::OwnTaskBarEntry)
    , TxtAnv(textBox("TxtAnv", QStringLiteral("Användare"), this, 120))
    , TxtPort(textBox("TxtPort", QStringLiteral("Ange port"), this, 600))
    , TxtIP(textBox("TxtIP", QStringLiteral("Ange IP adress"), this, 1080))
    , CmdOk(new PushButton(QStringLiteral("&Ok"), this))
{
    setObjectName(QStringLiteral("FrmInst"));

    // Each label names its box, for a screen reader too.
    label("Label1", QStringLiteral("Användarnamn:"), this, 120, 120)->setBuddy(TxtAnv);
    label("Label2", QStringLiteral("Port:"), this, 120, 600)->setBuddy(TxtPort);
    label("Label3", QStringLiteral("IP adress:"), this, 120, 1080)->setBuddy(TxtIP);

    CmdOk->setObjectName(QStringLiteral("CmdOk"));
    Twips::place(CmdOk, 3360, 1440, 1215, 495);
    // Neither default nor cancel button: Enter in a box does not press it.
    CmdOk->setAutoDefault(false);
    CmdOk->setDefault(false);
    connect(CmdOk, &QPushButton::clicked, this, &FrmInst::CmdOk_Click);

    // Each call puts the second widget right after the first, so the pairs must follow the chain
    // from its start.
    setTabOrder(TxtAnv, TxtPort);
    setTabOrder(TxtPort, TxtIP);
    setTabOrder(TxtIP, CmdOk);
    TxtAnv->setFocus();
}

void FrmInst::CmdOk_Click()
{
    if (TxtAnv->text().isEmpty())
        TxtAnv->setText(QStringLiteral("Användare"));
    // The address is tested before the port.
    if (TxtIP->text().isEmpty()) {
        showMessage(this,
                    QStringLiteral("Du måste ange en IP-adress (t.ex. 234.234.234.234), "
                                   "eller localhost för den lokala datorn"));
        return;
    }
    // Only an empty port is stopped here; whether the text is a number is found out in
    // FrmMain::Anslut().
    if (TxtPort->text().isEmpty()) {
        showMessage(this, QStringLiteral("Du måste ange en port"));
        return;
    }
    Settings.UserName = TxtAnv->text();
    Settings.ServerPort = TxtPort->text();
    Settings.ServerIP = TxtIP->text();
    accept();
}

} // namespace klient
