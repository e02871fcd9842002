#include "filelimit.h"
#include "frmmain.h"
#include "qtswedish.h"

#include <QApplication>

#include <clocale>

int main(int argc, char *argv[])
{
    // The time and date replies use the machine's regional formats.
    std::setlocale(LC_ALL, "");
    // Thousands of clients need thousands of descriptors.
    raiseOpenFileLimit();
    QApplication app(argc, argv);
    installQtSwedish();
    server::FrmMain window;
    window.show();
    return app.exec();
}
