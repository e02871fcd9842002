#include "filelimit.h"
#include "frmmain.h"
#include "programstart.h"
#include "quitsignals.h"
#include "qtswedish.h"

#include <QApplication>

#include <clocale>

int main(int argc, char *argv[])
{
    // The time and date replies use the machine's regional formats.
    std::setlocale(LC_ALL, "");
    // Thousands of clients need thousands of descriptors.
    raiseOpenFileLimit();
    const ProgramIdentity program {
        QStringLiteral("pratlin-server"),
        QStringLiteral(
            "Pratlins chattserver: lyssnar på en port som systemet väljer, visar den i "
            "fönstrets titel\noch skickar varje chattrad vidare till alla anslutna klienter."),
    };
    return runProgram(argc, argv, program, [] {
        installQtSwedish();
        server::FrmMain window;
        const QuitSignals quitSignals([&window] { window.close(); });
        window.show();
        return QApplication::exec();
    });
}
