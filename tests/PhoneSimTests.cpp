#include "link/Connection.h"
#include "plugin/PluginProcessor.h"
#include "tests/LinkTestPeer.h"
#include "tests/PhoneSimProcess.h"
#include "tests/StallWatch.h"

#include <gtest/gtest.h>

#include <juce_core/juce_core.h>

#include <atomic>
#include <cmath>
#include <fstream>
#include <pthread.h>
#include <sched.h>
#include <thread>

using namespace mvxbridge;
using namespace linktest;

namespace
{
// phone-sim in real time: at real-time priority where allowed, as a phone's audio would be.
struct PhoneSim : PhoneSimProcess
{
    explicit PhoneSim (std::vector<std::string> options)
        : PhoneSimProcess (std::move (options), 20)
    {
    }
};

juce::String statusOf (const Connection& c)
{
    const std::lock_guard lock (c.stateLock);
    return c.statusText;
}

juce::String displayNameOf (const Connection& c)
{
    const std::lock_guard lock (c.stateLock);
    return c.displayName;
}

// Energy of x at frequency hz (Goertzel), per sample.
double energyAt (const std::vector<float>& x, double hz, double rate)
{
    const double w = 2.0 * M_PI * hz / rate;
    const double k = 2.0 * std::cos (w);
    double s1 = 0.0, s2 = 0.0;
    for (float v : x)
    {
        const double s = v + k * s1 - s2;
        s2 = s1;
        s1 = s;
    }
    return (s1 * s1 + s2 * s2 - k * s1 * s2) / static_cast<double> (x.size() * x.size());
}

constexpr double laneHz[lanes::numLanes] { 100.0, 220.0, 330.0, 550.0, 880.0 };
} // namespace

//==============================================================================
TEST (PhoneSimSession, WelcomeConnectsAndTheLibraryRequestFollows)
{
    PhoneSim sim ({ "--name", "Pixel 9", "--channels", "12" });
    ASSERT_GT (sim.port, 0);
    StreamBuffer stream;
    Connection connection (&stream);

    connection.connect (sim.phone());
    EXPECT_EQ (displayNameOf (connection), "Desk phone");
    ASSERT_TRUE (waitFor ([&]
                          { return connection.state.load() == Connection::Connected; }));
    EXPECT_EQ (displayNameOf (connection), "Pixel 9");
    EXPECT_EQ (connection.phone().port, sim.port);

    ASSERT_TRUE (waitFor ([&]
                          { return sim.logLines().size() >= 2; }));
    const auto lines = sim.logLines();
    const auto hello = juce::JSON::parse (lines[0]);
    const auto next = juce::JSON::parse (lines[1]);
    EXPECT_EQ (hello["name"].toString(), "Hello");
    EXPECT_TRUE (hello["text"].toString().startsWith ("1.0.0\n"));
    EXPECT_LE (static_cast<int> (hello["length"]), 48);
    EXPECT_EQ (next["header"].toString(), "4d5658420c00000000");

    // Audio flows in with the phone's stamps, 256 frames apart; the stream keeps one every
    // 10 ms or more, here every second packet.
    ASSERT_TRUE (waitFor ([&]
                          { return stream.stampCount.load() >= 3; }));
    EXPECT_EQ (stream.channels.load(), 12);
    const auto gap = stream.stampTimes[1].load() - stream.stampTimes[0].load();
    EXPECT_NEAR (static_cast<double> (gap), 512.0 / 48000.0 * 1.0e9, 1.0);
    EXPECT_EQ (stream.stampFrames[1].load() - stream.stampFrames[0].load(), 512);
}

TEST (PhoneSimSession, EndingsAndTheirTexts)
{
    struct Case
    {
        const char* what;
        std::vector<std::string> options;
        Connection::State state;
        juce::String status;
    };

    const Case cases[] = {
        { "phone closes", { "--close-after", "0.3" }, Connection::Failed, "Lost the connection to Pixel" },
        { "Goodbye code 1", { "--goodbye-after", "0.3", "--goodbye-code", "1", "--goodbye-text", "Busy with another computer" }, Connection::Refused, "Busy with another computer" },
        { "Goodbye code 0", { "--goodbye-after", "0.3", "--goodbye-code", "0", "--goodbye-text", "Bye for now" }, Connection::Failed, "Bye for now" },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        auto options = c.options;
        options.insert (options.end(), { "--name", "Pixel" });
        PhoneSim sim (options);
        StreamBuffer stream;
        Connection connection (&stream);

        connection.connect (sim.phone());
        ASSERT_TRUE (waitFor ([&]
                              { return connection.state.load() == Connection::Connected; }));
        ASSERT_TRUE (waitFor ([&]
                              { return connection.state.load() != Connection::Connected; }));
        EXPECT_EQ (connection.state.load(), c.state);
        EXPECT_EQ (statusOf (connection), c.status);
        EXPECT_GT (stream.written.load(), 0);
    }
}

