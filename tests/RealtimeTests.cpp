/*
 * Checks that the realtime counter can catch forbidden calls, then that
 * BridgeProcessor::processBlock makes no allocation, lock or system call once prepared. Each
 * processBlock call sits alone inside a ScopedAudioThread, and its counts are summed across blocks
 * and expected to be zero at the end. Buses, prepareToPlay, buffers, stream format and packets are
 * all set up outside those scopes, so their allocations are not counted. The first test shows the
 * counter does fire, so the zero results in the later tests mean something.
 */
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
        // The vector object and its storage for 100 ints are two allocations, and the delete frees
        // both, so at least four calls are counted under allocations.
        auto* vector = new std::vector<int> (100);
        delete vector;
        {
            const std::lock_guard<std::mutex> lock (mutex);
        }
        std::this_thread::sleep_for (std::chrono::microseconds (1));
        // Read inside the scope, before the destructor ends the watch.
        seen = audio.counts();
    }
    EXPECT_GE (seen.allocations, 4);
    EXPECT_GE (seen.locks, 1);
    EXPECT_GE (seen.systemCalls, 1);

    // Other threads and code outside the scope are not counted.
    rtcheck::Counts quiet;
    {
        rtcheck::ScopedAudioThread audio;
        // The lambda's new and delete run on another thread, which is not watched; only the start
        // and join done on this thread may count.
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
    // Twelve lanes with all six output buses, twelve lanes with Main only, and a two-channel
    // stream.
    const Case cases[] = { { "lanes, all outputs", 12, true }, { "lanes, Main only", 12, false }, { "stereo stream", 2, true } };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        BridgeProcessor processor;
        // Buses are enabled before prepareToPlay, so the buffer below gets their channels.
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
        // Opens a new watch for each block; adding to a Counts allocates nothing, so it can stay
        // inside the scope.
        const auto block = [&]
        {
            rtcheck::ScopedAudioThread audio;
            processor.processBlock (buffer, midi);
            total += audio.counts();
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
        // By the end of this loop 160 packets have been appended against 272 blocks of 256 frames
        // each, so the stream must run dry and record a dropout.
        for (int i = 0; i < 200; ++i)
            block();
        processor.stream.startSession();
        for (int i = 0; i < 20; ++i)
        {
            processor.stream.append (packet.data(), 256, 0);
            block();
        }

        EXPECT_GE (processor.stream.dropouts.load(), 1);
        // A positive sum shows that the run really produced levels or took in frames.
        EXPECT_GT (processor.levels[0].load() + processor.stream.written.load(), 0.0f);
        EXPECT_EQ (total.allocations, 0);
        EXPECT_EQ (total.locks, 0);
        EXPECT_EQ (total.systemCalls, 0);
    }
}

