// A raw client of a server window in this process, joined as the suites of
// the server's reliability join it: it takes the next slot, then announces
// its name.
#pragma once

#include "loadkit.h"
#include "server/frmmain.h"
#include "wire.h"

#include <QByteArray>

#include <vector>

// The client's descriptor, also kept in fds; -1 if the server did not take
// it or its name. receiveBuffer 0 leaves the kernel's receive buffer as it is.
inline int connectNamedClient(server::FrmMain &window, const QByteArray &name,
                              std::vector<int> &fds, int receiveBuffer = 0)
{
    const int slot = window.Socket.UBound() + 1;
    const int fd = LoadKit::connectTo(window.Socket[0].LocalPort(), 1, true, receiveBuffer);
    if (fd < 0)
        return -1;
    fds.push_back(fd);
    if (!LoadKit::waitUntil([&] { return window.Socket.UBound() == slot; }, 10000))
        return -1;
    LoadKit::sendAll(fd, QByteArray(QByteArray(1, Wire::CommandMarker) + "anv:" + name));
    if (!LoadKit::waitUntil([&] { return window.Socket[qint16(slot)].Tag().toLatin1() == name; },
                            10000))
        return -1;
    return fd;
}
