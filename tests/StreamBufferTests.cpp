#include "plugin/StreamBuffer.h"
#include "tools/playout-lab/JitterModel.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <functional>
#include <vector>

namespace
{
constexpr int numChannels = StreamBuffer::numChannels;

// A stream buffer with the host's side around it: feeds frames as the connection does and
// plays blocks as the processor does, keeping every played sample.
struct Playout
{
    explicit Playout (double phoneRate = 48000.0, double hostRate = 48000.0, int channels = 12)
    {
        stream.setFormat (phoneRate, channels);
        stream.prepare (hostRate);
    }

    // Appends `frames` frames whose channel values come from value (frameIndex, channel).
    void feed (int frames, const std::function<float (int64_t, int)>& value, uint64_t stamp = 0)
    {
        const int c = stream.channels.load();
        const int64_t first = stream.written.load();
        std::vector<float> data (static_cast<size_t> (frames * c));
        for (int i = 0; i < frames; ++i)
            for (int ch = 0; ch < c; ++ch)
                data[static_cast<size_t> (i * c + ch)] = value (first + i, ch);
        stream.append (data.data(), frames, stamp);
    }

    void feedConstant (int frames)
    {
        feed (frames, [] (int64_t, int ch)
              { return channelValue (ch); });
    }

    // Plays one block of n samples; returns the 12 played channels.
    std::array<std::vector<float>, numChannels> play (int n, int mainLanes = 31)
    {
        std::array<std::vector<float>, numChannels> out;
        float* pointers[numChannels];
        for (int ch = 0; ch < numChannels; ++ch)
        {
            out[static_cast<size_t> (ch)].assign (static_cast<size_t> (n), -999.0f);
            pointers[ch] = out[static_cast<size_t> (ch)].data();
        }
        stream.play (pointers, n, mainLanes, peaks.data());
        return out;
    }

    // Distinct exact values per stream channel: the mix 100/-100, lane k left 2^k/8, right -(2^k)/16.
    static float channelValue (int ch)
    {
        if (ch < 2)
            return ch == 0 ? 100.0f : -100.0f;
        const int lane = (ch - 2) / 2;
        return (ch % 2 == 0) ? static_cast<float> (1 << lane) / 8.0f : -static_cast<float> (1 << lane) / 16.0f;
    }

    StreamBuffer stream;
    std::array<float, 6> peaks {};
};

// A phone playing a 1 kHz tone on the first lane through the jitter model, into a host that
// plays 10 ms blocks (or `block` samples); keeps what the tests judge the playout by.
struct LiveFeed
{
    LiveFeed (double phoneRate, double hostRate, double target, int block = 0)
        : p (phoneRate, hostRate), hostRate (hostRate), n (block > 0 ? block : static_cast<int> (hostRate / 100.0))
    {
        phone.rate = phoneRate;
        p.stream.targetLatencySeconds = target;
    }

    // Plays `seconds` of blocks; returns the mean buffered frames at their starts.
    double run (double seconds)
    {
        double fillSum = 0.0;
        const auto blocks = static_cast<int64_t> (seconds * hostRate / n);
        for (int64_t b = 0; b < blocks; ++b)
        {
            for (int k = phone.packetsDue (static_cast<double> (played) / hostRate); k > 0; --k)
                p.feed (phone.framesPerPacket, [this] (int64_t f, int ch)
                        { return ch == 2 ? static_cast<float> (std::sin (2.0 * M_PI * 1000.0 * static_cast<double> (f) / phone.rate)) : 0.0f; });

            fillSum += static_cast<double> (p.stream.written.load()) - p.stream.readPosition.load();
            const bool wasPlaying = p.stream.playing.load();
            const auto out = p.play (n);
            played += n;
            if (! wasPlaying)
                continue;

            const double truth = phone.rate * (1.0 + phone.driftPpm * 1.0e-6) / hostRate;
            worstRatioCents = std::max (worstRatioCents, std::abs (1200.0 * std::log2 (p.stream.playRatio.load() / truth)));
            if (*std::max_element (out[2].begin(), out[2].end()) < 0.5f)
                ++silentBlocks;
            last = out[2];
        }
        return fillSum / static_cast<double> (blocks);
    }

