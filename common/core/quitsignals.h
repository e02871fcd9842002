// SIGTERM, SIGINT and SIGHUP as a request to quit, handled on the event loop
// like any other event: the program closes its main window, with the same
// unload and the same messages as its close box, and ends with it.
//
// The signal handler only writes the signal's number to a pipe; a notifier
// on the other end calls quit once. Signals that come while quitting are
// taken and change nothing, so a second Ctrl+C cannot cut the close short. A
// signal that was ignored when the object was made stays ignored (nohup, or
// a shell that starts a program in the background). One object at a time;
// its destruction puts the signals' former handling back.
#pragma once

#include <QObject>

#include <csignal>
#include <functional>
#include <iterator>

class QSocketNotifier;

class QuitSignals : public QObject
{
public:
    explicit QuitSignals(std::function<void()> quit, QObject *parent = nullptr);
    ~QuitSignals() override;
    QuitSignals(const QuitSignals &) = delete;
    QuitSignals &operator=(const QuitSignals &) = delete;

    // The signals that ask to quit.
    static constexpr int Handled[] = {SIGTERM, SIGINT, SIGHUP};

    // How many of the signals have come so far.
    int received() const { return m_received; }

private:
    static void onSignal(int number);
    void takeSignals();

    std::function<void()> m_quit;
    int m_pipe[2] = {-1, -1};
    QSocketNotifier *m_notifier = nullptr;
    struct sigaction m_former[std::size(Handled)];
    bool m_installed[std::size(Handled)] = {};
    int m_received = 0;
    bool m_quitting = false;
};
