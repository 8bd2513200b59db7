#include "tests/SyncSupport.h"

#include <gtest/gtest.h>

#include <chrono>
#include <limits>
#include <sys/socket.h>
#include <thread>

using namespace synctest;

namespace
{
// The phone end of a socket pair standing in for a connected session, so the frames of each
// pass of the sender can be counted exactly.
struct WiredConnection
{
    // `passNow`: a pass of the sender sees the session begin (the test drives the sender).
    explicit WiredConnection (BridgeProcessor& p, bool passNow = true)
        : processor (p)
    {
        ::socketpair (AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends);
        processor.connection.fd.store (ends[0]);
        processor.connection.state.store (mvxbridge::Connection::Connected);
        if (passNow)
            processor.sendDue (DueThread::now());
    }

    ~WiredConnection()
    {
        processor.connection.fd.store (-1);
        processor.connection.state.store (mvxbridge::Connection::Idle);
        ::close (ends[0]);
        ::close (ends[1]);
    }

    // Whole frames received so far: type and payload.
    std::vector<std::pair<int, std::string>> frames()
    {
        char buffer[65536];
        for (;;)
        {
            const auto n = ::recv (ends[1], buffer, sizeof (buffer), MSG_DONTWAIT);
            if (n <= 0)
                break;
            inbox.append (buffer, static_cast<size_t> (n));
        }

        std::vector<std::pair<int, std::string>> result;
        while (inbox.size() >= 9)
        {
            const auto length = mvxbridge::protocol::readU32 (reinterpret_cast<const uint8_t*> (inbox.data()) + 5);
            if (inbox.size() < 9 + length)
                break;
            result.emplace_back (static_cast<uint8_t> (inbox[4]), inbox.substr (9, length));
            inbox.erase (0, 9 + length);
        }
        return result;
    }

    BridgeProcessor& processor;
    int ends[2] {};
    std::string inbox;
};

juce::AudioPlayHead::PositionInfo position (double bpm, double ppq, int numerator = 4, int denominator = 4, bool playing = true)
{
    juce::AudioPlayHead::PositionInfo info;
    info.setBpm (bpm);
    info.setPpqPosition (ppq);
    info.setTimeSignature (juce::AudioPlayHead::TimeSignature { numerator, denominator });
    info.setIsPlaying (playing);
    return info;
}

struct HostBlock
{
    HostBlock (double rate = 44100.0)
    {
        useTemporaryStateFolder();
        processor.sender.stop();
        processor.prepareToPlay (rate, 512);
        processor.setPlayHead (&playHead);
        midi.ensureSize (4096);
    }

    ~HostBlock() { processor.setPlayHead (nullptr); }

    void run()
    {
        processor.processBlock (audio, midi);
    }

    // One pass of the sender 2 ms after the previous one.
    void tick()
    {
        clock += 2'000'000;
        processor.sendDue (clock);
    }

