#include "tests/SyncSupport.h"

#include <gtest/gtest.h>

using namespace synctest;
using mvxbridge::PhoneNote;

namespace
{
PhoneNote noteAt (uint64_t stamp, uint8_t lane, uint8_t status, uint8_t data1, uint8_t data2)
{
    PhoneNote n;
    n.stamp = stamp;
    n.lane = lane;
    n.status = status;
    n.data1 = data1;
    n.data2 = data2;
    return n;
}

// Plays blocks until `count` events went out (or 400 blocks passed); each event with the
// stream position its block started at.
struct Placed
{
    SentEvent event;
    double blockStart;
};

std::vector<Placed> playUntil (PhoneFeed& feed, size_t count)
{
    std::vector<Placed> placed;
    for (int i = 0; i < 400 && placed.size() < count; ++i)
    {
        const auto midi = feed.block();
        for (const auto& e : eventsOf (midi))
            placed.push_back ({ e, feed.processor.stream.blockStart });
    }
    return placed;
}
// Plays until a kick (channel 10, key 36, lane 0) has gone out and is held; the lanes' lag.
double holdKick (PhoneFeed& feed)
{
    feed.startPlaying();
    const double lag = feed.processor.stream.laneLag.load();
    feed.sendNotes ({ noteAt (feed.stampOf (feed.processor.stream.blockStart + 1000.0 - lag), 0, 0x99, 36, 100) });
    EXPECT_EQ (playUntil (feed, 1).size(), 1u);
    return lag;
}
} // namespace

TEST (PhoneNotesOut, LeaveOnTheSampleTheirStampMapsTo)
{
    // A note stamped at mix frame f sounds on the lanes at f + laneLag (12 channels) or at f
    // (stereo). The host sample that goes out is the one whose stream span holds that frame.
    struct Case
    {
        const char* name;
        int channels;
        double lag;
        double frame;
    };
    const Case cases[] = {
        { "lanes, whole frame", 12, 1500.0, 9600.0 },
        { "lanes, odd lag", 12, 777.0, 12000.0 },
        { "lanes, mid-packet", 12, 1500.0, 10123.0 },
        { "stereo ignores the lag", 2, 1500.0, 9841.0 },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        PhoneFeed feed (c.channels);
        feed.processor.stream.laneLag.store (c.lag);
        feed.startPlaying();
        ASSERT_GE (feed.processor.stream.blockStart, 0.0);

        feed.sendNotes ({ noteAt (feed.stampOf (c.frame), 0, 0x99, 36, 100) });
        const auto placed = playUntil (feed, 1);
        ASSERT_EQ (placed.size(), 1u);

        // The frame the stamp stands for: stamps are whole nanoseconds, a hair off most frames.
        const double stamped = static_cast<double> (feed.stampOf (c.frame) - PhoneFeed::clockStart) / 1.0e9 * PhoneFeed::rate;
        const double target = stamped + (c.channels == 12 ? c.lag : 0.0);
        const double ratio = 1.0; // 48 kHz phone, 48 kHz host
        const auto& p = placed.front();
        EXPECT_EQ (p.event.status, 0x99);
        EXPECT_EQ (p.event.data1, 36);
        EXPECT_EQ (p.event.data2, 100);
        EXPECT_LE (p.blockStart + p.event.sample * ratio, target);
        EXPECT_GT (p.blockStart + (p.event.sample + 1) * ratio, target);
        EXPECT_GT (feed.processor.laneNoteMs[0].load(), 0u);
    }
}

TEST (PhoneNotesOut, OnlyLanesSwitchedOnSendAndSwitchingOffEndsTheirNotes)
{
    PhoneFeed feed;
    feed.startPlaying();
    feed.processor.midiLanes.store (0b1101); // Loops A off

    const double now = feed.processor.stream.blockStart + 2000.0 - feed.processor.stream.laneLag.load();
    feed.sendNotes ({ noteAt (feed.stampOf (now), 0, 0x99, 36, 100),
                      noteAt (feed.stampOf (now), 1, 0x90, 60, 90),
                      noteAt (feed.stampOf (now), 2, 0x92, 64, 80) });

    const auto placed = playUntil (feed, 2);
    ASSERT_EQ (placed.size(), 2u);
    EXPECT_EQ (placed[0].event.status, 0x99);
    EXPECT_EQ (placed[1].event.status, 0x92);
    for (int i = 0; i < 5; ++i)
        EXPECT_TRUE (feed.block().isEmpty()) << "the Loops A note never goes out";

    // Drums off while its note is held: the note off goes out at sample 0 of the next block.
    feed.processor.midiLanes.store (0b1100);
    EXPECT_EQ (eventsOf (feed.block()), (std::vector<SentEvent> { { 0, 0x89, 36, 0 } }));
    EXPECT_EQ (feed.processor.noteOwner[9][36], 0);
    EXPECT_EQ (feed.processor.noteOwner[2][64], 3) << "Loops B keeps its note";

    // Back on: nothing is resent.
    feed.processor.midiLanes.store (0b1101);
    EXPECT_TRUE (feed.block().isEmpty());
}

