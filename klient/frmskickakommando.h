// The command dialog: asks the server for its time or date.
#pragma once

#include <QDialog>

class QPushButton;

namespace klient {

class FrmSkickaKommando : public QDialog
{
    Q_OBJECT

public:
    explicit FrmSkickaKommando(QWidget *parent = nullptr);

    QPushButton *const CmdServerTid;
    QPushButton *const CmdServerDatum;

protected:
    void keyPressEvent(QKeyEvent *event) override;

private:
    void CmdServerTid_Click();
    void CmdServerDatum_Click();
};

} // namespace klient
