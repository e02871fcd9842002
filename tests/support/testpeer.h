// The raw TCP peer of the suites whose windows run on the test's thread: a
// RawTcp connection whose waits pump the event loop, so that the windows
// under test do their work meanwhile. It knows nothing of the protocol.
#pragma once

#include <QByteArray>
#include <QList>
#include <QString>

class TestPeer
{
public:
    // Connects to localhost (127.0.0.1, or ::1 with ipv6) at port. A
    // receiveBuffer above 0 bounds what the kernel takes in before the test
    // reads, whatever the machine's default.
    explicit TestPeer(int port, bool ipv6 = false, int receiveBuffer = 0);
    // Connects to port at an address, IPv4 or IPv6 (loopback when it is
    // empty), waiting as long as the connection takes to set up; from the
    // network namespace the calling thread is in.
    TestPeer(const QString &address, int port);
    ~TestPeer();
    TestPeer(const TestPeer &) = delete;
    TestPeer &operator=(const TestPeer &) = delete;

    bool isConnected() const { return m_fd >= 0; }
    void send(const QByteArray &bytes);

    // Reads whatever has arrived, without waiting; returns all bytes not yet taken.
    const QByteArray &received();
    QByteArray take();
    // True once the other end has closed (end of stream) or reset.
    bool ended();

    // Waits until the program it is connected to has read everything sent so
    // far, so that what is sent next reaches it as a read of its own. False
    // at once where the other end cannot be seen: on another host.
    bool waitUntilRead(int timeoutMs = 30000);
    // Announces name to a server and waits until it has handled it, also on
    // another host: there, a time request behind it is answered once the
    // name has been read (a server answers in order, and tells two commands
    // in one read apart), and the answer is taken off what has been received.
    bool announce(const QByteArray &name, int timeoutMs = 30000);
    bool waitForBytes(qsizetype count, int timeoutMs = 10000);
    bool waitForEnd(int timeoutMs = 10000);
    // Waits a little and tells whether nothing new has come.
    bool staysQuiet(int ms = 200);

    void close();
    // Closes with a reset (RST) instead of an orderly close.
    void reset();

private:
    int m_fd = -1;
    QByteArray m_received;
    bool m_ended = false;
};

// A listener on 127.0.0.1 that the test drives by hand: it accepts when told
// and can answer with a reset.
class TestListener
{
public:
    TestListener();
    ~TestListener();
    TestListener(const TestListener &) = delete;
    TestListener &operator=(const TestListener &) = delete;

    int port() const { return m_port; }
    // Waits for a connection and takes it; -1 if none came.
    int accept(int timeoutMs = 10000);
    void resetAccepted();

    // A port on which nothing listens.
    static int unusedPort();

private:
    int m_fd = -1;
    int m_port = 0;
    QList<int> m_accepted;
};
