#include "plugin/PluginProcessor.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace
{
using Set = juce::AudioChannelSet;

juce::AudioProcessor::BusesLayout layoutOf (std::vector<Set> outputs)
{
    juce::AudioProcessor::BusesLayout layout;
    for (const auto& set : outputs)
        layout.outputBuses.add (set);
    return layout;
}

// A 12-channel stream of distinct constants: lane k left (k + 1) / 8, right -(k + 1) / 16.
void feedLanes (StreamBuffer& stream, int frames)
{
    std::vector<float> data (static_cast<size_t> (frames * 12));
    for (int f = 0; f < frames; ++f)
    {
        data[static_cast<size_t> (f * 12)] = 9.0f; // the phone's own mix: never played in lanes mode
        data[static_cast<size_t> (f * 12 + 1)] = 9.0f;
        for (int lane = 0; lane < 5; ++lane)
        {
            data[static_cast<size_t> (f * 12 + 2 + 2 * lane)] = static_cast<float> (lane + 1) / 8.0f;
            data[static_cast<size_t> (f * 12 + 3 + 2 * lane)] = -static_cast<float> (lane + 1) / 16.0f;
        }
    }
    stream.append (data.data(), frames, 0);
}

// Housekeeping that takes its time, as on a machine that stalls, and then still reads the
// processor. What it reports lives outside the instance, which is gone when the test looks.
std::atomic<bool> housekeepingEntered { false };
std::atomic<double> housekeepingEndedAt { 0.0 };

class SlowHousekeeping : public BridgeProcessor
{
public:
    // Started again once this type is whole: the timer must not call into it before.
    SlowHousekeeping()
    {
        stopTimer();
        startTimer (housekeepingMs);
    }

    void timerCallback() override
    {
        housekeepingEntered = true;
        BridgeProcessor::timerCallback();
        juce::Thread::sleep (300);
        if (getLatencySamples() >= 0 && connection.state.load() != mvxbridge::Connection::Connected)
            housekeepingEndedAt = juce::Time::getMillisecondCounterHiRes();
    }
};
} // namespace

TEST (Processor, AcceptsStereoMainWithEachLaneStereoOrOff)
{
    const auto off = Set::disabled();
    const auto stereo = Set::stereo();
    struct Case
    {
        const char* name;
        std::vector<Set> outputs;
        bool accepted;
    };
    const Case cases[] = {
        { "mono Main", { Set::mono(), off, off, off, off, off }, false },
        { "Main off", { off, stereo, off, off, off, off }, false },
        { "Main only", { stereo, off, off, off, off, off }, true },
        { "all stereo", { stereo, stereo, stereo, stereo, stereo, stereo }, true },
        { "some lanes", { stereo, off, stereo, off, off, stereo }, true },
        { "mono lane", { stereo, stereo, Set::mono(), off, off, off }, false },
        { "surround lane", { stereo, off, off, off, off, Set::create5point1() }, false },
    };

    BridgeProcessor processor;
    for (const auto& c : cases)
    {
        EXPECT_EQ (processor.checkBusesLayoutSupported (layoutOf (c.outputs)), c.accepted) << c.name;
        EXPECT_EQ (processor.setBusesLayout (layoutOf (c.outputs)), c.accepted) << c.name;
    }
}

TEST (Processor, DeclaresSixStereoOutputsWithMainOnByDefault)
{
    BridgeProcessor processor;
    ASSERT_EQ (processor.getBusCount (false), 6);
    EXPECT_EQ (processor.getBusCount (true), 0);
    const char* names[] = { "Main", "Drums", "Loops A", "Loops B", "One Shots", "FX" };
    for (int b = 0; b < 6; ++b)
    {
        EXPECT_EQ (processor.getBus (false, b)->getName(), names[b]);
        EXPECT_EQ (processor.getBus (false, b)->getDefaultLayout(), Set::stereo());
        EXPECT_EQ (processor.getBus (false, b)->isEnabledByDefault(), b == 0);
    }
    EXPECT_EQ (processor.getTotalNumOutputChannels(), 2);
}

TEST (Processor, ReportsTheJitterBufferAsLatency)
{
    struct Case
    {
        int latencyIndex;
        double rate;
        int samples;
    };
    const Case cases[] = { { 0, 44100.0, 1323 }, { 1, 44100.0, 2646 }, { 2, 44100.0, 5292 }, { 2, 48000.0, 5760 }, { 1, 48000.0, 2880 } };

    for (const auto& c : cases)
    {
        BridgeProcessor processor;
        processor.latencyIndex = c.latencyIndex;
        processor.prepareToPlay (c.rate, 256);
        EXPECT_EQ (processor.getLatencySamples(), c.samples) << c.latencyIndex << " at " << c.rate;
        EXPECT_DOUBLE_EQ (processor.stream.targetLatencySeconds.load(), BridgeProcessor::latencySeconds[static_cast<size_t> (c.latencyIndex)]);
        EXPECT_EQ (processor.stream.hostRate, c.rate);
    }
}

