// The main windows of both programs, for suites that try each: a client
// window made here ends nothing when it closes. The suite links both
// programs' libraries.
#pragma once

#include "chatwindow.h"
#include "klient/frmmain.h"
#include "server/frmmain.h"

#include <QString>
#include <QTest>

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

// A _data() table of one column, "program", with a row for each program.
inline void addProgramRows()
{
    QTest::addColumn<QString>("program");
    QTest::newRow("server") << QStringLiteral("server");
    QTest::newRow("klient") << QStringLiteral("klient");
}
