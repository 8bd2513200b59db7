// A phone or network that misbehaves: hostile frames, a phone that vanishes, stops reading or
// never welcomes us, a name lookup that hangs, wild samples. Every stop must stay prompt.

#include "link/Connection.h"
#include "plugin/PluginProcessor.h"
#include "tests/LinkTestPeer.h"
#include "tests/PhoneSimProcess.h"
#include "tests/StallWatch.h"

#include <gtest/gtest.h>

#include <juce_core/juce_core.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <limits>

using namespace mvxbridge;
using namespace linktest;

namespace
{
using Clock = std::chrono::steady_clock;

// The bound every stop in this file must meet, after the machine's own stalls are subtracted: a
// disconnect, or a processor's destruction.
constexpr double promptMs = 300.0;

// Uses the steady clock, so a wall-clock change during a test can't shorten or stretch a
// measurement.
double millisecondsSince (Clock::time_point start)
{
    return std::chrono::duration<double, std::milli> (Clock::now() - start).count();
}

// How long `f` took, and how much of that the machine itself stood still (a VM stall is no
// verdict on the code).
struct Timed
{
    // Wall time of the whole call, in fractional milliseconds.
    double ms = 0.0;
    // The part of that same window that StallWatch reports as the machine standing still.
    double stalledMs = 0.0;

    // Within `limit`, once the machine's own stalls are taken out.
    bool within (double limit) const { return ms - stalledMs < limit; }
};

// The watch exists before `start` and is finished after `end`, so its record covers the whole
// window that stalledWithin is then asked about. For example, a call of 420 ms with 150 ms stalled
// counts as 270 ms and passes a 300 ms limit.
template <typename Fn>
Timed timed (Fn&& f)
{
    StallWatch watch;
    const auto start = Clock::now();
    f();
    const auto end = Clock::now();
    watch.finish();
    return { std::chrono::duration<double, std::milli> (end - start).count(), watch.stalledWithin (start, end) };
}

// Reads statusText only while holding stateLock, and returns it as a std::string.
std::string statusOf (Connection& c)
{
    const std::lock_guard lock (c.stateLock);
    return c.statusText.toStdString();
}

// Builds the long runs of brackets that make up the hostile payloads below.
std::string repeated (char c, size_t n)
{
    return std::string (n, c);
}

// A host that plays at 120 beats per minute, so that the transport goes to the phone.
struct PlayingHead : juce::AudioPlayHead
{
    // Reports a playing transport at 120 bpm from position 0 on every call.
    juce::Optional<PositionInfo> getPosition() const override
    {
        PositionInfo info;
        info.setBpm (120.0);
        info.setPpqPosition (0.0);
        info.setIsPlaying (true);
        return info;
    }
};

// Prints a measured time for a person reading the log; it asserts nothing.
void report (const char* what, double ms)
{
    std::printf ("[measured] %s: %.0f ms\n", what, ms);
}
} // namespace

//==============================================================================
TEST (PhoneFaults, JsonNestingIsBoundedHoweverItsStringsAreQuoted)
{
    // Each would recurse millions of levels deep in the parser: the guard must read strings
    // exactly as the parser does, including single-quoted ones and escaped quotes.
    const size_t deep = protocol::maxPayload - 64;
    // The first five cases hide a quote or stray brackets ahead of a long run of `[`: a
    // single-quoted string holding a double quote, an escaped double quote, a single-quoted string
    // with an escaped single quote, a string full of `]`, and bare `]` before the run. The last
    // case is 33 levels, one more than the 32 that still read. The `- 64` leaves room for each
    // prefix within maxPayload.
    const std::string hostile[] = {
        "['\"', " + repeated ('[', deep),
        "[\"\\\"\", " + repeated ('[', deep),
        "[{\"id\": '\\'\"', \"title\": " + repeated ('[', deep),
        "[\"]]]]]]]]]]\", " + repeated ('[', deep),
        "]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]" + repeated ('[', deep),
        repeated ('[', 33) + repeated (']', 33),
    };

    // The connection is never connected; handleFrame is fed directly, as if each frame had
    // arrived.
    StreamBuffer stream;
    Connection connection (&stream);
    for (const auto& payload : hostile)
    {
        SCOPED_TRACE (payload.substr (0, 40));
        // Each payload goes in as every list-bearing type, and handleFrame must still return true
        // for each of them.
        for (const auto type : { MessageType::LoopsList, MessageType::MidiList, MessageType::FileStart })
            EXPECT_TRUE (connection.handleFrame (static_cast<uint8_t> (type), reinterpret_cast<const uint8_t*> (payload.data()), payload.size()));
        // A refused list leaves both lists empty rather than half read.
        EXPECT_TRUE (connection.myLoops.empty());
        EXPECT_TRUE (connection.myMidi.empty());
    }

    // Brackets and quotes inside strings of either kind are text, and real lists still read.
    const std::string tricky = R"([{"id": "a'[[", "title": 'say "[{"'}, {"id": "b\"]]", "title": "x"}])";
    // Two entries whose strings, in both quote styles, carry brackets and quotes; reading exactly
    // two proves these are not counted as nesting or as the end of a string.
    connection.handleFrame (static_cast<uint8_t> (MessageType::LoopsList), reinterpret_cast<const uint8_t*> (tricky.data()), tricky.size());
    ASSERT_EQ (connection.myLoops.size(), 2u);
    EXPECT_EQ (connection.myLoops[0].id, "a'[[");
    EXPECT_EQ (connection.myLoops[0].title, "say \"[{\"");
    EXPECT_EQ (connection.myLoops[1].id, "b\"]]");

    // Thirty-two nested arrays form one top-level array with a single element, so one item is
    // expected; the 33-level case above gives none.
    const std::string nested32 = repeated ('[', 32) + repeated (']', 32);
    connection.handleFrame (static_cast<uint8_t> (MessageType::LoopsList), reinterpret_cast<const uint8_t*> (nested32.data()), nested32.size());
    EXPECT_EQ (connection.myLoops.size(), 1u) << "32 levels are still read";
}

