#include "programstart.h"

#include "displaycheck.h"
#include "logaccessible.h"
#include "qtoptions.h"

#include <QApplication>
#include <QIcon>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <vector>

namespace {

void write(std::FILE *stream, const QString &text)
{
    std::fputs(text.toLocal8Bit().constData(), stream);
    std::fflush(stream);
}

struct HeldMessage
{
    QtMsgType type;
    QByteArray category;
    QString text;
};

// Qt's message handler is a plain function: the trap's state is the program's.
struct TrapState
{
    QByteArray failureLine;
    QtMessageHandler previous = nullptr;
    std::vector<HeldMessage> held;
    std::mutex mutex;
};

TrapState &trapState()
{
    static TrapState state;
    return state;
}

void holdOrFail(QtMsgType type, const QMessageLogContext &context, const QString &text)
{
    TrapState &state = trapState();
    if (type == QtFatalMsg) {
        std::fputs(state.failureLine.constData(), stderr);
        std::fflush(stderr);
        std::_Exit(1);
    }
    const std::lock_guard lock(state.mutex);
    state.held.push_back({type, QByteArray(context.category), text});
}

// While it lives, Qt's messages are held back. When Qt gives up on its
// platform (a fatal message, which would abort the process with advice to
// reinstall), the process prints one line of its own and ends with 1
// instead; otherwise the held messages go out as usual when it ends.
class PlatformFailureTrap
{
public:
    explicit PlatformFailureTrap(const QString &failureLine)
    {
        trapState().failureLine = failureLine.toLocal8Bit();
        trapState().previous = qInstallMessageHandler(holdOrFail);
    }

    ~PlatformFailureTrap()
    {
        TrapState &state = trapState();
        qInstallMessageHandler(state.previous);
        const std::lock_guard lock(state.mutex);
        for (const HeldMessage &message : state.held) {
            const QMessageLogContext context(nullptr, 0, nullptr, message.category.constData());
            state.previous(message.type, context, message.text);
        }
        state.held.clear();
    }

    PlatformFailureTrap(const PlatformFailureTrap &) = delete;
    PlatformFailureTrap &operator=(const PlatformFailureTrap &) = delete;
};

} // namespace

int runProgram(int &argc, char **argv, const ProgramIdentity &program,
               const std::function<int(const ProgramOptions &)> &run)
{
    QStringList arguments;
    for (int i = 0; i < argc; ++i)
        arguments.append(QString::fromLocal8Bit(argv[i]));
    const CommandLineRequest request = readCommandLine(arguments, program);
    if (!request.start) {
        write(stdout, request.output);
        write(stderr, request.error);
        return request.exitCode;
    }

    const QString prefix = invocationName(arguments, program) % QStringLiteral(": ");
    // Qt's -platform and -display stand above the environment.
    DisplayEnvironment display = DisplayEnvironment::current();
    if (const QString platform = qtOptionValue(arguments, "-platform"); !platform.isEmpty())
        display.platform = platform;
    if (const QString x11 = qtOptionValue(arguments, "-display"); !x11.isEmpty())
        display.x11Display = x11;
    const QString missing = missingDisplay(display);
    if (!missing.isEmpty()) {
        write(stderr, prefix % missing % QLatin1Char('\n'));
        return 1;
    }

    // The window class (WM_CLASS on X11) is the application's name, and the
    // desktop entry is named the same: task bars group the windows under the
    // entry's name and icon.
    QCoreApplication::setApplicationName(program.name);
    QGuiApplication::setDesktopFileName(program.name);
    std::unique_ptr<QApplication> application;
    {
        const PlatformFailureTrap trap(prefix % unreachableDisplay(display) % QLatin1Char('\n'));
        application = std::make_unique<QApplication>(argc, argv);
    }
    // The installed icon, for window managers that show the window's own;
    // Qt reads the SVG where its SVG icon engine is installed.
    QGuiApplication::setWindowIcon(QIcon::fromTheme(program.name));
    LogViewAccessible::install();
    return run(request.options);
}
