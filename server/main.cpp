#include "filelimit.h"
#include "frmmain.h"
#include "programstart.h"
#include "qtswedish.h"
#include "quitsignals.h"
#include "sockethub.h"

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
    return runProgram(argc, argv, program, [&program](const ProgramOptions &options) {
        installQtSwedish();
        server::FrmMain *shown = nullptr;
        // Signals that come while the program ends change nothing either.
        const QuitSignals quitSignals([&shown] {
            if (shown)
                shown->close();
        });
        int code = 0;
        {
            server::FrmMain window;
            if (options.notifications)
                window.enableNotifications(program.name);
            shown = &window;
            window.show();
            code = QApplication::exec();
            shown = nullptr;
        }
        // The window has closed every connection, the slots that the
        // shutdown did not visit with it; what was queued for them, the
        // shutdown notice last, goes out before the program ends, for at
        // most SocketComponent::CloseTimeoutMs.
        SocketHub::finishSending();
        return code;
    });
}
