/*
 * Tests how the bridge processor picks, retries and shares a phone on its housekeeping ticks, and
 * how its timer prepares capture, takes up a requested scene and logs output layouts. Each test
 * builds one or more Housekeeping fixtures, drives the processor by calling connectAutomatically,
 * claimPhoneInUse or timerCallback by hand, and waits on the connection's atomic state. Phones
 * come from PhoneSim, or are given a closed port so that connecting fails. The tests count twelve
 * ticks as three seconds, so each tick stands for 250 ms.
 */
#include "editor/PluginEditor.h"
#include "tests/SyncSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

using namespace synctest;
using mvxbridge::Connection;

namespace
{
// Wraps one processor for a test and disconnects it when the fixture is destroyed, so tests can
// hold several and drop them one at a time.
struct Housekeeping
{
    Housekeeping()
    {
        // The processor member is already constructed when this runs. The layout log test asserts
        // that the log then lives under this temporary folder.
        useTemporaryStateFolder();
        processor.sender.stop();
    }

    // Erasing an instance in the several-instances test relies on this disconnect to free the
    // phone for the others.
    ~Housekeeping() { processor.connection.disconnect(); }

    bool settles()
    {
        // True once the state leaves both Connecting and Idle within 5000 ms, whatever state that
        // is. False on timeout, which the callers turn into a failed assertion.
        return linktest::waitFor ([this]
                                  {
                                      const auto s = processor.connection.state.load();
                                      return s != Connection::Connecting && s != Connection::Idle; },
                                  5000);
    }

    BridgeProcessor processor;
};

} // namespace

TEST (AutomaticConnect, TheOnlyPhoneOrTheRememberedOneIsConnectedAtTheFirstTick)
{
    PhoneSim sim;
    // Only here to make a second candidate. Its closed port means it could never connect anyway.
    const mvxbridge::Phone other { "Other phone", "127.0.0.1", closedPort(), -1 };

    {
        Housekeeping h;
        h.processor.connectAutomatically ({ sim.phone ("Desk phone") });
        ASSERT_TRUE (h.settles());
        EXPECT_EQ (h.processor.connection.state.load(), Connection::Connected);
    }
    {
        Housekeeping h;
        h.processor.connectAutomatically ({ other, sim.phone ("Desk phone") });
        // With more than one phone and no remembered name, nothing is tried and no holdoff is
        // started.
        EXPECT_EQ (h.processor.connection.state.load(), Connection::Idle) << "two phones and no name: nothing";
        EXPECT_EQ (h.processor.reconnectHoldoff, 0);

        h.processor.phoneName = "Desk phone";
        h.processor.connectAutomatically ({ other, sim.phone ("Desk phone") });
        ASSERT_TRUE (h.settles());
        EXPECT_EQ (h.processor.connection.phone(), sim.phone ("Desk phone"));
    }
    {
        Housekeeping h;
        // A name that is only a prefix of the phone's name does not select it.
        h.processor.phoneName = "Desk";
        h.processor.connectAutomatically ({ sim.phone ("Desk phone") });
        EXPECT_EQ (h.processor.connection.state.load(), Connection::Idle) << "names match exactly";
    }
}

TEST (AutomaticConnect, AFailedPhoneIsRetriedEightTicksLaterARefusingOneNever)
{
    Housekeeping h;
    const mvxbridge::Phone unreachable { "Gone", "127.0.0.1", closedPort(), -1 };

    h.processor.connectAutomatically ({ unreachable });
    ASSERT_TRUE (h.settles());
    ASSERT_EQ (h.processor.connection.state.load(), Connection::Failed);

    // The phone is back, but the next attempt waits out its 2 s.
    PhoneSim sim;
    // Eight ticks of 250 ms make the 2 s wait after a failure. During them the phone is back but
    // no attempt is made.
    for (int tick = 1; tick <= 8; ++tick)
    {
        h.processor.connectAutomatically ({ sim.phone ("Gone") });
        EXPECT_EQ (h.processor.connection.state.load(), Connection::Failed) << "tick " << tick;
    }
    h.processor.connectAutomatically ({ sim.phone ("Gone") });
    EXPECT_TRUE (linktest::waitFor ([&]
                                    { return h.processor.connection.state.load() == Connection::Connected; }));
    // The holdoff still reads 8 after the retry that connected.
    EXPECT_EQ (h.processor.reconnectHoldoff, 8);

    // The simulator ends the session at once with a goodbye code. The connection reports that as
    // Refused.
    PhoneSim refusing ({ "--goodbye-after", "0", "--goodbye-code", "1" });
    h.processor.connection.connect (refusing.phone());
    ASSERT_TRUE (linktest::waitFor ([&]
                                    { return h.processor.connection.state.load() == Connection::Refused; },
                                    5000));
    // Thirty ticks later the session count is unchanged, so a refusing phone is never knocked at
    // again.
    const auto refusedSessions = h.processor.connection.sessionCount.load();
    for (int tick = 0; tick < 30; ++tick)
        h.processor.connectAutomatically ({ refusing.phone() });
    EXPECT_EQ (h.processor.connection.sessionCount.load(), refusedSessions);
    EXPECT_EQ (h.processor.connection.state.load(), Connection::Refused);
}

