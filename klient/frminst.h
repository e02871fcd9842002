// The settings dialog: user name, port and address before each connection.
#pragma once

#include "chatsession.h"
#include "fixeddialog.h"

class QLineEdit;
class QPushButton;

namespace klient {

class FrmInst : public FixedDialog
{
    Q_OBJECT

public:
    explicit FrmInst(QWidget *parent = nullptr);

    QLineEdit *const TxtAnv;
    QLineEdit *const TxtPort;
    QLineEdit *const TxtIP;
    QPushButton *const CmdOk;

    // What the user typed, once OK has accepted it.
    ConnectionSettings Settings;

private:
    void CmdOk_Click();
};

} // namespace klient
