/*
 * Plays the desktop's notification service on a session bus connection of its own. Calls from
 * programs arrive as the exported slots, which first record the caller and then answer, or hold
 * the answer back, as the chosen mode says. The test reads the records, releases held answers and
 * emits the signals that a user's click or dismissal would cause. Calls are delivered through Qt,
 * so the recorder's thread must run its event loop for them to be served.
 */
#include "notificationrecorder.h"

#include <QDBusConnectionInterface>

#include <algorithm>

namespace {

const QString Service = QStringLiteral("org.freedesktop.Notifications");
const QString Path = QStringLiteral("/org/freedesktop/Notifications");
const QString ConnectionName = QStringLiteral("pratlin-notification-recorder");

} // namespace

NotificationRecorder::NotificationRecorder(Answers answers)
    : m_bus(QDBusConnection::connectToBus(QDBusConnection::SessionBus, ConnectionName))
    , m_answers(answers)
{
    if (!m_bus.isConnected()) {
        m_failure = QStringLiteral("no session bus: ") + m_bus.lastError().message();
        return;
    }
    // The object comes before the name: a program that finds the name on the bus then also finds
    // the object behind it.
    if (!m_bus.registerObject(
            Path, this, QDBusConnection::ExportAllSlots | QDBusConnection::ExportAllSignals)) {
        m_failure = QStringLiteral("the recorder's object could not be registered");
        return;
    }
    // This fails when another service, such as the desktop's own, already owns the name.
    if (!m_bus.registerService(Service))
        m_failure =
            QStringLiteral("the name %1 is taken: ").arg(Service) + m_bus.lastError().message();
}

NotificationRecorder::~NotificationRecorder()
{
    // The name goes first, so that no new call is directed here while the object is being taken
    // away. Dropping the named connection lets a later recorder connect afresh instead of getting
    // this one back.
    m_bus.unregisterService(Service);
    m_bus.unregisterObject(Path);
    QDBusConnection::disconnectFromBus(ConnectionName);
}

qint64 NotificationRecorder::recordCall(const QString &method)
{
    // message() is the call being delivered and is valid only inside a slot that D-Bus invoked.
    // Its service() is the caller's unique name, such as ":1.42"; the bus is asked which process
    // owns it.
    m_calls.emplace_back(method, message().service());
    return qint64(m_bus.interface()->servicePid(message().service()).value());
}

int NotificationRecorder::callsFrom(const QStringList &connections) const
{
    return int(std::count_if(m_calls.begin(), m_calls.end(),
                             [&](const auto &call) { return connections.contains(call.second); }));
}

std::vector<NotificationRecorder::Notification>
NotificationRecorder::notificationsOf(qint64 pid) const
{
    std::vector<Notification> of;
    for (const Notification &notification : m_notifications) {
        if (notification.pid == pid)
            of.push_back(notification);
    }
    return of;
}

// The id counter and the held calls stay, so new notifications do not reuse the ids of cleared
// ones.
void NotificationRecorder::clear()
{
    m_notifications.clear();
    m_calls.clear();
    m_closed.clear();
}

bool NotificationRecorder::holds()
{
    if (m_answers != Answers::Never)
        return false;
    // Tells Qt to send no reply when the slot returns, so the value that the slot gives back is
    // dropped. The callers record the call before they come here, and a held call is therefore
    // counted too.
    setDelayedReply(true);
    m_held.push_back(message());
    return true;
}

QStringList NotificationRecorder::GetCapabilities()
{
    recordCall(QStringLiteral("GetCapabilities"));
    if (holds())
        return {};
    QStringList capabilities {QStringLiteral("actions"), QStringLiteral("body")};
    if (m_answers == Answers::Markup)
        capabilities.append(QStringLiteral("body-markup"));
    return capabilities;
}

uint NotificationRecorder::Notify(const QString &app_name, uint replaces_id,
                                  const QString &app_icon, const QString &summary,
                                  const QString &body, const QStringList &actions,
                                  const QVariantMap &hints, int expire_timeout)
{
    const qint64 pid = recordCall(QStringLiteral("Notify"));
    if (holds())
        return 0;
    // A notification that is still there is replaced; any other gets a new id.
    const uint id = replaces_id != 0 ? replaces_id : ++m_lastId;
    // The notification gets its id and is recorded at once; only the reply waits, until
    // answerHeld().
    if (m_holdNotify) {
        setDelayedReply(true);
        m_heldNotify.emplace_back(message(), id);
    }
    // A replacement is added as an entry of its own beside the one it replaces, so several entries
    // can carry the same id.
    m_notifications.push_back({pid, message().service(), app_name, replaces_id, app_icon, summary,
                               body, actions, hints, expire_timeout, id});
    return id;
}

void NotificationRecorder::CloseNotification(uint id)
{
    recordCall(QStringLiteral("CloseNotification"));
    m_closed.push_back(id);
    // In the notification protocol, reason 3 is a close that a program asked for, and 2 one by the
    // user.
    emit NotificationClosed(id, 3);
}

QString NotificationRecorder::GetServerInformation(QString &vendor, QString &version,
                                                   QString &spec_version)
{
    // Qt sends the return value first and then the reference parameters in their order, which
    // gives the four values of the reply.
    vendor = QStringLiteral("Pratlin");
    version = QStringLiteral("1.0");
    spec_version = QStringLiteral("1.2");
    return QStringLiteral("pratlin-notification-recorder");
}

void NotificationRecorder::answerHeld()
{
    // The id travels as an unsigned integer, the type that Notify's reply has. The list is emptied
    // afterwards because a call takes one reply.
    for (const auto &[call, id] : m_heldNotify)
        m_bus.send(call.createReply(QVariant::fromValue(id)));
    m_heldNotify.clear();
}

void NotificationRecorder::click(uint id)
{
    // The action is sent before the close, since a program may forget the notification once it
    // hears that it has closed.
    emit ActionInvoked(id, QStringLiteral("default"));
    emit NotificationClosed(id, 2);
}

void NotificationRecorder::dismiss(uint id)
{
    emit NotificationClosed(id, 2);
}

QStringList NotificationRecorder::connectionsOf(qint64 pid) const
{
    QStringList connections;
    for (const QString &name : m_bus.interface()->registeredServiceNames().value()) {
        // Unique names begin with a colon. Well-known names are skipped, as they would list a
        // connection a second time. One process can have several connections.
        if (name.startsWith(u':') && qint64(m_bus.interface()->servicePid(name).value()) == pid)
            connections.append(name);
    }
    return connections;
}

bool NotificationRecorder::onTheBus(const QStringList &connections) const
{
    // The bus does not give a unique name out again, so a registered one still means the same
    // connection. An empty list gives false.
    return std::any_of(connections.begin(), connections.end(), [&](const QString &name) {
        return m_bus.interface()->isServiceRegistered(name).value();
    });
}