TEST (PhoneNotesOut, ANewConnectionEndsEveryHeldNoteAndDropsWaitingNotes)
{
    PhoneFeed feed;
    feed.startPlaying();
    const double soon = feed.processor.stream.blockStart + 1000.0 - feed.processor.stream.laneLag.load();
    feed.sendNotes ({ noteAt (feed.stampOf (soon), 0, 0x99, 36, 100),
                      noteAt (feed.stampOf (soon), 3, 0x94, 72, 100),
                      noteAt (feed.stampOf (soon + 40000.0), 0, 0x99, 38, 100) });
    ASSERT_EQ (playUntil (feed, 2).size(), 2u);
    ASSERT_EQ (feed.processor.pendingCount, 1);

    feed.processor.connection.sessionCount.fetch_add (1);
    auto ended = eventsOf (feed.block());
    std::sort (ended.begin(), ended.end(), [] (auto& a, auto& b)
               { return a.status < b.status; });
    EXPECT_EQ (ended, (std::vector<SentEvent> { { 0, 0x84, 72, 0 }, { 0, 0x89, 36, 0 } }));
    EXPECT_EQ (feed.processor.pendingCount, 0);
}

TEST (PhoneNotesOut, NotesFarFromTheStampsWaitUntilStampsReachThem)
{
    PhoneFeed feed;
    feed.startPlaying();
    const auto newest = static_cast<double> (feed.fed - PhoneFeed::packet);

    feed.sendNotes ({ noteAt (feed.stampOf (newest + 2.0 * PhoneFeed::rate), 0, 0x99, 36, 100),
                      noteAt (feed.stampOf (newest + 6.0 * PhoneFeed::rate), 0, 0x99, 38, 100) });
    for (int i = 0; i < 20; ++i)
        EXPECT_TRUE (feed.block().isEmpty());
    EXPECT_EQ (feed.processor.pendingCount, 2);

    // Newer stamps bring the first one within reach; it lands 2 s after the stamp it was
    // sent next to, the other stays waiting until its own time comes.
    const auto placed = playUntil (feed, 1);
    ASSERT_EQ (placed.size(), 1u);
    EXPECT_EQ (placed[0].event.data1, 36);
    EXPECT_NEAR (placed[0].blockStart + placed[0].event.sample, newest + 2.0 * PhoneFeed::rate + feed.processor.stream.laneLag.load(), 1.0);
    EXPECT_EQ (feed.processor.pendingCount, 1);
}

TEST (PhoneNotesOut, NotesStampedFarAheadNeverHoldUpTheNotesBehindThem)
{
    // More nonsense stamps than the plug-in keeps waiting, an hour and a year ahead; a note
    // off among them ends its held note at once.
    PhoneFeed feed;
    const double lag = holdKick (feed);

    const auto hour = static_cast<uint64_t> (3600.0e9);
    std::vector<PhoneNote> far;
    for (int i = 0; i < BridgeProcessor::pendingCapacity + 100; ++i)
        far.push_back (noteAt (feed.stampOf (static_cast<double> (feed.fed)) + (i % 2 == 0 ? hour : 24 * 365 * hour), 1, 0x90, 60, 100));
    far.push_back (noteAt (feed.stampOf (static_cast<double> (feed.fed)) + hour, 0, 0x89, 36, 0));
    feed.sendNotes (far);

    const double soon = feed.processor.stream.blockStart + 4000.0 - lag;
    feed.sendNotes ({ noteAt (feed.stampOf (soon), 2, 0x92, 64, 100) });
    const auto placed = playUntil (feed, 2);
    ASSERT_EQ (placed.size(), 2u);
    EXPECT_EQ (placed[0].event, (SentEvent { 0, 0x89, 36, 0 }));
    EXPECT_EQ (placed[1].event, (SentEvent { placed[1].event.sample, 0x92, 64, 100 }));
    EXPECT_NEAR (placed[1].blockStart + placed[1].event.sample, soon + lag, 1.0);
    EXPECT_EQ (feed.processor.pendingCount, 0);
}

