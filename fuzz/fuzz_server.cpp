// The server's message handling, end to end: the real server window runs
// offscreen, loopback peers play the input as a script, and every reply,
// relay and change of the log is checked against the protocol's rules.
//
// Input: a byte for the number of peers (1 to 3), then steps. A step is a
// byte naming the peer (low two bits) and what it does (the high bit: it
// disconnects), then for a message its length byte and its bytes. Each
// message is handled by the server before the next step: one handler for a
// chat line, one for each command of a command message.
#include "clock.h"
#include "cp1252.h"
#include "loadkit.h"
#include "server/frmmain.h"

#include <QApplication>
#include <QDeadlineTimer>

#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

namespace {

[[noreturn]] void fail(const char *what, int step)
{
    std::fprintf(stderr, "fuzz_server: %s (step %d)\n", what, step);
    std::abort();
}

QApplication *g_app = nullptr;

// Runs the event loop without sleeping until done() holds; false after 10 s.
template<typename Done> bool pump(Done done)
{
    const QDeadlineTimer deadline(10000);
    while (!done()) {
        if (deadline.hasExpired())
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents);
    }
    return true;
}

QByteArray frame(const QByteArray &name, const QByteArrayView text)
{
    return name + ": \r\n" + text.toByteArray() + "\r\n";
}

// Whether bytes begin with a time or date reply: prefix, then as many
// characters of a time or date as the clock's text has now.
bool startsWithClockReply(QByteArrayView bytes, const char *prefix, qsizetype textSize)
{
    const qsizetype prefixSize = qsizetype(std::strlen(prefix));
    if (bytes.size() < prefixSize + textSize || !bytes.startsWith(prefix))
        return false;
    for (const char c : bytes.sliced(prefixSize, textSize)) {
        if (!std::strchr("0123456789:./-", c) || c == 0)
            return false;
    }
    return true;
}

// What a client should receive: bytes as they stand, or a time or date reply.
struct Expected
{
    enum Kind { Bytes, Time, Date } kind = Bytes;
    QByteArray bytes;
};

struct Peer
{
    int fd = -1;
    bool connected = false;
    QByteArray name; // what the server should hold as its name
    std::vector<Expected> expected; // what it should have received since the last check
};

const char *prefixOf(Expected::Kind kind)
{
    return kind == Expected::Time ? "Klockan: " : "Datum: ";
}

qsizetype sizeOf(const Expected &part)
{
    if (part.kind == Expected::Bytes)
        return part.bytes.size();
    const QString text = part.kind == Expected::Time ? Clock::timeText() : Clock::dateText();
    return qsizetype(std::strlen(prefixOf(part.kind))) + Cp1252::encode(text).size();
}

qsizetype sizeOf(const std::vector<Expected> &parts)
{
    qsizetype size = 0;
    for (const Expected &part : parts)
        size += sizeOf(part);
    return size;
}

bool matches(QByteArrayView got, const std::vector<Expected> &parts)
{
    for (const Expected &part : parts) {
        const qsizetype size = sizeOf(part);
        if (part.kind == Expected::Bytes) {
            if (!got.startsWith(part.bytes))
                return false;
        } else if (!startsWithClockReply(got, prefixOf(part.kind),
                                         size - qsizetype(std::strlen(prefixOf(part.kind))))) {
            return false;
        }
        got = got.sliced(size);
    }
    return got.isEmpty();
}

