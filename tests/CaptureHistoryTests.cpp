/*
 * Tests how CaptureRecorder keeps its rolling history. prepare sizes a ring of 12 interleaved
 * floats per frame, holding 36 seconds of audio. recordBlock writes each block into the ring and
 * adds a mark with the block's start frame, smoothed beat, tempo and bar length, and recordNote
 * stores note events at frames within the current block. The tests also check the beat smoothing,
 * directly through smoothBeat, and frameOfBeat, which turns a beat into a history frame from the
 * newest mark at or before it. Nothing is kept before the first prepare, and preparing at a new
 * rate clears everything.
 */
#include "tests/CaptureTestSupport.h"

using mvxbridge::CaptureRecorder;
using namespace capturetest;

namespace
{
// A low rate keeps the ring small: 36 s at 8000 Hz is 288000 frames.
constexpr double rate = 8000.0;

struct CaptureHistory : ::testing::Test
{
    TempFolder temp;
    CaptureRecorder recorder { temp.captures() };
    // feeder is declared after recorder because it is built on it.
    Feeder feeder { recorder };
};
} // namespace

TEST_F (CaptureHistory, KeepsNothingBeforeTheFirstPrepare)
{
    EXPECT_FALSE (recorder.ready.load());
    EXPECT_EQ (recorder.historyFrames, 0);
    EXPECT_TRUE (recorder.history.empty());

    // Blocks and a note fed before prepare must leave every counter at zero.
    feeder.beatEstimate = 3.0;
    feeder.play (2048, 1.0);
    recorder.recordNote (0, 512, 0, 0x90, 60, 100);

    EXPECT_EQ (recorder.marksWritten.load(), 0);
    EXPECT_EQ (recorder.framesWritten.load(), 0);
    EXPECT_EQ (recorder.notesWritten.load(), 0);
    EXPECT_EQ (feeder.beatEstimate, 3.0) << "no smoothing before the history is prepared";
}

TEST_F (CaptureHistory, PrepareAtTheSameRateKeepsTheHistoryAnotherRateEmptiesIt)
{
    recorder.prepare (rate);
    // 36 s × 8000 Hz = 288000 frames of 12 interleaved floats, so channel c of frame f sits at
    // index f × 12 + c.
    EXPECT_EQ (recorder.historyFrames, 288000);
    EXPECT_EQ (recorder.history.size(), 288000u * 12u);

    // The 5120 frames arrive as ten 512-frame blocks, which gives the ten marks counted below.
    feeder.play (5120, 0.0);
    recorder.recordNote (3, 512, 1, 0x90, 64, 90);
    const auto* ring = recorder.history.data();

    // Preparing again at the same rate keeps the counters, the same buffer and its audio, so frame
    // 100 still reads its signal.
    recorder.prepare (rate);
    EXPECT_EQ (recorder.framesWritten.load(), 5120);
    EXPECT_EQ (recorder.marksWritten.load(), 10);
    EXPECT_EQ (recorder.notesWritten.load(), 1);
    EXPECT_EQ (recorder.history.data(), ring);
    EXPECT_FLOAT_EQ (recorder.history[100 * 12], frameSignal (100));

    // A new rate resizes the ring, zeroes it and resets every counter: 36 × 44100 = 1587600
    // frames.
    recorder.prepare (44100.0);
    EXPECT_TRUE (recorder.ready.load());
    EXPECT_EQ (recorder.historyFrames, 1587600);
    EXPECT_EQ (recorder.framesWritten.load(), 0);
    EXPECT_EQ (recorder.marksWritten.load(), 0);
    EXPECT_EQ (recorder.notesWritten.load(), 0);
    EXPECT_EQ (recorder.history[100 * 12], 0.0f);

    // 36 s rounded up to whole frames.
    recorder.prepare (22050.5);
    EXPECT_EQ (recorder.historyFrames, 793818);
}

