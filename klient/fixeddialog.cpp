#include "fixeddialog.h"

#include "twips.h"
#include "windowfont.h"

#include <QKeyEvent>

namespace klient {

FixedDialog::FixedDialog(const QString &caption, int width, int height, QWidget *parent)
    : QDialog(parent,
              Qt::Dialog | Qt::MSWindowsFixedSizeDialogHint | Qt::WindowTitleHint
                  | Qt::WindowSystemMenuHint | Qt::WindowCloseButtonHint)
{
    setFont(windowFont());
    setWindowTitle(caption);
    Twips::resizeClientArea(this, width, height);
    setFixedSize(size());
}

void FixedDialog::keyPressEvent(QKeyEvent *event)
{
    if (event->key() == Qt::Key_Escape) {
        event->accept();
        return;
    }
    QDialog::keyPressEvent(event);
}

} // namespace klient
