/*
 * Keeps at most one desktop notification up to date over D-Bus, with one call out at a time.
 * show() stores the newest text in m_next, and sendNext() moves it on: first a question about the
 * server's capabilities if they are unknown, then Notify, then a pause on m_interval whose timeout
 * calls sendNext() again. m_calling stays true through that whole round, so a show() in the middle
 * only replaces the waiting text. The server's signals and a change of its owner clear what is
 * remembered of it.
 */
#include "desktopnotifier.h"

#include "notificationtext.h"

#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QDBusServiceWatcher>
#include <QVariantMap>

namespace {

const QString Service = QStringLiteral("org.freedesktop.Notifications");
const QString Path = QStringLiteral("/org/freedesktop/Notifications");
const QString Interface = QStringLiteral("org.freedesktop.Notifications");
// The action that a click on the notification invokes.
const QString DefaultAction = QStringLiteral("default");

QDBusMessage call(const QString &method)
{
    return QDBusMessage::createMethodCall(Service, Path, Interface, method);
}

} // namespace

DesktopNotifier::DesktopNotifier(const QString &program, QObject *parent,
                                 const QDBusConnection &bus)
    : QObject(parent), m_program(program), m_bus(bus)
{
    // Single shot: each answered Notify starts one pause, and with nothing waiting the timer
    // rests.
    m_interval.setSingleShot(true);
    m_interval.setInterval(MinIntervalMs);
    connect(&m_interval, &QTimer::timeout, this, &DesktopNotifier::sendNext);
    if (!m_bus.isConnected())
        return;
    // Whoever serves the name: its signals, and a new server forgets the old one's ids.
    m_bus.connect(Service, Path, Interface, QStringLiteral("ActionInvoked"), this,
                  SLOT(actionInvoked(uint, QString)));
    // These slots are found by their text at run time, so a changed name or signature must be
    // changed here too.
    m_bus.connect(Service, Path, Interface, QStringLiteral("NotificationClosed"), this,
                  SLOT(notificationClosed(uint, uint)));
    auto *watcher =
        new QDBusServiceWatcher(Service, m_bus, QDBusServiceWatcher::WatchForOwnerChange, this);
    connect(watcher, &QDBusServiceWatcher::serviceOwnerChanged, this,
            &DesktopNotifier::serviceChanged);
}

void DesktopNotifier::show(const QString &summary, const QString &body)
{
    if (!m_bus.isConnected())
        return;
    // Overwrites what waited: if B and then C come while A's call is out, only C is sent after it.
    m_next = Content {summary, body};
    if (!m_calling)
        sendNext();
}

void DesktopNotifier::withdraw()
{
    m_next.reset();
    // Marks a Notify still out as outdated; its id is not known yet, so notifyAnswered closes it
    // when the answer comes.
    ++m_generation;
    if (m_id != 0)
        close(std::exchange(m_id, 0));
}

void DesktopNotifier::sendNext()
{
    // With nothing waiting the round ends here, and the next show() starts a new one.
    m_calling = m_next.has_value();
    if (!m_calling)
        return;
    // Tests whether the answer is known, not what it is: a server without markup holds false here
    // and is not asked again.
    if (!m_markup) {
        askCapabilities();
        return;
    }
    // Empties m_next as it takes the text; a plain move would leave it set, and the same text
    // would be sent again.
    sendNotify(*std::exchange(m_next, std::nullopt));
}

void DesktopNotifier::askCapabilities()
{
    auto *watcher =
        new QDBusPendingCallWatcher(m_bus.asyncCall(call(QStringLiteral("GetCapabilities"))), this);
    connect(watcher, &QDBusPendingCallWatcher::finished, this,
            &DesktopNotifier::capabilitiesAnswered);
}

void DesktopNotifier::capabilitiesAnswered(QDBusPendingCallWatcher *watcher)
{
    watcher->deleteLater();
    const QDBusPendingReply<QStringList> reply = *watcher;
    if (reply.isError()) {
        // No server: what waited is dropped; the next entry asks again.
        m_next.reset();
        m_calling = false;
        return;
    }
    m_markup = reply.value().contains(QStringLiteral("body-markup"));
    // If withdraw() emptied m_next meanwhile, this sends nothing and just clears m_calling.
    sendNext();
}

void DesktopNotifier::sendNotify(const Content &content)
{
    QDBusMessage notify = call(QStringLiteral("Notify"));
    const QVariantMap hints {
        {QStringLiteral("desktop-entry"), m_program},
        {QStringLiteral("category"), QStringLiteral("im.received")},
    };
    // The C++ types decide the D-Bus signature, hence the uint id and the qint32. m_id makes the
    // server replace that notification, 0 asks for a new one, and -1 leaves the display time to
    // the server.
    notify << m_program << m_id << m_program << content.summary
           << (*m_markup ? NotificationText::asMarkup(content.body) : content.body)
           << QStringList {DefaultAction, QStringLiteral("Visa fönstret")} << hints << qint32(-1);
    auto *watcher = new QDBusPendingCallWatcher(m_bus.asyncCall(notify), this);
    connect(watcher, &QDBusPendingCallWatcher::finished, this,
            [this, generation = m_generation](QDBusPendingCallWatcher *finished) {
                notifyAnswered(finished, generation);
            });
}

void DesktopNotifier::notifyAnswered(QDBusPendingCallWatcher *watcher, quint64 generation)
{
    watcher->deleteLater();
    const QDBusPendingReply<uint> reply = *watcher;
    // A failed call counts as id 0, so the next Notify asks for a new notification.
    const uint id = reply.isError() ? 0 : reply.value();
    if (generation != m_generation) {
        // Withdrawn while the call was out.
        if (id != 0)
            close(id);
    } else {
        m_id = id;
    }
    // Needed after errors and withdrawals too: only the timeout leads back to sendNext(), and
    // without it m_calling would stay true and show() would send nothing more.
    m_interval.start();
}

void DesktopNotifier::close(uint id)
{
    QDBusMessage closing = call(QStringLiteral("CloseNotification"));
    closing << id;
    // A service that is not running has nothing to close, so it is not started for this.
    closing.setAutoStartService(false);
    m_bus.send(closing);
}

void DesktopNotifier::actionInvoked(uint id, const QString &actionKey)
{
    // The signal carries only an id, so one for another notification must be ignored; 0 means that
    // none is shown.
    if (id != 0 && id == m_id && actionKey == DefaultAction)
        emit activated();
}

void DesktopNotifier::notificationClosed(uint id, uint)
{
    if (id == m_id)
        m_id = 0;
}

void DesktopNotifier::serviceChanged()
{
    m_id = 0;
    // The new owner may treat the body differently, so the next text asks for its capabilities
    // first.
    m_markup.reset();
}
