#include "DueThread.h"

#include <chrono>
#include <pthread.h>
#include <sched.h>

int64_t DueThread::now()
{
    return std::chrono::duration_cast<std::chrono::nanoseconds> (std::chrono::steady_clock::now().time_since_epoch()).count();
}

void DueThread::start (std::string name, Pass pass)
{
    stop();
    {
        const std::lock_guard guard (lock);
        stopRequested = false;
        wakeRequested = false;
    }
    threadName = std::move (name);
    work = std::move (pass);
    thread = std::thread ([this]
                          { run(); });
}

void DueThread::stop()
{
    {
        const std::lock_guard guard (lock);
        stopRequested = true;
    }
    woken.notify_one();
    if (thread.joinable())
        thread.join();
}

void DueThread::wake()
{
    {
        const std::lock_guard guard (lock);
        wakeRequested = true;
    }
    woken.notify_one();
}

void DueThread::run()
{
    pthread_setname_np (pthread_self(), threadName.substr (0, 15).c_str());
    // What it sends is timed to the millisecond: run ahead of ordinary work where the system
    // allows it (a plug-in host may not; then it runs at normal priority).
    sched_param priority {};
    priority.sched_priority = 50;
    pthread_setschedparam (pthread_self(), SCHED_FIFO, &priority);

    std::unique_lock guard (lock);
    while (! stopRequested)
    {
        wakeRequested = false;
        guard.unlock();
        const int64_t next = work (now());
        guard.lock();

        const auto until = std::chrono::steady_clock::time_point (std::chrono::nanoseconds (next));
        woken.wait_until (guard, until, [this]
                          { return stopRequested || wakeRequested; });
    }
}