TEST (PhoneFaults, NumbersTooLongForTheParserAreRefusedAndOrdinaryOnesRead)
{
    // The parser adds up a number's whole part in 64 bits and its exponent in 32: 19 and 10
    // digits and more would overflow them.
    const auto list = [] (const std::string& number)
    { return "[{\"id\": \"a\", \"title\": \"x\", \"n\": " + number + "}]"; };
    // Each pair is a number and the item count expected. A whole part of 19 or more digits (22
    // threes, 19 nines) is refused, while 18 nines read. A fraction is not limited (29 digits
    // read). Exponents of 10 or more digits are refused, 9 digits read, and `2E-400` reads even
    // though it is far below any double.
    const std::pair<std::string, size_t> cases[] = {
        { "3333333333333333333333", 0 },
        { "-9999999999999999999", 0 },
        { "12345678901234567890.5", 0 },
        { "1.5e1234567890", 0 },
        { "2E-12345678901234", 0 },
        { "7e+99999999999", 0 },
        { "999999999999999999", 1 },
        { "0.12345678901234567890123456789", 1 },
        { "1.5e123456789", 1 },
        { "2E-400", 1 },
    };
    StreamBuffer stream;
    Connection connection (&stream);
    for (const auto& [number, items] : cases)
    {
        const auto payload = list (number);
        connection.handleFrame (static_cast<uint8_t> (MessageType::LoopsList), reinterpret_cast<const uint8_t*> (payload.data()), payload.size());
        EXPECT_EQ (connection.myLoops.size(), items) << number;
        // Resets the list between cases, so each case starts empty and a refused payload can't
        // show the previous case's item.
        const std::string empty = "[]";
        connection.handleFrame (static_cast<uint8_t> (MessageType::LoopsList), reinterpret_cast<const uint8_t*> (empty.data()), empty.size());
    }
    // Digits inside strings are text.
    const auto quoted = list ("\"12345678901234567890123\"");
    // Twenty-three digits inside quotes are a string value, so the one entry reads.
    connection.handleFrame (static_cast<uint8_t> (MessageType::LoopsList), reinterpret_cast<const uint8_t*> (quoted.data()), quoted.size());
    EXPECT_EQ (connection.myLoops.size(), 1u);
}

TEST (PhoneFaults, AHostileListOnTheWireLeavesTheSessionStreaming)
{
    // The file holds one complete wire frame whose payload opens with a quoted `"` and then nearly
    // maxPayload `[`; the simulated phone sends it as-is.
    const auto file = juce::File::createTempFile ("frame");
    const auto payload = "['\"', " + repeated ('[', protocol::maxPayload - 16);
    {
        std::ofstream out (file.getFullPathName().toStdString(), std::ios::binary);
        out << frame (static_cast<uint8_t> (MessageType::LoopsList), payload);
    }

    PhoneSimProcess sim ({ "--send-frame", file.getFullPathName().toStdString() });
    StreamBuffer stream;
    Connection connection (&stream);
    connection.connect (sim.phone());

    ASSERT_TRUE (waitFor ([&]
                          { return connection.state.load() == Connection::Connected; }));
    // `written` counts sample frames, as the sample test below shows (10 floats in stereo give 5),
    // so this asks for more than 48000 further frames within 5 s after the hostile list.
    const auto before = stream.written.load();
    ASSERT_TRUE (waitFor ([&]
                          { return stream.written.load() > before + 48000; },
                          5000))
        << "audio stops after the hostile list";
    EXPECT_EQ (connection.state.load(), Connection::Connected);

    // The disconnect is timed only after streaming has been confirmed, so this is a stop from a
    // live session.
    const auto stop = timed ([&]
                             { connection.disconnect(); });
    EXPECT_TRUE (stop.within (promptMs)) << stop.ms << " ms";
    report ("disconnect after a hostile list", stop.ms);
    file.deleteFile();
}

