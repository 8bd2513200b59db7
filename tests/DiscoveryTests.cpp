// Discovery against the real DNS-SD daemon: run after scripts/avahi.sh start (ctest does).

#include "link/Connection.h"
#include "link/Discovery.h"
#include "plugin/StreamBuffer.h"
#include "tests/DiscoveryFixtures.h"
#include "tests/ThreadNames.h"

#include <gtest/gtest.h>

#include <dns_sd.h>
#include <netdb.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <optional>

using namespace mvxbridge;
using namespace testing_support;

namespace
{
// Names of this process's own announcements, so that other phones on the daemon don't matter.
std::string uniqueName (const std::string& suffix)
{
    // The process id keeps names apart when several test runs share one daemon, and the suffix
    // keeps them apart within a test: for process 4242 and suffix "A" the name is "Moravex Test
    // 4242 A".
    return "Moravex Test " + std::to_string (::getpid()) + " " + suffix;
}

// The announcement lasts as long as the returned child runs; stop() or destruction ends it with
// SIGTERM, which is how tests withdraw a phone.
std::unique_ptr<ChildProcess> announce (const std::string& name, int port, const std::string& host = {})
{
    std::vector<std::string> args { "avahi-publish-service" };
    // Given a host, "-H host" goes before the positional name, type and port, so the service
    // points at that host name instead of this machine.
    if (! host.empty())
        args.insert (args.end(), { "-H", host });
    args.insert (args.end(), { name, "_moravex._tcp", std::to_string (port) });
    return std::make_unique<ChildProcess> (args);
}

// Only network entries (usbDevice below zero) match, so a USB entry with the same name is never
// returned here.
std::optional<Phone> find (const Discovery& discovery, const std::string& name)
{
    for (const auto& p : discovery.phones())
        if (p.name == name && p.usbDevice < 0)
            return p;
    return std::nullopt;
}

// The size minus one keeps a terminating zero even if the host name fills the buffer; the trailing
// dot matches the fully qualified form the discovery is expected to report.
std::string announcedHost()
{
    char name[256] = {};
    ::gethostname (name, sizeof (name) - 1);
    return std::string (name) + ".local.";
}

// Only the first IPv4 result is checked; its top byte being 127 means a loopback address such as
// 127.0.1.1.
bool resolvesToLoopback (const std::string& host)
{
    addrinfo hints {};
    hints.ai_family = AF_INET;
    addrinfo* result = nullptr;
    if (::getaddrinfo (host.c_str(), nullptr, &hints, &result) != 0)
        return false;
    const auto address = reinterpret_cast<sockaddr_in*> (result->ai_addr)->sin_addr.s_addr;
    ::freeaddrinfo (result);
    return (ntohl (address) >> 24) == 127;
}

// Does nothing; SetUp only needs to know whether a browse can be created.
void DNSSD_API ignoreBrowse (DNSServiceRef, DNSServiceFlags, uint32_t, DNSServiceErrorType, const char*, const char*, const char*, void*) {}
} // namespace

// Each test in this suite first checks that a DNS-SD daemon answers, and stops with a hint if not.
class DnsSd : public ::testing::Test
{
public:
    // The last argument of zero keeps any value already set in the environment.
    static void SetUpTestSuite() { ::setenv ("AVAHI_COMPAT_NOWARN", "1", 0); }

protected:
    void SetUp() override
    {
        DNSServiceRef ref = nullptr;
        // The browse fails at once when no daemon is reachable, so ASSERT ends the test before any
        // Discovery is made.
        ASSERT_EQ (DNSServiceBrowse (&ref, 0, 0, "_moravex._tcp", nullptr, ignoreBrowse, nullptr), kDNSServiceErr_NoError)
            << "no DNS-SD daemon: run scripts/avahi.sh start first";
        // The browse is freed straight away because it only probes for the daemon.
        DNSServiceRefDeallocate (ref);
    }
};

// First of its suite, while the daemon has seen no announcements. With nothing to find, the
// thread sleeps until the next USB check is due (every 3 s) instead of
// waking to look; it carries a name of its own so that `top -H` shows what costs what.
TEST_F (DnsSd, WithNoPhoneTheThreadWakesOnlyForTheUsbCheck)
{
    // Taken before the Discovery exists, so its thread is absent from this snapshot and present in
    // the later two.
    const auto earlier = switchesOfThreadsNamed ("Moravex discov");
    Discovery discovery;
    // The daemon's first replies to a new browse come within about a second.
    std::this_thread::sleep_for (std::chrono::milliseconds (2000));

    // The counting window starts only after the 2 s settle, so the daemon's first replies are not
    // counted.
    const auto before = switchesOfThreadsNamed ("Moravex discov");
    std::this_thread::sleep_for (std::chrono::milliseconds (3000));
    const auto [switches, threads] = newThreadSwitches (earlier, before, switchesOfThreadsNamed ("Moravex discov"));

    // One or two USB checks (each a short exchange with the absent daemon) in 3 s; a thread
    // that looked every 200 ms would have woken 15 times.
    EXPECT_GE (threads, 1u);
    // Six switches allow for two USB checks of a few switches each, well below the fifteen wakes
    // of 200 ms polling.
    EXPECT_LE (switches, 6);
}