    // A pass late enough for every queued message to be due.
    void sendAll() { processor.sendDue (DueThread::now() + 1'000'000'000); }

    BridgeProcessor processor;
    TestPlayHead playHead;
    juce::AudioBuffer<float> audio { 2, 512 };
    juce::MidiBuffer midi;
    int64_t clock = DueThread::now();
};
} // namespace

TEST (DawTransport, TheSnapshotIsTheBeatTheListenerHearsWithBarsFromTheSignature)
{
    HostBlock host;
    ASSERT_EQ (host.processor.getLatencySamples(), 2646);
    host.playHead.info = position (120.0, 8.0);
    host.run();

    EXPECT_NEAR (host.processor.transport.beat.load(), 7.88, 1.0e-12);
    EXPECT_EQ (host.processor.transport.tempo.load(), 120.0);
    EXPECT_TRUE (host.processor.transport.playing.load());
    EXPECT_FALSE (host.processor.transport.stampValid.load()) << "nothing plays, so no phone time";
    EXPECT_EQ (host.processor.transport.sequence.load() % 2, 0);
    EXPECT_GT (host.processor.transport.sequence.load(), 0);
    EXPECT_EQ (host.processor.hostBeat.load(), 8.0);

    struct Signature
    {
        int numerator, denominator, beatsPerBar;
    };
    for (const auto s : { Signature { 6, 8, 3 }, { 3, 4, 3 }, { 2, 2, 4 }, { 1, 16, 1 }, { 7, 8, 3 }, { 12, 8, 6 }, { 64, 4, 32 } })
    {
        host.playHead.info = position (120.0, 8.0, s.numerator, s.denominator);
        host.run();
        EXPECT_EQ (host.processor.transport.beatsPerBar.load(), s.beatsPerBar) << s.numerator << "/" << s.denominator;
    }
}

TEST (DawTransport, NoPlayHeadOrNoTempoSendsNothing)
{
    struct Case
    {
        const char* name;
        std::function<void (TestPlayHead&)> set;
    };
    const Case cases[] = {
        { "no position", [] (TestPlayHead& h)
          { h.present = false; } },
        { "no tempo", [] (TestPlayHead& h)
          { h.info = {}; h.info.setPpqPosition (4.0); } },
        { "no position in beats", [] (TestPlayHead& h)
          { h.info = {}; h.info.setBpm (100.0); } },
        { "tempo 0", [] (TestPlayHead& h)
          { h.info = position (0.0, 4.0); } },
        { "infinite tempo", [] (TestPlayHead& h)
          { h.info = position (std::numeric_limits<double>::infinity(), 4.0); } },
        { "tempo NaN", [] (TestPlayHead& h)
          { h.info = position (std::numeric_limits<double>::quiet_NaN(), 4.0); } },
        { "position NaN", [] (TestPlayHead& h)
          { h.info = position (120.0, std::numeric_limits<double>::quiet_NaN()); } },
        { "position infinite", [] (TestPlayHead& h)
          { h.info = position (120.0, -std::numeric_limits<double>::infinity()); } },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        HostBlock host;
        WiredConnection wire (host.processor);
        c.set (host.playHead);
        for (int i = 0; i < 5; ++i)
            host.run();
        for (int i = 0; i < 60; ++i)
            host.tick();

        EXPECT_EQ (host.processor.transport.sequence.load(), 0);
        EXPECT_EQ (host.processor.hostTempo.load(), 0.0);
        EXPECT_TRUE (wire.frames().empty());
    }
}

TEST (DawTransport, OneMessageEvery50MsWhileFollowingAndSwitchedOnOnlyAFreshSnapshotGoesOut)
{
    HostBlock host;
    WiredConnection wire (host.processor);
    host.playHead.info = position (96.0, 3.0, 6, 8, true);
    host.run();

    // Ticks 1, 26 and 51 send: passes 2 ms apart, one message every 50 ms.
    std::vector<int> sentAt;
    for (int tick = 1; tick <= 60; ++tick)
    {
        host.tick();
        if (! wire.frames().empty())
            sentAt.push_back (tick);
    }
    EXPECT_EQ (sentAt, (std::vector<int> { 1, 26, 51 }));

    host.processor.followTransport.store (false);
    for (int tick = 0; tick < 200; ++tick)
        host.tick();
    EXPECT_TRUE (wire.frames().empty());

    // The DAW moved on while not following; the snapshot still holds the old place, so
    // switching on sends nothing until a block has taken the play head again, then at once.
    host.playHead.info = position (100.0, 7.0, 6, 8, false);
    host.processor.followTransport.store (true);
    for (int tick = 0; tick < 30; ++tick)
        host.tick();
    EXPECT_TRUE (wire.frames().empty());

    host.run();
    host.tick();
    const auto frames = wire.frames();
    ASSERT_EQ (frames.size(), 1u);
    EXPECT_EQ (frames[0].first, 17);
    const auto& payload = frames[0].second;
    ASSERT_EQ (payload.size(), 26u);
    const auto* bytes = reinterpret_cast<const uint8_t*> (payload.data());
    EXPECT_EQ (bytes[0], 0) << "stopped, no valid stamp";
    EXPECT_EQ (bytes[1], 3);
    EXPECT_EQ (mvxbridge::protocol::readF64 (bytes + 2), 100.0);
    EXPECT_NEAR (mvxbridge::protocol::readF64 (bytes + 10), 7.0 - 2646.0 / 44100.0 * 100.0 / 60.0, 1.0e-12);
}

// An LV2 host such as Ardour: tempo, frame, bar and signature in the first block only (it sends
// a position when something changes), none afterwards (JUCE's wrapper forgets it every run).
TEST (DawTransport, AHostSendingFrameAndTempoWithoutBeatsIsFollowedAcrossBlocks)
{
    HostBlock host (48000.0);
    WiredConnection wire (host.processor);
    juce::AudioPlayHead::PositionInfo info;
    info.setBpm (120.0);
    info.setTimeInSamples (96000);
    info.setBarCount (1);
    info.setTimeSignature (juce::AudioPlayHead::TimeSignature { 3, 4 });
    info.setIsPlaying (true);
    host.playHead.info = info;
    host.run();
    host.playHead.present = false;

    std::vector<double> beats;
    for (int block = 0; block < 40; ++block)
    {
        host.run();
        for (int tick = 0; tick < 25; ++tick)
            host.tick();
        for (const auto& [type, payload] : wire.frames())
        {
            ASSERT_EQ (type, 17);
            ASSERT_EQ (payload.size(), 26u);
            const auto* bytes = reinterpret_cast<const uint8_t*> (payload.data());
            EXPECT_EQ (bytes[1], 3) << "beats per bar";
            EXPECT_EQ (mvxbridge::protocol::readF64 (bytes + 2), 120.0);
            beats.push_back (mvxbridge::protocol::readF64 (bytes + 10));
        }
    }

    // Block k + 1 starts 512 (k + 1) samples after frame 96000; the phone hears it 2880 later.
    ASSERT_GE (beats.size(), 30u);
    const double quarterPerSample = 120.0 / 60.0 / 48000.0;
    EXPECT_NEAR (beats.back(), 4.0 + (40 * 512 - 2880) * quarterPerSample, 1.0e-9);
    for (size_t i = 1; i < beats.size(); ++i)
        EXPECT_GT (beats[i], beats[i - 1]);
    EXPECT_NEAR (host.processor.hostBeat.load(), 4.0 + 40 * 512 * quarterPerSample, 1.0e-9);
}

TEST (DawTransport, NotFollowingLeavesTheSnapshotButStillShowsThePlayHead)
{
    HostBlock host;
    host.processor.followTransport.store (false);
    host.playHead.info = position (140.0, 2.0);
    host.run();
    EXPECT_EQ (host.processor.transport.sequence.load(), 0);
    EXPECT_EQ (host.processor.hostTempo.load(), 140.0);
    EXPECT_TRUE (host.processor.hostPlaying.load());
}

TEST (DawTransport, TheSenderSleepsWithoutAPhoneUntilASessionWakesIt)
{
    HostBlock host;
    host.playHead.info = position (120.0, 4.0);
    host.run();
    const auto now = DueThread::now();
    EXPECT_GE (host.processor.sendDue (now) - now, 1'000'000'000) << "no phone: nothing is due for a second";

    // The sender thread goes to sleep for that second; the session's start wakes it, and the
    // transport goes out long before it would have woken by itself.
    host.processor.startSender();
    std::this_thread::sleep_for (std::chrono::milliseconds (50));
    WiredConnection wire (host.processor, false);
    const auto woken = std::chrono::steady_clock::now();
    host.processor.connection.onConnected();
    ASSERT_TRUE (linktest::waitFor ([&]
                                    { return ! wire.frames().empty(); },
                                    2000));
    EXPECT_LT (std::chrono::steady_clock::now() - woken, std::chrono::milliseconds (500));
    host.processor.sender.stop();
}

TEST (DawMidi, NotesAndControllersGoOutInOneFrameOtherMessagesNever)
{
    HostBlock host;
    WiredConnection wire (host.processor);

    host.midi.addEvent (juce::MidiMessage::noteOn (10, 36, (uint8_t) 100), 3);
    host.midi.addEvent (juce::MidiMessage::programChange (1, 5), 10);
    host.midi.addEvent (juce::MidiMessage::pitchWheel (1, 9000), 11);
    host.midi.addEvent (juce::MidiMessage::controllerEvent (2, 7, 64), 20);
    host.midi.addEvent (juce::MidiMessage::noteOff (10, 36), 200);
    host.run();
    EXPECT_TRUE (host.midi.isEmpty()) << "the host's MIDI does not pass through";

    host.sendAll();
    const auto frames = wire.frames();
    ASSERT_EQ (frames.size(), 1u);
    EXPECT_EQ (frames[0].first, 11);
    EXPECT_EQ (frames[0].second, std::string ("\x99\x24\x64\xb1\x07\x40\x89\x24\x00", 9));

    // Nothing queued: no frame. Not connected: the queue is emptied all the same, and the
    // sender sleeps until a session starts.
    host.sendAll();
    EXPECT_TRUE (wire.frames().empty());
    host.processor.connection.state.store (mvxbridge::Connection::Connecting);
    host.midi.addEvent (juce::MidiMessage::noteOn (1, 60, (uint8_t) 90), 0);
    host.run();
    const auto now = DueThread::now();
    EXPECT_GE (host.processor.sendDue (now) - now, 1'000'000'000);
    EXPECT_EQ (host.processor.dawMidi.size(), 0);
    host.processor.connection.state.store (mvxbridge::Connection::Connected);
    host.sendAll();
    EXPECT_TRUE (wire.frames().empty());
}

TEST (DawMidi, EachMessageLeavesAtItsPlaceInTheBlockOneBlockAndAMarginLater)
{
    HostBlock host; // 512-sample blocks at 44.1 kHz
    WiredConnection wire (host.processor);
    const int64_t delay = std::llround (512 / 44100.0 * 1.0e9) + BridgeProcessor::sendMarginNs;

    host.midi.addEvent (juce::MidiMessage::noteOn (10, 36, (uint8_t) 100), 0);
    host.midi.addEvent (juce::MidiMessage::noteOff (10, 36), 441);
    host.midi.addEvent (juce::MidiMessage::controllerEvent (1, 7, 10), 441);
    const auto before = DueThread::now();
    host.run();
    const auto after = DueThread::now();

    const auto first = host.processor.dawMidi.nextDue();
    ASSERT_TRUE (first.has_value());
    EXPECT_GE (*first, before + delay);
    EXPECT_LE (*first, after + delay);

    // Before its time nothing goes out, and the sender wakes for it; 441 samples later the
    // next two leave together, 10 ms after the first.
    EXPECT_EQ (host.processor.sendDue (*first - 1), *first);
    EXPECT_TRUE (wire.frames().empty());
    EXPECT_EQ (host.processor.sendDue (*first), *first + 10'000'000);
    auto frames = wire.frames();
    ASSERT_EQ (frames.size(), 1u);
    EXPECT_EQ (frames[0].second, std::string ("\x99\x24\x64", 3));
    host.processor.sendDue (*first + 10'000'000);
    frames = wire.frames();
    ASSERT_EQ (frames.size(), 1u);
    EXPECT_EQ (frames[0].second, std::string ("\x89\x24\x00\xb0\x07\x0a", 6));
}

TEST (DawMidi, AFullQueueDropsTheRestOfTheBlock)
{
    HostBlock host;
    for (int i = 0; i < 1100; ++i)
        host.midi.addEvent (juce::MidiMessage::controllerEvent (1, 1, i & 127), i % 512);
    host.run();
    EXPECT_EQ (host.processor.dawMidi.size(), MidiSchedule::capacity - 1);
}

TEST (DawMidi, ANoteFromTheDawReachesPhoneSimWithinMilliseconds)
{
    PhoneSim sim;
    HostBlock host;
    host.processor.startSender();
    host.processor.connection.connect (sim.phone());
    ASSERT_TRUE (linktest::waitFor ([&]
                                    { return host.processor.connection.state.load() == mvxbridge::Connection::Connected; }));

    host.midi.addEvent (juce::MidiMessage::noteOn (10, 38, (uint8_t) 127), 0);
    host.midi.addEvent (juce::MidiMessage::programChange (10, 3), 1);
    const auto sent = juce::Time::getMillisecondCounterHiRes();
    host.run();

    ASSERT_TRUE (linktest::waitFor ([&]
                                    { return ! sim.received ("DawMidi").empty(); },
                                    2000));
    const auto arrived = juce::Time::getMillisecondCounterHiRes();
    const auto frames = sim.received ("DawMidi");
    ASSERT_EQ (frames.size(), 1u);
    EXPECT_EQ (frames[0].getProperty ("payload", {}).toString(), "99267f");
    // Sent one block and the margin after the block (about 16 ms here); the rest is the
    // loopback and the phone's log write, so allow for a loaded machine.
    EXPECT_LT (arrived - sent, 100.0);
    host.processor.connection.disconnect();
}

TEST (DawTransport, StampsStayValidWhilePlayoutHoldsMoreThanAFewHundredMilliseconds)
{
    // Safe latency, the phone's 5 ms packets, and a burst that leaves about 0.57 s buffered (just
    // under the catch-up at 0.61 s): every block's snapshot still carries the phone's time.
    PhoneFeed feed;
    TestPlayHead head;
    head.info = position (120.0, 0.0);
    feed.processor.setPlayHead (&head);
    feed.processor.latencyIndex = 2;
    feed.processor.applyLatency();

    const std::vector<float> samples (static_cast<size_t> (240 * 12), 0.1f);
    const auto feedMs = [&] (int milliseconds)
    {
        for (int i = 0; i < milliseconds / 5; ++i, feed.fed += 240)
            feed.handle (mvxbridge::MessageType::Audio, linktest::audioPayload (feed.stampOf (static_cast<double> (feed.fed)), 240, samples));
    };

    feedMs (200);
    for (int i = 0; i < 10 && feed.processor.stream.blockStart < 0.0; ++i)
        feed.block (false);
    ASSERT_GE (feed.processor.stream.blockStart, 0.0);
    for (int i = 0; i < 5; ++i) // past the lane lag behind the first stamp
    {
        feedMs (10);
        feed.block (false);
    }
    ASSERT_TRUE (feed.processor.transport.stampValid.load());
    feedMs (380);

    // Playout takes the excess out in short steps; for these blocks it still holds well over
    // the 320 ms that 64 stamps of 5 ms packets once covered.
    int valid = 0;
    for (int i = 0; i < 25; ++i)
    {
        feedMs (10);
        feed.block (false);
        const double buffered = static_cast<double> (feed.fed) - feed.processor.stream.readPosition.load();
        ASSERT_GT (buffered, 0.4 * PhoneFeed::rate) << "still buffered, no catch-up";
        valid += feed.processor.transport.stampValid.load() ? 1 : 0;
    }
    EXPECT_EQ (valid, 25);
    feed.processor.setPlayHead (nullptr);
}
