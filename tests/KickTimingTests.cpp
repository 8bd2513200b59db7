#include "tests/PhoneSimProcess.h"
#include "tests/StallWatch.h"

#include <gtest/gtest.h>

#include <juce_core/juce_core.h>

#include <chrono>
#include <cmath>

// A DAW playing a kick on every beat at 120 BPM into the plug-in (bridge-host, 1024-sample
// blocks, some callbacks late by 3 ms) against phone-sim: the phone must hear the kicks 500 ms
// apart to the millisecond, none lost, each note off after its note on. A spacing the machine
// stalled during gives no verdict.
TEST (KickTiming, KicksFromTheDawReachThePhoneEvenlyAtLargeBlocks)
{
    linktest::StallWatch watch (std::chrono::milliseconds (1));
    linktest::PhoneSimProcess sim ({}, 60);
    ASSERT_GT (sim.port, 0);

    ::setenv ("AVAHI_COMPAT_NOWARN", "1", 1);
    juce::ChildProcess host;
    ASSERT_TRUE (host.start (juce::StringArray { MVX_BRIDGE_HOST, "--rate", "44100", "--block", "1024", "--seconds", "9", "--pattern", "--late-callbacks", "3", "--phone", "127.0.0.1:" + juce::String (sim.port) }));
    const auto output = host.readAllProcessOutput();
    ASSERT_TRUE (host.waitForProcessToFinish (30000)) << output;
    ASSERT_EQ (host.getExitCode(), 0u) << output;

    // The kicks' note ons with their arrival times; from the first on, ons and offs alternate
    // (a note off of a kick played before the session may come first).
    std::vector<int64_t> kicks;
    int offs = 0;
    bool alternating = true;
    for (const auto& frame : sim.received ("DawMidi"))
    {
        const auto* messages = frame.getProperty ("midi", {}).getArray();
        ASSERT_NE (messages, nullptr);
        for (const auto& m : *messages)
        {
            if (static_cast<int> (m[0]) == 0x99 && static_cast<int> (m[2]) > 0)
            {
                alternating = alternating && offs == static_cast<int> (kicks.size());
                kicks.push_back (static_cast<juce::int64> (frame.getProperty ("mono_ns", {})));
            }
            else if (static_cast<int> (m[0]) == 0x89 && ! kicks.empty())
            {
                ++offs;
                alternating = alternating && offs == static_cast<int> (kicks.size());
            }
        }
    }
    EXPECT_TRUE (alternating);

    using Clock = linktest::StallWatch::Clock;
    const auto at = [] (int64_t ns)
    { return Clock::time_point (std::chrono::nanoseconds (ns)); };
    int judged = 0;
    double lowest = 1.0e9, highest = 0.0;
    for (size_t i = 1; i < kicks.size(); ++i)
    {
        const double spacingMs = static_cast<double> (kicks[i] - kicks[i - 1]) / 1.0e6;
        // A kick leaves about 27 ms after its block was played: a stall within that time
        // before either kick's arrival may have held it back.
        const auto stalledBefore = [&] (int64_t arrival)
        { return watch.stalledWithin (at (arrival) - std::chrono::milliseconds (40), at (arrival)) > 0.0; };
        if (stalledBefore (kicks[i - 1]) || stalledBefore (kicks[i]))
            continue;
        ++judged;
        lowest = std::min (lowest, spacingMs);
        highest = std::max (highest, spacingMs);
        EXPECT_NEAR (spacingMs, 500.0, 1.0) << "kick " << i;
    }
    std::printf ("kick spacing at the phone: %.2f … %.2f ms over %d spacings\n", lowest, highest, judged);
    // About 16 kicks reach the phone once it is connected; a machine that stalled around most
    // of them gives no verdict.
    ASSERT_GE (kicks.size(), 12u);
    EXPECT_EQ (std::lround (static_cast<double> (kicks.back() - kicks.front()) / 5.0e8) + 1, static_cast<long> (kicks.size()))
        << "a kick was lost";
    if (judged < 5)
        GTEST_SKIP() << "the machine stalled around all but " << judged << " spacings";
}
