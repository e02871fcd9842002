#include "senderthreads.h"

#include <QByteArray>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <sched.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <thread>
#include <unistd.h>
#include <unordered_map>

SharedOutput::Flushed SharedOutput::flush(qint64 budget)
{
    while (!queue.empty() && fd >= 0) {
        if (budget <= 0)
            return Flushed::Budget;
        const ssize_t sent = queue.sendFront(fd, budget);
        if (sent >= 0) {
            budget -= sent;
            continue;
        }
        if (errno == EINTR)
            continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
            kernelFull = true;
            return Flushed::KernelFull;
        }
        if (errno == ECONNRESET && !sendErrno)
            sendErrno = errno;
        queue.clear();
        kernelFull = false;
        return Flushed::Broken;
    }
    return Flushed::Empty;
}

namespace {

// How long a sender thread that has run out of work looks for more before it
// sleeps: within a relay the next hand-over comes a few microseconds later,
// and a wake-up costs the window thread about as much as a send; in a
// conversation at full speed the next line's hand-over comes a hundred-odd
// microseconds later, and waking a thread that slept then costs the line
// more than the look. It gives its core away while it looks, so that on a
// machine with more threads than cores the window thread that would hand it
// work is not kept waiting.
constexpr std::chrono::microseconds SpinBeforeSleep {300};

} // namespace

struct SenderThreads::Worker
{
    std::thread thread;
    int epoll = -1;
    int wake = -1;
    // Guards todo, sleeping, woken and stopping.
    std::mutex lock;
    std::vector<std::shared_ptr<SharedOutput>> todo;
    std::atomic<bool> hasWork {false}; // todo not empty, looked at unlocked
    bool sleeping = false; // in epoll_wait with nothing to do
    bool woken = false; // the wake-up written and not yet taken
    bool stopping = false;
    // The thread's own: outputs waiting for room in the kernel, by descriptor.
    std::unordered_map<int, std::shared_ptr<SharedOutput>> waiting;
};

SenderThreads::SenderThreads(int count)
{
    for (int i = 0; i < count; ++i) {
        auto worker = std::make_unique<Worker>();
        worker->epoll = epoll_create1(EPOLL_CLOEXEC);
        worker->wake = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
        epoll_event ev {};
        ev.events = EPOLLIN;
        ev.data.fd = worker->wake;
        epoll_ctl(worker->epoll, EPOLL_CTL_ADD, worker->wake, &ev);
        Worker &w = *worker;
        worker->thread = std::thread([this, &w, i] { run(w, i); });
        m_workers.push_back(std::move(worker));
    }
    m_staged.resize(std::size_t(count));
    m_connections.resize(std::size_t(count));
}

SenderThreads::~SenderThreads()
{
    for (const auto &worker : m_workers) {
        {
            const std::lock_guard guard(worker->lock);
            worker->stopping = true;
            worker->hasWork.store(true, std::memory_order_release);
        }
        // Written whether it sleeps or not: it may be about to.
        const std::uint64_t one = 1;
        [[maybe_unused]] const auto written = ::write(worker->wake, &one, sizeof one);
    }
    for (const auto &worker : m_workers) {
        worker->thread.join();
        ::close(worker->epoll);
        ::close(worker->wake);
    }
}

int SenderThreads::countForProcess()
{
    const QByteArray set = qgetenv("PRATLIN_SEND_THREADS");
    if (!set.isEmpty()) {
        bool ok = false;
        const int count = set.toInt(&ok);
        if (ok && count >= 0)
            return std::min(count, 64);
    }
    cpu_set_t cores;
    CPU_ZERO(&cores);
    const int usable = sched_getaffinity(0, sizeof cores, &cores) == 0 ? CPU_COUNT(&cores) : 1;
    // One thread a core would leave the thread that shares its core with
    // the window thread behind the others, and its connections' frames late;
    // with two a core the load evens out. Measured with ten senders to 500
    // receivers on three cores: p99 1.8 s with two threads, 0.05-0.14 s with
    // three, 17-26 ms with six.
    return std::clamp(2 * usable, 1, 16);
}

int SenderThreads::assign()
{
    const int active = std::clamp(m_assigned / ConnectionsPerThread + 1, 1, int(m_workers.size()));
    const auto first = m_connections.begin();
    const int index = int(std::min_element(first, first + active) - first);
    ++m_connections[std::size_t(index)];
    ++m_assigned;
    return index;
}

void SenderThreads::stage(const std::shared_ptr<SharedOutput> &output)
{
    // The window thread alone writes sender; reading it unlocked is safe here.
    m_staged[std::size_t(output->sender)].push_back(output);
}