//==============================================================================
TEST (PhoneFaults, APhoneThatFallsSilentIsLostAndAMutePeerIsUnreachable)
{
    struct Case
    {
        const char* name;
        std::vector<std::string> options;
        std::string status;
        double noticeMs; // what the link promises after the fault starts
        // When the fault begins, counted from the connect call: a stall set one second into the
        // session, or at once for a phone that never welcomes.
        double faultAtMs;
    };
    const Case cases[] = {
        { "stops reading and sending", { "--stall-after", "1" }, "Lost the connection to Phone Sim", Connection::silentPhoneMs, 1000.0 },
        { "never welcomes", { "--welcome", "no" }, "Couldn't reach Desk phone", Connection::welcomeWaitMs, 0.0 },
    };

    // Both at once: the waits overlap.
    std::vector<std::unique_ptr<PhoneSimProcess>> sims;
    // The buffers and connections are held through unique_ptr, because each Connection keeps a
    // pointer to its StreamBuffer, and a vector of values would move them as it grows.
    std::vector<std::unique_ptr<StreamBuffer>> streams;
    std::vector<std::unique_ptr<Connection>> connections;
    for (const auto& c : cases)
    {
        sims.push_back (std::make_unique<PhoneSimProcess> (c.options));
        streams.push_back (std::make_unique<StreamBuffer>());
        connections.push_back (std::make_unique<Connection> (streams.back().get()));
    }

    // One origin for both connections, so their waits run side by side and are timed alike.
    const auto start = Clock::now();
    for (size_t i = 0; i < connections.size(); ++i)
        connections[i]->connect (sims[i]->phone());

    // A value of −1 means not yet failed. The first poll that sees Failed latches the time, and
    // later polls keep it, for up to 12 s in all.
    std::vector<double> noticed (connections.size(), -1.0);
    waitFor ([&]
             {
                 bool all = true;
                 for (size_t i = 0; i < connections.size(); ++i)
                 {
                     if (noticed[i] < 0.0 && connections[i]->state.load() == Connection::Failed)
                         noticed[i] = millisecondsSince (start);
                     all = all && noticed[i] >= 0.0;
                 }
                 return all; },
             12000);

    for (size_t i = 0; i < connections.size(); ++i)
    {
        const auto& c = cases[i];
        SCOPED_TRACE (c.name);
        ASSERT_GE (noticed[i], 0.0) << "never noticed";
        EXPECT_EQ (statusOf (*connections[i]), c.status);
        // For example, a failure seen at 4200 ms with the fault at 1000 ms gives 3200 ms, which
        // must lie at or above the promise minus 50 ms and below the promise plus 1500 ms.
        const double after = noticed[i] - c.faultAtMs;
        EXPECT_GE (after, c.noticeMs - 50.0);
        EXPECT_LT (after, c.noticeMs + 1500.0);
        std::printf ("[measured] %s: noticed %.0f ms after the fault\n", c.name, after);

        // A connection that has already failed must still stop promptly.
        const auto stop = timed ([&]
                                 { connections[i]->disconnect(); });
        EXPECT_TRUE (stop.within (promptMs)) << stop.ms << " ms";
        report ("disconnect after it", stop.ms);
    }
}