TEST_F (CaptureHistory, BlocksLandInTheRingAndWrapRound)
{
    recorder.prepare (rate);
    feeder.silent[3] = true; // a null channel pointer records silence

    // Feeding 4096 frames past the ring's length makes it wrap. Whole 512-frame blocks can round
    // the total up, so only a lower bound is checked.
    feeder.play ((int64_t) recorder.historyFrames + 4096, noBeat);
    const auto total = recorder.framesWritten.load();
    ASSERT_EQ (total % 512, 0);
    ASSERT_GE (total, recorder.historyFrames + 4096);

    // Frames near the end and the last frame before the first wrap are all still held, at slot
    // frame mod historyFrames. Slots 1, 2 and 11 carry scaled copies of the signal, and the silent
    // channel leaves slots 6 and 7 at zero.
    for (const int64_t frame : { total - 1, total - 4096, total - 4097, (int64_t) recorder.historyFrames - 1 })
    {
        const auto* slot = recorder.history.data() + (frame % recorder.historyFrames) * 12;
        SCOPED_TRACE (frame);
        EXPECT_FLOAT_EQ (slot[0], frameSignal (frame));
        EXPECT_FLOAT_EQ (slot[1], -frameSignal (frame));
        EXPECT_FLOAT_EQ (slot[2], 0.1f * frameSignal (frame));
        EXPECT_EQ (slot[6], 0.0f);
        EXPECT_EQ (slot[7], 0.0f);
        EXPECT_FLOAT_EQ (slot[11], -0.5f * frameSignal (frame));
    }

    // The newest mark spans the final 512-frame block.
    const auto& last = recorder.mark (recorder.marksWritten.load() - 1);
    EXPECT_EQ (last.startFrame, total - 512);
    EXPECT_EQ (last.numFrames, 512);
}

TEST_F (CaptureHistory, NotesTakeTheFrameOfTheirBlockAndClampedOffset)
{
    recorder.prepare (rate);
    feeder.play (1024, noBeat);

    // A note's frame is framesWritten (1024 here) plus its offset, clamped to 0 .. block size - 1.
    // So 10 gives 1034, -5 gives 1024, and 900 in a 256-frame block gives 1024 + 255.
    recorder.recordNote (10, 256, 2, 0x91, 61, 80);
    recorder.recordNote (-5, 256, 0, 0x80, 36, 0);
    recorder.recordNote (900, 256, 3, 0x90, 40, 1);

    ASSERT_EQ (recorder.notesWritten.load(), 3);
    const auto& first = recorder.note (0);
    EXPECT_EQ (first.frame, 1034);
    EXPECT_EQ (first.lane, 2);
    EXPECT_EQ (first.status, 0x91);
    EXPECT_EQ (first.data1, 61);
    EXPECT_EQ (first.data2, 80);
    EXPECT_EQ (recorder.note (1).frame, 1024);
    EXPECT_EQ (recorder.note (2).frame, 1024 + 255);
}

TEST (CaptureSmoothing, JumpsAreTakenWobbleIsFollowedAtFivePercent)
{
    struct Case
    {
        double estimate, beat, expected;
    };

    // Small gaps move the result 5 % of the way: 1.0 toward 1.2 gives 1.0 + 0.05 × 0.2 = 1.01. The
    // estimate then advances by beatsPerFrame × frames, 0.001 × 100 = 0.1.
    const Case cases[] = {
        { noBeat, 3.0, 3.0 }, // fresh start
        { 1.0, 1.3, 1.3 }, // jump over a quarter beat
        { 1.0, 0.7, 0.7 },
        { 1.0, 1.2, 1.01 }, // wobble
        { 1.0, 0.8, 0.99 },
        { 1.0, 1.0, 1.0 },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (testing::Message() << c.estimate << " -> " << c.beat);
        auto estimate = c.estimate;
        EXPECT_NEAR (CaptureRecorder::smoothBeat (estimate, c.beat, 0.001, 100), c.expected, 1e-12);
        EXPECT_NEAR (estimate, c.expected + 0.1, 1e-12) << "the estimate moves on by the block";
    }

    auto estimate = 5.0;
    // A missing beat returns NaN and leaves the estimate NaN.
    EXPECT_TRUE (std::isnan (CaptureRecorder::smoothBeat (estimate, noBeat, 0.0, 100)));
    EXPECT_TRUE (std::isnan (estimate));
}

