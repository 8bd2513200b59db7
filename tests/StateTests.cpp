/*
 * Tests BridgeProcessor's saved state, a MoravexBridge XML element stored in JUCE's binary form.
 * They cover its attribute order and defaults, round trips, how out-of-range or missing values are
 * narrowed, how broken data is ignored, and that a live connection survives a load. Instance
 * prepares a processor at 44100 Hz and counts host notifications; values() takes a snapshot of
 * every saved setting plus the reported latency for comparison.
 */
#include "tests/SyncSupport.h"

#include <gtest/gtest.h>

using namespace synctest;

namespace
{
// Counts every audioProcessorChanged call, and separately those that report a latency change.
struct HostView : juce::AudioProcessorListener
{
    void audioProcessorParameterChanged (juce::AudioProcessor*, int, float) override {}
    void audioProcessorChanged (juce::AudioProcessor*, const ChangeDetails& d) override
    {
        latencyChanges += d.latencyChanged ? 1 : 0;
        ++calls;
    }
    int latencyChanges = 0, calls = 0;
};

struct Instance
{
    Instance()
    {
        useTemporaryStateFolder();
        processor.sender.stop();
        processor.prepareToPlay (44100.0, 512);
        // The listener is attached last, so its counts start after setup.
        processor.addListener (&host);
    }
    ~Instance() { processor.removeListener (&host); }

    juce::MemoryBlock save()
    {
        juce::MemoryBlock block;
        processor.getStateInformation (block);
        return block;
    }

    void load (const juce::MemoryBlock& block) { processor.setStateInformation (block.getData(), static_cast<int> (block.getSize())); }

    // Wraps bare attributes in the root element; for example, latency="7" becomes <MoravexBridge
    // latency="7"/> before it is encoded and loaded like a saved block.
    void load (const juce::String& attributes)
    {
        juce::MemoryBlock block;
        const auto xml = juce::parseXML ("<MoravexBridge " + attributes + "/>");
        juce::AudioProcessor::copyXmlToBinary (*xml, block);
        load (block);
    }

    struct Values
    {
        juce::String phone, scene;
        int latency, mainLanes, midiLanes, latencySamples;
        bool follow;
        double laneLag;
        // The defaulted comparison also checks laneLag exactly, as a double.
        bool operator== (const Values&) const = default;
    };

    Values values() const
    {
        return { processor.phoneName, processor.scene, processor.latencyIndex, processor.mainLanes.load(), processor.midiLanes.load(), processor.getLatencySamples(), processor.followTransport.load(), processor.stream.laneLag.load() };
    }

    BridgeProcessor processor;
    HostView host;
};
} // namespace

TEST (SavedState, AFreshInstanceSavesItsDefaultsInOrderAndLoadingThemChangesNothing)
{
    Instance fresh;
    const auto block = fresh.save();
    const auto xml = juce::AudioProcessor::getXmlFromBinary (block.getData(), static_cast<int> (block.getSize()));
    ASSERT_NE (xml, nullptr);
    EXPECT_EQ (xml->getTagName(), "MoravexBridge");

    // The loop compares names by index, so both the order and the count of attributes are fixed.
    const std::vector<std::pair<juce::String, juce::String>> expected {
        { "phone", "" }, { "latency", "1" }, { "followTransport", "1" }, { "scene", "" }, { "mainLanes", "31" }, { "laneLag", "1500.0" }, { "midiLanes", "15" }
    };
    ASSERT_EQ (xml->getNumAttributes(), static_cast<int> (expected.size()));
    for (int i = 0; i < xml->getNumAttributes(); ++i)
    {
        EXPECT_EQ (xml->getAttributeName (i), expected[static_cast<size_t> (i)].first);
        EXPECT_EQ (xml->getAttributeValue (i), expected[static_cast<size_t> (i)].second) << expected[static_cast<size_t> (i)].first;
    }

    const auto before = fresh.values();
    fresh.load (block);
    EXPECT_TRUE (fresh.values() == before);
}

