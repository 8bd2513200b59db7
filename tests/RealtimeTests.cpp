#include "RealtimeCheck.h"
#include "plugin/PluginProcessor.h"

#include <gtest/gtest.h>

#include <mutex>
#include <thread>
#include <vector>

namespace
{
std::vector<float> lanePacket (int frames, int channels)
{
    std::vector<float> data (static_cast<size_t> (frames * channels));
    for (size_t i = 0; i < data.size(); ++i)
        data[i] = static_cast<float> (i % 97) / 97.0f - 0.5f;
    return data;
}
} // namespace

TEST (RealtimeCheck, CountsWhatTheAudioThreadMustNotDo)
{
    // The check itself must be able to fail: an allocation, a lock and a sleep are each seen.
    std::mutex mutex;
    rtcheck::Counts seen;
    {
        rtcheck::ScopedAudioThread audio;
        auto* vector = new std::vector<int> (100);
        delete vector;
        {
            const std::lock_guard<std::mutex> lock (mutex);
        }
        std::this_thread::sleep_for (std::chrono::microseconds (1));
        seen = audio.counts();
    }
    EXPECT_GE (seen.allocations, 4);
    EXPECT_GE (seen.locks, 1);
    EXPECT_GE (seen.systemCalls, 1);

    // Other threads and code outside the scope are not counted.
    rtcheck::Counts quiet;
    {
        rtcheck::ScopedAudioThread audio;
        std::thread ([]
                     { delete new int (3); })
            .join();
        quiet = audio.counts();
    }
    EXPECT_LE (quiet.total(), 4) << "only the thread's own start and join";
}

TEST (RealtimeCheck, ProcessBlockNeitherAllocatesNorLocksOnceSized)
{
    struct Case
    {
        const char* name;
        int channels;
        bool allBuses;
    };
    const Case cases[] = { { "lanes, all outputs", 12, true }, { "lanes, Main only", 12, false }, { "stereo stream", 2, true } };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        BridgeProcessor processor;
        if (c.allBuses)
            for (int b = 1; b < 6; ++b)
                ASSERT_TRUE (processor.getBus (false, b)->enable());

        const int n = 256;
        processor.prepareToPlay (48000.0, n);
        juce::AudioBuffer<float> buffer (processor.getTotalNumOutputChannels(), n);
        juce::MidiBuffer midi;
        processor.stream.setFormat (48000.0, c.channels);
        const auto packet = lanePacket (256, c.channels);

        rtcheck::Counts total;
        const auto block = [&]
        {
            rtcheck::ScopedAudioThread audio;
            processor.processBlock (buffer, midi);
            const auto counts = audio.counts();
            total.allocations += counts.allocations;
            total.locks += counts.locks;
            total.systemCalls += counts.systemCalls;
        };

        // Every path of the playout: buffering, playing, a latency change, a catch-up jump, an
        // underrun, buffering again and a new session.
        for (int i = 0; i < 12; ++i)
            block();
        for (int i = 0; i < 40; ++i)
        {
            processor.stream.append (packet.data(), 256, 1000u + static_cast<uint64_t> (i));
            block();
        }
        processor.stream.targetLatencySeconds = 0.12;
        for (int i = 0; i < 20; ++i)
        {
            processor.stream.append (packet.data(), 256, 0);
            block();
        }
        for (int i = 0; i < 100; ++i)
            processor.stream.append (packet.data(), 256, 0);
        for (int i = 0; i < 200; ++i)
            block();
        processor.stream.startSession();
        for (int i = 0; i < 20; ++i)
        {
            processor.stream.append (packet.data(), 256, 0);
            block();
        }

        EXPECT_GE (processor.stream.dropouts.load(), 1);
        EXPECT_GT (processor.levels[0].load() + processor.stream.written.load(), 0.0f);
        EXPECT_EQ (total.allocations, 0);
        EXPECT_EQ (total.locks, 0);
        EXPECT_EQ (total.systemCalls, 0);
    }
}
