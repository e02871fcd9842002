// A busy server for the real clients to join: hundreds of idle connections,
// which the server relays every line to, and two raw clients that chat
// without a pause, each sending its next line the moment its last one comes
// back. A helper thread drives them all and reads whatever arrives.
#pragma once

#include <QByteArray>
#include <QString>

#include <atomic>
#include <thread>
#include <vector>

namespace EndToEnd {

class BusyLoad
{
public:
    static constexpr int IdleConnections = 300;
    static inline const QByteArray ChatterNames[2] = {"G\xF6sta", "M\xE4rit"};

    explicit BusyLoad(int port);
    ~BusyLoad();
    BusyLoad(const BusyLoad &) = delete;
    BusyLoad &operator=(const BusyLoad &) = delete;

    // Empty once every connection is made; otherwise what failed.
    const QString &failure() const { return m_failure; }

    void startChatting();
    void stopChatting();
    // Lines of each chatter that have come back to it.
    qint64 linesChatted(int chatter) const { return m_chatted[chatter].load(); }
    // A chatter line of the server's log.
    static bool isChatter(const QByteArray &name);

private:
    void run();

    std::vector<int> m_idle;
    std::vector<int> m_chatters;
    std::atomic<bool> m_stop {false};
    std::atomic<qint64> m_chatted[2] {0, 0};
    std::thread m_thread;
    QString m_failure;
};

} // namespace EndToEnd
