#include "tests/SyncSupport.h"

#include <gtest/gtest.h>

#include <random>

using namespace synctest;

namespace
{
// Clicks at irregular times: the mix on channels 0 and 1, the same clicks on the lanes
// (spread over the five lanes) `lag` frames later. Written through the stream's own writer.
void fillStream (StreamBuffer& stream, int channels, int lag, int64_t frames, float laneGain = 1.0f)
{
    stream.startSession();
    stream.setFormat (48000.0, channels);

    std::mt19937 random (7);
    std::vector<float> mix (static_cast<size_t> (frames));
    for (int64_t f = 0; f < frames;)
    {
        for (int i = 0; i < 200 && f + i < frames; ++i)
            mix[static_cast<size_t> (f + i)] = 0.8f * std::exp (-i / 40.0f) * ((i & 1) != 0 ? 1.0f : -1.0f);
        f += 700 + static_cast<int64_t> (random() % 2500);
    }

    std::vector<float> packet;
    constexpr int packetFrames = 512;
    for (int64_t start = 0; start < frames; start += packetFrames)
    {
        const int n = static_cast<int> (std::min<int64_t> (packetFrames, frames - start));
        packet.assign (static_cast<size_t> (n * channels), 0.0f);
        for (int i = 0; i < n; ++i)
        {
            const auto f = start + i;
            auto* out = packet.data() + static_cast<size_t> (i * channels);
            out[0] = out[1] = 0.5f * mix[static_cast<size_t> (f)];
            if (channels == 12 && f >= lag)
                out[2 + 2 * (f / 3000 % 5)] = laneGain * mix[static_cast<size_t> (f - lag)];
        }
        stream.append (packet.data(), n, 0);
    }
}

struct Ticking
{
    Ticking()
    {
        useTemporaryStateFolder();
        processor.sender.stop();
    }
    BridgeProcessor processor;
};
} // namespace

TEST (LaneLag, LanesFourThousandFramesLateAreMeasuredExactly)
{
    StreamBuffer stream;
    fillStream (stream, 12, 4000, 60000);
    const auto m = BridgeProcessor::measureLaneLag (stream);
    ASSERT_TRUE (m.has_value());
    EXPECT_EQ (m->best, 774);
    EXPECT_EQ (m->lag, 4000.0) << "to the frame, not just the hop";
    EXPECT_GT (m->match, 0.9);

    // Lags that are not whole hops land on their frame too (a lag read a frame or two long
    // places every capture edge and note that much late).
    for (const int lag : { 0, 1, 1500, 1507, 2345, 9999, 16000, 16383 })
    {
        fillStream (stream, 12, lag, 60000);
        const auto other = BridgeProcessor::measureLaneLag (stream);
        ASSERT_TRUE (other.has_value());
        EXPECT_EQ (other->lag, lag);
    }
}

TEST (LaneLag, SteadyTonesWithACommonPeriodDoNotPullTheLagAPeriodOff)
{
    // Music whose steady tones share a short period (here 220, 330, 550 and 880 Hz: a period
    // of 1/110 s, 436.4 frames) besides a thump on each beat and a blip each bar, its lanes
    // 1500 frames late. The tones' summed level rises and falls every period, the same a
    // period later; only the thumps and blips say which period is the right one. Measured at
    // many moments, as the timer does while the stream runs.
    constexpr double rate = 48000.0;
    constexpr int lag = 1500;
    const auto lane = [] (int l, int64_t frame, float& left, float& right)
    {
        constexpr double hz[] { 100.0, 220.0, 330.0, 550.0, 880.0 };
        const double t = static_cast<double> (frame) / rate;
        const double sinceBeat = std::fmod (t, 0.5);
        const double sinceBar = std::fmod (t, 2.0);
        const double amps[] { 0.5 * std::exp (-8.0 * sinceBeat), 0.2, 0.15 * (0.6 + 0.4 * std::sin (M_PI * t)), sinceBar < 0.25 ? 0.3 : 0.0, 0.05 * (0.5 + 0.5 * std::sin (0.5 * M_PI * t)) };
        const double phase = 2.0 * M_PI * hz[l] * t;
        left = frame < 0 ? 0.0f : static_cast<float> (amps[l] * std::sin (phase));
        right = frame < 0 ? 0.0f : static_cast<float> (amps[l] * std::sin (phase + 0.25 * M_PI));
    };

    StreamBuffer stream;
    stream.startSession();
    stream.setFormat (rate, 12);
    std::vector<float> packet (static_cast<size_t> (StreamBuffer::numChannels) * 480);
    std::vector<double> measured;
    for (int64_t start = 0; start < 240000; start += 480)
    {
        for (int i = 0; i < 480; ++i)
        {
            auto* out = packet.data() + static_cast<size_t> (i) * StreamBuffer::numChannels;
            out[0] = out[1] = 0.0f;
            for (int l = 0; l < 5; ++l)
            {
                float left, right;
                lane (l, start + i, left, right);
                out[0] += left;
                out[1] += right;
                lane (l, start + i - lag, out[2 + 2 * l], out[3 + 2 * l]);
            }
        }
        stream.append (packet.data(), 480, 0);
        // Every 20 ms for a second: windows that end in the third bar.
        if (start >= 192000 && (start / 480) % 2 == 0)
            if (const auto m = BridgeProcessor::measureLaneLag (stream))
                measured.push_back (m->lag);
    }
    ASSERT_EQ (measured.size(), 50u);
    EXPECT_EQ (measured, std::vector<double> (measured.size(), static_cast<double> (lag)));
}

