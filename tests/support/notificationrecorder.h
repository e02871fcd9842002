// A notification service of the suites' own: it takes the name
// org.freedesktop.Notifications on the session bus (of tests/xsession, where
// nothing else may take it), answers as a server with actions, and with
// markup unless told otherwise, and records every call with the process
// that made it. It clicks and closes notifications as a user would, and can
// stand for a server that hangs: one that takes every call and answers none.
#pragma once

#include <QDBusConnection>
#include <QDBusContext>
#include <QDBusMessage>
#include <QObject>
#include <QStringList>
#include <QVariantMap>

#include <vector>

class NotificationRecorder : public QObject, protected QDBusContext
{
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.Notifications")

public:
    struct Notification
    {
        qint64 pid; // of the caller, while it runs
        QString sender; // the caller's connection
        QString appName;
        uint replacesId;
        QString appIcon;
        QString summary;
        QString body;
        QStringList actions;
        QVariantMap hints;
        int expireTimeout;
        uint id; // what the call was answered
    };

    enum class Answers { Markup, PlainText, Never };
    explicit NotificationRecorder(Answers answers = Answers::Markup);
    ~NotificationRecorder() override;

    // Whether it holds the name: empty when it does, else why not.
    const QString &failure() const { return m_failure; }

    const std::vector<Notification> &notifications() const { return m_notifications; }
    // The Notify calls of one process.
    std::vector<Notification> notificationsOf(qint64 pid) const;
    // Every call: the method and the caller's connection.
    const std::vector<std::pair<QString, QString>> &calls() const { return m_calls; }
    // How many calls came from these connections.
    int callsFrom(const QStringList &connections) const;
    const std::vector<uint> &closedByCaller() const { return m_closed; }
    void clear();

    // While on, Notify calls are recorded but answered only by answerHeld().
    void holdNotifyAnswers(bool hold) { m_holdNotify = hold; }
    void answerHeld();

    // A click on the notification: its default action.
    void click(uint id);
    // The user closes it (reason 2).
    void dismiss(uint id);

    // The connections that a running process has on the bus.
    QStringList connectionsOf(qint64 pid) const;
    // Whether any of them is still on the bus; once none is, everything
    // sent on them has been delivered.
    bool onTheBus(const QStringList &connections) const;

public slots:
    QStringList GetCapabilities();
    uint Notify(const QString &app_name, uint replaces_id, const QString &app_icon,
                const QString &summary, const QString &body, const QStringList &actions,
                const QVariantMap &hints, int expire_timeout);
    void CloseNotification(uint id);
    QString GetServerInformation(QString &vendor, QString &version, QString &spec_version);

signals:
    void NotificationClosed(uint id, uint reason);
    void ActionInvoked(uint id, const QString &action_key);

private:
    // The caller's connection, recorded, and its process.
    qint64 recordCall(const QString &method);
    // Whether the call is left unanswered.
    bool holds();

    QDBusConnection m_bus;
    Answers m_answers;
    QString m_failure;
    uint m_lastId = 0;
    std::vector<Notification> m_notifications;
    std::vector<std::pair<QString, QString>> m_calls;
    std::vector<uint> m_closed;
    std::vector<QDBusMessage> m_held; // calls left unanswered
    bool m_holdNotify = false;
    std::vector<std::pair<QDBusMessage, uint>> m_heldNotify; // and the id each is to get
};