    // Frames played per host sample in the last block, from the tone's phase at either end.
    double toneSpeed() const
    {
        const double f0 = 1000.0 / phone.rate; // cycles per phone frame
        const double guess = f0 * p.stream.playRatio.load(); // cycles per host sample
        const auto phaseAt = [&] (int from, int count)
        {
            // Least squares over cos and sin, so a window of not quite whole cycles is no bias.
            double cc = 0.0, ss = 0.0, cs = 0.0, yc = 0.0, ys = 0.0;
            for (int i = from; i < from + count; ++i)
            {
                const double c = std::cos (2.0 * M_PI * guess * i), s = std::sin (2.0 * M_PI * guess * i);
                const double y = last[static_cast<size_t> (i)];
                cc += c * c, ss += s * s, cs += c * s, yc += y * c, ys += y * s;
            }
            return std::atan2 (ys * cc - yc * cs, yc * ss - ys * cs);
        };
        const auto window = static_cast<int> (std::lround (2.0 / guess)); // two whole cycles
        const int gap = n - window;
        const double turn = std::remainder (phaseAt (gap, window) - phaseAt (0, window), 2.0 * M_PI);
        return (guess - turn / (2.0 * M_PI * gap)) / f0;
    }

    Playout p;
    JitterModel phone;
    double hostRate;
    int n;
    int64_t played = 0;
    double worstRatioCents = 0.0;
    int silentBlocks = 0;
    std::vector<float> last;
};

bool allZero (const std::vector<float>& v, size_t from = 0)
{
    for (size_t i = from; i < v.size(); ++i)
        if (v[i] != 0.0f)
            return false;
    return true;
}
} // namespace

TEST (StreamPlayout, StaysSilentUntilTheTargetIsBufferedThenPlays)
{
    Playout p; // Normal latency at 48 kHz: target 2880 frames
    p.feedConstant (2879);

    for (const auto& ch : p.play (256))
        EXPECT_TRUE (allZero (ch));
    EXPECT_FALSE (p.stream.playing.load());
    for (float peak : p.peaks)
        EXPECT_EQ (peak, 0.0f);

    // Reaching the target switches to playing at the end of the block; sound starts with the next.
    p.feedConstant (1);
    for (const auto& ch : p.play (256))
        EXPECT_TRUE (allZero (ch));
    EXPECT_TRUE (p.stream.playing.load());

    const auto out = p.play (256);
    EXPECT_NEAR (out[2][0], Playout::channelValue (2), 1.0e-5);
    EXPECT_NEAR (out[11][255], Playout::channelValue (11), 1.0e-5);
    EXPECT_NEAR (p.peaks[1], 0.125f, 1.0e-5);
    EXPECT_EQ (p.stream.dropouts.load(), 0);
}

TEST (StreamPlayout, MainIsTheSumOfTheLanesKeptInMain)
{
    struct Case
    {
        int mainLanes;
        float left, right;
    };
    // Lane k contributes 2^k/8 on the left and -(2^k)/16 on the right; the mix channels never sound.
    const Case cases[] = {
        { 31, 31.0f / 8.0f, -31.0f / 16.0f },
        { 0, 0.0f, 0.0f },
        { 1, 1.0f / 8.0f, -1.0f / 16.0f },
        { 1 | 16, 17.0f / 8.0f, -17.0f / 16.0f },
        { 2 | 4 | 8, 14.0f / 8.0f, -14.0f / 16.0f },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.mainLanes);
        Playout p;
        p.feedConstant (6000);
        p.play (64);
        const auto out = p.play (64, c.mainLanes);

        for (int i = 0; i < 64; ++i)
        {
            ASSERT_NEAR (out[0][static_cast<size_t> (i)], c.left, 1.0e-5);
            ASSERT_NEAR (out[1][static_cast<size_t> (i)], c.right, 1.0e-5);
        }
        // Every lane plays on its own output whatever Main keeps.
        for (int ch = 2; ch < numChannels; ++ch)
            EXPECT_NEAR (out[static_cast<size_t> (ch)][10], Playout::channelValue (ch), 1.0e-5);
        EXPECT_NEAR (p.peaks[0], std::abs (c.left), 1.0e-5);
        EXPECT_NEAR (p.peaks[5], 2.0f, 1.0e-5);
    }
}

