#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <pthread.h>
#include <sched.h>
#include <thread>
#include <utility>
#include <vector>

namespace linktest
{
// Watches the machine itself: a thread at the highest real-time priority of the test wakes every
// millisecond and records each time it was woken late by more than `threshold`. On a virtual
// machine the hypervisor can stop every thread of the guest for tens of milliseconds, which no
// jitter buffer of 60 ms can hide behind 30 ms of network jitter: such dropouts are the
// machine's, not the plug-in's.
class StallWatch
{
public:
    static constexpr auto threshold = std::chrono::milliseconds (15);

    StallWatch()
    {
        // Room for every stall first: the thread appends without ever reallocating.
        stalls.reserve (100000);
        thread = std::thread ([this]
                              {
                      sched_param priority {};
                      priority.sched_priority = 30;
                      pthread_setschedparam (pthread_self(), SCHED_FIFO, &priority);
                      auto next = std::chrono::steady_clock::now();
                      while (! stop.load())
                      {
                          next += std::chrono::milliseconds (1);
                          std::this_thread::sleep_until (next);
                          const auto now = std::chrono::steady_clock::now();
                          if (now - next > threshold)
                              stalls.push_back ({ next, now });
                          if (now - next > std::chrono::milliseconds (1))
                              next = now;
                      } });
    }

    ~StallWatch() { finish(); }

    // Stops watching; the stalls can be read from then on.
    void finish()
    {
        stop = true;
        if (thread.joinable())
            thread.join();
    }

    // The time the machine stood still between `from` and `to`, in milliseconds.
    double stalledWithin (std::chrono::steady_clock::time_point from, std::chrono::steady_clock::time_point to) const
    {
        double total = 0.0;
        for (const auto& [begin, end] : stalls)
            if (end > from && begin < to)
                total += std::chrono::duration<double, std::milli> (std::min (end, to) - std::max (begin, from)).count();
        return total;
    }

    // The longest stall that ended within `window` before `when`, in milliseconds (0: none).
    double stallBefore (std::chrono::steady_clock::time_point when, std::chrono::milliseconds window) const
    {
        double longest = 0.0;
        for (const auto& [from, to] : stalls)
            if (to <= when && when - to <= window)
                longest = std::max (longest, std::chrono::duration<double, std::milli> (to - from).count());
        return longest;
    }

private:
    std::atomic<bool> stop { false };
    std::vector<std::pair<std::chrono::steady_clock::time_point, std::chrono::steady_clock::time_point>> stalls;
    std::thread thread;
};
} // namespace linktest