TEST (RealtimeCheck, ProcessBlockWithMidiTransportNotesAndCaptureNeitherAllocatesNorLocks)
{
    // Everything the audio thread does around the audio: host MIDI queued for the phone while
    // the sender takes it, the play head read and handed over, phone notes placed and sent
    // (lanes switched, a reconnect ending held notes), and the capture history fed. The host's
    // MidiBuffer is pre-sized as a host does (ensureSize), so adding the plug-in's notes to it
    // needs no allocation.
    struct PlayHead : juce::AudioPlayHead
    {
        // Reports a fixed 123 bpm in 7/8, always playing, at the beat the loop advances by 256 /
        // 48000 × 123 / 60 ≈ 0.0109 beats per block.
        juce::Optional<PositionInfo> getPosition() const override
        {
            PositionInfo info;
            info.setBpm (123.0);
            info.setPpqPosition (beat);
            info.setTimeSignature (TimeSignature { 7, 8 });
            info.setIsPlaying (true);
            return info;
        }
        double beat = 0.0;
    } playHead;

    BridgeProcessor processor;
    for (int b = 1; b < 6; ++b)
        ASSERT_TRUE (processor.getBus (false, b)->enable());
    const int n = 256;
    processor.prepareToPlay (48000.0, n);
    processor.recorder.prepare (48000.0);
    processor.setPlayHead (&playHead);
    juce::AudioBuffer<float> buffer (processor.getTotalNumOutputChannels(), n);
    juce::MidiBuffer midi;
    // Reserves the buffer's storage up front, so the events processBlock adds do not grow it while
    // it is watched.
    midi.ensureSize (32768);

    processor.stream.startSession();
    processor.stream.setFormat (48000.0, 12);
    const auto packet = lanePacket (n, 12);
    // Converts a frame to nanoseconds from a base of one second; it multiplies before dividing, so
    // frame 1 gives 1e9 + 20833 and frame 48000 gives exactly 2e9.
    const auto stampOf = [] (int64_t frame)
    { return 1'000'000'000ull + static_cast<uint64_t> (frame) * 1'000'000'000ull / 48000ull; };

    // A busy note queue: a chord of notes on and off per packet over all four lanes.
    const auto queueNotes = [&] (int64_t frame)
    {
        // Writes at most 16 slots, or fewer if the queue has less free space; a write past the
        // ring's end comes in two regions, so both are filled and k carries on from the first into
        // the second.
        const auto scope = processor.connection.phoneNotes.write (std::min (16, processor.connection.phoneNotes.getFreeSpace()));
        const auto fill = [&] (int start, int count, int first)
        {
            for (int i = 0; i < count; ++i)
            {
                const int k = first + i;
                auto& note = processor.connection.noteSlots[static_cast<size_t> (start + i)];
                note.stamp = stampOf (frame + 16 * k);
                note.lane = static_cast<uint8_t> (k % 4);
                // Each run of eight entries holds four note-ons (k % 8 < 4) and then four
                // note-offs, one per lane, spaced 16 frames apart; for example, k = 5 gives lane
                // 1, status 0x81, note 37, stamped 80 frames after the start.
                note.status = static_cast<uint8_t> ((k % 8 < 4 ? 0x90 : 0x80) + k % 4);
                note.data1 = static_cast<uint8_t> (36 + k % 4);
                note.data2 = 100;
            }
        };
        fill (scope.startIndex1, scope.blockSize1, 0);
        fill (scope.startIndex2, scope.blockSize2, scope.blockSize1);
    };

    rtcheck::Counts total;
    int notesOut = 0;
    for (int i = 0; i < 400; ++i)
    {
        processor.stream.append (packet.data(), n, stampOf (processor.stream.written.load()));
        queueNotes (processor.stream.written.load() - 2000);
        // Halfway through, the lane mask changes to bits 0 and 2.
        if (i == 200)
            processor.midiLanes.store (0b0101);
        if (i == 300)
            processor.connection.sessionCount.fetch_add (1);

        // The host events are rebuilt outside the watched scope, so only the work processBlock
        // does counts.
        midi.clear();
        midi.addEvent (juce::MidiMessage::noteOn (10, 36, (juce::uint8) 100), 0);
        midi.addEvent (juce::MidiMessage::controllerEvent (1, 7, 90), 17);
        midi.addEvent (juce::MidiMessage::programChange (1, 3), 30);
        midi.addEvent (juce::MidiMessage::noteOff (10, 36), 100);
        {
            rtcheck::ScopedAudioThread audio;
            processor.processBlock (buffer, midi);
            total += audio.counts();
        }
        // Events left in the host buffer after processBlock, including the notes the plug-in
        // added; more than 1000 over 400 blocks means about three or more per block.
        notesOut += midi.getNumEvents();
        playHead.beat += n / 48000.0 * 123.0 / 60.0;
    }
    processor.setPlayHead (nullptr);

    EXPECT_GT (notesOut, 1000) << "the note path really ran";
    EXPECT_GT (processor.recorder.notesWritten.load(), 1000);
    EXPECT_GT (processor.transport.sequence.load(), 0);
    EXPECT_EQ (total.allocations, 0);
    EXPECT_EQ (total.locks, 0);
    EXPECT_EQ (total.systemCalls, 0);
}
