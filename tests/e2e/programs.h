// The two programs under test, each a process of its own on the suite's
// display, found by its main window's title.
#pragma once

#include "childprocess.h"
#include "connectionwatch.h"
#include "desktop.h"

#include <QPoint>
#include <QProcess>
#include <QString>
#include <QStringList>

#include <memory>
#include <optional>

namespace EndToEnd {

class XSession;

// How a program is started: its arguments, more of the environment, and
// whether what it writes to standard error is kept for the suite to read
// (else it goes to the suite's own).
struct Launch
{
    QStringList arguments;
    QStringList environment; // NAME=value, over the session's
    bool keepErrors = false;
};

class Program
{
public:
    // onHost: the command that runs a program on a host of the suite's
    // network (Network::runOn); empty for this machine.
    Program(const XSession &session, const QString &path, const QString &titlePattern,
            const QStringList &onHost = {}, const Launch &launch = {});
    virtual ~Program();
    Program(const Program &) = delete;
    Program &operator=(const Program &) = delete;

    // Empty once the main window is up; otherwise what failed.
    const QString &failure() const { return m_failure; }
    qint64 pid() const { return m_process->processId(); }
    bool running() const { return m_process->state() == QProcess::Running; }
    WindowId window() const { return m_window; }
    const QString &title() const { return m_title; }
    const Desktop &desktop() const { return m_desktop; }
    // A point of the main window, given in twips as the layout gives it.
    QPoint at(int leftTwips, int topTwips) const;
    // The middle of the input box, which both main windows have in one place.
    QPoint inputBox() const { return at(120 + 7575 / 2, 3000 + 1095 / 2); }
    // What it wrote to standard error so far, when started to keep it.
    QByteArray errors() const;

protected:
    QString m_failure;

private:
    const Desktop &m_desktop;
    Child m_process;
    mutable QByteArray m_errors;
    WindowId m_window = 0;
    QString m_title;
    double m_pixelsPerTwip = 1.0 / 15;
};

// "Server - Port:<port> - Local IP: <address>"
class ServerProgram : public Program
{
public:
    explicit ServerProgram(const XSession &session, const QStringList &onHost = {},
                           const Launch &launch = {});
    // The address of the title.
    const QString &localIP() const { return m_localIP; }
    int port() const { return m_port; }

private:
    int m_port = 0;
    QString m_localIP;
};

// "Klient - Local IP: <address>"
class KlientProgram : public Program
{
public:
    explicit KlientProgram(const XSession &session, const QStringList &onHost = {},
                           const Launch &launch = {});

    // The client's connection to the server, as the kernel counts it.
    std::optional<TcpCounts> connection(int serverPort) const;
    // Whether the client is setting up a connection to the port.
    bool isConnecting(int serverPort) const;
    // Waits until the client has sent at least bytes to the server.
    bool waitForSent(int serverPort, quint64 bytes, int timeoutMs) const;
    // What a failed check reports of the client: its windows, what its
    // status line says (read over the accessibility bus) and its TCP sockets.
    QString report() const;

    // Where a person points: the middle of each control.
    QPoint anslutButton() const { return at(6480 + 1215 / 2, 4200 + 495 / 2); }
    QPoint logView() const { return at(120 + 7575 / 2, 120 + 2535 / 2); }
};

} // namespace EndToEnd
