#include "tests/SyncSupport.h"

#include <gtest/gtest.h>

#include <random>
#include <string>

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
    const auto m = LaneLagMeter().measure (stream);
    ASSERT_TRUE (m.has_value());
    EXPECT_EQ (m->best, 774);
    EXPECT_EQ (m->lag, 4000.0) << "to the frame, not just the hop";
    EXPECT_GT (m->match, 0.9);

    // Lags that are not whole hops land on their frame too (a lag read a frame or two long
    // places every capture edge and note that much late).
    for (const int lag : { 0, 1, 1500, 1507, 2345, 9999, 16000, 16383 })
    {
        fillStream (stream, 12, lag, 60000);
        const auto other = LaneLagMeter().measure (stream);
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
            if (const auto m = LaneLagMeter().measure (stream))
                measured.push_back (m->lag);
    }
    ASSERT_EQ (measured.size(), 50u);
    EXPECT_EQ (measured, std::vector<double> (measured.size(), static_cast<double> (lag)));
}

TEST (LaneLag, NothingIsMeasuredWithoutLanesOrEnoughAudio)
{
    StreamBuffer stream;
    fillStream (stream, 2, 0, 60000);
    EXPECT_FALSE (LaneLagMeter().measure (stream).has_value()) << "stereo";

    fillStream (stream, 12, 4000, 49407);
    EXPECT_FALSE (LaneLagMeter().measure (stream).has_value()) << "one frame short";
    fillStream (stream, 12, 4000, 49408);
    EXPECT_TRUE (LaneLagMeter().measure (stream).has_value());

    fillStream (stream, 12, 4000, 60000, 0.0f);
    EXPECT_FALSE (LaneLagMeter().measure (stream).has_value()) << "silent lanes";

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

namespace
{
// The measurement written as plainly as it can be, as the figures are defined: every frame read
// through the ring's modulo, each hop's look-back scanned whole, every offset's correlation
// summed over all hops, the mix's onsets taken afresh at each frame of the fine search (whose
// matches go to `fine`).
std::optional<LaneLagMeter::Measurement> directLaneLag (const StreamBuffer& stream, LaneLagMeter::FineMatches& fine)
{
    constexpr int hop = 16;
    constexpr int mixHops = 3072;
    constexpr int laneHops = 2048;
    constexpr int offsets = mixHops - laneHops + 1; // 0 to 1024
    constexpr int64_t mixSpan = int64_t (mixHops) * hop + 256; // 49408 frames
    constexpr int64_t laneSpan = int64_t (laneHops) * hop + 256; // 33024 frames

    if (stream.channels.load() < StreamBuffer::numChannels)
        return std::nullopt;

    const int64_t written = stream.written.load (std::memory_order_acquire);
    if (written < mixSpan)
        return std::nullopt;

    const auto* samples = stream.samples.data();
    const auto capacity = stream.capacity;

    constexpr int pastHops = 36;
    const auto onsets = [&] (int64_t first, int count, int firstChannel, int lastChannel, std::vector<double>& out)
    {
        out.resize (static_cast<size_t> (count));
        for (int h = 0; h < count; ++h)
        {
            double sum = 0.0;
            for (int i = 0; i < hop; ++i)
            {
                const auto* frame = samples + static_cast<size_t> ((first + int64_t (h) * hop + i) % capacity) * StreamBuffer::numChannels;
                double value = 0.0;
                for (int ch = firstChannel; ch <= lastChannel; ++ch)
                    value += frame[ch];
                sum += value * value;
            }
            out[static_cast<size_t> (h)] = std::sqrt (sum / hop);
        }
        for (int h = count - 1; h >= 0; --h)
        {
            if (h < pastHops)
            {
                out[static_cast<size_t> (h)] = 0.0;
                continue;
            }
            const auto past = out.begin() + (h - pastHops);
            const double loudest = *std::max_element (past, past + pastHops);
            out[static_cast<size_t> (h)] = std::max (out[static_cast<size_t> (h)] - loudest, 0.0);
        }
    };

    std::vector<double> mix, lane;
    onsets (written - mixSpan, mixHops, 0, 1, mix);
    onsets (written - laneSpan, laneHops, 2, 11, lane);

    double laneEnergy = 0.0;
    for (const auto b : lane)
        laneEnergy += b * b;
    if (laneEnergy < 1.0e-6)
        return std::nullopt;

    std::vector<double> correlation (static_cast<size_t> (offsets));
    int best = 0;
    for (int j = 0; j < offsets; ++j)
    {
        double c = 0.0;
        for (int k = 0; k < laneHops; ++k)
            c += mix[static_cast<size_t> (j + k)] * lane[static_cast<size_t> (k)];
        correlation[static_cast<size_t> (j)] = c;
        if (c > correlation[static_cast<size_t> (best)])
            best = j;
    }

    double mixEnergy = 0.0;
    for (int k = 0; k < laneHops; ++k)
        mixEnergy += mix[static_cast<size_t> (best + k)] * mix[static_cast<size_t> (best + k)];

    LaneLagMeter::Measurement result;
    result.best = best;
    result.match = correlation[static_cast<size_t> (best)] / std::sqrt (std::max (mixEnergy * laneEnergy, 1.0e-12));

    double shift = 0.0;
    if (best >= 1 && best <= offsets - 2)
    {
        const double before = correlation[static_cast<size_t> (best - 1)];
        const double after = correlation[static_cast<size_t> (best + 1)];
        const double curve = before - 2.0 * correlation[static_cast<size_t> (best)] + after;
        if (curve < 0.0)
            shift = std::clamp (0.5 * (before - after) / curve, -0.5, 0.5);
    }

    result.lag = (offsets - 1 - (best + shift)) * hop;

    constexpr int reach = 12;
    const int64_t laneStart = written - laneSpan;
    const auto around = static_cast<int> (std::lround (result.lag));
    int fineBest = -1;
    for (int i = 0; i <= 2 * reach; ++i)
    {
        const int64_t mixStart = laneStart - (around - reach + i);
        fine[static_cast<size_t> (i)] = -1.0;
        if (mixStart < 0 || mixStart < written - capacity)
            continue;
        onsets (mixStart, laneHops, 0, 1, mix);
        double c = 0.0, energy = 0.0;
        for (int k = 0; k < laneHops; ++k)
        {
            c += mix[static_cast<size_t> (k)] * lane[static_cast<size_t> (k)];
            energy += mix[static_cast<size_t> (k)] * mix[static_cast<size_t> (k)];
        }
        fine[static_cast<size_t> (i)] = c / std::sqrt (std::max (energy * laneEnergy, 1.0e-12));
        if (fineBest < 0 || fine[static_cast<size_t> (i)] > fine[static_cast<size_t> (fineBest)])
            fineBest = i;
    }

    if (fineBest > 0 && fineBest < 2 * reach)
        result.lag = around - reach + fineBest;
    return result;
}

// Lanes of noise bursts at irregular times, each lane its own rhythm, and a swell: a 3 kHz tone
// (16 frames a period) that grows for 0.4 s and starts over, so that every hop rises above the
// ones before while the bursts are quiet. They trail the mix (their sum) by `lag` frames:
// onsets in most stretches, unlike the sparse clicks.
void fillBusyStream (StreamBuffer& stream, int lag, int64_t frames)
{
    stream.startSession();
    stream.setFormat (48000.0, StreamBuffer::numChannels);
    const auto lane = [] (int l, int64_t f, int side)
    {
        if (f < 0)
            return 0.0f;
        if (l == 4)
            return 0.2f * static_cast<float> (f % 19200) / 19200.0f * std::sin (static_cast<float> (M_PI) * static_cast<float> (f % 16 + 4 * side) / 8.0f);
        const int64_t period = 1900 + 613 * l;
        const auto since = static_cast<float> (f % period + (f / period) % 7 * 97);
        auto hash = static_cast<uint32_t> (f * 2654435761u) ^ static_cast<uint32_t> (l * 40503 + side * 977);
        hash ^= hash >> 15;
        hash *= 2246822519u;
        hash ^= hash >> 13;
        const float noise = static_cast<float> (hash % 2001) / 1000.0f - 1.0f;
        return 0.3f * std::exp (-since / (150.0f + 90.0f * static_cast<float> (l))) * noise;
    };

    std::vector<float> packet;
    for (int64_t start = 0; start < frames; start += 500)
    {
        const int n = static_cast<int> (std::min<int64_t> (500, frames - start));
        packet.assign (static_cast<size_t> (n * StreamBuffer::numChannels), 0.0f);
        for (int i = 0; i < n; ++i)
        {
            auto* out = packet.data() + static_cast<size_t> (i * StreamBuffer::numChannels);
            for (int l = 0; l < 5; ++l)
                for (int side = 0; side < 2; ++side)
                {
                    out[side] += lane (l, start + i, side);
                    out[2 + 2 * l + side] = lane (l, start + i - lag, side);
                }
        }
        stream.append (packet.data(), n, 0);
    }
}
} // namespace

TEST (LaneLag, OneMeterGivesTheDirectFiguresWhereverTheRingWraps)
{
    // The ring's end falls at these frames before the newest: in the newest frames the lanes
    // leave out, inside the lanes' hops and on their edges, where the fine search starts,
    // inside the mix's hops and just before them, and before everything. Then, at the very
    // start of a stream, a lag so long that part of the fine search lies before the first frame.
    constexpr int64_t ring = StreamBuffer::ringFrames;
    constexpr int64_t laneSpan = LaneLagMeter::laneSpan, mixSpan = LaneLagMeter::mixSpan;
    struct Case
    {
        int64_t written;
        int lag;
    };
    const Case cases[] {
        { ring, 2345 },
        { ring + 100, 2345 },
        { ring + 256 + 16 * 700 + 5, 2345 },
        { ring + laneSpan - 16, 2345 },
        { ring + laneSpan, 2345 },
        { ring + laneSpan + 1, 2345 },
        { ring + laneSpan + 2345 + 3, 2345 },
        { ring + mixSpan - 16 * 5 - 3, 16001 },
        { ring + mixSpan + 10, 9 },
        { ring + mixSpan + 100, 777 },
        { mixSpan, 16380 },
        { mixSpan + 5, 16383 },
    };

    // One meter for every case, as the housekeeping keeps one: nothing of a measurement may
    // linger into the next, also after one that found the lanes silent.
    LaneLagMeter meter;
    StreamBuffer stream;
    const auto compare = [&] (const std::string& what)
    {
        LaneLagMeter::FineMatches fine;
        const auto direct = directLaneLag (stream, fine);
        const auto measured = meter.measure (stream);
        ASSERT_TRUE (direct.has_value()) << what;
        ASSERT_TRUE (measured.has_value()) << what;
        // The same sums of the same terms in the same order: equal to the last bit, also
        // each frame's match of the fine search, where a slip rarely moves the lag itself.
        EXPECT_EQ (measured->best, direct->best) << what;
        EXPECT_EQ (measured->lag, direct->lag) << what;
        EXPECT_EQ (measured->match, direct->match) << what;
        for (size_t i = 0; i < fine.size(); ++i)
            EXPECT_EQ (meter.fineMatches()[i], fine[i]) << what << ", frame " << i;
    };
    for (const auto c : cases)
    {
        const auto what = "written " + std::to_string (c.written) + ", lag " + std::to_string (c.lag);
        fillStream (stream, 12, c.lag, c.written);
        compare ("clicks, " + what);
        fillBusyStream (stream, c.lag, c.written);
        compare ("bursts, " + what);

        fillStream (stream, 12, c.lag, c.written, 0.0f);
        EXPECT_FALSE (meter.measure (stream).has_value()) << "silent lanes, " << what;
    }
}
