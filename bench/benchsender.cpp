// A client that says long lines: the real client's chat session (its
// socket component, so each line leaves as the client sends it: one
// message, TCP_NODELAY, the kernel's unsent bytes bounded, corked while it
// is written), with no window, on a host of its own.
//
//   pratlin-bench-sender <address> <port> <name>
// prints "connected" once it has announced itself and asked for the log,
// then takes commands on standard input, one per line; end of input quits.
//   send <seq> <bytes>   says numberedText(seq, bytes) and answers
//                        "sent seq=<seq> at_ns=<CLOCK_MONOTONIC before the send>"
#include "chatsession.h"
#include "peer.h"
#include "stdincommands.h"

#include <QCoreApplication>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <sstream>
#include <string>

namespace {

long long nowNs()
{
    timespec t {};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<long long>(t.tv_sec) * 1000000000 + t.tv_nsec;
}

void command(ChatSession &session, const std::string &line)
{
    std::istringstream words(line);
    std::string verb;
    unsigned seq = 0;
    int bytes = 0;
    words >> verb >> seq >> bytes;
    if (verb != "send" || bytes <= 0) {
        std::printf("unknown %s\n", line.c_str());
        std::fflush(stdout);
        return;
    }
    const std::string text = numberedText(seq, bytes);
    const QByteArray message(text.data(), qsizetype(text.size()));
    const long long at = nowNs();
    const bool sent = session.Socket.State() == SocketComponent::Connected;
    if (sent)
        session.Skicka(message);
    std::printf("sent seq=%u at_ns=%lld ok=%d\n", seq, at, sent ? 1 : 0);
    std::fflush(stdout);
}

} // namespace

int main(int argc, char *argv[])
{
    if (argc != 4) {
        std::fprintf(stderr, "usage: pratlin-bench-sender <address> <port> <name>\n");
        return 2;
    }
    QCoreApplication app(argc, argv);
    ChatSession session;
    session.Settings.UserName = QString::fromLocal8Bit(argv[3]);
    session.Settings.ServerIP = QString::fromLocal8Bit(argv[1]);
    // Connected after the session's own handler: the announcement and the
    // log request have gone once it runs.
    QObject::connect(&session.Socket, &SocketComponent::ConnectEvent, &session, [] {
        std::printf("connected\n");
        std::fflush(stdout);
    });
    QObject::connect(&session, &ChatSession::ended, &app, [] {
        std::printf("ended\n");
        std::fflush(stdout);
        QCoreApplication::quit();
    });
    session.Anslut(std::atoi(argv[2]));

    takeCommandsFromStdin(&session,
                          [&session](const std::string &line) { command(session, line); });
    const int code = app.exec();
    std::_Exit(code);
}
