// The pace of JUCE's plug-in message thread: only that thread is slowed and renamed.

#include "plugin/MessageThreadPace.h"

#include <gtest/gtest.h>
#include <juce_core/juce_core.h>

#include <fstream>
#include <string>
#include <sys/prctl.h>
#include <thread>
#include <unistd.h>

namespace
{
struct Seen
{
    long slackNs = -1;
    std::string name;
};

Seen paceAndLook()
{
    mvxbridge::paceWrapperMessageThread();
    Seen seen;
    seen.slackNs = ::prctl (PR_GET_TIMERSLACK, 0, 0, 0, 0);
    std::getline (std::ifstream ("/proc/self/task/" + std::to_string (::gettid()) + "/comm"), seen.name);
    return seen;
}

// A juce::Thread of the given name that paces itself, twice (the timer calls it on every tick).
Seen paceOnJuceThread (const juce::String& name)
{
    struct Probe : juce::Thread
    {
        explicit Probe (const juce::String& n)
            : juce::Thread (n) {}
        void run() override
        {
            paceAndLook();
            seen = paceAndLook();
        }
        Seen seen;
    } probe (name);

    probe.startThread();
    EXPECT_TRUE (probe.waitForThreadToExit (5000));
    return probe.seen;
}
} // namespace

TEST (MessageThreadPace, OnlyTheWrappersMessageThreadIsSlowedAndNamed)
{
    const long defaultSlackNs = ::prctl (PR_GET_TIMERSLACK, 0, 0, 0, 0);

    const auto wrapper = paceOnJuceThread ("JUCE Plugin Message Thread");
    EXPECT_EQ (wrapper.slackNs, 10'000'000);
    EXPECT_EQ (wrapper.name, "Moravex message");

    // Threads of ours, and threads of the host (not juce::Threads): untouched.
    const auto other = paceOnJuceThread ("JUCE Timer");
    EXPECT_EQ (other.slackNs, defaultSlackNs);
    EXPECT_EQ (other.name, "JUCE Timer");

    Seen hostThread;
    std::thread ([&]
                 { hostThread = paceAndLook(); })
        .join();
    EXPECT_EQ (hostThread.slackNs, defaultSlackNs);
    EXPECT_NE (hostThread.name, "Moravex message");
}