TEST (PhoneNotesOut, OwnershipDecidesWhichNoteOffsGoOut)
{
    PhoneFeed feed;
    feed.startPlaying();
    const double lag = feed.processor.stream.laneLag.load();
    const double base = feed.processor.stream.blockStart + 1000.0 - lag;

    // Two lanes on the same note: the second takes the note over, the first lane's note off
    // ends it, the second's then finds no owner. A note off nobody owns never goes out.
    // Something other than a note ending a held note goes out as a plain note off.
    feed.sendNotes ({ noteAt (feed.stampOf (base), 0, 0x91, 60, 100),
                      noteAt (feed.stampOf (base + 100), 2, 0x91, 60, 90),
                      noteAt (feed.stampOf (base + 200), 0, 0x81, 60, 0),
                      noteAt (feed.stampOf (base + 300), 2, 0x81, 60, 0),
                      noteAt (feed.stampOf (base + 400), 3, 0x80, 50, 0),
                      noteAt (feed.stampOf (base + 500), 3, 0x94, 70, 100),
                      noteAt (feed.stampOf (base + 600), 3, 0xB4, 70, 5),
                      noteAt (feed.stampOf (base + 700), 4, 0x95, 71, 100) });

    const auto placed = playUntil (feed, 5);
    for (int i = 0; i < 5; ++i)
        EXPECT_TRUE (feed.block().isEmpty());

    std::vector<std::array<int, 3>> bytes;
    for (const auto& p : placed)
        bytes.push_back ({ p.event.status, p.event.data1, p.event.data2 });
    const std::vector<std::array<int, 3>> expected { { 0x91, 60, 100 }, { 0x91, 60, 90 }, { 0x81, 60, 0 }, { 0x94, 70, 100 }, { 0x84, 70, 5 } };
    EXPECT_EQ (bytes, expected);
    EXPECT_EQ (feed.processor.noteOwner[4][70], 0);
}

TEST (PhoneNotesOut, ANoteOnMoreThanASecondLateIsDroppedAndItsNoteOffToo)
{
    PhoneFeed feed;
    feed.startPlaying();
    for (int i = 0; i < 300; ++i)
        feed.block();
    const double past = feed.processor.stream.blockStart - 1.5 * PhoneFeed::rate - feed.processor.stream.laneLag.load();
    const double recent = feed.processor.stream.blockStart - 0.5 * PhoneFeed::rate - feed.processor.stream.laneLag.load();
    feed.sendNotes ({ noteAt (feed.stampOf (past), 0, 0x99, 36, 100),
                      noteAt (feed.stampOf (past + 10), 0, 0x89, 36, 0),
                      noteAt (feed.stampOf (recent), 1, 0x90, 60, 100) });

    // The recent one is late but within a second: it goes out at sample 0.
    EXPECT_EQ (eventsOf (feed.block()), (std::vector<SentEvent> { { 0, 0x90, 60, 100 } }));
    EXPECT_EQ (feed.processor.pendingCount, 0);
}

TEST (PhoneNotesOut, NotesWaitWhilePlayoutBuffersAndReachTheCaptureHistoryWhateverTheirLane)
{
    PhoneFeed feed;
    feed.processor.recorder.prepare (PhoneFeed::rate);
    feed.processor.midiLanes.store (0);
    feed.feedPackets (2);
    feed.sendNotes ({ noteAt (feed.stampOf (3000.0), 1, 0x90, 60, 100) });
    feed.block (false);
    EXPECT_EQ (feed.processor.pendingCount, 1) << "nothing plays yet, so the note waits";

    feed.startPlaying();
    for (int i = 0; i < 20 && feed.processor.pendingCount > 0; ++i)
        EXPECT_TRUE (feed.block().isEmpty());
    EXPECT_EQ (feed.processor.pendingCount, 0);
    ASSERT_EQ (feed.processor.recorder.notesWritten.load(), 1);
    EXPECT_EQ (feed.processor.recorder.note (0).data1, 60);
    EXPECT_GT (feed.processor.recorder.marksWritten.load(), 0);
}