void SenderThreads::handOver()
{
    for (std::size_t i = 0; i < m_workers.size(); ++i) {
        std::vector<std::shared_ptr<SharedOutput>> &staged = m_staged[i];
        if (staged.empty())
            continue;
        Worker &worker = *m_workers[i];
        bool wake = false;
        {
            const std::lock_guard guard(worker.lock);
            if (worker.todo.empty())
                worker.todo.swap(staged);
            else
                worker.todo.insert(worker.todo.end(), staged.begin(), staged.end());
            worker.hasWork.store(true, std::memory_order_release);
            wake = worker.sleeping && !worker.woken;
            worker.woken = worker.woken || wake;
        }
        staged.clear();
        if (wake) {
            const std::uint64_t one = 1;
            [[maybe_unused]] const auto written = ::write(worker.wake, &one, sizeof one);
        }
    }
}

void SenderThreads::release(const std::shared_ptr<SharedOutput> &output)
{
    if (output->sender < 0)
        return;
    Worker &worker = *m_workers[std::size_t(output->sender)];
    if (output->registeredFd >= 0) {
        // Taken out of the thread's epoll before the descriptor can be
        // closed and reused; the thread forgets it when it comes to it.
        epoll_ctl(worker.epoll, EPOLL_CTL_DEL, output->registeredFd, nullptr);
        const std::lock_guard guard(worker.lock);
        worker.todo.push_back(output);
    }
    --m_connections[std::size_t(output->sender)];
    --m_assigned;
    output->sender = -1;
    output->kernelFull = false;
}

void SenderThreads::run(Worker &worker, int index)
{
    std::vector<std::shared_ptr<SharedOutput>> batch;
    epoll_event events[64];
    for (;;) {
        int timeout = 0;
        if (!worker.hasWork.load(std::memory_order_acquire)) {
            const auto until = std::chrono::steady_clock::now() + SpinBeforeSleep;
            while (!worker.hasWork.load(std::memory_order_acquire)
                   && std::chrono::steady_clock::now() < until)
                std::this_thread::yield();
            const std::lock_guard guard(worker.lock);
            worker.sleeping = worker.todo.empty();
            timeout = worker.sleeping ? -1 : 0;
        }
        const int count = epoll_wait(worker.epoll, events, 64, timeout);
        {
            const std::lock_guard guard(worker.lock);
            if (worker.stopping)
                return;
            worker.sleeping = false;
            worker.woken = false;
            worker.hasWork.store(false, std::memory_order_relaxed);
            batch.swap(worker.todo);
        }
        for (int i = 0; i < count; ++i) {
            const int fd = events[i].data.fd;
            if (fd == worker.wake) {
                std::uint64_t value;
                [[maybe_unused]] const auto got = ::read(worker.wake, &value, sizeof value);
                continue;
            }
            const auto waiting = worker.waiting.find(fd);
            if (waiting != worker.waiting.end()) {
                batch.push_back(std::move(waiting->second));
                worker.waiting.erase(waiting);
            }
        }
        for (const std::shared_ptr<SharedOutput> &output : batch)
            send(worker, index, output);
        batch.clear();
    }
}

void SenderThreads::send(Worker &worker, int index, const std::shared_ptr<SharedOutput> &output)
{
    output->letWindowIn();
    const std::lock_guard guard(output->lock);
    if (output->sender != index || output->fd < 0) {
        // Let go of by the window thread.
        const auto waiting = worker.waiting.find(output->registeredFd);
        if (waiting != worker.waiting.end() && waiting->second == output)
            worker.waiting.erase(waiting);
        return;
    }
    output->kernelFull = false;
    const SharedOutput::Flushed flushed = output->flush(SendBudget);
    if (flushed == SharedOutput::Flushed::Budget) {
        const std::lock_guard workGuard(worker.lock);
        worker.todo.push_back(output);
        worker.hasWork.store(true, std::memory_order_release);
        return;
    }
    if (flushed != SharedOutput::Flushed::KernelFull)
        return;
    // Sent again once the kernel has room.
    epoll_event ev {};
    ev.events = EPOLLOUT | EPOLLONESHOT;
    ev.data.fd = output->fd;
    const bool registered = output->registeredFd == output->fd;
    epoll_ctl(worker.epoll, registered ? EPOLL_CTL_MOD : EPOLL_CTL_ADD, output->fd, &ev);
    output->registeredFd = output->fd;
    worker.waiting[output->fd] = output;
}
