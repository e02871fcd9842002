// Hosts apart for the suite: a network of namespaces on a switch, each link
// delayed by a few milliseconds with jitter, made and removed by
// tests/e2e/netlab. The programs run on a host through runOn(); the suite's
// own raw peers are made on a host while an OnHost lives.
#pragma once

#include <QMap>
#include <QProcess>
#include <QString>
#include <QStringList>

namespace EndToEnd {

class Network
{
public:
    // hosts: their names; "name:drop" is a host that drops every packet.
    Network(int delayMs, int jitterMs, const QStringList &hosts);
    ~Network();
    Network(const Network &) = delete;
    Network &operator=(const Network &) = delete;

    // Empty once the network is up; otherwise why not.
    const QString &failure() const { return m_failure; }
    // Whether this machine cannot make one (no root, or a package missing).
    bool unavailable() const { return m_unavailable; }

    QString address(const QString &host) const { return m_hosts.value(host).address; }
    QString nameSpace(const QString &host) const { return m_hosts.value(host).nameSpace; }
    // The command that runs a program on the host: the program and its
    // arguments follow it.
    QStringList runOn(const QString &host) const;

private:
    struct Host
    {
        QString nameSpace;
        QString address;
    };
    QProcess m_lab;
    QMap<QString, Host> m_hosts;
    QString m_failure;
    bool m_unavailable = false;
};

// While it lives, the sockets that the calling thread makes are made on a
// host of the network, as if the suite ran there; what they connect stays
// there after.
class OnHost
{
public:
    OnHost(const Network &network, const QString &host);
    ~OnHost();
    OnHost(const OnHost &) = delete;
    OnHost &operator=(const OnHost &) = delete;

    bool entered() const { return m_home >= 0; }

private:
    int m_home = -1; // the namespace to go back to
};

} // namespace EndToEnd