TEST (PhoneNotesOut, AfterTheHostStoppedProcessingStaleNotesGoAndHeldNotesEnd)
{
    PhoneFeed feed;
    const double lag = holdKick (feed);
    ASSERT_EQ (feed.processor.noteOwner[9][36], 1) << "the note is held";

    // The host stops calling for 8 s while the phone plays on. In the first second the held
    // note ends and 5000 more notes arrive, more than the plug-in keeps waiting.
    const auto pauseStart = static_cast<double> (feed.fed);
    feed.feedPackets (50);
    std::vector<PhoneNote> many;
    for (int i = 0; i < 5000; ++i)
        many.push_back (noteAt (feed.stampOf (pauseStart + 4.0 * i), 1, 0x90, static_cast<uint8_t> (i % 128), 100));
    feed.sendNotes ({ noteAt (feed.stampOf (pauseStart + 100.0), 0, 0x89, 36, 0) });
    feed.sendNotes (many);
    feed.feedPackets (750);

    // Back: the stale note ons are dropped, the note off ends the held note at once.
    std::vector<SentEvent> sent;
    for (int i = 0; i < 5; ++i)
        for (const auto& e : eventsOf (feed.block()))
            sent.push_back (e);
    EXPECT_EQ (sent, (std::vector<SentEvent> { { 0, 0x89, 36, 0 } }));
    EXPECT_EQ (feed.processor.pendingCount, 0);
    EXPECT_EQ (feed.processor.connection.phoneNotes.getNumReady(), 0);

    // A note played now leaves on time.
    const double soon = feed.processor.stream.blockStart + 1000.0 - lag;
    feed.sendNotes ({ noteAt (feed.stampOf (soon), 2, 0x92, 64, 100) });
    const auto placed = playUntil (feed, 1);
    ASSERT_EQ (placed.size(), 1u);
    EXPECT_EQ (placed[0].event, (SentEvent { placed[0].event.sample, 0x92, 64, 100 }));
    EXPECT_NEAR (placed[0].blockStart + placed[0].event.sample, soon + lag, 1.0);
}

TEST (PhoneNotesOut, ANewSessionDropsTheNotesTheOldOneQueuedWhileTheHostWasNotProcessing)
{
    useTemporaryStateFolder();
    BridgeProcessor processor;
    processor.sender.stop();
    processor.juce::Timer::stopTimer();
    processor.prepareToPlay (48000.0, 480);
    linktest::ScriptedPhone phone;
    const mvxbridge::Phone target { "Desk phone", "127.0.0.1", phone.port(), -1 };

    // A session in which the phone sends 100 ms of stereo audio and one note at frame 2400,
    // on the same clock each time.
    const auto session = [&] (uint8_t key)
    {
        const int before = processor.connection.phoneNotes.getNumReady();
        processor.connection.connect (target);
        ASSERT_TRUE (phone.accept());
        ASSERT_TRUE (phone.readFrame().has_value()); // Hello
        phone.send (linktest::frame (1, linktest::welcomePayload (48000.0, 2, "Desk phone")));
        const std::vector<float> samples (960, 0.1f);
        for (uint64_t i = 0; i < 10; ++i)
            phone.send (linktest::frame (2, linktest::audioPayload (5'000'000'000u + i * 10'000'000u, 480, samples)));
        phone.send (linktest::frame (19, notesPayload ({ noteAt (5'050'000'000u, 0, 0x90, key, 100) })));
        ASSERT_TRUE (linktest::waitFor ([&]
                                        { return processor.connection.phoneNotes.getNumReady() == before + 1; }));
    };

    // The first session's note is still queued (no block ran) when the second one starts.
    session (60);
    phone.closeConnection();
    session (62);

    juce::AudioBuffer<float> audio (2, 480);
    juce::MidiBuffer midi;
    std::vector<SentEvent> sent;
    for (int i = 0; i < 8; ++i)
    {
        midi.clear();
        processor.processBlock (audio, midi);
        for (const auto& e : eventsOf (midi))
            sent.push_back (e);
    }
    ASSERT_EQ (sent.size(), 1u);
    EXPECT_EQ (sent[0].data1, 62);
    processor.connection.disconnect();
}