TEST (Processor, LaneBufferIsSizedBeforeTheFirstBlockAndGrowsForALargerOne)
{
    BridgeProcessor processor;
    processor.prepareToPlay (48000.0, 64);
    EXPECT_EQ (processor.laneBuffer.getNumChannels(), 12);
    EXPECT_GE (processor.laneBuffer.getNumSamples(), 512);

    // A host that delivers more than it announced still gets every sample played.
    processor.stream.setFormat (48000.0, 12);
    feedLanes (processor.stream, 20000);
    juce::AudioBuffer<float> buffer (2, 2048);
    juce::MidiBuffer midi;
    processor.processBlock (buffer, midi);
    processor.processBlock (buffer, midi);
    EXPECT_GE (processor.laneBuffer.getNumSamples(), 2048);
    EXPECT_FLOAT_EQ (buffer.getSample (0, 2047), 15.0f / 8.0f);
}

TEST (Processor, FillsOnlyEnabledBusesWithLaterBusesMovedUp)
{
    // Main, Loops A and FX enabled: the host's buffer holds them as channels 0-1, 2-3 and 4-5.
    BridgeProcessor processor;
    const auto off = Set::disabled();
    const auto stereo = Set::stereo();
    ASSERT_TRUE (processor.setBusesLayout (layoutOf ({ stereo, off, stereo, off, off, stereo })));
    ASSERT_EQ (processor.getTotalNumOutputChannels(), 6);

    processor.prepareToPlay (48000.0, 128);
    processor.stream.setFormat (48000.0, 12);
    processor.mainLanes = 1 | 2; // Drums and Loops A in Main
    feedLanes (processor.stream, 6000);

    juce::AudioBuffer<float> buffer (6, 128);
    juce::MidiBuffer midi;
    processor.processBlock (buffer, midi); // reaches the target: starts playing with the next block
    for (int ch = 0; ch < 6; ++ch)
        EXPECT_EQ (buffer.getMagnitude (ch, 0, 128), 0.0f);

    buffer.clear();
    processor.processBlock (buffer, midi);
    const float expected[6] = { 3.0f / 8.0f, -3.0f / 16.0f, 2.0f / 8.0f, -2.0f / 16.0f, 5.0f / 8.0f, -5.0f / 16.0f };
    for (int ch = 0; ch < 6; ++ch)
        for (int i : { 0, 64, 127 })
            EXPECT_NEAR (buffer.getSample (ch, i), expected[ch], 1.0e-6) << "channel " << ch << " sample " << i;

    const float levels[6] = { 3.0f / 8.0f, 1.0f / 8.0f, 2.0f / 8.0f, 3.0f / 8.0f, 4.0f / 8.0f, 5.0f / 8.0f };
    for (int b = 0; b < 6; ++b)
        EXPECT_FLOAT_EQ (processor.levels[b].load(), levels[b]) << b;
}

TEST (Processor, PrepareToPlayRebuffers)
{
    BridgeProcessor processor;
    processor.prepareToPlay (48000.0, 256);
    processor.stream.setFormat (48000.0, 12);
    feedLanes (processor.stream, 6000);
    juce::AudioBuffer<float> buffer (2, 256);
    juce::MidiBuffer midi;
    processor.processBlock (buffer, midi);
    ASSERT_TRUE (processor.stream.playing.load());

    processor.prepareToPlay (44100.0, 256);
    EXPECT_FALSE (processor.stream.playing.load());
    buffer.clear();
    processor.processBlock (buffer, midi); // buffering again: silent, then playing from the next block
    EXPECT_EQ (buffer.getMagnitude (0, 0, 256), 0.0f);
    EXPECT_TRUE (processor.stream.playing.load());
}

TEST (Processor, DestroyedOnTheHostsThreadDuringHousekeepingOutlivesIt)
{
    // An LV2 host makes and destroys the plug-in on a thread of its own at every change of rate,
    // while the message thread (here the test's) runs the plug-in's housekeeping.
    housekeepingEntered = false;
    housekeepingEndedAt = 0.0;
    std::atomic<bool> destroyed { false };
    double destroyedAt = 0.0;
    std::thread host ([&]
                      {
                          auto processor = std::make_unique<SlowHousekeeping>();
                          while (! housekeepingEntered)
                              std::this_thread::sleep_for (std::chrono::milliseconds (1));
                          processor.reset();
                          destroyedAt = juce::Time::getMillisecondCounterHiRes();
                          destroyed = true; });
    const auto start = juce::Time::getMillisecondCounterHiRes();
    while (! destroyed && juce::Time::getMillisecondCounterHiRes() - start < 10000.0)
        juce::MessageManager::getInstance()->runDispatchLoopUntil (5);
    host.join();

    // The housekeeping ran to its end before the processor's members went.
    ASSERT_TRUE (destroyed);
    EXPECT_GT (housekeepingEndedAt.load(), 0.0);
    EXPECT_LE (housekeepingEndedAt.load(), destroyedAt);
}
