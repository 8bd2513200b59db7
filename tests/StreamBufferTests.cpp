#include "plugin/StreamBuffer.h"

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
        stream.hostRate = hostRate;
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
    EXPECT_EQ (out[2][0], Playout::channelValue (2));
    EXPECT_EQ (out[11][255], Playout::channelValue (11));
    EXPECT_FLOAT_EQ (p.peaks[1], 0.125f);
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
            ASSERT_EQ (out[0][static_cast<size_t> (i)], c.left);
            ASSERT_EQ (out[1][static_cast<size_t> (i)], c.right);
        }
        // Every lane plays on its own output whatever Main keeps.
        for (int ch = 2; ch < numChannels; ++ch)
            EXPECT_EQ (out[static_cast<size_t> (ch)][10], Playout::channelValue (ch));
        EXPECT_FLOAT_EQ (p.peaks[0], std::abs (c.left));
        EXPECT_FLOAT_EQ (p.peaks[5], 2.0f);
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

        EXPECT_EQ (out[0][5], 0.5f);
        EXPECT_EQ (out[1][5], -0.25f);
        for (int ch = 2; ch < numChannels; ++ch)
            EXPECT_TRUE (allZero (out[static_cast<size_t> (ch)]));
        EXPECT_EQ (p.peaks[0], 0.5f);
        EXPECT_EQ (p.peaks[1], 0.0f);
    }
}

TEST (StreamPlayout, InterpolatesASineAcrossRates)
{
    // A 1 kHz sine at 48 kHz played at 44.1 kHz stays a 1 kHz sine: Catmull-Rom error is small
    // at this oversampling, so each played sample matches the sine at its stream position.
    Playout p (48000.0, 44100.0, 2);
    const auto sine = [] (double frame)
    { return std::sin (2.0 * M_PI * 1000.0 * frame / 48000.0); };
    p.feed (8000, [&] (int64_t f, int)
            { return static_cast<float> (sine (static_cast<double> (f))); });
    p.play (256);

    const double start = p.stream.readPosition.load();
    const auto out = p.play (256);
    const double step = (p.stream.readPosition.load() - start) / 256.0;

    for (int i = 0; i < 256; ++i)
        ASSERT_NEAR (out[0][static_cast<size_t> (i)], sine (start + i * step), 2.0e-4) << i;
}

TEST (StreamPlayout, SpeedHoldsTheFillAtTheTargetWithinHalfAPercent)
{
    struct Case
    {
        int bufferedFrames;
        double targetSeconds; // target while playing (playback started at 60 ms)
        double speed;
    };
    const Case cases[] = {
        { 2880, 0.06, 1.0 }, // exactly at target
        { 4320, 0.06, 1.005 }, // 50 % over: the full half percent
        { 5760, 0.06, 1.005 }, // further over: clamped
        { 3168, 0.06, 1.001 }, // 10 % over
        { 2880, 0.12, 0.995 }, // half the new target: the full half percent slower
        { 2880, 0.24, 0.995 }, // far under: clamped
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (testing::Message() << c.bufferedFrames << " frames, target " << c.targetSeconds);
        Playout p (48000.0, 44100.0);
        p.feedConstant (c.bufferedFrames);
        p.play (128); // starts playing with the smoothed fill at the buffered count
        p.stream.targetLatencySeconds = c.targetSeconds;

        const double before = p.stream.readPosition.load();
        p.play (128);
        const double step = (p.stream.readPosition.load() - before) / 128.0;
        EXPECT_NEAR (step, 48000.0 / 44100.0 * c.speed, 1.0e-9);
    }
}

TEST (StreamPlayout, LatencyChangeWhilePlayingDriftsWithoutRebuffering)
{
    // A real-time feed at 48 kHz into a 44.1 kHz host. After the target changes, playout runs at
    // most 0.5 % off real time until the fill has settled on the new target, with no dropout and
    // no silent block (the new catch-up threshold is not exceeded in either direction).
    struct Case
    {
        double from, to;
    };
    for (const auto& c : { Case { 0.06, 0.12 }, Case { 0.12, 0.03 } })
    {
        SCOPED_TRACE (testing::Message() << c.from << " -> " << c.to);
        Playout p (48000.0, 44100.0);
        p.stream.targetLatencySeconds = c.from;
        const int n = 441; // 10 ms blocks
        p.feedConstant (static_cast<int> (c.from * 48000.0));
        p.play (n);
        p.stream.targetLatencySeconds = c.to;

        double minSpeed = 2.0, maxSpeed = 0.0, fill = 0.0;
        for (int block = 0; block < 6000; ++block)
        {
            p.feedConstant (480);
            fill = static_cast<double> (p.stream.written.load()) - p.stream.readPosition.load();
            const double before = p.stream.readPosition.load();
            const auto out = p.play (n);
            const double speed = (p.stream.readPosition.load() - before) / n / (48000.0 / 44100.0);
            minSpeed = std::min (minSpeed, speed);
            maxSpeed = std::max (maxSpeed, speed);
            ASSERT_TRUE (p.stream.playing.load()) << block;
            ASSERT_EQ (out[2][static_cast<size_t> (n - 1)], Playout::channelValue (2)) << block;
        }

        EXPECT_EQ (p.stream.dropouts.load(), 0);
        // Speeds come from position differences, good to about 1e-10 at these positions.
        EXPECT_GE (minSpeed, 0.995 - 1.0e-9);
        EXPECT_LE (maxSpeed, 1.005 + 1.0e-9);
        if (c.to > c.from)
            EXPECT_LT (minSpeed, 0.9975); // it really slowed down to fill up
        else
            EXPECT_GT (maxSpeed, 1.0025); // it really sped up to drain
        EXPECT_NEAR (fill, c.to * 48000.0, 100.0); // the buffered frames at the start of the last block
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

    // Played up to the last position whose four points had arrived, silent from there on.
    const double stopped = p.stream.readPosition.load();
    EXPECT_EQ (std::floor (stopped), 2878.0);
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

    // Between frames 0 and 1 the curve bends slightly (the point before frame 0 repeats it) but
    // stays within a hundredth of the ramp's step; a read of the poisoned slot would be far off.
    const double step = (p.stream.readPosition.load() - p.stream.blockStart) / 32.0;
    EXPECT_EQ (out[0][0], 0.0f);
    for (int i = 1; i < 4; ++i)
        EXPECT_NEAR (out[0][static_cast<size_t> (i)], i * step * 0.01, 1.0e-4) << i;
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