TEST (AutomaticConnect, OneOfSeveralInstancesPlaysTheOnlyPhoneTheOthersSayItIsInUseAndTakeOverWhenItGoes)
{
    // phone-sim serves one session at a time and leaves the next one waiting unwelcomed, as a
    // phone playing into one DAW does.
    PhoneSim sim;
    const auto phone = sim.phone ("Desk phone");
    for (const int count : { 2, 4 })
    {
        std::vector<std::unique_ptr<Housekeeping>> instances;
        for (int i = 0; i < count; ++i)
            instances.push_back (std::make_unique<Housekeeping>());
        // One housekeeping tick of every instance, in the order the message thread runs them.
        auto tick = [&]
        {
            for (auto& h : instances)
            {
                // Claiming comes before connecting in every instance's tick. Waiting instances
                // must see the playing one's claim before they decide whether to connect.
                h->processor.claimPhoneInUse();
                h->processor.connectAutomatically ({ phone });
            }
        };
        auto connected = [&]
        {
            return std::count_if (instances.begin(), instances.end(), [] (const auto& h)
                                  { return h->processor.connection.state.load() == Connection::Connected; });
        };
        auto othersSayWhy = [&] (const std::string& why)
        {
            for (const auto& h : instances)
            {
                auto& p = h->processor;
                if (p.connection.state.load() == Connection::Connected)
                    continue;
                EXPECT_EQ (p.connection.state.load(), Connection::Idle) << why;
                // A zero session count shows the waiting instances learned the phone was busy from
                // the claim, not by trying it.
                EXPECT_EQ (p.connection.sessionCount.load(), 0) << why << ": it never knocked at the busy phone";
                EXPECT_EQ (p.phoneInUse, "Desk phone") << why;
                // The status text names the phone from the instance's phoneInUse.
                const auto line = bridgeui::statusLine (p.connection.state.load(), false, true, true, {}, {}, p.phoneInUse);
                EXPECT_EQ (line.text, "Desk phone is in use by another Moravex Bridge in this DAW") << why;
            }
        };

        // Three seconds of ticks: past the 2 s after which a failed attempt would be retried.
        for (int t = 0; t < 12; ++t)
        {
            // Only the first tick waits for a connection. The other eleven check that none of the
            // waiting instances retries after 2 s.
            tick();
            if (t == 0)
                ASSERT_TRUE (linktest::waitFor ([&]
                                                { return connected() == 1; },
                                                5000));
        }
        EXPECT_EQ (connected(), 1) << count << " instances";
        othersSayWhy (std::to_string (count) + " instances");

        // The playing instance is removed: one of the others connects, the rest still wait.
        instances.erase (std::find_if (instances.begin(), instances.end(), [] (const auto& h)
                                       { return h->processor.connection.state.load() == Connection::Connected; }));
        // The erase above destroyed the playing fixture and disconnected it. One tick is then
        // enough for another instance to connect.
        tick();
        ASSERT_TRUE (linktest::waitFor ([&]
                                        { return connected() == 1; },
                                        5000))
            << "nobody took the phone over";
        for (int t = 0; t < 4; ++t)
            tick();
        EXPECT_EQ (connected(), 1);
        // With four instances, two are still waiting after the takeover, and both still name the
        // phone as in use.
        if (count > 2)
            for (const auto& h : instances)
                if (h->processor.connection.state.load() != Connection::Connected)
                    EXPECT_EQ (h->processor.phoneInUse, "Desk phone");
    }
}