//==============================================================================
TEST (PhoneFaults, APhoneThatStopsReadingNeverHoldsUpASenderAndIsLost)
{
    // A small receive buffer at the phone fills quickly; the phone keeps streaming audio, so
    // only the send side shows the fault.
    PhoneSimProcess sim ({ "--deaf-after", "0.3", "--receive-buffer", "4096" });
    StreamBuffer stream;
    Connection connection (&stream);
    connection.connect (sim.phone());
    ASSERT_TRUE (waitFor ([&]
                          { return connection.state.load() == Connection::Connected; }));
    // Waits past the phone's `--deaf-after 0.3`, so it has stopped reading before the sends begin.
    std::this_thread::sleep_for (std::chrono::milliseconds (500));

    const std::string big (1 << 20, 'x');
    int accepted = 0;
    bool refused = false;
    double slowest = 0.0;
    Clock::time_point lastAccepted;
    // Sends up to 64 messages of 1 MiB each, stopping at the first that sendMessage refuses.
    for (int i = 0; i < 64 && ! refused; ++i)
    {
        bool sent = false;
        const auto call = timed ([&]
                                 { sent = connection.sendMessage (MessageType::SceneLoad, big); });
        // The slowest single call, with stalls removed; any call taking long would mean
        // sendMessage waited on the socket.
        slowest = std::max (slowest, call.ms - call.stalledMs);
        // Remembers when the last message went into the queue, as the origin for the loss timing
        // below.
        if (sent)
            ++accepted, lastAccepted = Clock::now();
        refused = ! sent;
    }
    EXPECT_TRUE (refused) << "the queue has no bound";
    // With 1 MiB messages, `accepted` is the number of MiB queued; it may exceed maxQueuedBytes by
    // at most 16 MiB.
    EXPECT_LE (static_cast<size_t> (accepted) * big.size(), Connection::maxQueuedBytes + (16u << 20));
    EXPECT_LT (slowest, 100.0) << "a send waited on the network";
    report ("slowest send to a phone that stopped reading", slowest);

    // The frames wait; the phone takes nothing: lost, as if it had dropped off the network.
    ASSERT_TRUE (waitFor ([&]
                          { return connection.state.load() == Connection::Failed; },
                          Connection::stalledSendMs + 3000));
    EXPECT_EQ (statusOf (connection), "Lost the connection to Phone Sim");
    // Measured from the last accepted send, because that is when the queue stopped being able to
    // drain.
    report ("lost after the last frame was queued", millisecondsSince (lastAccepted));
    // Even an empty message is refused once the connection has failed.
    EXPECT_FALSE (connection.sendMessage (MessageType::LibraryRequest, {})) << "sends fail once lost";

    const auto stop = timed ([&]
                             { connection.disconnect(); });
    EXPECT_TRUE (stop.within (promptMs)) << stop.ms << " ms";
    report ("disconnect after a phone stopped reading", stop.ms);
}

TEST (PhoneFaults, ClosingAProjectWhoseTimerSendsToAPhoneThatStoppedReadingIsPrompt)
{
    PhoneSimProcess sim ({ "--deaf-after", "0.3", "--receive-buffer", "4096" });
    // Held through unique_ptr, so the processor's destruction can be timed on its own through
    // reset().
    auto processor = std::make_unique<BridgeProcessor>();
    processor->connection.connect (sim.phone());
    ASSERT_TRUE (waitFor ([&]
                          { return processor->connection.state.load() == Connection::Connected; }));

    // The sender keeps sending DawTransport into the full stream.
    PlayingHead head;
    // A playing head is set before the blocks are processed.
    processor->setPlayHead (&head);
    processor->prepareToPlay (48000.0, 480);
    juce::AudioBuffer<float> audio (2, 480);
    juce::MidiBuffer midi;
    const std::string big (1 << 20, 'x');
    // Fills the queue with scenes until a send is refused, running a block between sends so the
    // transport path also sends into the blocked stream.
    while (processor->connection.sendMessage (MessageType::SceneLoad, big))
        processor->processBlock (audio, midi);
    std::this_thread::sleep_for (std::chrono::milliseconds (200));

    // Destroying the processor tears down its connection while the send queue is full and the
    // phone reads nothing; this must still finish within promptMs.
    const auto close = timed ([&]
                              { processor.reset(); });
    EXPECT_TRUE (close.within (promptMs)) << close.ms << " ms";
    report ("processor destroyed with a phone that stopped reading", close.ms);
}

TEST (PhoneFaults, TheNewestTransportReplacesOneThatCouldNotGoOut)
{
    // The test plays the phone itself over a socket, choosing exactly what is read and when.
    ScriptedPhone phone;
    StreamBuffer stream;
    Connection connection (&stream);
    connection.connect ({ "Desk phone", "127.0.0.1", phone.port(), -1 });
    ASSERT_TRUE (phone.accept());
    // Takes the first frame the connection sends, then answers with a Welcome (type 1), which
    // moves the state to Connected.
    ASSERT_TRUE (phone.readFrame().has_value());
    ASSERT_TRUE (phone.send (frame (1, welcomePayload (48000.0, 2, "Desk phone"))));
    ASSERT_TRUE (waitFor ([&]
                          { return connection.state.load() == Connection::Connected; }));

    // More than loopback's socket buffers hold, while the phone reads nothing.
    const std::string big (protocol::maxPayload, 'x');
    // Four frames of maxPayload each are accepted into the queue even though the phone reads none
    // of them.
    for (int i = 0; i < 4; ++i)
        ASSERT_TRUE (connection.sendMessage (MessageType::SceneLoad, big));

    // Ten transports with tempos 100 to 109, all accepted while the scenes ahead of them are still
    // queued.
    for (int i = 0; i < 10; ++i)
    {
        TransportState t;
        t.tempo = 100.0 + i;
        ASSERT_TRUE (connection.sendMessage (MessageType::DawTransport, protocol::dawTransportPayload (t, false)));
    }

    std::vector<double> tempos;
    int scenes = 0;
    // Each read waits up to 2 s; a read that returns nothing ends the loop.
    while (auto f = phone.readFrame (2000))
    {
        if (f->type == static_cast<uint8_t> (MessageType::SceneLoad))
        {
            EXPECT_EQ (f->payload.size(), big.size());
            ++scenes;
        }
        if (f->type == static_cast<uint8_t> (MessageType::DawTransport))
            tempos.push_back (protocol::readF64 (reinterpret_cast<const uint8_t*> (f->payload.data()) + 2));
        // Stops once every scene and at least one transport have arrived.
        if (scenes == 4 && ! tempos.empty())
            break;
    }
    EXPECT_EQ (scenes, 4) << "whole frames, in order";
    // Only the newest transport, at tempo 109, reaches the phone; the nine before it were replaced
    // while they waited.
    EXPECT_EQ (tempos, std::vector<double> { 109.0 });
    connection.disconnect();
}

