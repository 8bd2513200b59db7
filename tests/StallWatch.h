#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <pthread.h>
#include <sched.h>
#include <thread>
#include <utility>
#include <vector>

namespace linktest
{
// Watches the machine itself: a thread at a high real-time priority wakes every millisecond and
// records each time it was woken late by more than `threshold`. On a virtual machine the
// hypervisor can stop every thread of the guest for tens of milliseconds, which no jitter
// buffer can hide: a dropout right after such a stall is the machine's, not the plug-in's.
// The tests and bridge-host's summary both judge their dropouts by it; it may be read while
// it watches.
class StallWatch
{
public:
    using Clock = std::chrono::steady_clock;

    // Wakes later than `threshold` count as stalls: 15 ms for audio dropouts; timing measured
    // to the millisecond needs a finer watch.
    explicit StallWatch (std::chrono::microseconds threshold = std::chrono::milliseconds (15))
        : lateBy (threshold)
    {
        // Room for every stall first: the thread appends without reallocating.
        stalls.reserve (100000);
        thread = std::thread ([this]
                              {
                                  sched_param priority {};
                                  priority.sched_priority = 30;
                                  pthread_setschedparam (pthread_self(), SCHED_FIFO, &priority);
                                  auto next = Clock::now();
                                  while (! stop.load())
                                  {
                                      next += std::chrono::milliseconds (1);
                                      std::this_thread::sleep_until (next);
                                      const auto now = Clock::now();
                                      if (now - next > lateBy)
                                      {
                                          const std::lock_guard lock (mutex);
                                          stalls.push_back ({ next, now });
                                      }
                                      if (now - next > std::chrono::milliseconds (1))
                                          next = now;
                                  } });
    }

    ~StallWatch() { finish(); }

    // Stops watching.
    void finish()
    {
        stop = true;
        if (thread.joinable())
            thread.join();
    }

    // The time the machine stood still between `from` and `to`, in milliseconds.
    double stalledWithin (Clock::time_point from, Clock::time_point to) const
    {
        const std::lock_guard lock (mutex);
        double total = 0.0;
        for (const auto& [begin, end] : stalls)
            if (end > from && begin < to)
                total += std::chrono::duration<double, std::milli> (std::min (end, to) - std::max (begin, from)).count();
        return total;
    }

    // The longest stall that ended within `window` before `when`, in milliseconds (0: none).
    double stallBefore (Clock::time_point when, std::chrono::milliseconds window) const
    {
        const std::lock_guard lock (mutex);
        double longest = 0.0;
        for (const auto& [from, to] : stalls)
            if (to <= when && when - to <= window)
                longest = std::max (longest, std::chrono::duration<double, std::milli> (to - from).count());
        return longest;
    }

    // How many stalls so far, and the longest, in milliseconds.
    std::pair<int, double> summary() const
    {
        const std::lock_guard lock (mutex);
        double longest = 0.0;
        for (const auto& [from, to] : stalls)
            longest = std::max (longest, std::chrono::duration<double, std::milli> (to - from).count());
        return { static_cast<int> (stalls.size()), longest };
    }

private:
    const std::chrono::microseconds lateBy;
    std::atomic<bool> stop { false };
    mutable std::mutex mutex;
    std::vector<std::pair<Clock::time_point, Clock::time_point>> stalls;
    std::thread thread;
};
} // namespace linktest
