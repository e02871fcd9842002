// Raw clients of the server, on loopback or at the server's address, which check the wire: one that
// names itself and watches every relay frame, and short ones that ask for
// the server's log.
#pragma once

#include "loadkit.h"
#include "testpeer.h"

#include <QByteArray>

#include <optional>
#include <vector>

namespace EndToEnd {

using LoadKit::Frame;

// A raw client that has announced its name and reads every relay frame the
// server sends it.
class Observer
{
public:
    // address: the server's IPv4 address; loopback when empty.
    Observer(int port, const QByteArray &name, const QString &address = {});

    bool isConnected() const { return m_peer.isConnected(); }
    // Sends a chat line and waits for its frame to come back.
    bool say(const QByteArray &text, int timeoutMs = 30000);

    // Reads what has arrived and splits it into frames.
    void pump();
    const std::vector<Frame> &frames() const { return m_frames; }
    // The first frame with this text; waits for it.
    std::optional<Frame> waitForText(const QByteArray &text, int timeoutMs = 30000);

private:
    TestPeer m_peer;
    LoadKit::FrameSplitter m_splitter;
    std::vector<Frame> m_frames;
};

// The server's log as one log reply gave it.
struct ServerLog
{
    QByteArray bytes; // the reply, exactly
    std::vector<Frame> entries; // newest first
    bool holds(const QByteArray &name, const QByteArray &text) const;
};

// Asks for the log over a connection of its own. The log must not be empty
// (an empty log gives no reply at all). Without a whole reply in time,
// nothing, and got tells what came.
std::optional<ServerLog> fetchLog(int port, int timeoutMs = 20000, QByteArray *got = nullptr,
                                  const QString &address = {});

// Waits until the server's log holds the entry; returns the log then.
std::optional<ServerLog> waitForEntry(int port, const QByteArray &name, const QByteArray &text,
                                      int timeoutMs = 20000);

} // namespace EndToEnd
