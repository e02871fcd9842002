// A long line pasted into the input box of a real window (offscreen) and
// sent: Ctrl+V and Enter go to the box as key events, and a raw peer on a
// thread of its own reads what leaves the window (the client's server, or a
// client of the server's).
//
//   pratlin-bench-paste <klient|server> <unbroken|words|lines> <characters> [plain]
// prints "paste ok=<0|1> paste_ms=<Ctrl+V until the box is painted>
//         key_ms=<one more key at the end of the text> sent_ms=<Enter until the peer has the
//         whole line> chars=<n>"
//
// unbroken: capitals and Swedish letters joined by no-break spaces, with no
// place to break a line; words: the same joined by spaces; lines: the same
// words in lines of 80 characters. plain: a QPlainTextEdit with the
// toolkit's word wrapping in the input box's place, as the box was before it
// followed long runs; it times the paste alone.
#include "cp1252.h"
#include "klient/frmmain.h"
#include "server/frmmain.h"

#include <QApplication>
#include <QClipboard>
#include <QKeyEvent>
#include <QPlainTextEdit>

#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <netinet/in.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace {

using Clock = std::chrono::steady_clock;

double msSince(Clock::time_point start)
{
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

QString textOf(const std::string &kind, qsizetype size)
{
    const QString words = QStringLiteral("ÖVERLÅNGT ORD UTAN BRYTNING ÅÄÖ ");
    QString text;
    while (text.size() < size) {
        QString line = words.repeated(3).left(80);
        if (kind == "unbroken")
            line.replace(u' ', QChar(0xa0));
        text += line;
        if (kind == "lines")
            text += u'\n';
    }
    text.truncate(size);
    return text;
}

void press(QWidget *to, Qt::Key key, Qt::KeyboardModifiers modifiers, const QString &text)
{
    QKeyEvent down(QEvent::KeyPress, key, modifiers, text);
    QCoreApplication::sendEvent(to, &down);
    QKeyEvent up(QEvent::KeyRelease, key, modifiers, text);
    QCoreApplication::sendEvent(to, &up);
}

// Everything the key set off, the repaint of the window included.
void settle(QWidget *window)
{
    QCoreApplication::processEvents();
    window->repaint();
    QCoreApplication::processEvents();
}

// Reads one connection until it has had count bytes, and tells when.
class Peer
{
public:
    explicit Peer(int fd) : m_fd(fd) { }
    ~Peer()
    {
        m_stop = true;
        if (m_thread.joinable())
            m_thread.join();
        ::close(m_fd);
    }
    Peer(const Peer &) = delete;
    Peer &operator=(const Peer &) = delete;

    void readUntil(qint64 count)
    {
        m_thread = std::thread([this, count] {
            char buffer[65536];
            qint64 got = 0;
            while (!m_stop && got < count) {
                pollfd p {m_fd, POLLIN, 0};
                if (::poll(&p, 1, 100) <= 0)
                    continue;
                const ssize_t n = ::recv(m_fd, buffer, sizeof buffer, 0);
                if (n <= 0)
                    break;
                got += n;
            }
            m_done = got >= count;
            m_at = Clock::now();
            m_finished = true;
        });
    }
    bool finished() const { return m_finished; }
    bool done() const { return m_done; }
    Clock::time_point at() const { return m_at; }

private:
    int m_fd;
    std::thread m_thread;
    std::atomic<bool> m_stop {false};
    std::atomic<bool> m_finished {false};
    std::atomic<bool> m_done {false};
    Clock::time_point m_at;
};

int listenOnLoopback(int *port)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (::bind(fd, reinterpret_cast<sockaddr *>(&address), length) != 0 || ::listen(fd, 4) != 0
        || ::getsockname(fd, reinterpret_cast<sockaddr *>(&address), &length) != 0)
        return -1;
    *port = ntohs(address.sin_port);
    return fd;
}

int connectTo(int port)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(quint16(port));
    if (::connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Runs the event loop until done, for at most 30 s.
template<typename Done> bool waitFor(Done done)
{
    const Clock::time_point start = Clock::now();
    while (!done()) {
        if (msSince(start) > 30000)
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    }
    return true;
}

void fail(const char *why)
{
    std::fprintf(stderr, "pratlin-bench-paste: %s\n", why);
    std::printf("paste ok=0\n");
    std::exit(1);
}

} // namespace