TEST_F (DnsSd, AnnouncedPhoneIsListedUntilItsAnnouncementGoes)
{
    const auto name = uniqueName ("A");
    Discovery discovery;
    // Half a second lets the browse start, so the absence check means something.
    std::this_thread::sleep_for (std::chrono::milliseconds (500));
    EXPECT_FALSE (find (discovery, name).has_value());

    auto phone = announce (name, 49152);
    ASSERT_TRUE (eventually ([&]
                             { return find (discovery, name).has_value(); },
                             5.0));

    const auto found = *find (discovery, name);
    // The expected host is this machine's .local. name and usbDevice -1 marks a network entry.
    EXPECT_EQ (found, (Phone { name, announcedHost(), 49152, -1 }));
    EXPECT_TRUE (resolvesToLoopback (found.host)) << found.host;

    // Stopping the publisher withdraws the service; the list must drop it within 5 s.
    phone->stop();
    EXPECT_TRUE (eventually ([&]
                             { return ! find (discovery, name).has_value(); },
                             5.0));
}

TEST_F (DnsSd, UnresolvablePhoneIsLeftOutAndItsRemovalChangesNothing)
{
    const auto listed = uniqueName ("Listed");
    const auto ghost = uniqueName ("Ghost");
    auto listedPhone = announce (listed, 40001);
    // The ghost names a .local host that does not exist, so its address never resolves; the
    // process id keeps that host unique.
    auto ghostPhone = announce (ghost, 40002, "nowhere-" + std::to_string (::getpid()) + ".local");

    Discovery discovery;
    ASSERT_TRUE (eventually ([&]
                             { return find (discovery, listed).has_value(); },
                             5.0));

    // The daemon gives up on the ghost's address only after 5 s; the discovery's resolve gives up
    // after about 3 s and lists nothing for it.
    std::this_thread::sleep_for (std::chrono::milliseconds (3500));
    // 3.5 s is past the discovery's own resolve limit of about 3 s but before the daemon gives up
    // at 5 s.
    EXPECT_FALSE (find (discovery, ghost).has_value());

    const auto before = discovery.phones();
    ghostPhone->stop();
    std::this_thread::sleep_for (std::chrono::milliseconds (1500));
    // Withdrawing a service that was never listed must leave the list exactly as it was.
    EXPECT_EQ (discovery.phones(), before);
    EXPECT_TRUE (find (discovery, listed).has_value());
}

TEST_F (DnsSd, DestructionDuringASlowResolveIsPrompt)
{
    auto ghostPhone = announce (uniqueName ("Slow"), 40003, "nowhere-" + std::to_string (::getpid()) + ".local");
    std::this_thread::sleep_for (std::chrono::milliseconds (500));

    auto discovery = std::make_unique<Discovery>();
    // The ghost announced earlier has a resolve pending, which destruction must not wait out.
    std::this_thread::sleep_for (std::chrono::milliseconds (1000)); // its resolve is now waiting

    const auto start = Clock::now();
    discovery.reset();
    // 0.3 s is far shorter than the roughly 3 s the pending resolve would take.
    EXPECT_LT (secondsSince (start), 0.3);
}

