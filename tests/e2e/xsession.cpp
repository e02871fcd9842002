#include "xsession.h"

#include "childprocess.h"

#include <QDeadlineTimer>
#include <QTest>

namespace EndToEnd {

XSession::XSession()
{
    m_environment = QProcessEnvironment::systemEnvironment();
    m_environment.remove(QStringLiteral("QT_QPA_PLATFORM"));
    m_environment.remove(QStringLiteral("WAYLAND_DISPLAY"));
    m_environment.insert(QStringLiteral("XDG_RUNTIME_DIR"), m_runtimeDir.path());
    if (startDisplay())
        startWindowManager();
}

XSession::~XSession()
{
    // The window manager first, so that it does not see its display go.
    m_windowManager.reset();
    m_xvfb.reset();
}

bool XSession::startDisplay()
{
    // -displayfd 1: Xvfb takes the first free display number and writes it
    // to its standard output once it accepts connections. -noreset keeps the
    // keyboard layout when the last X client leaves.
    m_xvfb =
        startChild(QStringLiteral("Xvfb"),
                   {QStringLiteral("-displayfd"), QStringLiteral("1"), QStringLiteral("-screen"),
                    QStringLiteral("0"), QStringLiteral("1280x1024x24"), QStringLiteral("-dpi"),
                    QStringLiteral("96"), QStringLiteral("-nolisten"), QStringLiteral("tcp"),
                    QStringLiteral("-noreset")},
                   m_environment, Output::Capture);
    if (!m_xvfb->waitForStarted(10000)) {
        m_failure = QStringLiteral("Xvfb did not start (package xvfb): ") + m_xvfb->errorString();
        return false;
    }
    QByteArray number;
    const QDeadlineTimer deadline(20000);
    while (!number.contains('\n') && !deadline.hasExpired()
           && m_xvfb->state() == QProcess::Running) {
        m_xvfb->waitForReadyRead(100);
        number += m_xvfb->readAllStandardOutput();
    }
    if (!number.contains('\n')) {
        m_failure = QStringLiteral("Xvfb gave no display number: ")
            + QString::fromLocal8Bit(m_xvfb->readAllStandardError());
        return false;
    }
    m_display = u':' + QString::fromLatin1(number.trimmed());
    m_environment.insert(QStringLiteral("DISPLAY"), m_display);
    m_desktop = std::make_unique<Desktop>(m_environment);

    // Swedish names are typed as people type them: å, ä and ö have keys of
    // their own, so no key is remapped while a program reads the keys.
    const ToolResult layout =
        runTool(QStringLiteral("setxkbmap"), {QStringLiteral("se")}, m_environment);
    if (!layout.ok) {
        m_failure =
            QStringLiteral("no Swedish keyboard (package x11-xkb-utils): ") + layout.failure;
        return false;
    }
    return true;
}

bool XSession::startWindowManager()
{
    m_windowManager = startChild(QStringLiteral("openbox"), {QStringLiteral("--sm-disable")},
                                 m_environment, Output::Discard);
    if (!m_windowManager->waitForStarted(10000)) {
        m_failure = QStringLiteral("openbox did not start (package openbox): ")
            + m_windowManager->errorString();
        return false;
    }
    // A window manager announces itself on the root window.
    const bool up = QTest::qWaitFor(
        [&] {
            const ToolResult check =
                runTool(QStringLiteral("xprop"),
                        {QStringLiteral("-root"), QStringLiteral("_NET_SUPPORTING_WM_CHECK")},
                        m_environment);
            return check.output.contains("window id");
        },
        20000);
    if (!up) {
        m_failure = QStringLiteral("openbox did not take the display (xprop from x11-utils)");
        return false;
    }
    return true;
}

} // namespace EndToEnd
