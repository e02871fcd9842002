// The settings dialog: user name, port and address before each connection.
#pragma once

#include <QDialog>

class QLineEdit;
class QPushButton;

namespace klient {

class FrmInst : public QDialog
{
    Q_OBJECT

public:
    explicit FrmInst(QWidget *parent = nullptr);

    QLineEdit *const TxtAnv;
    QLineEdit *const TxtPort;
    QLineEdit *const TxtIP;
    QPushButton *const CmdOk;

protected:
    void keyPressEvent(QKeyEvent *event) override;

private:
    void CmdOk_Click();
};

} // namespace klient