TEST_F (DnsSd, PhoneOnTheNetworkAndOnUsbIsListedTwiceNetworkFirst)
{
    // A per-process socket path keeps parallel runs from meeting each other's simulator; the
    // environment variable points the discovery's USB check at it.
    const auto socketPath = "/tmp/mvx-usbmuxd-dnssd-" + std::to_string (::getpid()) + ".sock";
    ::setenv ("USBMUXD_SOCKET_ADDRESS", ("UNIX:" + socketPath).c_str(), 1);

    LoopbackListener app;
    // The leading 2 in the device spec is the device id the test later expects as usbDevice.
    ChildProcess sim ({ USBMUXD_SIM, "--socket", socketPath, "--device", "2:" + std::to_string (app.port) + ":usb" });
    // Waiting until the socket accepts means the discovery's first USB check can find the
    // simulator.
    ASSERT_TRUE (eventually ([&]
                             { return unixSocketAccepts (socketPath); },
                             5.0));

    const auto name = uniqueName ("Both");
    auto phone = announce (name, app.port);

    Discovery discovery;
    const auto both = [&]
    {
        const auto list = discovery.phones();
        return find (discovery, name).has_value()
               && std::any_of (list.begin(), list.end(), [] (const Phone& p)
                               { return p.usbDevice == 2; });
    };
    EXPECT_TRUE (eventually (both, 5.0));

    // Keys in byte order: service names, then "usb:" + device id.
    const auto list = discovery.phones();
    std::vector<std::string> keys;
    for (const auto& p : list)
        keys.push_back (p.usbDevice >= 0 ? "usb:" + std::to_string (p.usbDevice) : p.name);
    EXPECT_TRUE (std::is_sorted (keys.begin(), keys.end()));
    const auto at = [&] (const std::string& key)
    { return std::find (keys.begin(), keys.end(), key) - keys.begin(); };
    // "Moravex Test ..." sorts before "usb:2" because 'M' (0x4D) comes before 'u' (0x75) in byte
    // order.
    EXPECT_LT (at (name), at ("usb:2"));
    // The USB entry carries a fixed name, an empty host and port 47801, not the listener's port.
    EXPECT_EQ (list[size_t (at ("usb:2"))], (Phone { "iPhone on USB", "", 47801, 2 }));

    ::unsetenv ("USBMUXD_SOCKET_ADDRESS");
    ::unlink (socketPath.c_str());
}

TEST_F (DnsSd, PhoneSimIsFoundAndPlaysOnTheNetworkAndOverUsb)
{
    const auto base = "/tmp/mvx-e2e-" + std::to_string (::getpid());
    const auto socketPath = base + ".sock", portFile = base + ".port";
    ::setenv ("USBMUXD_SOCKET_ADDRESS", ("UNIX:" + socketPath).c_str(), 1);

    const auto name = uniqueName ("Sim");
    // Port 0 lets the phone simulator take a free port and write it to the port file.
    ChildProcess phoneSim ({ MVX_PHONE_SIM, "--port", "0", "--port-file", portFile, "--name", name });
    int port = 0;
    // The read fails or yields zero until the simulator has written the file, so polling retries.
    ASSERT_TRUE (eventually ([&]
                             { return (std::ifstream (portFile) >> port) && port > 0; },
                             5.0));

    ChildProcess sim ({ USBMUXD_SIM, "--socket", socketPath, "--device", "21:" + std::to_string (port) + ":usb" });
    ASSERT_TRUE (eventually ([&]
                             { return unixSocketAccepts (socketPath); },
                             5.0));

    Discovery discovery;
    std::optional<Phone> network, usb;
    // Both entries are gathered in one poll so that the same listing supplies each of them.
    ASSERT_TRUE (eventually ([&]
                             {
        network = find (discovery, name);
        for (const auto& p : discovery.phones())
            if (p.usbDevice == 21)
                usb = p;
        return network.has_value() && usb.has_value(); },
                             5.0));
    EXPECT_EQ (network->port, port);

    // The name shown for a USB connection adds " (USB)" to the announced name.
    const std::pair<Phone, std::string> cases[] = { { *network, name }, { *usb, name + " (USB)" } };
    for (const auto& [phone, shownName] : cases)
    {
        StreamBuffer stream;
        Connection connection (&stream);
        connection.connect (phone);

        // Connected, and a tenth of a second of the phone's audio has arrived.
        EXPECT_TRUE (eventually ([&]
                                 { return connection.state.load() == Connection::Connected && stream.written.load() >= 4800; },
                                 5.0))
            << phone.name << " usb " << phone.usbDevice;
        {
            // displayName is read under the connection's state lock.
            const std::lock_guard<std::mutex> lock (connection.stateLock);
            EXPECT_EQ (connection.displayName, juce::String::fromUTF8 (shownName.c_str()));
        }
        // The connection runs its work on a thread named so it can be found here.
        EXPECT_FALSE (switchesOfThreadsNamed ("Moravex link").empty());
        connection.disconnect();
    }

    ::unsetenv ("USBMUXD_SOCKET_ADDRESS");
    ::unlink (socketPath.c_str());
    ::unlink (portFile.c_str());
}

