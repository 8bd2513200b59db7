#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

// A thread that sleeps until its work is due. Each pass does what is due at the time it is
// given and returns when the next pass should run; wake() brings the next pass forward. No
// audio thread may call wake(): it takes a lock and may make a system call.
class DueThread
{
public:
    using Pass = std::function<int64_t (int64_t now)>;

    ~DueThread() { stop(); }

    // `name` shows in `top -H` and profilers (Linux keeps its first 15 characters).
    void start (std::string name, Pass pass);

    // Ends the thread; a pass never waits on anything, so this returns within one pass.
    void stop();

    void wake();

    // Steady-clock nanoseconds, the time base of every pass.
    static int64_t now();

private:
    void run();

    std::mutex lock;
    std::condition_variable woken;
    bool wakeRequested = false; // under lock
    bool stopRequested = false; // under lock
    std::string threadName;
    Pass work;
    std::thread thread;
};
