// The kernel's table of TCP sockets (/proc/<pid>/net/tcp and tcp6), as the
// suites read it to see what a connection holds and what a process has open,
// without looking into the process.
#pragma once

#include <QByteArray>
#include <QList>
#include <QSet>
#include <QString>
#include <QtGlobal>

namespace TcpTable {

// The kernel's TCP states that the suites look for.
enum State {
    Established = 1,
    SynSent = 2,
    Listen = 10,
};

struct Entry
{
    int localPort = 0;
    int remotePort = 0;
    int state = 0;
    qint64 sendQueue = 0; // bytes held to send or to see acknowledged
    qint64 receiveQueue = 0; // bytes received and not yet read
    quint64 inode = 0;
    QByteArray local; // "0100007F:15B3" as the kernel writes it; see address()
    QByteArray remote;
};

// The TCP sockets of the network namespace of process pid (0: this one's),
// IPv4 and IPv6.
QList<Entry> read(qint64 pid = 0);

// The inodes of the sockets (of every kind) that process pid holds open.
QSet<quint64> socketInodes(qint64 pid);

// "127.0.0.1:5555" for an end as the table writes it.
QString address(const QByteArray &end);

// The state's name as netstat gives it: "ESTABLISHED", "SYN_SENT", ...
QString stateName(int state);

} // namespace TcpTable
