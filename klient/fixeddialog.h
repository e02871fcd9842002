// What the client's two dialogs share: a fixed frame with a title and a
// close box but no minimize or maximize box, the windows' font, and no
// cancel button, so that Esc does nothing. A dialog can have a task-bar entry
// of its own.
#pragma once

#include <QDialog>

namespace klient {

class FixedDialog : public QDialog
{
    Q_OBJECT

public:
    enum TaskBar { NoTaskBarEntry, OwnTaskBarEntry };

    // The client area in twips.
    FixedDialog(const QString &caption, int width, int height, QWidget *parent,
                TaskBar taskBar = NoTaskBarEntry);

protected:
    void keyPressEvent(QKeyEvent *event) override;
};

} // namespace klient
