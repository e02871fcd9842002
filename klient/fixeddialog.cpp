#include "fixeddialog.h"

#include "twips.h"
#include "windowfont.h"

#include <QKeyEvent>

namespace klient {

namespace {

// Task bars leave out the dialogs that are transient for another window, and
// the toolkit makes every dialog window one (for its parent, or else for the
// application): a dialog with a task-bar entry is an ordinary window, modal
// all the same.
Qt::WindowFlags flagsFor(FixedDialog::TaskBar taskBar)
{
    return (taskBar == FixedDialog::OwnTaskBarEntry ? Qt::Window : Qt::Dialog)
        | Qt::MSWindowsFixedSizeDialogHint | Qt::WindowTitleHint | Qt::WindowSystemMenuHint
        | Qt::WindowCloseButtonHint;
}

} // namespace

FixedDialog::FixedDialog(const QString &caption, int width, int height, QWidget *parent,
                         TaskBar taskBar)
    : QDialog(parent, flagsFor(taskBar))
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