//==============================================================================
TEST (PhoneFaults, SamplesFromThePhoneReachTheRingFiniteAndInRange)
{
    StreamBuffer stream;
    Connection connection (&stream);
    const auto welcome = welcomePayload (48000.0, 2, "Desk phone");
    // The Welcome sets up the session, so the audio frame that follows is written into the ring.
    connection.handleFrame (1, reinterpret_cast<const uint8_t*> (welcome.data()), welcome.size());

    const float inf = std::numeric_limits<float>::infinity();
    // Each sent value lines up with the expected one below. NaN and both infinities become 0.
    // Values beyond ±4 are clamped to ±4 (1e30 and 4.5), while 3.9 and a negative denormal pass
    // through unchanged.
    const std::vector<float> sent { std::numeric_limits<float>::quiet_NaN(), inf, -inf, 1.0e30f, -1.0e30f, 0.5f, -0.25f, 3.9f, 4.5f, -std::numeric_limits<float>::denorm_min() };
    const std::vector<float> expected { 0.0f, 0.0f, 0.0f, 4.0f, -4.0f, 0.5f, -0.25f, 3.9f, 4.0f, -std::numeric_limits<float>::denorm_min() };
    const auto audio = audioPayload (1, static_cast<uint32_t> (sent.size() / 2), sent);
    ASSERT_TRUE (connection.handleFrame (2, reinterpret_cast<const uint8_t*> (audio.data()), audio.size()));

    // Ten floats in stereo make 5 frames.
    ASSERT_EQ (stream.written.load(), 5);
    // Interleaved sample i belongs to frame i/2 and channel i%2; for example, i = 7 is frame 3,
    // channel 1.
    for (size_t i = 0; i < sent.size(); ++i)
        EXPECT_EQ (stream.samples[(i / 2) * StreamBuffer::numChannels + i % 2], expected[i]) << "sample " << i;
}

TEST (PhoneFaults, APhoneSendingNonFiniteSamplesLeavesTheOutputsFinite)
{
    PhoneSimProcess sim ({ "--bad-samples", "yes" });
    BridgeProcessor processor;
    // The sender is stopped before connecting, so this test drives processBlock itself.
    processor.sender.stop();
    processor.prepareToPlay (48000.0, 480);
    processor.connection.connect (sim.phone());
    ASSERT_TRUE (waitFor ([&]
                          { return processor.connection.state.load() == Connection::Connected; }));

    juce::AudioBuffer<float> audio (2, 480);
    juce::MidiBuffer midi;
    int played = 0, bad = 0;
    float loudest = 0.0f;
    // Runs about 1.5 s of blocks, one every 10 ms or so.
    const auto until = Clock::now() + std::chrono::milliseconds (1500);
    while (Clock::now() < until)
    {
        processor.processBlock (audio, midi);
        for (int c = 0; c < 2; ++c)
            for (int i = 0; i < 480; ++i)
            {
                const float v = audio.getSample (c, i);
                // Non-finite output is counted separately from the peak, so a single NaN can't
                // hide inside the max.
                bad += std::isfinite (v) ? 0 : 1;
                if (std::isfinite (v))
                    loudest = std::max (loudest, std::abs (v));
                played += v != 0.0f ? 1 : 0;
            }
        std::this_thread::sleep_for (std::chrono::milliseconds (10));
    }
    processor.connection.disconnect();

    EXPECT_GT (played, 0) << "nothing was played";
    EXPECT_EQ (bad, 0);
    // The output peak must stay below 8.
    EXPECT_LT (loudest, 8.0f);
}

