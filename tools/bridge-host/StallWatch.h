#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

// Watches the machine itself: a thread wakes every millisecond and notes each wake-up later
// than `threshold`. A virtual machine's hypervisor can stop every thread of the guest for tens
// of milliseconds, which no jitter buffer hides: a dropout right after such a stall is the
// machine's, one without it the stream's.
class StallWatch
{
public:
    using Clock = std::chrono::steady_clock;
    static constexpr auto threshold = std::chrono::milliseconds (15);

    StallWatch()
    {
        thread = std::thread ([this]
                              {
                                  auto next = Clock::now();
                                  while (! stop.load())
                                  {
                                      next += std::chrono::milliseconds (1);
                                      std::this_thread::sleep_until (next);
                                      const auto now = Clock::now();
                                      if (now - next > threshold)
                                      {
                                          const std::lock_guard lock (mutex);
                                          stalls.push_back ({ next, now });
                                      }
                                      if (now - next > std::chrono::milliseconds (1))
                                          next = now;
                                  } });
    }

    ~StallWatch()
    {
        stop = true;
        thread.join();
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

private:
    std::atomic<bool> stop { false };
    mutable std::mutex mutex;
    std::vector<std::pair<Clock::time_point, Clock::time_point>> stalls;
    std::thread thread;
};