TEST (AutomaticConnect, TheTimerPreparesTheCaptureHistoryOnceConnected)
{
    PhoneSim sim;
    Housekeeping h;
    h.processor.prepareToPlay (44100.0, 512);
    // Before any phone is connected, the timer leaves the recorder unprepared.
    h.processor.timerCallback();
    EXPECT_FALSE (h.processor.recorder.ready.load()) << "no phone yet";

    h.processor.connection.connect (sim.phone());
    ASSERT_TRUE (h.settles());
    h.processor.timerCallback();
    EXPECT_TRUE (h.processor.recorder.ready.load());
    EXPECT_EQ (h.processor.recorder.sampleRate, 44100.0);

    // Once the recorder is prepared, a new host rate passed to prepareToPlay reaches it directly.
    h.processor.prepareToPlay (48000.0, 512);
    EXPECT_EQ (h.processor.recorder.sampleRate, 48000.0);
}

TEST (SetPickup, ASetThePhoneSentAfterTheRequestBecomesTheSavedScene)
{
    Housekeeping h;
    // Counts only notifications that report a non-parameter state change. Saving the scene must
    // raise exactly one.
    struct Listener : juce::AudioProcessorListener
    {
        void audioProcessorParameterChanged (juce::AudioProcessor*, int, float) override {}
        void audioProcessorChanged (juce::AudioProcessor*, const ChangeDetails& d) override { stateChanges += d.nonParameterStateChanged ? 1 : 0; }
        int stateChanges = 0;
    } listener;
    h.processor.addListener (&listener);

    const std::string set = "{\"bpm\": 120, \"name\": \"Set \xc3\xa9\"}";
    // Frame type 7 carries the set. With no request pending, the timer keeps none of it.
    h.processor.connection.handleFrame (7, reinterpret_cast<const uint8_t*> (set.data()), set.size());

    h.processor.timerCallback();
    EXPECT_TRUE (h.processor.scene.isEmpty()) << "nobody asked for it";

    // The request records the current scene version. The set received before it therefore does not
    // answer it; only a later frame does.
    h.processor.sceneRequest = h.processor.connection.sceneVersion.load();
    h.processor.timerCallback();
    EXPECT_TRUE (h.processor.scene.isEmpty()) << "the answer has not come yet";

    h.processor.connection.handleFrame (7, reinterpret_cast<const uint8_t*> (set.data()), set.size());
    h.processor.timerCallback();
    EXPECT_EQ (h.processor.scene, juce::String::fromUTF8 (set.data(), (int) set.size()));
    // Taking up the answer clears the request to -1, so the same set is not taken twice.
    EXPECT_EQ (h.processor.sceneRequest, -1);
    EXPECT_EQ (listener.stateChanges, 1);
    h.processor.removeListener (&listener);
}

TEST (LayoutLog, OneLinePerChangeNamingEveryOutput)
{
    const auto log = BridgeProcessor::layoutLogFile();
    ASSERT_TRUE (log.isAChildOf (useTemporaryStateFolder())) << "tests never write into the real home";
    // Deleted first so that only the lines this test causes are counted.
    log.deleteFile();

    Housekeeping h;
    auto layout = h.processor.getBusesLayout();
    // From bus 1 on, only Drums is stereo and the rest are disabled. Bus 0, Main, keeps its
    // default layout.
    for (int b = 1; b < layout.outputBuses.size(); ++b)
        layout.outputBuses.getReference (b) = b == 1 ? juce::AudioChannelSet::stereo() : juce::AudioChannelSet::disabled();
    ASSERT_TRUE (h.processor.setBusesLayout (layout));

    // Enabling bus 4, One Shots, is the second change. It yields the second line, where only One
    // Shots differs.
    layout.outputBuses.getReference (4) = juce::AudioChannelSet::stereo();
    ASSERT_TRUE (h.processor.setBusesLayout (layout));

    const auto text = log.loadFileAsString();
    juce::StringArray lines;
    lines.addTokens (text, "\r\n", "");
    lines.removeEmptyStrings();
    ASSERT_EQ (lines.size(), 2) << text;
    EXPECT_TRUE (text.endsWith ("\r\n"));
    // Two lines with one CR each: removing every CR must shorten the text by exactly 2.
    EXPECT_EQ (text.removeCharacters ("\r").length(), text.length() - 2) << "every line ends in CR LF";

    EXPECT_TRUE (lines[0].contains ("  Unknown Undefined  outputs on: "));
    EXPECT_TRUE (lines[0].endsWith ("outputs on: Main=on Drums=on Loops A=off Loops B=off One Shots=off FX=off"));
    EXPECT_TRUE (lines[1].endsWith ("outputs on: Main=on Drums=on Loops A=off Loops B=off One Shots=on FX=off"));
}
