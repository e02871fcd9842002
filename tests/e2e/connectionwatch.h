// What the kernel knows of another process's TCP connection: how many bytes
// it has sent (and had acknowledged) and received. A person sees "Ansluten";
// the suite sees that the client has greeted the server, without looking
// into the program.
#pragma once

#include <QStringList>
#include <QtGlobal>

#include <optional>

namespace EndToEnd {

struct TcpCounts
{
    quint64 sent = 0; // bytes the peer has acknowledged
    quint64 received = 0;
};

// The established connection of process pid to port (IPv4 or IPv6), from
// the kernel's socket diagnostics of the process's network namespace;
// nothing if there is none.
std::optional<TcpCounts> connectionTo(qint64 pid, int port);

// Whether process pid is setting up an IPv4 connection to port: it has
// sent its SYN and has no answer yet.
bool isConnecting(qint64 pid, int port);

// Every TCP socket of process pid, one line each, for a report: "SYN_SENT
// 127.0.0.1:40312 -> 127.0.0.1:5555".
QStringList tcpSocketsOf(qint64 pid);

} // namespace EndToEnd
