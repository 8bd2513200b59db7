#include "tests/SyncSupport.h"

#include <gtest/gtest.h>

#include <limits>
#include <sys/socket.h>

using namespace synctest;

namespace
{
// The phone end of a socket pair standing in for a connected session, so each 2 ms tick's
// frames can be counted exactly.
struct WiredConnection
{
    explicit WiredConnection (BridgeProcessor& p)
        : processor (p)
    {
        ::socketpair (AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends);
        processor.connection.fd.store (ends[0]);
        processor.connection.state.store (mvxbridge::Connection::Connected);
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
        processor.juce::HighResolutionTimer::stopTimer();
        processor.prepareToPlay (rate, 512);
        processor.setPlayHead (&playHead);
        midi.ensureSize (4096);
    }

    ~HostBlock() { processor.setPlayHead (nullptr); }

    void run()
    {
        processor.processBlock (audio, midi);
    }

    BridgeProcessor processor;
    TestPlayHead playHead;
    juce::AudioBuffer<float> audio { 2, 512 };
    juce::MidiBuffer midi;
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
            host.processor.hiResTimerCallback();

        EXPECT_EQ (host.processor.transport.sequence.load(), 0);
        EXPECT_EQ (host.processor.hostTempo.load(), 0.0);
        EXPECT_TRUE (wire.frames().empty());
    }
}

TEST (DawTransport, OneMessageEvery50MsWhileFollowingAndTheFirstAtOnceWhenSwitchedOn)
{
    HostBlock host;
    WiredConnection wire (host.processor);
    host.playHead.info = position (96.0, 3.0, 6, 8, true);
    host.run();

    // Ticks 1, 26 and 51 send: one message per 25 ticks of 2 ms.
    std::vector<int> sentAt;
    for (int tick = 1; tick <= 60; ++tick)
    {
        host.processor.hiResTimerCallback();
        if (! wire.frames().empty())
            sentAt.push_back (tick);
    }
    EXPECT_EQ (sentAt, (std::vector<int> { 1, 26, 51 }));

    host.processor.followTransport.store (false);
    for (int tick = 0; tick < 200; ++tick)
        host.processor.hiResTimerCallback();
    EXPECT_TRUE (wire.frames().empty());

    host.processor.followTransport.store (true);
    host.processor.hiResTimerCallback();
    const auto frames = wire.frames();
    ASSERT_EQ (frames.size(), 1u);
    EXPECT_EQ (frames[0].first, 17);
    const auto& payload = frames[0].second;
    ASSERT_EQ (payload.size(), 26u);
    const auto* bytes = reinterpret_cast<const uint8_t*> (payload.data());
    EXPECT_EQ (bytes[0], 1) << "playing, no valid stamp";
    EXPECT_EQ (bytes[1], 3);
    EXPECT_EQ (mvxbridge::protocol::readF64 (bytes + 2), 96.0);
    EXPECT_NEAR (mvxbridge::protocol::readF64 (bytes + 10), 3.0 - 2646.0 / 44100.0 * 96.0 / 60.0, 1.0e-12);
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

    host.processor.hiResTimerCallback();
    const auto frames = wire.frames();
    ASSERT_EQ (frames.size(), 1u);
    EXPECT_EQ (frames[0].first, 11);
    EXPECT_EQ (frames[0].second, std::string ("\x99\x24\x64\xb1\x07\x40\x89\x24\x00", 9));

    // Nothing queued: no frame. Not connected: the queue is emptied all the same.
    host.processor.hiResTimerCallback();
    EXPECT_TRUE (wire.frames().empty());
    host.processor.connection.state.store (mvxbridge::Connection::Connecting);
    host.midi.addEvent (juce::MidiMessage::noteOn (1, 60, (uint8_t) 90), 0);
    host.run();
    host.processor.hiResTimerCallback();
    EXPECT_EQ (host.processor.hostMidi.getNumReady(), 0);
    host.processor.connection.state.store (mvxbridge::Connection::Connected);
    host.processor.hiResTimerCallback();
    EXPECT_TRUE (wire.frames().empty());
}

TEST (DawMidi, AFullQueueDropsTheRestOfTheBlock)
{
    HostBlock host;
    for (int i = 0; i < 1100; ++i)
        host.midi.addEvent (juce::MidiMessage::controllerEvent (1, 1, i & 127), i % 512);
    host.run();
    EXPECT_EQ (host.processor.hostMidi.getNumReady(), BridgeProcessor::hostMidiCapacity - 1);
}

TEST (DawMidi, ANoteFromTheDawReachesPhoneSimWithinMilliseconds)
{
    PhoneSim sim;
    HostBlock host;
    host.processor.juce::HighResolutionTimer::startTimer (BridgeProcessor::sendTickMs);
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
    // Queued by the block, sent on the next 2 ms tick; the rest is the loopback and the
    // phone's log write, so allow for a loaded machine.
    EXPECT_LT (arrived - sent, 100.0);
    host.processor.connection.disconnect();
}