// Run by ctest with both daemons pointed at nothing (see tests/CMakeLists.txt).
TEST (NoDaemons, NothingIsListedAndDestructionIsPrompt)
{
    const char* bus = std::getenv ("DBUS_SYSTEM_BUS_ADDRESS");
    // The environment guard keeps this test from passing against a machine whose daemons are
    // actually running.
    ASSERT_TRUE (bus != nullptr && std::string (bus).find ("nonexistent") != std::string::npos)
        << "run with DBUS_SYSTEM_BUS_ADDRESS=unix:path=/nonexistent and USBMUXD_SOCKET_ADDRESS=UNIX:/nonexistent";

    auto discovery = std::make_unique<Discovery>();
    std::this_thread::sleep_for (std::chrono::milliseconds (700));
    // After 700 ms with no daemons the list stays empty.
    EXPECT_TRUE (discovery->phones().empty());

    // Without a daemon the thread wakes for a new browse every second and a USB check every
    // 3 s, not in between.
    const auto before = switchesOfThreadsNamed ("Moravex discov");
    std::this_thread::sleep_for (std::chrono::milliseconds (3000));
    const auto [switches, threads] = newThreadSwitches ({}, before, switchesOfThreadsNamed ("Moravex discov"));
    EXPECT_GE (threads, 1u);
    // Nine allows roughly three browse retries and one or two USB checks in 3 s.
    EXPECT_LE (switches, 9);

    const auto start = Clock::now();
    discovery.reset();
    EXPECT_LT (secondsSince (start), 0.3);
}

// Run by ctest inside scripts/private-avahi.sh, whose daemons the test may stop and restart.
TEST (DaemonRestart, AnnouncedPhonesAreFoundAgainAndGonePhonesLeaveTheList)
{
    // Both variables come from the private-daemon script; without them the test would stop the
    // machine's own daemon.
    ASSERT_TRUE (std::getenv ("MVX_PRIVATE_AVAHI") != nullptr && std::getenv ("MVX_AVAHI_STATE") != nullptr)
        << "run inside scripts/private-avahi.sh, never against the machine's own daemon";
    ::setenv ("AVAHI_COMPAT_NOWARN", "1", 0);

    const auto stays = uniqueName ("Stays"), goes = uniqueName ("Goes");
    auto staysPhone = announce (stays, 40010);
    auto goesPhone = announce (goes, 40011);

    Discovery discovery;
    ASSERT_TRUE (eventually ([&]
                             { return find (discovery, stays).has_value() && find (discovery, goes).has_value(); },
                             5.0));

    // The daemon stops (its announcements go with it) and starts again; one phone announces
    // itself again, on another port.
    int pid = 0;
    // The private daemon's pid is read from its state directory.
    std::ifstream (std::string (std::getenv ("MVX_AVAHI_STATE")) + "/avahi.pid") >> pid;
    ASSERT_GT (pid, 1);
    ASSERT_EQ (::kill (pid, SIGTERM), 0);
    // The third field of /proc/<pid>/stat is the state; a missing file or 'Z' means the daemon is
    // gone.
    const auto stopped = [pid]
    {
        char state = 'Z';
        std::ifstream stat ("/proc/" + std::to_string (pid) + "/stat");
        std::string skip;
        return ! (stat >> skip >> skip >> state) || state == 'Z';
    };
    ASSERT_TRUE (eventually (stopped, 5.0));
    const auto killed = Clock::now();
    // Both phones must leave the list within 3 s once their daemon has stopped.
    EXPECT_TRUE (eventually ([&]
                             { return ! find (discovery, stays).has_value() && ! find (discovery, goes).has_value(); },
                             3.0));
    std::printf ("the daemon's phones left the list %.2f s after it stopped\n", secondsSince (killed));
    // The old publishers lost their daemon, so they are ended before the restart.
    staysPhone->stop();
    goesPhone->stop();
    std::this_thread::sleep_for (std::chrono::milliseconds (500));
    ASSERT_EQ (std::system ((std::string (MVX_AVAHI_SCRIPT) + " start >/dev/null").c_str()), 0);

    // The new port, 40012, shows the entry comes from the fresh announcement and not from a stale
    // one.
    staysPhone = announce (stays, 40012);
    const auto announced = Clock::now();
    EXPECT_TRUE (eventually ([&]
                             {
                                 const auto phone = find (discovery, stays);
                                 return phone.has_value() && phone->port == 40012; },
                             5.0));
    std::printf ("found again %.2f s after it was announced\n", secondsSince (announced));
    // The withdrawn phone must not come back after the restart.
    EXPECT_FALSE (find (discovery, goes).has_value());

    const auto start = Clock::now();
    staysPhone->stop();
    // Removal must still work on a listing rebuilt after the daemon restarted.
    EXPECT_TRUE (eventually ([&]
                             { return ! find (discovery, stays).has_value(); },
                             5.0));
    std::printf ("left the list %.2f s after its announcement ended\n", secondsSince (start));
}