TEST (LaneLag, NothingIsMeasuredWithoutLanesOrEnoughAudio)
{
    StreamBuffer stream;
    fillStream (stream, 2, 0, 60000);
    EXPECT_FALSE (BridgeProcessor::measureLaneLag (stream).has_value()) << "stereo";

    fillStream (stream, 12, 4000, 49407);
    EXPECT_FALSE (BridgeProcessor::measureLaneLag (stream).has_value()) << "one frame short";
    fillStream (stream, 12, 4000, 49408);
    EXPECT_TRUE (BridgeProcessor::measureLaneLag (stream).has_value());

    fillStream (stream, 12, 4000, 60000, 0.0f);
    EXPECT_FALSE (BridgeProcessor::measureLaneLag (stream).has_value()) << "silent lanes";

    // A stereo phone never moves the lag, however long the timer runs.
    Ticking t;
    fillStream (t.processor.stream, 2, 0, 60000);
    for (int tick = 0; tick < 20; ++tick)
        t.processor.timerCallback();
    EXPECT_EQ (t.processor.stream.laneLag.load(), 1500.0);
    EXPECT_EQ (t.processor.stream.lagCount, 0);
}

TEST (LaneLag, TheMedianOfTheNewestFiveAcceptedMeasurementsIsUsed)
{
    StreamBuffer stream;
    for (const double lag : { 1400.0, 1500.0, 1600.0, 5000.0 })
        EXPECT_TRUE (BridgeProcessor::acceptLaneLag (stream, { 0, lag, 0.8 }));
    EXPECT_EQ (stream.laneLag.load(), 1600.0);

    EXPECT_FALSE (BridgeProcessor::acceptLaneLag (stream, { 0, 9000.0, 0.34 }));
    EXPECT_EQ (stream.laneLag.load(), 1600.0);
    EXPECT_EQ (stream.lagCount, 4);

    // The oldest drops out once five are newer: 1500 1600 5000 6000 7000.
    EXPECT_TRUE (BridgeProcessor::acceptLaneLag (stream, { 0, 6000.0, 0.5 }));
    EXPECT_TRUE (BridgeProcessor::acceptLaneLag (stream, { 0, 7000.0, 0.35 }));
    EXPECT_EQ (stream.laneLag.load(), 5000.0);
}

TEST (LaneLag, TheTimerMeasuresEvery500MsThenEvery2sAndYieldsToThePhonesReport)
{
    Ticking t;
    auto& stream = t.processor.stream;
    fillStream (stream, 12, 4000, 60000);

    std::vector<int> measuredAt;
    for (int tick = 1; tick <= 24; ++tick)
    {
        const auto before = stream.lagCount;
        t.processor.timerCallback();
        if (stream.lagCount != before)
            measuredAt.push_back (tick);
    }
    EXPECT_EQ (measuredAt, (std::vector<int> { 1, 3, 5, 7, 15, 23 }));
    EXPECT_NEAR (stream.laneLag.load(), 4000.0, 8.0);

    // A report within 2 s holds measurements off; one 2000 ms old no longer does.
    struct Case
    {
        uint32_t ageMs;
        bool measures;
    };
    for (const auto c : { Case { 100, false }, Case { 1900, false }, Case { 2000, true }, Case { 5000, true } })
    {
        Ticking fresh;
        fillStream (fresh.processor.stream, 12, 4000, 60000);
        fresh.processor.stream.lagReportMs.store (static_cast<int32_t> (juce::Time::getMillisecondCounter() - c.ageMs));
        fresh.processor.timerCallback();
        EXPECT_EQ (fresh.processor.stream.lagCount, c.measures ? 1 : 0) << c.ageMs << " ms";
    }
}
