#include "plugin/CallbackClock.h"
#include "plugin/DueThread.h"
#include "plugin/MidiSchedule.h"
#include "tests/LinkTestPeer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <random>
#include <thread>
#include <vector>

namespace
{
struct ClockCase
{
    const char* name;
    double rate;
    int block;
    double jitterMs; // each callback starts up to this much after its time
    int lateEvery; // 0: never; else every n-th callback starts lateMs late, the next ones catch up
    double lateMs;
    double ppm; // the sound card's clock against the system's
    double limitMs; // how far the smoothed starts may stray from the true ones, after locking
};

// The spread of (smoothed start - true start) over the callbacks after the first two seconds:
// a constant offset is harmless, only its variation moves the messages against each other.
double spreadMs (const ClockCase& c, double seconds = 12.0)
{
    CallbackClock clock;
    clock.prepare (c.rate);
    std::mt19937 random (7);
    std::uniform_real_distribution<double> jitter (0.0, c.jitterMs * 1.0e6);

    const double period = 1.0e9 / c.rate * (1.0 + c.ppm * 1.0e-6);
    const int64_t origin = 1'000'000'000'000;
    const int blocks = static_cast<int> (seconds * c.rate / c.block);
    double lowest = 1.0e18, highest = -1.0e18;
    double previousCall = 0.0;
    for (int k = 0; k < blocks; ++k)
    {
        const double due = k * static_cast<double> (c.block) * period;
        double call = due + jitter (random);
        if (c.lateEvery > 0 && k % c.lateEvery == c.lateEvery - 1)
            call += c.lateMs * 1.0e6;
        call = std::max (call, previousCall + 50'000.0); // a late call delays the ones after it
        previousCall = call;

        const auto start = clock.blockStarted (origin + static_cast<int64_t> (call), c.block);
        if (k * c.block >= 2.0 * c.rate)
        {
            const double error = static_cast<double> (start - origin) - due;
            lowest = std::min (lowest, error);
            highest = std::max (highest, error);
        }
    }
    return (highest - lowest) / 1.0e6;
}
} // namespace

TEST (CallbackClock, SmoothsJitterLateCallbacksAndDrift)
{
    const ClockCase cases[] = {
        { "steady 64 at 44.1 kHz", 44100.0, 64, 0.05, 0, 0.0, 0.0, 0.05 },
        { "jittery 1024 at 44.1 kHz", 44100.0, 1024, 3.0, 0, 0.0, 0.0, 0.6 },
        { "jittery 256 at 48 kHz", 48000.0, 256, 1.0, 0, 0.0, 0.0, 0.3 },
        { "late by 5 ms now and then, 1024", 44100.0, 1024, 0.2, 37, 5.0, 0.0, 0.6 },
        { "late by 5 ms now and then, 64", 48000.0, 64, 0.1, 40, 5.0, 0.0, 0.3 },
        { "card 200 ppm fast, 2048", 48000.0, 2048, 0.5, 0, 0.0, -200.0, 0.5 },
        { "card 200 ppm slow, 256", 44100.0, 256, 0.5, 0, 0.0, 200.0, 0.5 },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        EXPECT_LT (spreadMs (c), c.limitMs);
    }

    // Hours of callbacks: the times stay exact as they grow.
    EXPECT_LT (spreadMs ({ "two hours", 48000.0, 2048, 0.5, 0, 0.0, 50.0, 0.5 }, 7200.0), 0.5);
}

TEST (CallbackClock, LocksAgainAfterTheHostStoppedAndFollowsBlockSizes)
{
    CallbackClock clock;
    clock.prepare (48000.0);
    EXPECT_EQ (clock.nextBlockStart(), 0);

    const int64_t t0 = 5'000'000'000;
    EXPECT_EQ (clock.blockStarted (t0, 480), t0) << "the first callback starts the lock";
    EXPECT_EQ (clock.nextBlockStart(), t0 + 10'000'000);

    // Mixed block sizes: each block is predicted after the samples of the one before.
    int64_t time = t0 + 10'000'000;
    for (const int n : { 96, 480, 1000, 7, 480 })
    {
        EXPECT_NEAR (static_cast<double> (clock.blockStarted (time, n) - time), 0.0, 2000.0) << n;
        time += std::llround (n * 1.0e9 / 48000.0);
        EXPECT_NEAR (static_cast<double> (clock.nextBlockStart() - time), 0.0, 2000.0) << n;
    }

    // A second without callbacks: the next one starts a new lock at its own time.
    time += 1'000'000'000;
    EXPECT_EQ (clock.blockStarted (time, 480), time);
    clock.prepare (44100.0);
    EXPECT_EQ (clock.nextBlockStart(), 0);
    EXPECT_EQ (clock.blockStarted (time + 7, 441), time + 7);
    EXPECT_EQ (clock.nextBlockStart(), time + 7 + 10'000'000);
}

TEST (MidiSchedule, HandsOutWhatIsDueInOrderAndNeverReorders)
{
    MidiSchedule schedule;
    EXPECT_FALSE (schedule.nextDue().has_value());

    // A due time before the previous one (the clock corrected itself) keeps the order.
    ASSERT_TRUE (schedule.push (100, { 0x90, 1, 1 }));
    ASSERT_TRUE (schedule.push (300, { 0x90, 2, 1 }));
    ASSERT_TRUE (schedule.push (250, { 0x80, 2, 0 }));
    ASSERT_TRUE (schedule.push (400, { 0xB0, 7, 1 }));
    EXPECT_EQ (schedule.nextDue(), 100);

    std::vector<int> taken;
    const auto take = [&] (int64_t now)
    {
        taken.clear();
        return schedule.takeDue (now, [&] (const MidiSchedule::Event& e)
                                 { taken.push_back (e.bytes[1] * 1000 + static_cast<int> (e.due)); });
    };
    EXPECT_EQ (take (99), 0);
    EXPECT_EQ (take (299), 1);
    EXPECT_EQ (taken, (std::vector<int> { 1100 }));
    EXPECT_EQ (take (300), 2);
    EXPECT_EQ (taken, (std::vector<int> { 2300, 2300 }));
    EXPECT_EQ (schedule.nextDue(), 400);

    // Later pushes keep the order past a wrap of the ring; a full ring drops, never overwrites.
    for (int round = 0; round < 3; ++round)
    {
        int pushed = 0;
        while (schedule.push (500 + round * 10'000 + pushed, { 0xB0, 1, static_cast<uint8_t> (pushed & 127) }))
            ++pushed;
        EXPECT_EQ (schedule.size(), MidiSchedule::capacity - 1);
        int64_t last = -1;
        bool ordered = true;
        const int count = schedule.takeDue (1'000'000, [&] (const MidiSchedule::Event& e)
                                            { ordered = ordered && e.due >= last; last = e.due; });
        EXPECT_EQ (count, MidiSchedule::capacity - 1);
        EXPECT_TRUE (ordered);
    }

    ASSERT_TRUE (schedule.push (2'000'000, { 0x90, 3, 1 }));
    ASSERT_TRUE (schedule.push (2'000'010, { 0x90, 4, 1 }));
    EXPECT_EQ (schedule.discardBefore (2'000'005), 1);
    EXPECT_EQ (schedule.nextDue(), 2'000'010);
    EXPECT_EQ (schedule.discardBefore(), 1);
    EXPECT_EQ (schedule.size(), 0);
}

TEST (DueThread, SleepsUntilDueOrWokenAndStopsAtOnce)
{
    std::atomic<int> passes { 0 };
    std::atomic<int64_t> lastPass { 0 };
    DueThread thread;
    const auto started = DueThread::now();
    thread.start ("test due", [&] (int64_t now)
                  {
                      lastPass = now;
                      // First due 30 ms on, then not for a minute.
                      return ++passes == 1 ? now + 30'000'000 : now + 60'000'000'000; });

    ASSERT_TRUE (linktest::waitFor ([&]
                                    { return passes.load() >= 2; },
                                    5000));
    EXPECT_GE (lastPass.load() - started, 30'000'000);

    std::this_thread::sleep_for (std::chrono::milliseconds (100));
    EXPECT_EQ (passes.load(), 2) << "asleep until due";
    thread.wake();
    ASSERT_TRUE (linktest::waitFor ([&]
                                    { return passes.load() >= 3; },
                                    5000));

    const auto before = std::chrono::steady_clock::now();
    thread.stop();
    EXPECT_LT (std::chrono::steady_clock::now() - before, std::chrono::seconds (1));
}
