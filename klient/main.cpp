#include "frmmain.h"
#include "qtswedish.h"

#include <QApplication>

#include <clocale>

int main(int argc, char *argv[])
{
    std::setlocale(LC_ALL, "");
    QApplication app(argc, argv);
    installQtSwedish();
    klient::FrmMain window;
    window.show();
    return app.exec();
}