TEST (StreamPlayout, StereoStreamPlaysOnlyMain)
{
    for (int mainLanes : { 31, 0, 5 })
    {
        SCOPED_TRACE (mainLanes);
        Playout p (48000.0, 48000.0, 2);
        p.feed (6000, [] (int64_t, int ch)
                { return ch == 0 ? 0.5f : -0.25f; });
        p.play (64);
        const auto out = p.play (64, mainLanes);

        EXPECT_NEAR (out[0][5], 0.5f, 1.0e-5);
        EXPECT_NEAR (out[1][5], -0.25f, 1.0e-5);
        for (int ch = 2; ch < numChannels; ++ch)
            EXPECT_TRUE (allZero (out[static_cast<size_t> (ch)]));
        EXPECT_NEAR (p.peaks[0], 0.5f, 1.0e-5);
        EXPECT_EQ (p.peaks[1], 0.0f);
    }
}

TEST (StreamPlayout, ResamplesTonesCleanlyAtEveryRate)
{
    // Each played sample matches the tone at its stream position: up to 18 kHz (20 kHz into
    // 96 kHz) the level stays within 0.1 dB (1.2 % of the amplitude) at whatever fractional
    // position the samples fall, and a 1 kHz tone comes out within -80 dB of exact.
    struct Case
    {
        double phoneRate, hostRate, frequency, tolerance;
    };
    const Case cases[] = {
        { 48000.0, 44100.0, 1000.0, 1.0e-4 },
        { 48000.0, 44100.0, 18000.0, 0.012 },
        { 44100.0, 48000.0, 18000.0, 0.012 },
        { 48000.0, 96000.0, 20000.0, 0.012 },
        { 48000.0, 48000.0, 18000.0, 0.012 },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (testing::Message() << c.phoneRate << " -> " << c.hostRate << ", " << c.frequency << " Hz");
        Playout p (c.phoneRate, c.hostRate, 2);
        const auto tone = [&] (double frame)
        { return 0.5 * std::sin (2.0 * M_PI * c.frequency * frame / c.phoneRate); };
        p.feed (20000, [&] (int64_t f, int)
                { return static_cast<float> (tone (static_cast<double> (f))); });
        for (int block = 0; block < 4; ++block)
            p.play (256); // past the start, where the filter still sees the held first frame

        const double start = p.stream.readPosition.load();
        const auto out = p.play (1024);
        const double step = (p.stream.readPosition.load() - start) / 1024.0;
        EXPECT_NEAR (step, c.phoneRate / c.hostRate, 1.0e-9);

        double worst = 0.0;
        for (int i = 0; i < 1024; ++i)
            worst = std::max (worst, std::abs (out[0][static_cast<size_t> (i)] - tone (start + i * step)));
        EXPECT_LT (worst, 0.5 * c.tolerance);
    }
}

TEST (StreamPlayout, FollowsThePhoneClockWithoutChangingPitch)
{
    // A phone whose clock runs up to 300 ppm off, delivering with Wi-Fi-like bursts: after a minute the
    // playout resamples at the true ratio to within 20 ppm (measured in the played tone), the
    // buffer sits on its target, and nothing went missing.
    struct Case
    {
        double phoneRate, hostRate, ppm;
    };
    for (const auto& c : { Case { 48000.0, 48000.0, 300.0 }, Case { 48000.0, 48000.0, -300.0 }, Case { 44100.0, 48000.0, 150.0 } })
    {
        SCOPED_TRACE (testing::Message() << c.phoneRate << " -> " << c.hostRate << ", " << c.ppm << " ppm");
        LiveFeed live (c.phoneRate, c.hostRate, 0.06);
        live.phone.driftPpm = c.ppm;
        live.phone.jitterMs = 30.0;
        live.run (55.0);
        const auto correctionsBefore = live.p.stream.corrections.load();
        const double fill = live.run (5.0);

        const double truth = c.phoneRate * (1.0 + c.ppm * 1.0e-6) / c.hostRate;
        EXPECT_NEAR (live.p.stream.playRatio.load() / truth - 1.0, 0.0, 20.0e-6);
        EXPECT_NEAR (live.toneSpeed() / truth - 1.0, 0.0, 20.0e-6);
        EXPECT_NEAR (fill, 0.06 * c.phoneRate, 0.005 * c.phoneRate);
        EXPECT_LE (live.p.stream.corrections.load() - correctionsBefore, 1);
        EXPECT_EQ (live.p.stream.dropouts.load(), 0);
    }
}