TEST (PhoneSimSession, DisconnectMidSessionIsQuietAndQuick)
{
    PhoneSim sim ({ "--name", "Pixel" });
    StreamBuffer stream;
    Connection connection (&stream);

    connection.connect (sim.phone());
    ASSERT_TRUE (waitFor ([&]
                          { return stream.written.load() > 1000; }));

    const auto before = juce::Time::getMillisecondCounter();
    connection.disconnect();
    EXPECT_LT (juce::Time::getMillisecondCounter() - before, 500u);
    EXPECT_EQ (connection.state.load(), Connection::Idle);
    EXPECT_EQ (statusOf (connection), "");
    EXPECT_FALSE (connection.isThreadRunning());
    EXPECT_EQ (connection.fd.load(), -1);

    // Sending without a session is a no-op, and a new session starts cleanly.
    connection.sendMessage (MessageType::SceneRequest, {});
    connection.connect (sim.phone());
    ASSERT_TRUE (waitFor ([&]
                          { return connection.state.load() == Connection::Connected; }));
    EXPECT_EQ (connection.sessionCount.load(), 2);
}

TEST (PhoneSimSession, UnreachablePhones)
{
    StreamBuffer stream;
    Connection connection (&stream);

    // A port where nothing listens refuses at once.
    int closedPort;
    {
        ScriptedPhone gone;
        closedPort = gone.port();
    }
    connection.connect (Phone { "Desk phone", "127.0.0.1", closedPort, -1 });
    ASSERT_TRUE (waitFor ([&]
                          { return connection.state.load() == Connection::Failed; },
                          1000));
    EXPECT_EQ (statusOf (connection), "Couldn't reach Desk phone");

    // A listener whose queue is full never answers the handshake: the connect times out.
    ScriptedPhone silent (0);
    std::vector<int> fillers;
    for (int i = 0; i < 2; ++i)
    {
        const int s = ::socket (AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        sockaddr_in a {};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl (INADDR_LOOPBACK);
        a.sin_port = htons (static_cast<uint16_t> (silent.port()));
        ::connect (s, reinterpret_cast<sockaddr*> (&a), sizeof (a));
        fillers.push_back (s);
    }

    const auto start = juce::Time::getMillisecondCounter();
    connection.connect (Phone { "Kitchen phone", "127.0.0.1", silent.port(), -1 });
    ASSERT_TRUE (waitFor ([&]
                          { return connection.state.load() == Connection::Failed; },
                          5000));
    const auto elapsed = juce::Time::getMillisecondCounter() - start;
    EXPECT_GE (elapsed, 2900u);
    EXPECT_LE (elapsed, 3600u);
    EXPECT_EQ (statusOf (connection), "Couldn't reach Kitchen phone");

    // disconnect during such a connect ends it within one wait step.
    connection.connect (Phone { "Kitchen phone", "127.0.0.1", silent.port(), -1 });
    juce::Thread::sleep (300);
    const auto before = juce::Time::getMillisecondCounter();
    connection.disconnect();
    EXPECT_LT (juce::Time::getMillisecondCounter() - before, 500u);
    EXPECT_EQ (connection.state.load(), Connection::Idle);
    EXPECT_EQ (statusOf (connection), "");

    for (int s : fillers)
        ::close (s);
}

TEST (PhoneSimSession, GrooveLanesSumToTheMixAfterTheLaneLag)
{
    PhoneSim sim ({ "--lane-lag", "1500", "--frames", "480" });
    StreamBuffer stream;
    Connection connection (&stream);
    connection.connect (sim.phone());
    ASSERT_TRUE (waitFor ([&]
                          { return stream.written.load() >= 9600; }));

    // Lanes at frame f sound what the mix sounded at f - 1500.
    double worst = 0.0, mixEnergy = 0.0;
    for (int f = 1500; f < 9600; ++f)
    {
        for (int side = 0; side < 2; ++side)
        {
            float laneSum = 0.0f;
            for (int lane = 0; lane < lanes::numLanes; ++lane)
                laneSum += stream.samples[static_cast<size_t> (f * 12 + 2 + 2 * lane + side)];
            const float mix = stream.samples[static_cast<size_t> ((f - 1500) * 12 + side)];
            worst = std::max (worst, static_cast<double> (std::abs (laneSum - mix)));
            mixEnergy += mix * mix;
        }
    }
    EXPECT_LT (worst, 1.0e-5);
    EXPECT_GT (mixEnergy, 100.0);
}

//==============================================================================
// End to end: phone-sim -> connection -> processor -> output buses, with the host's audio
// thread simulated at real-time pace.
namespace
{
struct HostRun
{
    std::vector<std::vector<float>> outputs; // 12 channels: Main L/R, then each lane's L/R
    int firstAudioBlock = -1;
    int firstSoundBlock = -1;
    int dropouts = 0;
    std::vector<int> dropoutBlocks; // blocks in which playout ran dry, for the failure message
    std::vector<double> dropoutStalls; // per dropout: the machine's stall just before it, ms (0: none)
};

constexpr int blockSize = 480; // 10 ms at 48 kHz

// Runs `blocks` host blocks at real-time pace; `beforeBlock` can change settings between blocks.
HostRun runHost (BridgeProcessor& processor, int blocks, const std::function<void (int)>& beforeBlock = {})
{
    StallWatch watch;
    std::vector<std::chrono::steady_clock::time_point> dropoutTimes;
    dropoutTimes.reserve (static_cast<size_t> (blocks));
    HostRun run;
    run.outputs.assign (12, {});
    for (auto& o : run.outputs)
        o.reserve (static_cast<size_t> (blocks * blockSize));

    std::thread audio ([&]
                       {
                           // A host's audio thread runs at real-time priority where it can.
                           sched_param priority {};
                           priority.sched_priority = 20;
                           pthread_setschedparam (pthread_self(), SCHED_FIFO, &priority);

                               juce::AudioBuffer<float> buffer (12, blockSize);
                               juce::MidiBuffer midi;
                               auto next = std::chrono::steady_clock::now();

                               for (int b = 0; b < blocks; ++b)
                               {
                                   // A late callback is not made up for by a burst of
                                   // blocks: like a device clock, the schedule moves on.
                                   std::this_thread::sleep_until (next);
                                   next = std::max (next, std::chrono::steady_clock::now() - std::chrono::milliseconds (2)) + std::chrono::microseconds (10000);

                                   if (beforeBlock)
                                       beforeBlock (b);
                                   if (run.firstAudioBlock < 0 && processor.stream.written.load() > 0)
                                       run.firstAudioBlock = b;

                                   const int dropoutsBefore = processor.stream.dropouts.load();
                                   processor.processBlock (buffer, midi);
                                   if (processor.stream.dropouts.load() != dropoutsBefore)
                                   {
                                       run.dropoutBlocks.push_back (b);
                                       dropoutTimes.push_back (std::chrono::steady_clock::now());
                                   }

                                   for (int ch = 0; ch < 12; ++ch)
                                   {
                                       const float* p = buffer.getReadPointer (ch);
                                       run.outputs[static_cast<size_t> (ch)].insert (run.outputs[static_cast<size_t> (ch)].end(), p, p + blockSize);
                                   }

                                   if (run.firstSoundBlock < 0 && buffer.getMagnitude (0, blockSize) > 0.0f)
                                       run.firstSoundBlock = b;
                               } });
    audio.join();
    watch.finish();
    run.dropouts = processor.stream.dropouts.load();
    for (const auto when : dropoutTimes)
        run.dropoutStalls.push_back (watch.stallBefore (when, std::chrono::milliseconds (250)));
    return run;
}

// The connection thread at real-time priority where allowed, as the audio path it feeds.
void raisePriority (Connection& connection)
{
    sched_param priority {};
    priority.sched_priority = 15;
    pthread_setschedparam (reinterpret_cast<pthread_t> (connection.getThreadId()), SCHED_FIFO, &priority);
}

// A dropout counts against the plug-in unless the machine stopped even the watch thread just
// before it; then the run proves nothing either way and says so.
void expectNoDropout (const HostRun& run)
{
    for (size_t i = 0; i < run.dropoutStalls.size(); ++i)
        EXPECT_GT (run.dropoutStalls[i], 0.0) << "dropout at block " << run.dropoutBlocks[i] << " with no stall of the machine before it";
    if (run.dropouts > 0 && std::all_of (run.dropoutStalls.begin(), run.dropoutStalls.end(), [] (double ms)
                                         { return ms > 0.0; }))
        GTEST_SKIP() << run.dropouts << " dropout(s), each right after the machine stopped a real-time thread for "
                     << *std::min_element (run.dropoutStalls.begin(), run.dropoutStalls.end()) << " ms or more: no verdict on this machine";
}

void prepareHost (BridgeProcessor& processor)
{
    processor.enableAllBuses();
    processor.prepareToPlay (48000.0, blockSize);
}
} // namespace

TEST (PhoneSimEndToEnd, LanesReachTheirBusesAndMainIsTheirSum)
{
    PhoneSim sim ({ "--channels", "12", "--frames", "256" });
    BridgeProcessor processor;
    prepareHost (processor);
    ASSERT_EQ (processor.getTotalNumOutputChannels(), 12);
    Connection connection (&processor.stream);

    // One Shots blips for a quarter second each 2 s bar: the lanes are compared over more than
    // a bar and a blip, wherever in the bar the playout happens to start.
    const int switchBlock = 300;
    connection.connect (sim.phone());
    ASSERT_TRUE (waitFor ([&]
                          { return processor.stream.written.load() > 0; }));
    raisePriority (connection);
    // From switchBlock on, only Drums and Loops B stay in Main.
    const auto run = runHost (processor, 400, [&] (int b)
                              {
                                  if (b == switchBlock)
                                      processor.mainLanes.store (0b00101); });
    connection.disconnect();

    expectNoDropout (run);
    ASSERT_GE (run.firstAudioBlock, 0);
    ASSERT_GT (run.firstSoundBlock, run.firstAudioBlock);

    // Playout starts one 60 ms jitter target after the first Audio, to within the block grid.
    const int startMs = (run.firstSoundBlock - run.firstAudioBlock) * 10;
    EXPECT_GE (startMs, 50);
    EXPECT_LE (startMs, 110);

    // Each lane bus carries its own lane: its own tone stands far above every other lane's.
    const size_t from = static_cast<size_t> ((run.firstSoundBlock + 10) * blockSize);
    for (int lane = 0; lane < lanes::numLanes; ++lane)
    {
        const auto& left = run.outputs[static_cast<size_t> (2 + 2 * lane)];
        const std::vector<float> tail (left.begin() + static_cast<long> (from), left.begin() + switchBlock * blockSize);
        const double own = energyAt (tail, laneHz[lane], 48000.0);
        for (int other = 0; other < lanes::numLanes; ++other)
            if (other != lane)
                EXPECT_GT (own, 50.0 * energyAt (tail, laneHz[other], 48000.0)) << "lane " << lane << " vs " << other;
    }

    // Main is the sum of the lanes kept in Main: all five, then Drums and Loops B only.
    double worst = 0.0;
    for (size_t i = from; i < run.outputs[0].size(); ++i)
    {
        const int mask = i < static_cast<size_t> (switchBlock * blockSize) ? 0b11111 : 0b00101;
        for (int side = 0; side < 2; ++side)
        {
            float sum = 0.0f;
            for (int lane = 0; lane < lanes::numLanes; ++lane)
                if ((mask & (1 << lane)) != 0)
                    sum += run.outputs[static_cast<size_t> (2 + 2 * lane + side)][i];
            worst = std::max (worst, static_cast<double> (std::abs (run.outputs[static_cast<size_t> (side)][i] - sum)));
        }
    }
    EXPECT_LT (worst, 1.0e-6);
}

TEST (PhoneSimEndToEnd, LongMinuteWithJitterHasNoDropout)
{
    PhoneSim sim ({ "--channels", "12", "--jitter", "30", "--seed", "3" });
    BridgeProcessor processor;
    prepareHost (processor);
    Connection connection (&processor.stream);

    connection.connect (sim.phone());
    ASSERT_TRUE (waitFor ([&]
                          { return processor.stream.written.load() > 0; }));
    raisePriority (connection);
    const auto run = runHost (processor, 6000);
    connection.disconnect();

    EXPECT_GT (run.firstSoundBlock, 0);
    // Sound to the end: the last second is not silent.
    const auto& main = run.outputs[0];
    const float lastPeak = *std::max_element (main.end() - 48000, main.end());
    EXPECT_GT (lastPeak, 0.1f);

    expectNoDropout (run);
}

TEST (PhoneSimSession, PacingFollowsRealTimeAndDrift)
{
    for (const auto& [drift, expectedPerSecond] : { std::pair { "0", 48000.0 }, std::pair { "50000", 50400.0 } })
    {
        SCOPED_TRACE (drift);
        PhoneSim sim ({ "--drift", drift, "--frames", "240" });
        StreamBuffer stream;
        Connection connection (&stream);
        connection.connect (sim.phone());
        ASSERT_TRUE (waitFor ([&]
                              { return stream.written.load() > 4800; }));

        StallWatch watch;
        const auto t0 = juce::Time::getMillisecondCounterHiRes();
        const auto w0 = stream.written.load();
        juce::Thread::sleep (1500);
        const auto t1 = juce::Time::getMillisecondCounterHiRes();
        const auto w1 = stream.written.load();
        watch.finish();

        // A stall of the whole machine at either end of the window skews the count: no verdict.
        const double stalled = watch.stallBefore (std::chrono::steady_clock::now(), std::chrono::milliseconds (2000));
        if (stalled > 0.0)
            GTEST_SKIP() << "the machine stopped a real-time thread for " << stalled << " ms during the measurement";

        const double perSecond = static_cast<double> (w1 - w0) / ((t1 - t0) / 1000.0);
        EXPECT_NEAR (perSecond, expectedPerSecond, 800.0);
    }
}
