#include "link/Address.h"
#include "tests/SyncSupport.h"

#include <gtest/gtest.h>

using namespace synctest;

TEST (TypedAddress, ReadsAddressesAndNamesWithTheirPorts)
{
    struct Case
    {
        const char* typed;
        const char* host;
        int port;
        const char* shown;
    };
    const Case cases[] = {
        { "127.0.0.1", "127.0.0.1", 47801, "127.0.0.1:47801" },
        { "  127.0.0.1:5000 ", "127.0.0.1", 5000, "127.0.0.1:5000" },
        { "localhost:65535", "localhost", 65535, "localhost:65535" },
        { "my-phone.local", "my-phone.local", 47801, "my-phone.local:47801" },
        { "Studio-Phone.local.:1", "Studio-Phone.local.", 1, "Studio-Phone.local.:1" },
        { "[::1]:47802", "::1", 47802, "[::1]:47802" },
        { "[fe80::1]", "fe80::1", 47801, "[fe80::1]:47801" },
        { "::1", "::1", 47801, "[::1]:47801" },
    };
    for (const auto& c : cases)
    {
        const auto read = mvxbridge::readAddress (c.typed);
        EXPECT_TRUE (read.ok()) << c.typed << ": " << read.error;
        EXPECT_EQ (read.host, c.host) << c.typed;
        EXPECT_EQ (read.port, c.port) << c.typed;
        EXPECT_EQ (read.text(), c.shown) << c.typed;
    }
}

TEST (TypedAddress, RefusesWhatIsNoAddressWithAMessageThatSaysWhy)
{
    const std::string empty = "Type the phone's address: its IP address or name, and a port if it isn't 47801.";
    const std::string port = "The port must be a number from 1 to 65535.";
    const std::string notAddress = "That isn't an address or a name. Type it like 192.168.1.20, 192.168.1.20:47801, [fe80::1]:47801 or my-phone.local.";
    const std::pair<const char*, std::string> cases[] = {
        { "", empty },
        { "   ", empty },
        { "127.0.0.1:0", port },
        { "127.0.0.1:65536", port },
        { "127.0.0.1:", port },
        { "127.0.0.1:-5", port },
        { "127.0.0.1:80a", port },
        { "127.0.0.1:0000080", port },
        { "[::1]:99999", port },
        { "256.1.1.1", notAddress },
        { "1.2.3", notAddress },
        { "my phone", notAddress },
        { "-phone.local", notAddress },
        { "phone..local", notAddress },
        { "http://192.168.1.20", notAddress },
        { "[::1", notAddress },
        { "[::1]x", notAddress },
        { "[localhost]:80", notAddress },
        { "fe80::zz", notAddress },
        { "iphone\xc2\xb7local", notAddress },
    };
    for (const auto& [typed, message] : cases)
    {
        const auto read = mvxbridge::readAddress (typed);
        EXPECT_FALSE (read.ok()) << '"' << typed << '"';
        EXPECT_EQ (read.error, message) << '"' << typed << '"';
        EXPECT_TRUE (read.host.empty()) << '"' << typed << '"';
    }
}

namespace
{
// One processor as the host runs it, its 250 ms housekeeping driven by the test.
struct Host
{
    Host()
    {
        useTemporaryStateFolder();
        processor.sender.stop();
        processor.prepareToPlay (48000.0, 512);
    }

    bool tickUntil (std::function<bool()> done, int ticks = 80)
    {
        for (int i = 0; i < ticks; ++i)
        {
            processor.timerCallback();
            if (linktest::waitFor (done, 250))
                return true;
        }
        return false;
    }

    bool connected()
    {
        return processor.connection.state.load() == mvxbridge::Connection::Connected;
    }

    juce::String saved (const char* attribute)
    {
        juce::MemoryBlock block;
        processor.getStateInformation (block);
        const auto xml = juce::AudioProcessor::getXmlFromBinary (block.getData(), static_cast<int> (block.getSize()));
        return xml == nullptr ? juce::String ("(no state)") : xml->getStringAttribute (attribute, "(absent)");
    }

    BridgeProcessor processor;
};

} // namespace

TEST (ConnectByAddress, AnAddressOrANameOnLoopbackConnectsAndIsRememberedWithTheProject)
{
    PhoneSim sim ({ "--name", "Desk phone" });
    for (const juce::String host : { "127.0.0.1", "localhost" })
    {
        Host h;
        const auto typed = host + ":" + juce::String (sim.port);
        EXPECT_EQ (h.processor.connectToAddress (" " + typed + " "), "");
        EXPECT_EQ (h.processor.phoneAddress, typed);
        EXPECT_TRUE (h.processor.connection.phone().byAddress);
        EXPECT_EQ (h.processor.connection.phone().name, typed.toStdString());

        ASSERT_TRUE (h.tickUntil ([&]
                                  { return h.connected(); }))
            << typed;
        h.processor.timerCallback();
        EXPECT_EQ (h.processor.phoneName, "Desk phone") << "the Welcome names the phone";
        EXPECT_EQ (h.saved ("address"), typed);
        EXPECT_EQ (h.saved ("phone"), "Desk phone");
        h.processor.connection.disconnect();
    }
}