TEST (StreamPlayout, ClockEstimateHoldsThroughBurstsAndWholePacketSteps)
{
    // Once the clocks are measured, the resampling ratio stays within 20 ppm of their true ratio
    // for a further 30 s: across 200 ms arriving at once (it must not be taken for drift), and
    // with no jitter and packets the size of the host's blocks, where the arrivals move only in
    // whole packets, one more or less every 18 s at 300 ppm (a step that is drift, not a jump).
    struct Case
    {
        double ppm, jitterMs;
        int block;
        bool burst;
    };
    const double limitCents = 1200.0 * std::log2 (1.0 + 20.0e-6);
    for (const auto& c : { Case { 200.0, 30.0, 256, true }, Case { -300.0, 30.0, 256, true }, Case { 300.0, 0.0, 256, false }, Case { -300.0, 0.0, 256, false } })
    {
        SCOPED_TRACE (testing::Message() << c.ppm << " ppm, jitter " << c.jitterMs << " ms, block " << c.block);
        LiveFeed live (48000.0, 48000.0, 0.06, c.block);
        live.phone.driftPpm = c.ppm;
        live.phone.jitterMs = c.jitterMs;
        live.run (60.0);
        if (c.burst)
            live.phone.sendAhead (0.2);
        live.worstRatioCents = 0.0;
        live.run (30.0);

        EXPECT_LT (live.worstRatioCents, limitCents);
        EXPECT_EQ (live.p.stream.dropouts.load(), 0);
    }
}

TEST (StreamPlayout, ExcessIsCutOutQuicklyAtTruePitch)
{
    // 200 ms more than time has passed arrive at once. Within 2 s the buffer is back within 5 ms
    // of its target; the resampling ratio never leaves the clocks' ratio by a cent.
    for (double target : { 0.03, 0.06, 0.12 })
    {
        SCOPED_TRACE (target);
        LiveFeed live (48000.0, 48000.0, target);
        live.phone.jitterMs = 5.0;
        live.run (8.0);
        live.phone.sendAhead (0.2);
        live.run (2.0);
        const double fill = live.run (0.5);

        EXPECT_NEAR (fill, target * 48000.0, 0.005 * 48000.0);
        EXPECT_LT (live.worstRatioCents, 1.0);
        EXPECT_EQ (live.p.stream.dropouts.load(), 0);
        EXPECT_EQ (live.silentBlocks, 0);
    }
}

TEST (StreamPlayout, LatencyChangeWhilePlayingSettlesWithoutRebuffering)
{
    // After the target changes the buffer reaches it within 2 s by repeating or cutting out a
    // little at a time, never silent, never off pitch, with no dropout.
    struct Case
    {
        double from, to;
    };
    for (const auto& c : { Case { 0.06, 0.12 }, Case { 0.12, 0.03 } })
    {
        SCOPED_TRACE (testing::Message() << c.from << " -> " << c.to);
        LiveFeed live (48000.0, 44100.0, c.from);
        live.phone.jitterMs = 5.0;
        live.run (3.0);
        live.p.stream.targetLatencySeconds = c.to;
        live.run (2.0);
        const double fill = live.run (0.5);

        EXPECT_NEAR (fill, c.to * 48000.0, 0.005 * 48000.0);
        EXPECT_LT (live.worstRatioCents, 1.0);
        EXPECT_EQ (live.p.stream.dropouts.load(), 0);
        EXPECT_EQ (live.silentBlocks, 0);
    }
}