TEST_F (CaptureHistory, SmoothingFollowsAWobblingClockAndRunsOnEmptyBlocks)
{
    recorder.prepare (rate);
    // 120 BPM at 8000 Hz is 0.00025 beats a frame, or 0.128 beats per 512-frame block.
    const auto beatsPerFrame = 120.0 / 60.0 / rate;
    double estimate = noBeat;
    // All twelve channel pointers are null, so the blocks record silence and only the marks and
    // the estimate change.
    const float* none[12] {};

    // With no estimate yet, beat 10.0 is taken as is and the estimate moves on to 10.128.
    recorder.recordBlock (none, 512, 10.0, 120.0, 4, estimate);
    EXPECT_DOUBLE_EQ (estimate, 10.0 + 512 * beatsPerFrame);

    // The raw clock reads 0.1 beat late: the mark moves 5 % of the way.
    const auto predicted = estimate;
    recorder.recordBlock (none, 512, predicted + 0.1, 120.0, 4, estimate);
    EXPECT_NEAR (recorder.mark (1).beat, predicted + 0.005, 1e-12);
    EXPECT_NEAR (recorder.mark (1).beat - (recorder.mark (0).beat + 512 * beatsPerFrame), 0.005, 1e-12)
        << "consecutive marks stay within the 0.02-beat chaining tolerance";

    // A block of 0 frames: no audio, no mark, but the estimate is set to the smoothed beat.
    const auto before = estimate;
    recorder.recordBlock (none, 0, before + 0.2, 120.0, 4, estimate);
    EXPECT_EQ (recorder.marksWritten.load(), 2);
    EXPECT_EQ (recorder.framesWritten.load(), 1024);
    // 0.01 is 5 % of the 0.2 gap; the estimate is not advanced further because the block has no
    // frames.
    EXPECT_NEAR (estimate, before + 0.01, 1e-12);

    // A relocation is taken at once.
    recorder.recordBlock (none, 512, 64.0, 120.0, 4, estimate);
    // 64.0 is far more than a quarter beat from the estimate, so the mark takes it exactly.
    EXPECT_EQ (recorder.mark (2).beat, 64.0);
}

TEST_F (CaptureHistory, MarksWithoutAClockCarryNoBeatAndResolveNoFrame)
{
    recorder.prepare (rate);
    // Three blocks without a clock give marks with a NaN beat, zero tempo and beatsPerFrame, 4
    // beats a bar and their 512-frame spans.
    feeder.play (1536, noBeat);

    ASSERT_EQ (recorder.marksWritten.load(), 3);

    for (int k = 0; k < 3; ++k)
    {
        const auto& m = recorder.mark (k);
        EXPECT_TRUE (std::isnan (m.beat));
        EXPECT_EQ (m.beatsPerFrame, 0.0);
        EXPECT_EQ (m.tempo, 0.0);
        EXPECT_EQ (m.beatsPerBar, 4);
        EXPECT_EQ (m.startFrame, k * 512);
        EXPECT_EQ (m.numFrames, 512);
    }

    // With no mark holding a beat, frameOfBeat returns false for any beat and leaves frame at -1.
    double frame = -1.0;
    EXPECT_FALSE (recorder.frameOfBeat (0.0, 0, 2, frame));
    EXPECT_FALSE (recorder.frameOfBeat (1.0e9, 0, 2, frame));
    EXPECT_EQ (frame, -1.0);
}

TEST_F (CaptureHistory, FrameOfBeatResolvesFromTheNewestMarkAtOrBeforeTheBeat)
{
    recorder.prepare (rate);
    feeder.raw = true;
    // Two blocks at 120 BPM from beat 0, then the clock restarts at beat 0.5 at 60 BPM: the old
    // tempo would put beat 0.5 at frame 2000, the new mark puts it at frame 1024.
    feeder.play (1024, 0.0, 120.0);
    feeder.play (1024, 0.5, 60.0);

    // Beats per frame at 60 and 120 BPM: 0.000125 and 0.00025.
    const auto slow = 60.0 / 60.0 / rate;
    const auto fast = 120.0 / 60.0 / rate;
    double frame = 0.0;

    struct Case
    {
        double beat;
        int64_t first, last;
        bool found;
        double frame;
    };

    // Marks 0 and 1 start at frames 0 and 512 from beat 0 at 120 BPM; marks 2 and 3 start at
    // frames 1024 and 1536 from beat 0.5 at 60 BPM. A found frame is the mark's start frame plus
    // (beat - mark beat) / beatsPerFrame. So 0.4 gives 1600, and 0.9 limited to marks 0..1 runs
    // past mark 1's block to 3600.
    const Case cases[] = {
        { 0.5, 0, 3, true, 1024.0 }, // exactly on a mark: that mark
        { 0.5 - 5.0e-10, 0, 3, true, 1024.0 - 5.0e-10 / slow }, // within 1e-9 before it: still that mark
        { 0.4, 0, 3, true, 0.4 / fast }, // before it: the older mark
        { 0.5 + 512 * slow, 0, 3, true, 1536.0 }, // mark 3
        { 0.9, 0, 1, true, 0.9 / fast }, // only the first two marks: extrapolated from mark 1
        { -0.1, 0, 3, false, 0.0 }, // every mark starts after the beat
        { 0.5, 3, 2, false, 0.0 }, // empty range
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.beat);
        // first and last bound the marks searched. The frame is checked only when a mark is found.
        EXPECT_EQ (recorder.frameOfBeat (c.beat, c.first, c.last, frame), c.found);

        if (c.found)
            EXPECT_NEAR (frame, c.frame, 1e-6);
    }
}