//==============================================================================
TEST (PhoneFaults, WelcomeRatesOutsideEightToOneNinetyTwoKilohertzAreRefused)
{
    struct Case
    {
        // The rate the Welcome offers.
        double rate;
        // The phone rate expected afterwards; refused offers leave the preset 44100.
        double used;
    };
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // The range is inclusive: 8000 and 192000 are taken, while 7999, 192001, NaN, a negative rate
    // and 0.001 are refused.
    for (const auto c : { Case { 0.001, 44100.0 }, { 7999.0, 44100.0 }, { 192001.0, 44100.0 }, { nan, 44100.0 }, { -48000.0, 44100.0 }, { 8000.0, 8000.0 }, { 192000.0, 192000.0 }, { 96000.0, 96000.0 } })
    {
        SCOPED_TRACE (c.rate);
        StreamBuffer stream;
        stream.phoneRate = 44100.0;
        Connection connection (&stream);
        const auto welcome = welcomePayload (c.rate, 12, "Desk phone");
        connection.handleFrame (1, reinterpret_cast<const uint8_t*> (welcome.data()), welcome.size());
        EXPECT_EQ (stream.phoneRate.load(), c.used);
    }
}

TEST (PhoneFaults, AGoodbyeCrossingOurDisconnectLeavesNoText)
{
    StreamBuffer stream;
    Connection connection (&stream);
    // Raises the same exit flag a disconnect would, without any thread having been started.
    connection.signalThreadShouldExit(); // disconnect() has begun
    // A Goodbye (type 3) whose first byte is 0x01, followed by the phone's text.
    std::string goodbye (1, '\x01');
    goodbye += "Moravex is already playing into another computer";
    // Once the exit has begun, the Goodbye ends handling with false, leaving the status empty and
    // the state Idle.
    EXPECT_FALSE (connection.handleFrame (3, reinterpret_cast<const uint8_t*> (goodbye.data()), goodbye.size()));
    EXPECT_EQ (statusOf (connection), "");
    EXPECT_EQ (connection.state.load(), Connection::Idle);
}

//==============================================================================
// A processor as the host runs it, connected by address, its 250 ms housekeeping driven by the
// test: after each fault the usual retry brings the phone back by itself.
namespace
{
struct TickedProcessor
{
    // Prepares the processor before connecting, and expects connectToAddress to accept the address
    // with an empty reply.
    explicit TickedProcessor (const juce::String& address)
    {
        processor.prepareToPlay (48000.0, 480);
        EXPECT_EQ (processor.connectToAddress (address), "");
        connectedAt = Clock::now();
    }

    // Every ticked processor checks on destruction that its disconnect was prompt.
    ~TickedProcessor()
    {
        const auto stop = timed ([&]
                                 { processor.connection.disconnect(); });
        EXPECT_TRUE (stop.within (promptMs)) << stop.ms << " ms";
    }

    bool connected() const { return processor.connection.state.load() == Connection::Connected; }
    bool failed() const { return processor.connection.state.load() == Connection::Failed; }

    BridgeProcessor processor;
    Clock::time_point connectedAt; // when it was asked to connect
};

// Ticks every processor each 250 ms until `done` holds or `timeoutMs` passes.
bool tickUntil (std::vector<TickedProcessor*> processors, const std::function<bool()>& done, int timeoutMs)
{
    // Each round ticks every processor once, then waits up to 250 ms for `done`. The timeout is
    // only checked at the start of a round, so the call can run up to 250 ms past it.
    const auto start = Clock::now();
    while (millisecondsSince (start) < timeoutMs)
    {
        for (auto* p : processors)
            p->processor.timerCallback();
        if (waitFor (done, 250))
            return true;
    }
    return false;
}
} // namespace

