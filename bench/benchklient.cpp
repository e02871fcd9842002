// The client window under load: a fake server on a thread of its own (on
// another core) sends relay frames one at a time, then a log reply of about
// 10 MB, then relay frames again. Each frame goes out once the window has
// shown the one before; the cost per frame is the CPU time of the process
// less the fake server's thread.
//
//   pratlin-bench-klient <frames> <reply bytes> <cpu for the fake server>
// prints "klient ok=... before_cpu_us=... before_best_us=... before_wall_us=...
//         reply_ms=... reply_reads=... after_cpu_us=... after_best_us=... after_wall_us=...
//         log_bytes=..."
//
//   pratlin-bench-klient --memory <text|lf|name> <frames> <bytes> <cpu>
// sends frames relay frames of one kind (ordinary text; a text of <bytes> LF
// bytes; a name of <bytes> bytes and a one-byte text), each once the window
// has handled the last, and prints "memory ok=... rss_before_kib=...
// rss_after_kib=... received=... log_bytes=... reads=...".
#include "klient/frmmain.h"
#include "klient/modvariabler.h"
#include "logfill.h"
#include "procstatus.h"
#include "wire.h"

#include <QAbstractEventDispatcher>
#include <QApplication>

#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pthread.h>
#include <sched.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

// What the window thread has shown so far, for the fake server to wait on.
class Shown : public QObject
{
public:
    // Called right after the window's own data handler. The log size is
    // published only when the window's event loop is about to wait again,
    // so every frame is acknowledged with all its work (the repaint too)
    // done and the window idle: each frame then meets the window in the same
    // state.
    void afterData(qint64 logSize)
    {
        m_seen = logSize;
        {
            std::lock_guard lock(m_lock);
            m_handledSize = logSize;
        }
        m_changed.notify_all();
    }

    // Waits until the window's handler has taken the log to size bytes,
    // whether or not it has gone idle since; false after 60 s.
    bool waitForHandled(qint64 size)
    {
        std::unique_lock lock(m_lock);
        return m_changed.wait_for(lock, std::chrono::seconds(60),
                                  [&] { return m_handledSize >= size; });
    }

    void aboutToBlock()
    {
        if (m_seen < 0)
            return;
        {
            std::lock_guard lock(m_lock);
            m_logSize = m_seen;
        }
        m_seen = -1;
        m_changed.notify_all();
    }

    // Waits until the log has reached size bytes; false after 60 s.
    bool waitForLog(qint64 size)
    {
        std::unique_lock lock(m_lock);
        return m_changed.wait_for(lock, std::chrono::seconds(60),
                                  [&] { return m_logSize >= size; });
    }

    qint64 logSize()
    {
        std::lock_guard lock(m_lock);
        return m_logSize;
    }

    qint64 handledSize()
    {
        std::lock_guard lock(m_lock);
        return m_handledSize;
    }

    std::atomic<int> reads {0};

private:
    qint64 m_seen = -1; // window thread only
    std::mutex m_lock;
    std::condition_variable m_changed;
    qint64 m_logSize = 0;
    qint64 m_handledSize = 0;
};

int listenOnLoopback(int &port)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0 || listen(fd, 4) != 0)
        return -1;
    socklen_t length = sizeof address;
    getsockname(fd, reinterpret_cast<sockaddr *>(&address), &length);
    port = ntohs(address.sin_port);
    return fd;
}

bool sendAll(int fd, const QByteArray &bytes)
{
    qsizetype done = 0;
    while (done < bytes.size()) {
        const ssize_t n =
            ::send(fd, bytes.constData() + done, std::size_t(bytes.size() - done), MSG_NOSIGNAL);
        if (n <= 0)
            return false;
        done += n;
    }
    return true;
}

double threadCpuSeconds(clockid_t clock)
{
    timespec t {};
    clock_gettime(clock, &t);
    return double(t.tv_sec) + double(t.tv_nsec) * 1e-9;
}

double now()
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

struct Phase
{
    double cpuUs = 0; // per frame, over the whole phase
    double bestUs = 0; // per frame, in the cheapest batch of 100
    double wallUs = 0; // per frame
};

} // namespace

// The frames of the memory measurement.
QByteArray memoryFrame(const std::string &input, int i, int bytes)
{
    if (input == "lf")
        return Wire::relayFrame("Anna", QByteArray(bytes, '\n'));
    if (input == "name")
        return Wire::relayFrame(QByteArray(bytes, 'n'), "x");
    return Wire::relayFrame(LogFill::name(i), LogFill::text(i));
}

