#include "rawpeers.h"

#include "wiretext.h"

#include <QDeadlineTimer>
#include <QTest>

namespace EndToEnd {

namespace {

const QByteArray CommandMarker(1, '\x01');

// The log reply in what a new connection received: relay frames that came
// before the server read the request, then the reply, which is entries of
// the same form (name ": " CR LF text CR LF) followed by one CR LF for each,
// then more relay frames. Nothing while the reply is not complete or not of
// that form.
std::optional<ServerLog> logReplyIn(const QByteArray &bytes)
{
    const QByteArrayView all(bytes);
    auto lineBreakAt = [&](qsizetype at) { return all.sliced(at).startsWith("\r\n"); };
    std::vector<Frame> units;
    std::vector<qsizetype> starts;
    qsizetype at = 0;
    while (at < all.size() && !lineBreakAt(at)) {
        const qsizetype head = bytes.indexOf("\r\n", at);
        const qsizetype tail = head < 0 ? -1 : bytes.indexOf("\r\n", head + 2);
        if (tail < 0 || !all.sliced(at, head - at).endsWith(": "))
            return std::nullopt;
        units.push_back({bytes.sliced(at, head - at - 2), bytes.sliced(head + 2, tail - head - 2)});
        starts.push_back(at);
        at = tail + 2;
    }
    std::size_t pairs = 0;
    for (; at < all.size() && lineBreakAt(at) && pairs < units.size(); at += 2)
        ++pairs;
    // The run of line breaks is whole once a frame follows it, or when it
    // has one for every unit: then no frame came before the reply.
    if (pairs == 0 || (at >= all.size() && pairs < units.size()))
        return std::nullopt;
    const std::size_t first = units.size() - pairs;
    ServerLog log;
    log.entries.assign(units.begin() + qsizetype(first), units.end());
    log.bytes = bytes.sliced(starts[first], at - starts[first]);
    return log;
}

} // namespace

Observer::Observer(int port, const QByteArray &name, const QString &address) : m_peer(address, port)
{
    // The server reads the name apart from what follows.
    m_peer.announce(name);
}

bool Observer::say(const QByteArray &text, int timeoutMs)
{
    m_peer.send(text);
    return waitForText(text, timeoutMs).has_value();
}

void Observer::pump()
{
    m_splitter.feed(m_peer.take(), [&](Frame frame) { m_frames.push_back(std::move(frame)); });
}

std::optional<Frame> Observer::waitForText(const QByteArray &text, int timeoutMs)
{
    std::optional<Frame> found;
    std::size_t looked = 0;
    [[maybe_unused]] const bool seen = QTest::qWaitFor(
        [&] {
            pump();
            for (; looked < m_frames.size() && !found; ++looked) {
                if (m_frames[looked].text == text)
                    found = m_frames[looked];
            }
            return found.has_value();
        },
        timeoutMs);
    return found;
}

bool ServerLog::holds(const QByteArray &name, const QByteArray &text) const
{
    return std::any_of(entries.begin(), entries.end(), [&](const Frame &entry) {
        return entry.name == name && entry.text == text;
    });
}

std::optional<ServerLog> fetchLog(int port, int timeoutMs, QByteArray *got, const QString &address)
{
    TestPeer peer(address, port);
    peer.send(CommandMarker + "log");
    std::optional<ServerLog> log;
    [[maybe_unused]] const bool complete =
        QTest::qWaitFor([&] { return (log = logReplyIn(peer.received())).has_value(); }, timeoutMs);
    if (got)
        *got = peer.received();
    return log;
}

std::optional<ServerLog> waitForEntry(int port, const QByteArray &name, const QByteArray &text,
                                      int timeoutMs)
{
    const QDeadlineTimer deadline(timeoutMs);
    do {
        std::optional<ServerLog> log = fetchLog(port, int(deadline.remainingTime()));
        if (log && log->holds(name, text))
            return log;
        QTest::qWait(20);
    } while (!deadline.hasExpired());
    return std::nullopt;
}

} // namespace EndToEnd
