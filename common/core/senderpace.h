// How far the clients that read are behind with what one client has said,
// so that a client who floods the room is read no faster than they take its
// lines: while any of their send queues holds more than BehindMark of them,
// the sender's socket reads nothing more (SocketComponent) and TCP slows the
// sender down. A queue whose client has stopped reading holds nobody back:
// that client is cut off at its send queue limit instead.
#pragma once

#include <QtGlobal>

#include <atomic>
#include <memory>
#include <utility>
#include <vector>

struct SenderPace
{
    // A queue is behind with a sender's lines past BehindMark of them, and
    // has caught up at ResumeMark.
    static constexpr qint64 BehindMark = 256 * 1024;
    static constexpr qint64 ResumeMark = 128 * 1024;

    // How many queues are behind; changed by the window thread as it queues
    // and by the sender threads as they send.
    std::atomic<int> queuesBehind {0};

    bool held() const { return queuesBehind.load(std::memory_order_acquire) > 0; }
};

// What one send queue holds of each sender's lines, and whether it holds
// that sender back. Moved with its queue; letting go of it lets go of them.
class PaceDebts
{
public:
    PaceDebts() = default;
    PaceDebts(PaceDebts &&other) noexcept
        : m_debts(std::exchange(other.m_debts, {})), m_stopped(other.m_stopped)
    { }
    PaceDebts &operator=(PaceDebts &&other) noexcept
    {
        if (this != &other) {
            clear();
            m_debts = std::exchange(other.m_debts, {});
            m_stopped = other.m_stopped;
        }
        return *this;
    }
    ~PaceDebts() { clear(); }

    void owe(const std::shared_ptr<SenderPace> &pace, qint64 bytes);
    void paid(const SenderPace *pace, qint64 bytes);
    // Its client has stopped reading, or reads again. One that reads again
    // holds a sender back once that sender's next line comes to queue, not
    // at once: only the queueing side watches whether a client stops, and
    // a sender held meanwhile would wait for a line it cannot say.
    void setStopped(bool stopped);
    bool stopped() const { return m_stopped; }
    // Whether it holds some sender back.
    bool holdsBack() const;
    void clear();

private:
    struct Debt
    {
        std::shared_ptr<SenderPace> pace;
        qint64 bytes = 0;
        bool behind = false;
    };
    static void release(Debt &debt);

    std::vector<Debt> m_debts; // a few senders at a time
    bool m_stopped = false;
};
