// Desktop notifications through the freedesktop notification service
// (org.freedesktop.Notifications on the session bus). One notification at a
// time: each new one replaces the one shown last, until the user has seen
// it (withdraw()) or closed it. Every call is asynchronous: without a
// service, or with one that does not answer, nothing waits and nothing is
// printed.
#pragma once

#include <QDBusConnection>
#include <QObject>
#include <QString>
#include <QTimer>

#include <optional>

class QDBusPendingCallWatcher;

class DesktopNotifier : public QObject
{
    Q_OBJECT

public:
    // program: the installed command, which is also the name of its desktop
    // entry and of its icon.
    explicit DesktopNotifier(const QString &program, QObject *parent = nullptr,
                             const QDBusConnection &bus = QDBusConnection::sessionBus());

    // Shows a notification of summary and body, both plain text, in place of
    // the one shown last. While a call is out, only the newest text waits.
    void show(const QString &summary, const QString &body);
    // Takes the notification back: the user is back in the program.
    void withdraw();

    // Calls follow each other at least this far apart, so that a flood of
    // lines does not redraw the notification at the server's pace.
    static constexpr int MinIntervalMs = 250;

signals:
    // The notification was clicked (its default action).
    void activated();

private slots:
    void actionInvoked(uint id, const QString &actionKey);
    void notificationClosed(uint id, uint reason);

private:
    struct Content
    {
        QString summary;
        QString body;
    };
    void sendNext();
    void askCapabilities();
    void capabilitiesAnswered(QDBusPendingCallWatcher *watcher);
    void sendNotify(const Content &content);
    void notifyAnswered(QDBusPendingCallWatcher *watcher, quint64 generation);
    void close(uint id);
    void serviceChanged();

    const QString m_program;
    QDBusConnection m_bus;
    uint m_id = 0; // the notification shown last; 0: none
    std::optional<bool> m_markup; // whether the server reads the body as markup
    std::optional<Content> m_next; // what waits for the call out to end
    bool m_calling = false; // a call is out, or the interval after it runs
    quint64 m_generation = 0; // counts withdraw()s, so that a late answer is closed
    QTimer m_interval;
};