TEST (StreamPlayout, CatchUpJumpsToExactlyTheTargetBehindTheNewest)
{
    // Normal latency at 48 kHz: the jump comes above 12000 + 3 x 2880 = 20640 buffered frames.
    const auto ramp = [] (int64_t f, int)
    { return static_cast<float> (f) / 65536.0f; };

    {
        Playout atThreshold;
        atThreshold.feed (20640, ramp);
        atThreshold.play (64);
        EXPECT_EQ (atThreshold.stream.readPosition.load(), 0.0);
    }
    {
        Playout buffering; // the jump also happens while buffering, and playing starts right there
        buffering.feed (20641, ramp);
        buffering.play (64);
        EXPECT_EQ (buffering.stream.readPosition.load(), 20641.0 - 2880.0);
        EXPECT_TRUE (buffering.stream.playing.load());
    }

    Playout p;
    p.feed (2880, ramp);
    p.play (64);
    p.play (64);
    p.feed (30000, ramp);
    const auto w = static_cast<double> (p.stream.written.load());
    const auto out = p.play (64);
    EXPECT_EQ (p.stream.blockStart, w - 2880.0);
    EXPECT_EQ (out[2][0], static_cast<float> ((w - 2880.0) / 65536.0));
    EXPECT_TRUE (p.stream.playing.load());
    EXPECT_EQ (p.stream.dropouts.load(), 0);
}

TEST (StreamPlayout, UnderrunKeepsWhatPlayedCountsOnceAndResumesWhereItStopped)
{
    // A linear ramp interpolates to itself, so every played sample shows its stream position.
    Playout p;
    const auto ramp = [] (int64_t f, int ch)
    { return static_cast<float> (f + 1) / 4096.0f * (ch % 2 == 0 ? 1.0f : -1.0f); };
    const auto rampAt = [] (double position)
    { return (position + 1.0) / 4096.0; };
    p.feed (2880, ramp);
    p.play (256);

    std::array<std::vector<float>, numChannels> out;
    double start = 0.0;
    for (int block = 0; block < 20 && p.stream.dropouts.load() == 0; ++block)
    {
        start = p.stream.readPosition.load();
        out = p.play (256);
    }
    ASSERT_EQ (p.stream.dropouts.load(), 1);
    EXPECT_FALSE (p.stream.playing.load());

    // Played up to the last position whose filter's frames had all arrived, silent from there on.
    const double stopped = p.stream.readPosition.load();
    EXPECT_EQ (std::floor (stopped), 2880.0 - p.stream.filterHalfLength());
    const auto played = static_cast<size_t> (std::find (out[2].begin(), out[2].end(), 0.0f) - out[2].begin());
    ASSERT_GT (played, 0u);
    ASSERT_LT (played, 256u);
    EXPECT_NEAR (out[2][played - 1], rampAt (start + (stopped - start) * (static_cast<double> (played) - 1.0) / static_cast<double> (played)), 1.0e-5);
    for (const auto& ch : out)
        EXPECT_TRUE (allZero (ch, played));

    // Silent blocks while buffering again count no further dropout.
    for (int block = 0; block < 5; ++block)
        EXPECT_TRUE (allZero (p.play (256)[2]));
    EXPECT_EQ (p.stream.dropouts.load(), 1);

    // Resumes at the same position once a full target is buffered again: nothing is skipped.
    p.feed (2880, ramp);
    p.play (256);
    EXPECT_EQ (p.stream.readPosition.load(), stopped);
    const auto resumed = p.play (256);
    EXPECT_NEAR (resumed[2][0], rampAt (stopped), 1.0e-5);
    EXPECT_NEAR (resumed[3][0], -rampAt (stopped), 1.0e-5);
    EXPECT_EQ (p.stream.dropouts.load(), 1);
}

