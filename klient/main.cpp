/*
 * Starts the client: main hands runProgram the program's identity and a callback that builds the
 * main window, applies the options and runs the event loop.
 */
#include "frmmain.h"
#include "programstart.h"
#include "qtswedish.h"
#include "quitsignals.h"

#include <QApplication>

#include <clocale>

int main(int argc, char *argv[])
{
    std::setlocale(LC_ALL, "");
    const ProgramIdentity program {
        QStringLiteral("pratlin-klient"),
        QStringLiteral(
            "Pratlins chattklient: ansluter till en Pratlin-server i det lokala nätverket, "
            "visar samtalet\noch skickar det du skriver."),
    };
    return runProgram(argc, argv, program, [&program](const ProgramOptions &options) {
        installQtSwedish();
        klient::FrmMain window;
        if (options.notifications)
            window.enableNotifications(program.name);
        // Declared after the window, so it is destroyed first and its callback never outlives the
        // window.
        const QuitSignals quitSignals([&window] { window.close(); });
        window.show();
        return QApplication::exec();
    });
}