int main(int argc, char *argv[])
{
    const bool memory = argc == 6 && std::string(argv[1]) == "--memory";
    if (argc != 4 && !memory) {
        std::fprintf(stderr,
                     "usage: pratlin-bench-klient <frames> <reply bytes> <cpu>\n"
                     "       pratlin-bench-klient --memory <text|lf|name> <frames> "
                     "<bytes> <cpu>\n");
        return 2;
    }
    const std::string input = memory ? argv[2] : "";
    const int frames = std::atoi(argv[memory ? 3 : 1]);
    const qint64 replyBytes = memory ? 0 : std::atoll(argv[2]);
    const int frameBytes = memory ? std::atoi(argv[4]) : 0;
    const int serverCpu = std::atoi(argv[memory ? 5 : 3]);

    QApplication app(argc, argv);
    klient::FrmMain window;
    window.endProgram = [] {};
    Shown shown;
    // Connected after the window's own handler, so it runs after it.
    QObject::connect(&window.Socket, &SocketComponent::DataArrivalEvent, &shown, [&](qint32) {
        ++shown.reads;
        shown.afterData(window.TxtLog->logSize());
    });
    QObject::connect(QAbstractEventDispatcher::instance(), &QAbstractEventDispatcher::aboutToBlock,
                     &shown, [&] { shown.aboutToBlock(); });

    int port = 0;
    const int listener = listenOnLoopback(port);
    if (listener < 0) {
        std::perror("listen");
        return 1;
    }

    // The log reply: entries of the real form, newest first, then their
    // line breaks, as a server's log text is.
    QByteArray reply;
    {
        QByteArray tails;
        for (int i = 0; reply.size() + tails.size() < replyBytes; ++i) {
            reply += Wire::logEntry(LogFill::name(i), LogFill::text(i));
            tails += Wire::LineBreak;
        }
        reply += tails;
    }

    Phase before;
    Phase after;
    double replyMs = 0;
    int replyReads = 0;
    bool ok = true;
    long rssBefore = -1;
    long rssAfter = -1;
    qint64 received = 0;
    std::thread server([&] {
        if (serverCpu >= 0) {
            cpu_set_t set;
            CPU_ZERO(&set);
            CPU_SET(serverCpu, &set);
            pthread_setaffinity_np(pthread_self(), sizeof set, &set);
        }
        const int fd = ::accept(listener, nullptr, nullptr);
        const int one = 1;
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        // The greeting: the name, then the log request.
        std::string greeting;
        char buffer[4096];
        while (greeting.find("\x01log") == std::string::npos) {
            const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
            if (n <= 0) {
                ok = false;
                break;
            }
            greeting.append(buffer, std::size_t(n));
        }
        int serial = 0;
        // The window's cost is the process's CPU time less this thread's:
        // Qt hands some of its painting to pool threads of its own.
        auto windowCpu = [] {
            return threadCpuSeconds(CLOCK_PROCESS_CPUTIME_ID)
                - threadCpuSeconds(CLOCK_THREAD_CPUTIME_ID);
        };
        auto framesPhase = [&](Phase &phase) {
            const double cpu0 = windowCpu();
            const double t0 = now();
            double batch0 = cpu0;
            phase.bestUs = 1e30;
            for (int i = 0; i < frames && ok; ++i, ++serial) {
                const QByteArray frame =
                    Wire::relayFrame(LogFill::name(serial), LogFill::text(serial));
                const qint64 want = shown.logSize() + frame.size() + 2;
                ok = sendAll(fd, frame) && shown.waitForLog(want);
                // Shown beside the mean: noise only ever adds to a batch.
                if (i % 100 == 99) {
                    const double batch1 = windowCpu();
                    phase.bestUs = std::min(phase.bestUs, (batch1 - batch0) * 1e6 / 100);
                    batch0 = batch1;
                }
            }
            phase.cpuUs = (windowCpu() - cpu0) * 1e6 / frames;
            phase.wallUs = (now() - t0) * 1e6 / frames;
        };
        if (memory) {
            // Memory: the window settled, then every frame once the last is handled.
            usleep(300000);
            rssBefore = BenchProc::residentKiB();
            const qint64 base = shown.handledSize();
            for (int i = 0; i < frames && ok; ++i) {
                const QByteArray frame = memoryFrame(input, i, frameBytes);
                received += frame.size();
                // Each read adds a line break: at least one per frame.
                ok = sendAll(fd, frame) && shown.waitForHandled(base + received + 2 * (i + 1));
            }
            // Its last repaint too.
            usleep(300000);
            rssAfter = BenchProc::residentKiB();
            ::close(fd);
            QMetaObject::invokeMethod(
                &app, [] { QCoreApplication::quit(); }, Qt::QueuedConnection);
            return;
        }
        framesPhase(before);
        if (ok) {
            const int reads0 = shown.reads;
            const qint64 want = shown.logSize() + reply.size();
            const double t0 = now();
            ok = sendAll(fd, reply) && shown.waitForLog(want);
            replyMs = (now() - t0) * 1e3;
            // Each read of the reply adds a line break of its own, so the size
            // can be reached a few bytes early: let the last read land.
            usleep(200000);
            replyReads = shown.reads - reads0;
        }
        if (ok)
            framesPhase(after);
        ::close(fd);
        QMetaObject::invokeMethod(
            &app, [] { QCoreApplication::quit(); }, Qt::QueuedConnection);
    });

    window.chatSession().Settings.UserName = QStringLiteral("bench");
    window.chatSession().Settings.ServerIP = QStringLiteral("127.0.0.1");
    window.chatSession().Settings.ServerPort = QString::number(port);
    window.show();
    window.Anslut();
    app.exec();
    server.join();

    if (memory) {
        std::printf("memory ok=%d rss_before_kib=%ld rss_after_kib=%ld received=%lld "
                    "log_bytes=%lld reads=%d\n",
                    ok ? 1 : 0, rssBefore, rssAfter, static_cast<long long>(received),
                    static_cast<long long>(window.TxtLog->logSize()), shown.reads.load());
        std::fflush(stdout);
        std::_Exit(0);
    }

    std::printf("klient ok=%d before_cpu_us=%.2f before_best_us=%.2f before_wall_us=%.2f "
                "reply_ms=%.1f reply_reads=%d after_cpu_us=%.2f after_best_us=%.2f "
                "after_wall_us=%.2f log_bytes=%lld\n",
                ok ? 1 : 0, before.cpuUs, before.bestUs, before.wallUs, replyMs, replyReads,
                after.cpuUs, after.bestUs, after.wallUs,
                static_cast<long long>(window.TxtLog->logSize()));
    std::fflush(stdout);
    // The window's own shutdown (goodbye line, end of program) is not measured.
    std::_Exit(0);
}