TEST (StreamPlayout, FirstFramesNeverReadBeforeFrameZero)
{
    // Phone slower than the host: positions 0 < p < 1 need the point before frame 0, which must be
    // frame 0 itself, never the ring's last slot (or memory before the ring).
    Playout p (44100.0, 48000.0, 2);
    for (int ch = 0; ch < numChannels; ++ch)
        p.stream.samples[static_cast<size_t> ((p.stream.capacity - 1) * numChannels + ch)] = 1.0e6f;

    const auto ramp = [] (int64_t f, int)
    { return static_cast<float> (f) * 0.01f; };
    p.feed (3000, ramp);
    p.play (32);
    const auto out = p.play (32);

    // Near frame 0 the curve bends slightly (the filter sees frame 0 held before it) but stays
    // within a tenth of the ramp's step; a read of the poisoned slot would be far off.
    const double step = (p.stream.readPosition.load() - p.stream.blockStart) / 32.0;
    for (int i = 0; i < 32; ++i)
        EXPECT_NEAR (out[0][static_cast<size_t> (i)], i * step * 0.01, 1.0e-3) << i;
    EXPECT_LT (p.peaks[0], 1.0f);
}

TEST (StreamPlayout, NewSessionRestartsPlayoutAndRebuffers)
{
    Playout p;
    p.feedConstant (6000);
    p.play (256);
    p.play (256);
    ASSERT_GT (p.stream.readPosition.load(), 0.0);

    p.stream.startSession();
    EXPECT_EQ (p.stream.written.load(), 0);
    EXPECT_EQ (p.stream.stampCount.load(), 0);
    p.feedConstant (100);
    EXPECT_TRUE (allZero (p.play (256)[0]));
    EXPECT_EQ (p.stream.readPosition.load(), 0.0);
    EXPECT_FALSE (p.stream.playing.load());
    EXPECT_EQ (p.stream.dropouts.load(), 0);
}

TEST (StreamWriter, FewerChannelsFillTheRestOfTheSlotWithSilence)
{
    struct Case
    {
        int announced, kept;
    };
    for (const auto& c : { Case { 0, 1 }, Case { 2, 2 }, Case { 40, 12 } })
    {
        SCOPED_TRACE (c.announced);
        StreamBuffer s;
        s.setFormat (44100.0, c.announced);
        EXPECT_EQ (s.channels.load(), c.kept);
        EXPECT_EQ (s.phoneRate.load(), 44100.0);

        // Dirty the slots first, as an earlier 12-channel session would have left them.
        std::fill (s.samples.begin(), s.samples.begin() + 3 * numChannels, 7.0f);
        std::vector<float> frames (static_cast<size_t> (3 * c.kept), 0.5f);
        s.append (frames.data(), 3, 0);

        for (int f = 0; f < 3; ++f)
            for (int ch = 0; ch < numChannels; ++ch)
                ASSERT_EQ (s.samples[static_cast<size_t> (f * numChannels + ch)], ch < c.kept ? 0.5f : 0.0f);
        EXPECT_EQ (s.written.load(), 3);
        EXPECT_EQ (s.stampCount.load(), 0); // stamp 0 records nothing
    }
}

TEST (StreamWriter, WrapsAroundTheRing)
{
    StreamBuffer s;
    s.setFormat (48000.0, 12);
    std::vector<float> block (static_cast<size_t> (1000 * numChannels));
    for (int pass = 0; pass < 193; ++pass) // 193000 frames: the last packet straddles the end
    {
        for (size_t i = 0; i < block.size(); ++i)
            block[i] = static_cast<float> (pass * 1000 + static_cast<int> (i) / numChannels);
        s.append (block.data(), 1000, 0);
    }
    EXPECT_EQ (s.written.load(), 193000);
    EXPECT_EQ (s.samples[static_cast<size_t> (999 * numChannels + 5)], 192999.0f); // frame 192999, slot 999
    EXPECT_EQ (s.samples[static_cast<size_t> (1000 * numChannels)], 1000.0f); // slot 1000 still frame 1000
}