TEST (ConnectByAddress, ReconnectsByItselfAfterThePhoneRestartsAndWhenTheProjectIsReopened)
{
    auto sim = std::make_unique<PhoneSim> (std::vector<std::string> { "--name", "Desk phone" });
    const int port = sim->port;
    juce::MemoryBlock project;
    {
        Host h;
        ASSERT_EQ (h.processor.connectToAddress ("127.0.0.1:" + juce::String (port)), "");
        ASSERT_TRUE (h.tickUntil ([&]
                                  { return h.connected(); }));
        const auto sessions = h.processor.connection.sessionCount.load();

        // The phone goes away and comes back on the same port: the usual retry finds it again.
        sim.reset();
        ASSERT_TRUE (h.tickUntil ([&]
                                  { return h.processor.connection.state.load() == mvxbridge::Connection::Failed; }));
        sim = std::make_unique<PhoneSim> (std::vector<std::string> { "--name", "Desk phone", "--port", std::to_string (port) });
        ASSERT_EQ (sim->port, port);
        ASSERT_TRUE (h.tickUntil ([&]
                                  { return h.connected() && h.processor.connection.sessionCount.load() > sessions; }));
        h.processor.getStateInformation (project);
        h.processor.connection.disconnect();
    }

    // A new processor with the project's state connects by itself, no phone discovered.
    Host reopened;
    reopened.processor.setStateInformation (project.getData(), static_cast<int> (project.getSize()));
    EXPECT_EQ (reopened.processor.phoneAddress, "127.0.0.1:" + juce::String (port));
    ASSERT_TRUE (reopened.tickUntil ([&]
                                     { return reopened.connected(); }));
    EXPECT_EQ (reopened.processor.connection.phone().port, port);
    reopened.processor.connection.disconnect();
}

TEST (ConnectByAddress, BadTextNeverConnectsAndAnUnreachableAddressSaysSoAndRetries)
{
    Host h;
    for (const char* typed : { "", "127.0.0.1:0", "no such host!" })
    {
        EXPECT_NE (h.processor.connectToAddress (typed), "") << typed;
        EXPECT_EQ (h.processor.connection.state.load(), mvxbridge::Connection::Idle) << typed;
        EXPECT_EQ (h.processor.connection.sessionCount.load(), 0) << typed;
        EXPECT_EQ (h.processor.phoneAddress, "") << typed;
    }

    const int port = closedPort();
    const auto typed = "127.0.0.1:" + juce::String (port);
    ASSERT_EQ (h.processor.connectToAddress (typed), "");
    ASSERT_TRUE (linktest::waitFor ([&]
                                    { return h.processor.connection.state.load() == mvxbridge::Connection::Failed; },
                                    5000));
    {
        const std::lock_guard<std::mutex> lock (h.processor.connection.stateLock);
        EXPECT_EQ (h.processor.connection.statusText, "Couldn't reach " + typed);
    }

    // The phone turns up at that address later: the retry every 2 s finds it.
    PhoneSim late ({ "--port", std::to_string (port) });
    ASSERT_EQ (late.port, port);
    EXPECT_TRUE (h.tickUntil ([&]
                              { return h.connected(); },
                              20))
        << "the address is tried again like a discovered phone";
    h.processor.connection.disconnect();
}

TEST (ConnectByAddress, OldProjectsLoadAsBeforeAndADiscoveredPhoneOfTheSameNameWins)
{
    Host h;
    h.processor.phoneAddress = "127.0.0.1:5000";
    juce::MemoryBlock old;
    auto xml = juce::parseXML ("<MoravexBridge phone=\"Desk phone\" latency=\"2\"/>");
    juce::AudioProcessor::copyXmlToBinary (*xml, old);
    h.processor.setStateInformation (old.getData(), static_cast<int> (old.getSize()));
    EXPECT_EQ (h.processor.phoneAddress, "") << "a project without an address has none";
    EXPECT_EQ (h.saved ("address"), "(absent)") << "and saves none";

    PhoneSim discovered ({ "--name", "Desk phone" });
    h.processor.phoneAddress = "127.0.0.1:" + juce::String (closedPort());
    h.processor.connectAutomatically ({ discovered.phone ("Desk phone") });
    EXPECT_FALSE (h.processor.connection.phone().byAddress);
    EXPECT_EQ (h.processor.connection.phone().port, discovered.port);
    h.processor.connection.disconnect();
}