int main(int argc, char *argv[])
{
    QApplication app(argc, argv);
    if (argc < 4)
        fail("usage: pratlin-bench-paste <klient|server> <unbroken|words|lines> <characters> "
             "[plain]");
    const std::string program = argv[1];
    const QString text = textOf(argv[2], std::atoll(argv[3]));
    const bool plain = argc > 4 && std::string(argv[4]) == "plain";

    std::unique_ptr<ChatWindow> window;
    std::unique_ptr<Peer> peer;
    const QByteArray line = Cp1252::encode(QString(text).replace(u'\n', QStringLiteral("\r\n")));
    qint64 wanted = 0; // bytes the peer reads once the line has left
    if (program == "klient") {
        auto klient = std::make_unique<klient::FrmMain>();
        klient->show();
        int port = 0;
        const int listener = listenOnLoopback(&port);
        if (listener < 0)
            fail("no listener");
        klient->chatSession().Settings.UserName = QStringLiteral("bench");
        klient->chatSession().Settings.ServerIP = QStringLiteral("127.0.0.1");
        klient->chatSession().Settings.ServerPort = QString::number(port);
        klient->Anslut();
        int accepted = -1;
        if (!waitFor([&] {
                pollfd p {listener, POLLIN, 0};
                if (::poll(&p, 1, 0) > 0)
                    accepted = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
                return accepted >= 0 && klient->Socket.State() == SocketComponent::Connected;
            }))
            fail("the client did not connect");
        ::close(listener);
        peer = std::make_unique<Peer>(accepted);
        // The name announcement and the log request came first.
        wanted = QByteArrayView("\x01"
                                "anv:bench"
                                "\x01"
                                "log")
                     .size()
            + line.size();
        window = std::move(klient);
    } else {
        auto server = std::make_unique<server::FrmMain>();
        server->show();
        QCoreApplication::processEvents();
        const int fd = connectTo(int(server->Socket[0].LocalPort()));
        if (fd < 0 || !waitFor([&] { return server->chatServer().operatorMayTalk(); }))
            fail("no client got into the server");
        peer = std::make_unique<Peer>(fd);
        wanted = QByteArrayView("Server: \r\n").size() + line.size() + 2;
        window = std::move(server);
    }
    settle(window.get());

    QWidget *box = window->TxtText;
    std::unique_ptr<QPlainTextEdit> plainBox;
    if (plain) {
        // What the input box was: the toolkit's box with its own wrapping.
        plainBox = std::make_unique<QPlainTextEdit>(window.get());
        plainBox->setGeometry(window->TxtText->geometry());
        plainBox->show();
        window->TxtText->hide();
        box = plainBox.get();
    }
    box->setFocus();
    QGuiApplication::clipboard()->setText(text);
    settle(window.get());

    peer->readUntil(wanted);
    Clock::time_point start = Clock::now();
    press(box, Qt::Key_V, Qt::ControlModifier, QStringLiteral("\x16"));
    settle(window.get());
    const double pasteMs = msSince(start);
    const qsizetype held = plain ? plainBox->document()->characterCount() - 1
                                 : window->TxtText->document()->characterCount() - 1;
    if (held != text.size())
        fail("the box does not hold the pasted text");
    if (plain) {
        std::printf("paste ok=1 paste_ms=%.1f key_ms=-1 sent_ms=-1 chars=%lld\n", pasteMs,
                    static_cast<long long>(text.size()));
        return 0;
    }

    // One more letter at the end, and then away with it: the text sent is the paste.
    start = Clock::now();
    press(box, Qt::Key_A, Qt::NoModifier, QStringLiteral("a"));
    settle(window.get());
    const double keyMs = msSince(start);
    press(box, Qt::Key_Backspace, Qt::NoModifier, QString());
    settle(window.get());

    start = Clock::now();
    press(box, Qt::Key_Return, Qt::NoModifier, QStringLiteral("\r"));
    if (!waitFor([&] { return peer->finished(); }) || !peer->done())
        fail("the line did not reach the peer");
    const double sentMs = std::chrono::duration<double, std::milli>(peer->at() - start).count();
    std::printf("paste ok=1 paste_ms=%.1f key_ms=%.1f sent_ms=%.1f chars=%lld\n", pasteMs, keyMs,
                sentMs, static_cast<long long>(text.size()));
    return 0;
}
