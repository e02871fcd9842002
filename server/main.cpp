#include "frmmain.h"

#include <QApplication>

#include <clocale>
#include <sys/resource.h>

namespace {

// Thousands of clients need thousands of descriptors.
void raiseOpenFileLimit()
{
    rlimit limit {};
    if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
        limit.rlim_cur = limit.rlim_max;
        setrlimit(RLIMIT_NOFILE, &limit);
    }
}

} // namespace

int main(int argc, char *argv[])
{
    // The time and date replies use the machine's regional formats.
    std::setlocale(LC_ALL, "");
    raiseOpenFileLimit();
    QApplication app(argc, argv);
    server::FrmMain window;
    window.show();
    return app.exec();
}