// The command messages of one read: a marker and a known code begin the next.
std::vector<QByteArray> commandsOf(const QByteArray &read)
{
    static const char *const codes[] = {"\x01"
                                        "anv",
                                        "\x01tim", "\x01log",
                                        "\x01"
                                        "dat"};
    std::vector<QByteArray> commands;
    qsizetype begin = 0;
    while (begin < read.size()) {
        qsizetype end = read.size();
        for (const char *code : codes) {
            const qsizetype next = read.indexOf(code, begin + 1);
            if (next > 0)
                end = std::min(end, next);
        }
        commands.push_back(read.sliced(begin, end - begin));
        begin = end;
    }
    return commands;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv)
{
    qputenv("QT_QPA_PLATFORM", "offscreen");
    raiseOpenFileLimit();
    g_app = new QApplication(*argc, *argv);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    if (size < 1)
        return 0;
    auto window = std::make_unique<server::FrmMain>();
    const int port = window->Socket[0].LocalPort();
    int handled[4] = {};
    QObject::connect(&window->Socket, &SocketArray::DataArrivalEvent, window.get(),
                     [&](qint16 index) {
                         if (index < 4)
                             ++handled[index];
                     });

    std::vector<Peer> peers(std::size_t(1 + data[0] % 3));
    for (std::size_t p = 0; p < peers.size(); ++p) {
        peers[p].fd = LoadKit::connectTo(port);
        if (peers[p].fd < 0)
            fail("could not connect", 0);
        peers[p].connected = true;
        if (!pump([&] { return window->Socket.UBound() == int(p + 1); }))
            fail("the server took no connection", 0);
    }

    QByteArray log;
    std::size_t at = 1;
    for (int step = 1; at < size; ++step) {
        const std::uint8_t what = data[at++];
        const int p = (what & 3) % int(peers.size());
        const int slot = p + 1;
        Peer &sender = peers[std::size_t(p)];
        if (what & 0x80) {
            if (sender.connected) {
                ::close(sender.fd);
                sender.fd = -1;
                sender.connected = false;
                if (!pump([&] {
                        return window->Socket[qint16(slot)].State() != SocketComponent::Connected;
                    }))
                    fail("a departed client stayed connected", step);
            }
            continue;
        }
        if (at >= size)
            break;
        const std::size_t wanted = data[at++];
        const std::size_t length = std::min(wanted, size - at);
        const QByteArray message(reinterpret_cast<const char *>(data + at), qsizetype(length));
        at += length;
        if (!sender.connected || message.isEmpty())
            continue;

        // What the rules make of it.
        int handlers = 1;
        if (message.startsWith('\x01')) {
            const std::vector<QByteArray> commands = commandsOf(message);
            handlers = int(commands.size());
            for (const QByteArray &command : commands) {
                const QByteArray code = command.mid(1, 3);
                if (code == "anv")
                    sender.name = command.mid(5, server::FrmMain::MaxNameBytes);
                else if (code == "tim")
                    sender.expected.push_back({Expected::Time, {}});
                else if (code == "dat")
                    sender.expected.push_back({Expected::Date, {}});
                else if (code == "log" && !log.isEmpty())
                    sender.expected.push_back({Expected::Bytes, log});
            }
        } else {
            const QByteArray relay = frame(sender.name, message);
            for (Peer &peer : peers) {
                if (peer.connected)
                    peer.expected.push_back({Expected::Bytes, relay});
            }
            log = relay + log + "\r\n";
        }

        const int before = handled[slot];
        if (!LoadKit::sendAll(sender.fd, message, 10000))
            fail("could not send", step);
        if (!pump([&] { return handled[slot] >= before + handlers; }))
            fail("the server did not handle a message", step);

        for (Peer &peer : peers) {
            if (!peer.connected)
                continue;
            QByteArray got;
            if (!pump([&] {
                    LoadKit::readAvailable(peer.fd, got);
                    return got.size() >= sizeOf(peer.expected);
                }))
                fail("a client did not get what it should", step);
            if (!matches(got, peer.expected))
                fail("a client got other bytes than the rules say", step);
            peer.expected.clear();
        }
        if (window->TxtLog->logText() != log)
            fail("the log is not what the rules say", step);
        if (Cp1252::encode(window->Socket[qint16(slot)].Tag()) != sender.name)
            fail("the slot's name is not what the rules say", step);
    }

    for (Peer &peer : peers) {
        if (peer.fd >= 0)
            ::close(peer.fd);
    }
    window.reset();
    QCoreApplication::processEvents();
    return 0;
}
