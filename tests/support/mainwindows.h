// The main windows of both programs, for suites that try each: a client
// window made here ends nothing when it closes. The suite links both
// programs' libraries.
#pragma once

#include "chatwindow.h"
#include "klient/frmmain.h"
#include "server/frmmain.h"

#include <QString>

#include <memory>

inline std::unique_ptr<klient::FrmMain> clientWindow()
{
    auto window = std::make_unique<klient::FrmMain>();
    window->endProgram = [] {};
    return window;
}

// program: "server" or "klient".
inline std::unique_ptr<ChatWindow> mainWindow(const QString &program)
{
    if (program == u"server")
        return std::make_unique<server::FrmMain>();
    return clientWindow();
}