TEST (StreamStamps, PhoneTimeOfAPosition)
{
    StreamBuffer s;
    s.setFormat (48000.0, 12);
    std::vector<float> packet (static_cast<size_t> (480 * numChannels), 0.0f);

    EXPECT_FALSE (s.phoneTimeAt (0.0).has_value()); // no stamps yet

    s.append (packet.data(), 480, 0); // frames 0..479 unstamped
    s.append (packet.data(), 480, 1'000'000); // frame 480 at 1 ms
    s.append (packet.data(), 480, 0); // unstamped
    s.append (packet.data(), 480, 21'000'000); // frame 1440 at 21 ms

    struct Case
    {
        double position;
        bool valid;
        uint64_t time;
    };
    const Case cases[] = {
        { 479.0, false, 0 }, // before the first stamp
        { 480.0, true, 1'000'000 }, // exactly on a stamp
        { 960.5, true, 1'000'000 + 10'010'417 }, // 480.5 frames later, rounded to the nanosecond
        { 1440.0, true, 21'000'000 }, // the newest stamp wins
        { 1440.0 + 24000.0, true, 521'000'000 }, // 0.5 s after a stamp is still valid
        { 1440.0 + 24001.0, false, 0 }, // further is not
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.position);
        const auto t = s.phoneTimeAt (c.position);
        ASSERT_EQ (t.has_value(), c.valid);
        if (c.valid)
            EXPECT_EQ (*t, c.time);
    }

    // Lanes trail the phone's clock by the lane lag in a 12-channel stream only.
    s.laneLag = 1500.0;
    EXPECT_EQ (s.clockPosition (3000.0), 1500.0);
    s.setFormat (48000.0, 2);
    EXPECT_EQ (s.clockPosition (3000.0), 3000.0);
}

TEST (StreamStamps, OnlyTheNewestStampsAreKept)
{
    StreamBuffer s;
    s.setFormat (48000.0, 2);
    std::vector<float> packet (960, 0.0f);
    for (uint64_t k = 1; k <= 300; ++k)
        s.append (packet.data(), 480, k * 10'000'000); // stamp k at frame 480 (k - 1), 10 ms apart

    EXPECT_EQ (s.stampCount.load(), 300);
    // Stamp 45 (frame 21120) shares its entry with the next one the writer stores: it is
    // never used.
    EXPECT_FALSE (s.phoneTimeAt (44.0 * 480.0 + 5.0).has_value());
    EXPECT_EQ (s.phoneTimeAt (45.0 * 480.0 + 5.0).value(), 460'000'000u + 104167u); // stamp 46, 5 frames on
}

