// The command dialog: asks the server for its time or date.
#pragma once

#include "fixeddialog.h"

class QPushButton;

namespace klient {

class FrmSkickaKommando : public FixedDialog
{
    Q_OBJECT

public:
    explicit FrmSkickaKommando(QWidget *parent = nullptr);

    QPushButton *const CmdServerTid;
    QPushButton *const CmdServerDatum;

private:
    void CmdServerTid_Click();
    void CmdServerDatum_Click();
};

} // namespace klient
