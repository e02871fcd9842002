#include "frmmain.h"
#include "quitsignals.h"

#include <QApplication>

#include <clocale>

int main(int argc, char *argv[])
{
    std::setlocale(LC_ALL, "");
    QApplication app(argc, argv);
    klient::FrmMain window;
    const QuitSignals quitSignals([&window] { window.close(); });
    window.show();
    return app.exec();
}
