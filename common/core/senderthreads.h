// The threads that send the server's connections' output. Sending is most
// of what a relay costs (the kernel's TCP for every receiver), so it is
// spread over the cores the process may use while the window thread goes on
// handling messages. Each connection belongs to one sender thread, which
// makes its sends in the order they were given, each message in sends of
// its own; the window thread only queues, and hands the queues that have
// something new to their threads once per pass of the event loop.
//
// Nothing here raises an event: a send that fails drops the queue and keeps
// the error, and the window thread learns of the broken connection from its
// own reads, as it does for a connection it sends itself.
#pragma once

#include "outputqueue.h"

#include <atomic>
#include <limits>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

// A connection's output, as the window thread and its sender share it.
struct SharedOutput
{
    // Guards everything below. The window thread takes it through
    // WindowLock, and a sender thread lets a waiting window thread in
    // before it takes the lock again (letWindowIn): std::mutex lets
    // whoever comes first have it, and a sender thread that sends a long
    // reply budget by budget would take it back each time before the woken
    // window thread runs, holding every other line up for the whole reply.
    std::mutex lock;
    std::atomic<int> windowWaiting {0};

    class WindowLock
    {
    public:
        explicit WindowLock(SharedOutput &output) : m_output(output)
        {
            // Only a lock that is held costs the mark: a relay to a
            // thousand queues mostly finds them free.
            if (m_output.lock.try_lock())
                return;
            m_output.windowWaiting.fetch_add(1, std::memory_order_acq_rel);
            m_output.lock.lock();
            m_output.windowWaiting.fetch_sub(1, std::memory_order_acq_rel);
        }
        ~WindowLock() { m_output.lock.unlock(); }
        WindowLock(const WindowLock &) = delete;
        WindowLock &operator=(const WindowLock &) = delete;

    private:
        SharedOutput &m_output;
    };
    void letWindowIn() const
    {
        while (windowWaiting.load(std::memory_order_acquire) > 0)
            std::this_thread::yield();
    }

    OutputQueue queue;
    // Where the output goes; -1 once the connection has given it up.
    int fd = -1;
    // Which sender thread sends it; -1: the window thread does.
    int sender = -1;
    // The kernel refused the last send: nothing is tried until it has room.
    bool kernelFull = false;
    // A reset that a send took from the socket, which would leave the read
    // side only an end of stream.
    int sendErrno = 0;
    // The descriptor this output is registered with in its sender's epoll.
    int registeredFd = -1;

    // Sends from the front until the queue is empty, the kernel full, the
    // connection broken, or budget bytes have gone (then Budget: there is
    // more, and room for it); a broken connection's queue is dropped.
    enum class Flushed { Empty, KernelFull, Broken, Budget };
    Flushed flush(qint64 budget = std::numeric_limits<qint64>::max());
};

class SenderThreads
{
public:
    explicit SenderThreads(int count);
    ~SenderThreads(); // stops the threads and waits for them
    SenderThreads(const SenderThreads &) = delete;
    SenderThreads &operator=(const SenderThreads &) = delete;

    // PRATLIN_SEND_THREADS when set (0 keeps every send on the window
    // thread), else two for each core the process may use, at most 16.
    static int countForProcess();

    // The thread for the next connection: the one with the fewest among as
    // many threads as the connections need (one for every
    // ConnectionsPerThread), so that a few connections wake a few threads
    // per line rather than every thread, and a relay to ten clients is still
    // shared by four.
    int assign();
    static constexpr int ConnectionsPerThread = 3;
    // On the window thread: output that has something new for its thread,
    // handed over at the next handOver().
    void stage(const std::shared_ptr<SharedOutput> &output);
    // Hands what was staged to the threads, waking each at most once.
    void handOver();
    // With output->lock held: the output's thread lets go of it, and the
    // window thread sends it from now on.
    void release(const std::shared_ptr<SharedOutput> &output);

private:
    struct Worker;
    void run(Worker &worker, int index);
    static void send(Worker &worker, int index, const std::shared_ptr<SharedOutput> &output);

public:
    // What a sender thread sends of one connection while it holds its lock:
    // a connection whose peer reads as fast as the kernel sends would
    // otherwise keep it for as long as it has output, and the window thread,
    // which queues under the same lock, waiting. The rest goes out in the
    // thread's next round, after its other connections.
    static constexpr qint64 SendBudget = 256 * 1024;

    std::vector<std::unique_ptr<Worker>> m_workers;
    std::vector<std::vector<std::shared_ptr<SharedOutput>>> m_staged;
    // Connections per thread, and in all; the window thread's alone.
    std::vector<int> m_connections;
    int m_assigned = 0;
};
