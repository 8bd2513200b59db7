#include "plugin/HostPosition.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace
{
using Info = juce::AudioPlayHead::PositionInfo;
using Maybe = juce::Optional<Info>;

// What Ardour 7 sends an LV2 plug-in, as JUCE's wrapper passes it on: frame, speed, bar and
// the time signature and tempo, but no quarter-note position.
Info ardour (int64_t frame, double bpm, int64_t bar, int numerator = 4, int denominator = 4, bool playing = true)
{
    Info info;
    info.setTimeInSamples (frame);
    info.setTimeInSeconds (static_cast<double> (frame) / 48000.0);
    info.setBpm (bpm);
    info.setBarCount (bar);
    info.setTimeSignature (juce::AudioPlayHead::TimeSignature { numerator, denominator });
    info.setIsPlaying (playing);
    return info;
}
} // namespace

TEST (HostPosition, WhereTheHostGivesNoBeatItIsDerivedFromTheFrameTempoAndBar)
{
    struct Case
    {
        const char* name;
        Info info;
        double ppq;
    };
    Info vst3;
    vst3.setBpm (100.0);
    vst3.setPpqPosition (17.25);
    vst3.setTimeInSamples (123); // ignored where the beat is given
    vst3.setIsPlaying (true);

    const Case cases[] = {
        { "beat given", vst3, 17.25 },
        { "session start", ardour (0, 120.0, 0), 0.0 },
        { "two seconds at 120", ardour (96000, 120.0, 1), 4.0 },
        { "mid-bar at 90", ardour (48000 * 3, 90.0, 1), 4.5 },
        { "6/8: bars of three quarters", ardour (48000 * 4, 120.0, 2, 6, 8), 8.0 },
        // The tempo changed earlier, so the frame alone puts the block in bar 2 of 4/4; the
        // host says bar 5: the bar wins, the phase within it comes from the frame.
        { "bar named after a tempo change", ardour (48000 * 5, 120.0, 5), 22.0 },
        { "frame without a bar", []
          { auto i = ardour (48000, 60.0, 0); i.setBarCount ({}); return i; }(),
          1.0 },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        HostPosition position;
        const auto p = position.next (Maybe (c.info), 256, 48000.0);
        ASSERT_TRUE (p.has_value());
        EXPECT_NEAR (p->ppq, c.ppq, 1.0e-9);
        EXPECT_EQ (p->tempo, *c.info.getBpm());
        EXPECT_TRUE (p->playing);
    }
}

TEST (HostPosition, CarriedAcrossBlocksWithoutAnUpdateAndHeldWhileStopped)
{
    HostPosition position;
    auto first = position.next (Maybe (ardour (96000, 120.0, 1, 3, 4)), 480, 48000.0);
    ASSERT_TRUE (first.has_value());
    EXPECT_NEAR (first->ppq, 4.0, 1.0e-12);

    // The wrapper forgets the position after every run; the host sends the next one only
    // when something changes. 480 samples at 120 bpm and 48 kHz are 0.02 quarter notes.
    for (int block = 1; block <= 100; ++block)
    {
        const auto p = position.next (Maybe(), 480, 48000.0);
        ASSERT_TRUE (p.has_value());
        ASSERT_NEAR (p->ppq, 4.0 + block * 0.02, 1.0e-9) << "block " << block;
        EXPECT_EQ (p->tempo, 120.0);
        EXPECT_EQ (p->numerator, 3);
        EXPECT_TRUE (p->playing);
    }

    // A stop, then blocks without updates: the position stays where it stopped.
    const auto stopped = position.next (Maybe (ardour (48000 * 3, 120.0, 2, 3, 4, false)), 480, 48000.0);
    ASSERT_TRUE (stopped.has_value());
    EXPECT_NEAR (stopped->ppq, 6.0, 1.0e-9);
    for (int block = 0; block < 10; ++block)
        EXPECT_NEAR (position.next (Maybe(), 480, 48000.0)->ppq, 6.0, 1.0e-12);

    // A locate and a new tempo replace what was carried; a reset forgets it.
    EXPECT_NEAR (position.next (Maybe (ardour (0, 140.0, 0)), 480, 48000.0)->ppq, 0.0, 1.0e-12);
    EXPECT_NEAR (position.next (Maybe(), 480, 48000.0)->ppq, 480.0 / 48000.0 * 140.0 / 60.0, 1.0e-12);
    position.reset();
    EXPECT_FALSE (position.next (Maybe(), 480, 48000.0).has_value());
}

TEST (HostPosition, NothingUntilATempoAndAPlaceAndNothingFromHostileNumbers)
{
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    struct Case
    {
        const char* name;
        Maybe info;
        double rate;
    };
    Info tempoOnly;
    tempoOnly.setBpm (120.0);
    Info frameOnly;
    frameOnly.setTimeInSamples (48000);
    Info zeroTempo = ardour (48000, 0.0, 0);
    Info nanTempo = ardour (48000, nan, 0);
    Info infTempo = ardour (48000, inf, 0);
    Info nanBeat;
    nanBeat.setBpm (120.0);
    nanBeat.setPpqPosition (nan);
    Info hugeFrame = ardour (std::numeric_limits<int64_t>::max(), 1.0e300, std::numeric_limits<int64_t>::max());

    const Case cases[] = {
        { "no position at all", Maybe(), 48000.0 },
        { "tempo without a place", Maybe (tempoOnly), 48000.0 },
        { "a place without a tempo", Maybe (frameOnly), 48000.0 },
        { "tempo 0", Maybe (zeroTempo), 48000.0 },
        { "tempo NaN", Maybe (nanTempo), 48000.0 },
        { "tempo infinite", Maybe (infTempo), 48000.0 },
        { "beat NaN", Maybe (nanBeat), 48000.0 },
        { "sample rate 0", Maybe (ardour (48000, 120.0, 1)), 0.0 },
        { "sample rate NaN", Maybe (ardour (48000, 120.0, 1)), nan },
        { "a position past any number", Maybe (hugeFrame), 48000.0 },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        HostPosition position;
        for (int block = 0; block < 3; ++block)
            EXPECT_FALSE (position.next (c.info, 512, c.rate).has_value()) << "block " << block;
    }
}
