#include "xsession.h"

#include "childprocess.h"

namespace EndToEnd {

XSession::XSession()
{
    m_environment = QProcessEnvironment::systemEnvironment();
    m_environment.remove(QStringLiteral("QT_QPA_PLATFORM"));
    m_environment.remove(QStringLiteral("WAYLAND_DISPLAY"));
    m_display = m_environment.value(QStringLiteral("DISPLAY"));
    m_desktop = std::make_unique<Desktop>(m_environment);
    if (m_display.isEmpty()
        || m_display != m_environment.value(QStringLiteral("PRATLIN_XSESSION_DISPLAY"))) {
        m_failure = QStringLiteral("no desktop: run the suite under tests/xsession");
        return;
    }
    // Swedish names are typed as people type them: å, ä and ö have keys of
    // their own, so no key is remapped while a program reads the keys. The
    // display keeps the layout (tests/xsession starts it with -noreset).
    const ToolResult layout =
        runTool(QStringLiteral("setxkbmap"), {QStringLiteral("se")}, m_environment);
    if (!layout.ok)
        m_failure =
            QStringLiteral("no Swedish keyboard (package x11-xkb-utils): ") + layout.failure;
}

} // namespace EndToEnd