TEST (PhoneFaults, AfterAPhoneFallsSilentStopsReadingOrNeverWelcomesTheProcessorReconnectsByItself)
{
    // The silent phone is away for 4 s (off the network), then takes new sessions again.
    PhoneSimProcess silent ({ "--stall-after", "1", "--stall-for", "4" });
    // The same deaf phone as above, with its small receive buffer.
    PhoneSimProcess deaf ({ "--deaf-after", "0.3", "--receive-buffer", "4096" });
    // Held through unique_ptr, so the phone can be destroyed and started again on the same port.
    auto mute = std::make_unique<PhoneSimProcess> (std::vector<std::string> { "--welcome", "no" });
    const int mutePort = mute->port;

    // One watch over the whole run; its stalls are subtracted from each reconnection time.
    StallWatch watch;
    const auto start = Clock::now();
    TickedProcessor a ("127.0.0.1:" + juce::String (silent.port));
    TickedProcessor b ("127.0.0.1:" + juce::String (deaf.port));
    TickedProcessor c ("127.0.0.1:" + juce::String (mutePort));
    const std::vector<TickedProcessor*> all { &a, &b, &c };
    // Converts a recorded time point into milliseconds since `start`.
    const auto since = [&] (Clock::time_point t)
    { return std::chrono::duration<double, std::milli> (t - start).count(); };

    // The stall starts a second into the session, which the processor sees start at the Welcome.
    double aUp = -1.0, bUp = -1.0;
    // Latches the first time `now` is true and reports whether it has ever been true.
    const auto see = [&] (double& at, bool now)
    {
        if (at < 0.0 && now)
            at = millisecondsSince (start);
        return at >= 0.0;
    };
    // `a` is checked first and on its own, so the `&&` can't skip latching aUp while `b` is still
    // down.
    const auto bothUp = [&]
    {
        const bool aIsUp = see (aUp, a.connected());
        return see (bUp, b.connected()) && aIsUp;
    };
    ASSERT_TRUE (tickUntil (all, bothUp, 5000));
    // The session counts at the first connection; reconnection is judged by a later count going
    // higher.
    const auto aSessions = a.processor.connection.sessionCount.load();
    const auto bSessions = b.processor.connection.sessionCount.load();

    // The deaf phone's receive buffer fills; from the last frame it took, nothing more moves.
    std::this_thread::sleep_for (std::chrono::milliseconds (500));
    const std::string big (1 << 20, 'x');
    // Fills b's queue until a send is refused; from here on, nothing moves to the deaf phone.
    while (b.processor.connection.sendMessage (MessageType::SceneLoad, big))
        ;
    const double bFault = millisecondsSince (start);

    double aLost = -1.0, bLost = -1.0, cFailed = -1.0, cReplaced = -1.0;
    double aBack = -1.0, bBack = -1.0, cBack = -1.0;
    tickUntil (
        all, [&]
        {
                   see (aLost, a.failed());
                   see (bLost, b.failed());
                   // Coming back counts only after a loss and on a newer session, so the first
                   // session can't pass for a reconnection.
                   see (aBack, aLost >= 0.0 && a.connected() && a.processor.connection.sessionCount.load() > aSessions);
                   see (bBack, bLost >= 0.0 && b.connected() && b.processor.connection.sessionCount.load() > bSessions);
                   // The first time c is seen failed, its phone is restarted once, on the same
                   // port, this time answering with a Welcome.
                   if (see (cFailed, c.failed()) && cReplaced < 0.0)
                   {
                       // The phone's app is restarted, on the same port.
                       mute.reset();
                       mute = std::make_unique<PhoneSimProcess> (std::vector<std::string> { "--port", std::to_string (mutePort) });
                       cReplaced = millisecondsSince (start);
                   }
                   see (cBack, cReplaced >= 0.0 && c.connected());
                   return aBack >= 0.0 && bBack >= 0.0 && cBack >= 0.0; },
        20000);
    watch.finish();
    const double stalled = watch.stalledWithin (start, Clock::now());

    ASSERT_EQ (mute->port, mutePort);
    // The stall begins one second into the session, which the processor first sees as Connected.
    const double aFault = aUp + 1000.0;
    struct Row
    {
        const char* fault;
        double onset, noticed, back, promise;
    };
    // The never-welcoming phone is faulty from the start, so its onset is the connect request.
    const Row rows[] = {
        { "stops reading and sending", aFault, aLost, aBack, Connection::silentPhoneMs },
        { "stops reading", bFault, bLost, bBack, Connection::stalledSendMs },
        { "never welcomes", since (c.connectedAt), cFailed, cBack, Connection::welcomeWaitMs },
    };
    constexpr double holdoffMs = 2000.0; // eight housekeeping ticks between attempts
    for (const auto& row : rows)
    {
        SCOPED_TRACE (row.fault);
        ASSERT_GE (row.noticed, 0.0) << "never noticed";
        ASSERT_GE (row.back, 0.0) << "never reconnected";
        std::printf ("[measured] phone %s: noticed %.0f ms, reconnected %.0f ms after the fault\n", row.fault, row.noticed - row.onset, row.back - row.onset);
        // For example, with a 4000 ms promise, reconnection must come within 7500 ms of the onset,
        // stalls excluded.
        EXPECT_LT (row.back - row.onset - stalled, row.promise + holdoffMs + 1500.0);
    }
    std::printf ("[measured] phone restarted after never welcoming: reconnected %.0f ms later\n", cBack - cReplaced);
    // After the restart, the only wait left is one holdoff and a connect.
    EXPECT_LT (cBack - cReplaced - stalled, holdoffMs + 1000.0);
}