TEST (SavedState, ValuesRoundTripAndOutOfRangeOnesAreNarrowed)
{
    {
        Instance a, b;
        // A non-ASCII name, plus a scene full of quotes, brackets, a newline and XML special
        // characters, must survive attribute escaping unchanged.
        a.processor.phoneName = juce::String::fromUTF8 ("Pixel 8 \xc2\xb7 Studio");
        a.processor.latencyIndex = 2;
        a.processor.applyLatency();
        a.processor.followTransport.store (false);
        a.processor.scene = "{\"set\": [1, 2]}\n<&>";
        a.processor.mainLanes.store (5);
        a.processor.midiLanes.store (9);
        a.processor.stream.laneLag.store (1234.5);
        b.load (a.save());
        EXPECT_TRUE (b.values() == a.values());
        // At 44100 Hz, 1323, 2646 and 5292 samples are 30, 60 and 120 ms.
        EXPECT_EQ (b.processor.getLatencySamples(), 5292);
    }

    struct Case
    {
        const char* attributes;
        int latency, latencySamples, mainLanes, midiLanes;
    };
    // A latency above the range ends up at 2 and one below it at 0, lane masks larger than allowed
    // come back as 31 and 15, and a non-numeric latency gives 0.
    const Case cases[] = {
        { "latency=\"7\"", 2, 5292, 31, 15 },
        { "latency=\"-3\"", 0, 1323, 31, 15 },
        { "mainLanes=\"255\" midiLanes=\"31\"", 1, 2646, 31, 15 },
        { "mainLanes=\"6\" midiLanes=\"2\" latency=\"0\"", 0, 1323, 6, 2 },
        { "latency=\"fast\"", 0, 1323, 31, 15 },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.attributes);
        Instance i;
        // Both masks are set to 1 first, so cases without lane attributes show that loading
        // restores the defaults of 31 and 15.
        i.processor.mainLanes.store (1);
        i.processor.midiLanes.store (1);
        i.load (c.attributes);
        EXPECT_EQ (i.processor.latencyIndex, c.latency);
        EXPECT_EQ (i.processor.getLatencySamples(), c.latencySamples);
        EXPECT_DOUBLE_EQ (i.processor.stream.targetLatencySeconds.load(), BridgeProcessor::latencySeconds[static_cast<size_t> (c.latency)]);
        EXPECT_EQ (i.processor.mainLanes.load(), c.mainLanes);
        EXPECT_EQ (i.processor.midiLanes.load(), c.midiLanes);
        EXPECT_GE (i.host.latencyChanges, 1) << "the host hears of the latency";
    }
}

TEST (SavedState, ASavedLaneLagAppliesOnlyInRangeAndBeforeAnyMeasurement)
{
    struct Case
    {
        const char* attributes;
        bool measured;
        double expected;
    };
    const Case cases[] = {
        { "laneLag=\"2300\"", false, 2300.0 },
        { "laneLag=\"2300\"", true, 1500.0 },
        { "laneLag=\"0\"", false, 1500.0 },
        { "laneLag=\"25000\"", false, 1500.0 },
        { "laneLag=\"-5\"", false, 1500.0 },
        { "", false, 1500.0 },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.attributes);
        Instance i;
        if (c.measured)
            ASSERT_TRUE (BridgeProcessor::acceptLaneLag (i.processor.stream, { 1000, 1500.0, 0.9 }));
        i.load (c.attributes);
        EXPECT_EQ (i.processor.stream.laneLag.load(), c.expected);
    }
}

TEST (SavedState, EmptyOrForeignDataChangesNothing)
{
    Instance i;
    i.processor.latencyIndex = 2;
    i.processor.applyLatency();
    i.processor.mainLanes.store (3);
    i.processor.phoneName = "Kept";
    const auto before = i.values();
    // Taken after the changes above, so only notifications caused by the bad loads would raise the
    // count.
    const int calls = i.host.calls;

    const std::string junk = "not a state at all";
    i.processor.setStateInformation (nullptr, 0);
    i.processor.setStateInformation (junk.data(), static_cast<int> (junk.size()));
    juce::MemoryBlock truncated = i.save();
    // Half of a real saved state must be rejected as a whole, not partly applied.
    truncated.setSize (truncated.getSize() / 2);
    i.load (truncated);

    EXPECT_TRUE (i.values() == before);
    EXPECT_EQ (i.host.calls, calls);
}

TEST (SavedState, LoadingAnotherPhoneNameKeepsTheCurrentConnection)
{
    PhoneSim sim;
    Instance i;
    i.processor.phoneName = "Desk phone";
    i.processor.connection.connect (sim.phone());
    ASSERT_TRUE (linktest::waitFor ([&]
                                    { return i.processor.connection.state.load() == mvxbridge::Connection::Connected; }));
    const auto sessions = i.processor.connection.sessionCount.load();

    i.load ("phone=\"Other phone\"");
    // Four timer ticks give any reconnect to the newly loaded name the chance to start; the
    // session count must stay the same.
    for (int tick = 0; tick < 4; ++tick)
        i.processor.timerCallback();

    EXPECT_EQ (i.processor.phoneName, "Other phone");
    EXPECT_EQ (i.processor.connection.state.load(), mvxbridge::Connection::Connected);
    EXPECT_EQ (i.processor.connection.sessionCount.load(), sessions);
    i.processor.connection.disconnect();
}
