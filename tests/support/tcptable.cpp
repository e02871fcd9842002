/*
 * Turns the text tables that Linux shows under /proc into entries, and a process's descriptor
 * links into a set of socket inodes. The inode joins the two: an entry from read() belongs to a
 * process when socketInodes() holds its inode. Entries keep their ends as the kernel writes them,
 * and address() makes one readable on request. Nothing is cached, so a result shows the moment of
 * its call.
 */
#include "tcptable.h"

#include <QDir>
#include <QFile>
#include <QHostAddress>

#include <arpa/inet.h>
#include <unistd.h>

#include <cstring>
#include <iterator>

namespace TcpTable {

namespace {

// The port is the hexadecimal number after the last colon: "0100007F:15B3" gives 0x15B3, which is
// 5555.
int portOf(const QByteArray &end)
{
    return end.mid(end.lastIndexOf(':') + 1).toInt(nullptr, 16);
}

} // namespace

QList<Entry> read(qint64 pid)
{
    const QString net =
        pid == 0 ? QStringLiteral("/proc/net/") : QStringLiteral("/proc/%1/net/").arg(pid);
    QList<Entry> entries;
    for (const char *table : {"tcp", "tcp6"}) {
        QFile file(net + QLatin1String(table));
        // A table that cannot be opened is skipped, so a process that has gone gives an empty
        // list, not an error.
        if (!file.open(QIODevice::ReadOnly))
            continue;
        // sl local_address rem_address st tx_queue:rx_queue tr:tm->when
        // retrnsmt uid timeout inode ...
        const QList<QByteArray> lines = file.readAll().split('\n');
        for (qsizetype i = 1; i < lines.size(); ++i) {
            const QList<QByteArray> fields = lines[i].simplified().split(' ');
            if (fields.size() < 10)
                continue;
            Entry entry;
            entry.local = fields[1];
            entry.remote = fields[2];
            entry.localPort = portOf(fields[1]);
            entry.remotePort = portOf(fields[2]);
            entry.state = fields[3].toInt(nullptr, 16);
            const qsizetype colon = fields[4].indexOf(':');
            entry.sendQueue = fields[4].left(colon).toLongLong(nullptr, 16);
            entry.receiveQueue = fields[4].mid(colon + 1).toLongLong(nullptr, 16);
            entry.inode = fields[9].toULongLong();
            entries.append(entry);
        }
    }
    return entries;
}

QSet<quint64> socketInodes(qint64 pid)
{
    QSet<quint64> inodes;
    const QString fds = QStringLiteral("/proc/%1/fd").arg(pid);
    // QDir leaves sockets out unless QDir::System is given.
    for (const QString &fd : QDir(fds).entryList(QDir::System | QDir::NoDotAndDotDot)) {
        char target[64] = {};
        const QByteArray path = (fds + u'/' + fd).toLocal8Bit();
        // readlink() adds no terminating zero, so one byte of the zeroed array is kept back. For a
        // 14-character target, 14 - 9 leaves the five digits.
        const ssize_t length = ::readlink(path.constData(), target, sizeof target - 1);
        // "socket:[12345]"
        if (length > 8 && std::strncmp(target, "socket:[", 8) == 0)
            inodes.insert(QByteArray(target + 8, int(length) - 9).toULongLong());
    }
    return inodes;
}

QString address(const QByteArray &end)
{
    // Each 32-bit word of the address is written in the machine's order.
    const QByteArray words = QByteArray::fromHex(end.left(end.lastIndexOf(':')));
    QByteArray bytes;
    for (qsizetype at = 0; at + 4 <= words.size(); at += 4) {
        quint32 word;
        std::memcpy(&word, words.constData() + at, 4);
        // On a little-endian machine "0100007F" is read as 0x7F000001, and htonl() lays it out as
        // the bytes 127, 0, 0, 1.
        word = htonl(word);
        bytes.append(reinterpret_cast<const char *>(&word), 4);
    }
    QHostAddress host;
    if (bytes.size() == 4) {
        quint32 ipv4;
        std::memcpy(&ipv4, bytes.constData(), 4);
        host.setAddress(ntohl(ipv4));
    } else if (bytes.size() == 16) {
        host.setAddress(reinterpret_cast<const quint8 *>(bytes.constData()));
    }
    return host.toString() + u':' + QString::number(portOf(end));
}

QString stateName(int state)
{
    static const char *const names[] = {"ESTABLISHED", "SYN_SENT",  "SYN_RECV", "FIN_WAIT1",
                                        "FIN_WAIT2",   "TIME_WAIT", "CLOSE",    "CLOSE_WAIT",
                                        "LAST_ACK",    "LISTEN",    "CLOSING"};
    // States count from 1, so 10 gives names[9], "LISTEN"; a number outside the table is returned
    // as digits.
    if (state >= 1 && state <= int(std::size(names)))
        return QLatin1String(names[state - 1]);
    return QString::number(state);
}

} // namespace TcpTable
