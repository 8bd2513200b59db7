#include "RealtimeCheck.h"
#include "tests/CaptureTestSupport.h"

using mvxbridge::CaptureRecorder;
using namespace capturetest;

TEST (RealtimeCheck, TheCaptureFeedNeitherAllocatesNorLocks)
{
    TempFolder temp;
    CaptureRecorder recorder (temp.captures());
    recorder.prepare (8000.0);

    // Enough history for a cut, which then runs on its worker while the audio thread goes on.
    Feeder feeder (recorder);
    feeder.play (36 * 8000, 0.5);
    juce::String message;
    ASSERT_TRUE (recorder.capture (16, message));

    std::vector<float> block (1024, 0.25f);
    const float* channels[CaptureRecorder::numChannels];

    for (auto& c : channels)
        c = block.data();

    channels[5] = nullptr;
    double estimate = feeder.beatEstimate;
    double beat = estimate;
    const auto marksBefore = recorder.marksWritten.load();
    rtcheck::Counts counts;

    {
        rtcheck::ScopedAudioThread audio;

        // Past the end of the ring more than once, with notes, a clock that stops and restarts,
        // and empty blocks.
        for (int i = 0; i < 1000; ++i)
        {
            recorder.recordNote (i % 1024, 1024, (uint8_t) (i % 4), 0x90, 60, 100);
            recorder.recordNote (1023 - i % 1024, 1024, (uint8_t) (i % 4), 0x80, 60, 0);
            const auto clock = (i / 100) % 3 == 2 ? noBeat : beat;
            recorder.recordBlock (channels, i % 10 == 0 ? 0 : 1024, clock, std::isnan (clock) ? 0.0 : 120.0, 4, estimate);
            beat += 1024 * 120.0 / 60.0 / 8000.0;
        }

        counts = audio.counts();
    }

    EXPECT_EQ (counts.allocations, 0);
    EXPECT_EQ (counts.locks, 0);
    EXPECT_EQ (counts.systemCalls, 0);
    EXPECT_EQ (recorder.marksWritten.load(), marksBefore + 900) << "the blocks were recorded";
    waitForResult (recorder);
}
