#include "frmskickakommando.h"

#include "modvariabler.h"
#include "twips.h"
#include "windowfont.h"

#include <QKeyEvent>
#include <QPushButton>

namespace klient {

namespace {

QPushButton *button(const char *name, const QString &caption, QWidget *parent, int left, int top)
{
    auto *button = new QPushButton(caption, parent);
    button->setObjectName(QLatin1String(name));
    button->setAutoDefault(false);
    Twips::place(button, left, top, 1215, 495);
    return button;
}

} // namespace

FrmSkickaKommando::FrmSkickaKommando(QWidget *parent)
    : QDialog(parent,
              Qt::Dialog | Qt::MSWindowsFixedSizeDialogHint | Qt::WindowTitleHint
                  | Qt::WindowSystemMenuHint | Qt::WindowCloseButtonHint)
    , CmdServerTid(button("CmdServerTid", QStringLiteral("&Server tid"), this, 120, 120))
    , CmdServerDatum(button("CmdServerDatum", QStringLiteral("Server &Datum"), this, 135, 720))
{
    setFont(windowFont());
    setObjectName(QStringLiteral("FrmSkickaKommando"));
    setWindowTitle(QStringLiteral("Skicka"));
    Twips::resizeClientArea(this, 1410, 1290);
    setFixedSize(size());

    connect(CmdServerTid, &QPushButton::clicked, this, &FrmSkickaKommando::CmdServerTid_Click);
    connect(CmdServerDatum, &QPushButton::clicked, this, &FrmSkickaKommando::CmdServerDatum_Click);

    // The date button comes first, so it has the focus when the dialog opens.
    setTabOrder(CmdServerDatum, CmdServerTid);
    CmdServerDatum->setFocus();
}

void FrmSkickaKommando::keyPressEvent(QKeyEvent *event)
{
    // No cancel button: Esc does nothing; the close box closes.
    if (event->key() == Qt::Key_Escape) {
        event->accept();
        return;
    }
    QDialog::keyPressEvent(event);
}

void FrmSkickaKommando::CmdServerTid_Click()
{
    ModVariabler::PendingCommand = ModVariabler::CommandTime;
    close();
}

void FrmSkickaKommando::CmdServerDatum_Click()
{
    ModVariabler::PendingCommand = ModVariabler::CommandDate;
    close();
}

} // namespace klient