//==============================================================================
// A name server that takes queries and never answers: the lookup of a phone's name hangs for
// as long as the resolver's own time-outs allow. It needs a network namespace of its own
// (loopback only, /etc/resolv.conf replaced inside it); the outer test sets one up and runs
// the inner one there.
TEST (PhoneFaults, AHangingNameLookupNeitherDelaysAStopNorHangsTheSession)
{
    // Without the variable, this is the outer run: it builds a namespace and starts this test
    // again inside it.
    if (std::getenv ("MVX_HUNG_RESOLVER") == nullptr)
    {
        const auto self = juce::File::getSpecialLocation (juce::File::currentExecutableFile).getFullPathName().toStdString();
        const auto conf = juce::File::createTempFile ("resolv");
        conf.replaceWithText ("nameserver 127.0.0.1\noptions timeout:5 attempts:2\n");
        const auto hosts = juce::File::createTempFile ("hosts");
        // A hosts file without the phone's name; the inner run later appends it.
        hosts.replaceWithText ("127.0.0.1 localhost\n");
        // In a new mount and network namespace, brings loopback up, binds both files over the
        // system ones, and runs this executable again, filtered to this test and with both
        // variables set.
        const auto command = "unshare --mount --net sh -c 'ip link set lo up && mount --bind " + conf.getFullPathName().toStdString()
                             + " /etc/resolv.conf && mount --bind " + hosts.getFullPathName().toStdString()
                             + " /etc/hosts && MVX_HUNG_RESOLVER=1 MVX_HOSTS=" + hosts.getFullPathName().toStdString() + " exec \"" + self
                             + "\" --gtest_filter=PhoneFaults.AHangingNameLookupNeitherDelaysAStopNorHangsTheSession'";
        // Probes first, so a machine that can't create namespaces skips rather than fails.
        if (std::system ("unshare --mount --net true 2>/dev/null") != 0)
            GTEST_SKIP() << "no network namespaces here";
        // A zero exit status means the inner run passed.
        EXPECT_EQ (std::system (command.c_str()), 0);
        conf.deleteFile();
        hosts.deleteFile();
        return;
    }

    // Inside the namespace: a silent name server on 127.0.0.1:53.
    const int server = ::socket (AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_port = htons (53);
    address.sin_addr.s_addr = htonl (INADDR_LOOPBACK);
    // Bound but never read, so every query sent to it goes unanswered.
    ASSERT_EQ (::bind (server, reinterpret_cast<sockaddr*> (&address), sizeof (address)), 0);

    StreamBuffer stream;
    Connection connection (&stream);
    connection.connect ({ "Desk phone", "desk-phone.example", 47801, -1 });
    std::this_thread::sleep_for (std::chrono::milliseconds (300));
    // 300 ms into the lookup, the connection is still in Connecting.
    ASSERT_EQ (connection.state.load(), Connection::Connecting);
    // The stop is timed while the lookup is still hanging.
    const auto stop = timed ([&]
                             { connection.disconnect(); });
    EXPECT_TRUE (stop.within (promptMs)) << stop.ms << " ms";
    report ("disconnect during a hanging name lookup", stop.ms);

    // Left alone, the attempt gives up by itself and says so.
    const auto start = Clock::now();
    connection.connect ({ "Desk phone", "desk-phone.example", 47801, -1 });
    // Allows two seconds beyond connectTimeoutMs for the attempt to fail by itself.
    ASSERT_TRUE (waitFor ([&]
                          { return connection.state.load() == Connection::Failed; },
                          Connection::connectTimeoutMs + 2000));
    EXPECT_EQ (statusOf (connection), "Couldn't reach Desk phone");
    report ("an unanswered name lookup given up", millisecondsSince (start));

    // A processor keeps trying the remembered name; once the name answers (here from the hosts
    // file, read afresh by every lookup), the phone is back.
    PhoneSimProcess sim;
    const auto lookupStart = Clock::now();
    {
        // Scoped, so the processor's timed disconnect runs before the server socket is closed.
        TickedProcessor p ("desk-phone.example:" + juce::String (sim.port));
        ASSERT_TRUE (tickUntil (
            { &p }, [&]
            { return p.failed(); },
            Connection::connectTimeoutMs + 2000));
        report ("a processor's lookup of a name that hangs given up", millisecondsSince (lookupStart));
        // A processor connected by address names the address, with its port, in its status.
        EXPECT_EQ (statusOf (p.processor.connection), "Couldn't reach desk-phone.example:" + std::to_string (sim.port));

        StallWatch watch;
        const auto answered = Clock::now();
        // MVX_HOSTS is the file bound over /etc/hosts, so appending to it makes the name resolve
        // on the next lookup.
        ASSERT_TRUE (juce::File (std::getenv ("MVX_HOSTS")).appendText ("127.0.0.1 desk-phone.example\n"));
        EXPECT_TRUE (tickUntil (
            { &p }, [&]
            { return p.connected(); },
            5000));
        watch.finish();
        const double back = millisecondsSince (answered);
        report ("reconnected after the name answers again", back);
        // Three seconds, stalls excluded: the 2 s retry plus up to one second for the connect.
        EXPECT_LT (back - watch.stalledWithin (answered, Clock::now()), 2000.0 + 1000.0) << "the 2 s retry and a connect";
    }

    ::close (server);
}