TEST (StreamStamps, TheWindowCoversWhatPlayoutHoldsWhateverThePacketSize)
{
    // 2.2 s behind the newest frame: the most playout holds before it catches up (0.25 s plus
    // three times the largest target) with a lane lag of 0.42 s on top. Times and positions
    // both ways, exact to the nanosecond and the frame, for packets from 1 ms to 20 ms.
    for (const int frames : { 48, 240, 256, 480, 960 })
    {
        SCOPED_TRACE (frames);
        StreamBuffer s;
        s.setFormat (48000.0, 2);
        std::vector<float> packet (static_cast<size_t> (2 * frames), 0.0f);
        const auto timeOf = [] (double frame)
        { return 3'000'000'000ull + static_cast<uint64_t> (std::llround (frame / 48000.0 * 1.0e9)); };

        int64_t written = 0;
        for (; written < 3 * 48000; written += frames)
            s.append (packet.data(), frames, timeOf (static_cast<double> (written)));

        for (const double back : { 0.0, 1.0, 2.2 })
        {
            SCOPED_TRACE (back);
            const double position = static_cast<double> (written) - back * 48000.0 - 17.0;
            const auto time = s.phoneTimeAt (position);
            ASSERT_TRUE (time.has_value());
            EXPECT_NEAR (static_cast<double> (*time), static_cast<double> (timeOf (position)), 1.0);

            double found = 0.0;
            ASSERT_EQ (s.positionOfPhoneTime (timeOf (position), found), StreamBuffer::Placement::placed);
            EXPECT_NEAR (found, position, 1.0e-3);
        }
    }
}

TEST (StreamStamps, AStampThatBreaksWithTheClockIsKeptBetweenSpacedOnes)
{
    // 1 ms packets: only every tenth stamp is needed, but the phone's clock jumps by 40 ms at
    // frame 4848, and that stamp counts from there on.
    StreamBuffer s;
    s.setFormat (48000.0, 2);
    std::vector<float> packet (96, 0.0f);
    for (int k = 0; k < 200; ++k)
    {
        const uint64_t jump = k >= 101 ? 40'000'000u : 0u;
        s.append (packet.data(), 48, 1'000'000'000u + static_cast<uint64_t> (k) * 1'000'000u + jump);
    }

    EXPECT_EQ (s.phoneTimeAt (4847.0).value(), 1'000'000'000u + 100'979'167u);
    EXPECT_EQ (s.phoneTimeAt (4848.0).value(), 1'000'000'000u + 141'000'000u);
    EXPECT_LT (s.stampCount.load(), 40);
}

TEST (StreamStamps, PhoneTimesBeforeAndBeyondTheWindow)
{
    StreamBuffer s;
    s.setFormat (48000.0, 2);
    double position = 0.0;
    EXPECT_EQ (s.positionOfPhoneTime (1000, position), StreamBuffer::Placement::waiting); // no stamps

    std::vector<float> packet (960, 0.0f);
    for (uint64_t k = 0; k < 1000; ++k) // 10 s; the window keeps the last 2.55 s
        s.append (packet.data(), 480, 20'000'000'000u + k * 10'000'000u);

    struct Case
    {
        double seconds; // phone time, from the first stamp
        StreamBuffer::Placement placement;
        double position;
    };
    const Case cases[] = {
        { 9.99, StreamBuffer::Placement::placed, 479520.0 }, // the newest stamp
        { 14.99, StreamBuffer::Placement::placed, 719520.0 }, // 5 s beyond it, counted on
        { 15.0, StreamBuffer::Placement::waiting, 0.0 }, // further waits for stamps to reach it
        { 69.99, StreamBuffer::Placement::waiting, 0.0 }, // up to a minute beyond
        { 70.0, StreamBuffer::Placement::tooFar, 0.0 }, // further never comes while streaming
        { 1.0e9, StreamBuffer::Placement::tooFar, 0.0 },
        { 5.0, StreamBuffer::Placement::placed, 240000.0 }, // before the window, counted back
        { 2.4, StreamBuffer::Placement::tooOld, 0.0 }, // more than 5 s before the oldest kept
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.seconds);
        double found = -1.0;
        const auto time = 20'000'000'000u + static_cast<uint64_t> (std::llround (c.seconds * 1.0e9));
        ASSERT_EQ (s.positionOfPhoneTime (time, found), c.placement);
        if (c.placement == StreamBuffer::Placement::placed)
            EXPECT_NEAR (found, c.position, 1.0e-6);
    }
}

TEST (StreamStamps, TheEntryTheWriterIsOverwritingIsNeverRead)
{
    // 256 stamps 10 ms apart fill the window; the writer has begun the 257th: its frame is in
    // the entry of stamp 0, its time and the count not yet. A note at stamp 0's time must not
    // be placed from that half-written entry (it would land 2.56 s late).
    StreamBuffer s;
    s.setFormat (48000.0, 2);
    std::vector<float> packet (960, 0.0f);
    for (uint64_t k = 0; k < 256; ++k)
        s.append (packet.data(), 480, 1'000'000'000u + k * 10'000'000u);
    s.stampFrames[0].store (256 * 480);

    double position = 0.0;
    ASSERT_EQ (s.positionOfPhoneTime (1'000'000'000u + 5'000'000u, position), StreamBuffer::Placement::placed);
    EXPECT_NEAR (position, 240.0, 1.0e-6);
    EXPECT_FALSE (s.phoneTimeAt (240.0).has_value());
    EXPECT_EQ (s.phoneTimeAt (480.0).value(), 1'010'000'000u);
}
