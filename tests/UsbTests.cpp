#include "link/Connection.h"
#include "link/Discovery.h"
#include "link/Usbmux.h"
#include "tests/DiscoveryFixtures.h"
#include "tests/StallWatch.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <fstream>
#include <memory>

using namespace mvxbridge;
using namespace testing_support;

namespace
{
const std::string plistHead = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
                              "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" \"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
                              "<plist version=\"1.0\"><dict>";
const std::string plistTail = "<key>ClientVersionString</key><string>Moravex Bridge</string><key>ProgName</key><string>MoravexBridge</string></dict></plist>";

std::vector<Phone> usbPhones (const Discovery& discovery)
{
    std::vector<Phone> list;
    for (const auto& p : discovery.phones())
        if (p.usbDevice >= 0)
            list.push_back (p);
    return list;
}

struct SocketPair
{
    SocketPair() { ::socketpair (AF_UNIX, SOCK_STREAM, 0, fd); }
    ~SocketPair()
    {
        for (int f : fd)
            if (f >= 0)
                ::close (f);
    }
    void closeWriter()
    {
        ::close (fd[1]);
        fd[1] = -1;
    }
    int fd[2] = { -1, -1 };
};

void putLE32 (std::string& s, uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        s.push_back (static_cast<char> (v >> (8 * i)));
}

uint32_t getLE32 (const std::string& s, size_t at)
{
    uint32_t v = 0;
    for (int i = 0; i < 4; ++i)
        v |= uint32_t (static_cast<unsigned char> (s[at + size_t (i)])) << (8 * i);
    return v;
}

std::string readAvailable (int fd)
{
    std::string bytes;
    char buffer[4096];
    pollfd p { fd, POLLIN, 0 };
    while (::poll (&p, 1, 100) > 0)
    {
        const auto n = ::recv (fd, buffer, sizeof (buffer), 0);
        if (n <= 0)
            break;
        bytes.append (buffer, size_t (n));
    }
    return bytes;
}
} // namespace

//==============================================================================
TEST (UsbmuxIntegersAfter, ReadsTheIntegerAfterEachOccurrenceOfTheKey)
{
    struct Case
    {
        std::string text, key;
        std::vector<int> expected;
    };
    const Case cases[] = {
        { "<key>A</key><integer>7</integer><key>B</key><integer>1</integer><key>A</key><integer>-2</integer>", "A", { 7, -2 } },
        { "<key>Number</key><string>none</string>", "Number", {} },
        { "<key>Other</key><integer>3</integer>", "Number", {} },
        { "<key>Number</key><integer>+12abc</integer>", "Number", { 12 } },
        { "<key>DeviceID</key><string>x</string><integer>4</integer>", "DeviceID", { 4 } },
        { "<key>A</key><integer>1</integer><key>A</key><string>no number</string>", "A", { 1 } },
        { "<key>A</key><integer>99999999999</integer>", "A", { 2147483647 } },
    };

    for (const auto& c : cases)
        EXPECT_EQ (usbmux::integersAfter (c.text, c.key), c.expected) << c.text;
}

TEST (UsbmuxRequests, AreFramedPropertyListsWithTheSwappedPort)
{
    struct Case
    {
        std::string body;
        uint32_t tag;
        std::string expectedBody;
    };
    const Case cases[] = {
        { usbmux::listDevicesBody(), 1, "<key>MessageType</key><string>ListDevices</string>" },
        { usbmux::connectBody (5, 47801), 2, "<key>MessageType</key><string>Connect</string><key>DeviceID</key><integer>5</integer><key>PortNumber</key><integer>47546</integer>" },
        { usbmux::connectBody (12, 1), 2, "<key>MessageType</key><string>Connect</string><key>DeviceID</key><integer>12</integer><key>PortNumber</key><integer>256</integer>" },
    };

    for (const auto& c : cases)
    {
        SocketPair pair;
        ASSERT_TRUE (usbmux::sendPlist (pair.fd[0], c.body, c.tag));
        const auto bytes = readAvailable (pair.fd[1]);
        const auto payload = plistHead + c.expectedBody + plistTail;

        ASSERT_EQ (bytes.size(), 16 + payload.size());
        EXPECT_EQ (getLE32 (bytes, 0), 16 + payload.size());
        EXPECT_EQ (getLE32 (bytes, 4), 1u);
        EXPECT_EQ (getLE32 (bytes, 8), 8u);
        EXPECT_EQ (getLE32 (bytes, 12), c.tag);
        EXPECT_EQ (bytes.substr (16), payload);
    }
}

TEST (UsbmuxRequests, SendToAClosedPeerFails)
{
    SocketPair pair;
    ::close (pair.fd[1]);
    pair.fd[1] = -1;
    EXPECT_FALSE (usbmux::sendPlist (pair.fd[0], usbmux::listDevicesBody(), 1));
}

TEST (UsbmuxReplies, AcceptOnlyWholeRepliesOfSaneLength)
{
    struct Case
    {
        const char* what;
        uint32_t length;
        std::string payload;
        bool ok;
    };
    const Case cases[] = {
        { "length below the header", 15, "", false },
        { "length above 1 MiB", 1048577, std::string (64, 'x'), false },
        { "empty payload", 16, "", true },
        { "small payload", 20, "abcd", true },
        { "payload cut short", 24, "abcd", false },
        { "exactly 1 MiB", 1048576, std::string (1048576 - 16, 'p'), true },
    };

    for (const auto& c : cases)
    {
        SocketPair pair;
        std::string bytes;
        putLE32 (bytes, c.length);
        putLE32 (bytes, 1);
        putLE32 (bytes, 8);
        putLE32 (bytes, 1);
        bytes += c.payload;

        std::thread writer ([&]
                            {
            ::send (pair.fd[1], bytes.data(), bytes.size(), MSG_NOSIGNAL);
            pair.closeWriter(); });

        std::string reply = "stale";
        EXPECT_EQ (usbmux::receivePlist (pair.fd[0], reply), c.ok) << c.what;
        if (c.ok)
            EXPECT_EQ (reply, c.payload) << c.what;
        writer.join();
    }
}

TEST (UsbmuxReplies, AHeaderCutShortFails)
{
    SocketPair pair;
    ::send (pair.fd[1], "\x20\0\0\0\x01\0", 6, 0);
    pair.closeWriter();
    std::string reply;
    EXPECT_FALSE (usbmux::receivePlist (pair.fd[0], reply));
}

TEST (UsbmuxDeviceList, KeepsEachUsbDeviceOnceAndSkipsNetworkDevices)
{
    const std::string usb5 = "<dict><key>DeviceID</key><integer>5</integer><key>MessageType</key><string>Attached</string>"
                             "<key>Properties</key><dict><key>ConnectionType</key><string>USB</string>"
                             "<key>DeviceID</key><integer>5</integer><key>SerialNumber</key><string>a</string></dict></dict>";
    const std::string net7 = "<dict><key>DeviceID</key><integer>7</integer><key>MessageType</key><string>Attached</string>"
                             "<key>Properties</key><dict><key>ConnectionType</key><string>Network</string>"
                             "<key>DeviceID</key><integer>7</integer></dict></dict>";
    const std::string usb9 = "<dict><key>DeviceID</key><integer>9</integer><key>Properties</key><dict>"
                             "<key>ConnectionType</key><string>USB</string><key>DeviceID</key><integer>9</integer></dict></dict>";
    const auto list = [] (const std::string& devices)
    { return "<dict><key>DeviceList</key><array>" + devices + "</array></dict>"; };

    EXPECT_EQ (usbmux::usbDevices (list (usb5)), std::vector<int> ({ 5 }));
    EXPECT_EQ (usbmux::usbDevices (list (usb5 + net7 + usb9)), std::vector<int> ({ 5, 9 }));
    EXPECT_EQ (usbmux::usbDevices (list (usb9 + usb5 + usb9)), std::vector<int> ({ 9, 5 }));
    EXPECT_TRUE (usbmux::usbDevices (list (net7)).empty());
    EXPECT_TRUE (usbmux::usbDevices (list ("")).empty());
}

//==============================================================================
// Against usbmuxd-sim on a socket of this process's own, named in USBMUXD_SOCKET_ADDRESS.
class UsbDaemon : public ::testing::Test
{
public:
    static void SetUpTestSuite()
    {
        socketPath = "/tmp/mvx-usbmuxd-" + std::to_string (::getpid()) + ".sock";
        devicesPath = "/tmp/mvx-usbmuxd-" + std::to_string (::getpid()) + ".devices";
        ::setenv ("USBMUXD_SOCKET_ADDRESS", ("UNIX:" + socketPath).c_str(), 1);
        ::setenv ("AVAHI_COMPAT_NOWARN", "1", 0);
    }

    static void TearDownTestSuite()
    {
        ::unsetenv ("USBMUXD_SOCKET_ADDRESS");
        ::unlink (socketPath.c_str());
        ::unlink (devicesPath.c_str());
    }

protected:
    void TearDown() override { sim.reset(); }

    // Each line "ID PORT usb|network".
    static void writeDevices (const std::string& lines)
    {
        const auto temporary = devicesPath + ".new";
        std::ofstream (temporary) << lines;
        ::rename (temporary.c_str(), devicesPath.c_str());
    }

    void startSim (const std::string& devices, int delayMs = 0, bool silent = false)
    {
        writeDevices (devices);
        ::unlink (socketPath.c_str());
        std::vector<std::string> args { USBMUXD_SIM, "--socket", socketPath, "--devices", devicesPath, "--delay", std::to_string (delayMs) };
        if (silent)
            args.push_back ("--silent");
        sim = std::make_unique<ChildProcess> (args);
        ASSERT_TRUE (sim->running());
        ASSERT_TRUE (eventually ([]
                                 { return unixSocketAccepts (socketPath); },
                                 5.0))
            << "usbmuxd-sim did not start";
    }

    static inline std::string socketPath, devicesPath;
    std::unique_ptr<ChildProcess> sim;
};

TEST_F (UsbDaemon, DaemonPathComesFromTheEnvironment)
{
    EXPECT_EQ (usbmux::daemonPath(), socketPath);
    ::unsetenv ("USBMUXD_SOCKET_ADDRESS");
    EXPECT_EQ (usbmux::daemonPath(), "/var/run/usbmuxd");
    ::setenv ("USBMUXD_SOCKET_ADDRESS", "127.0.0.1:27015", 1);
    EXPECT_EQ (usbmux::daemonPath(), "/var/run/usbmuxd");
    ::setenv ("USBMUXD_SOCKET_ADDRESS", ("UNIX:" + socketPath).c_str(), 1);
}

TEST_F (UsbDaemon, ListDevicesFindsTheDeviceNamedTwiceOnce)
{
    startSim ("5 40000 usb\n7 40001 network\n");

    const int fd = usbmux::openDaemon();
    ASSERT_GE (fd, 0);
    std::string reply;
    ASSERT_TRUE (usbmux::sendPlist (fd, usbmux::listDevicesBody(), 1));
    ASSERT_TRUE (usbmux::receivePlist (fd, reply));
    ::close (fd);

    EXPECT_EQ (usbmux::integersAfter (reply, "DeviceID"), std::vector<int> ({ 5, 5, 7, 7 }));
    EXPECT_EQ (usbmux::usbDevices (reply), std::vector<int> ({ 5 }));
}

TEST_F (UsbDaemon, ConnectOpensATunnelThatCarriesBytesBothWays)
{
    LoopbackListener app;
    startSim ("3 " + std::to_string (app.port) + " usb\n");

    const int tunnel = usbmux::connect (3, usbmux::phoneAppPort);
    ASSERT_GE (tunnel, 0);
    const int phoneSide = app.acceptOne (2000);
    ASSERT_GE (phoneSide, 0);

    ASSERT_EQ (::send (tunnel, "hello", 5, MSG_NOSIGNAL), 5);
    EXPECT_EQ (readAvailable (phoneSide), "hello");
    ASSERT_EQ (::send (phoneSide, "welcome", 7, MSG_NOSIGNAL), 7);
    EXPECT_EQ (readAvailable (tunnel), "welcome");

    // The tunnel is handed over blocking, for the connection's plain sends.
    EXPECT_EQ (::fcntl (tunnel, F_GETFL) & O_NONBLOCK, 0);

    ::close (phoneSide);
    ::close (tunnel);
}

TEST_F (UsbDaemon, ConnectFailsWhenTheDaemonRefuses)
{
    startSim ("3 " + std::to_string (closedLoopbackPort()) + " usb\n");

    EXPECT_EQ (usbmux::connect (3, usbmux::phoneAppPort), -1); // nothing listens: Number 3
    EXPECT_EQ (usbmux::connect (42, usbmux::phoneAppPort), -1); // no such device: Number 2
}

TEST_F (UsbDaemon, ConnectFailsWithoutADaemon)
{
    ::unlink (socketPath.c_str());
    const auto start = Clock::now();
    EXPECT_EQ (usbmux::connect (1, usbmux::phoneAppPort), -1);
    EXPECT_LT (secondsSince (start), 0.1);
}

TEST_F (UsbDaemon, DiscoveryListsOnlyUsbDevicesWhereTheAppListens)
{
    LoopbackListener app4, app8;
    startSim ("4 " + std::to_string (app4.port) + " usb\n"
              + "6 " + std::to_string (closedLoopbackPort()) + " usb\n"
              + "8 " + std::to_string (app8.port) + " network\n");

    Discovery discovery;
    const std::vector<Phone> expected { Phone { "iPhone on USB", "", 47801, 4 } };
    EXPECT_TRUE (eventually ([&]
                             { return usbPhones (discovery) == expected; },
                             2.0));

    // The trial tunnels are closed at once: the app saw a connection that ended.
    const int probe = app4.acceptOne (1000);
    ASSERT_GE (probe, 0);
    char byte;
    EXPECT_EQ (::recv (probe, &byte, 1, 0), 0);
    ::close (probe);
}

TEST_F (UsbDaemon, UnpluggedPhonesLeaveAndReturnWithinAboutThreeSeconds)
{
    LoopbackListener app;
    const auto plugged = "11 " + std::to_string (app.port) + " usb\n";
    startSim (plugged);

    Discovery discovery;
    ASSERT_TRUE (eventually ([&]
                             { return usbPhones (discovery).size() == 1; },
                             2.0));

    writeDevices ("");
    auto start = Clock::now();
    ASSERT_TRUE (eventually ([&]
                             { return usbPhones (discovery).empty(); },
                             4.0));
    EXPECT_LT (secondsSince (start), 3.6);

    writeDevices (plugged);
    start = Clock::now();
    ASSERT_TRUE (eventually ([&]
                             { return usbPhones (discovery).size() == 1; },
                             4.0));
    EXPECT_LT (secondsSince (start), 3.6);
}

TEST_F (UsbDaemon, ASlowDaemonStillListsPhonesAndDestructionStaysPrompt)
{
    // Each reply comes 1.5 s late: within the 2 s wait, so a check takes about 3 s.
    LoopbackListener app;
    startSim ("13 " + std::to_string (app.port) + " usb\n", 1500);

    auto discovery = std::make_unique<Discovery>();
    EXPECT_TRUE (eventually ([&]
                             { return usbPhones (*discovery).size() == 1; },
                             5.0));

    std::this_thread::sleep_for (std::chrono::milliseconds (3500)); // well into a later check
    const auto start = Clock::now();
    discovery.reset();
    EXPECT_LT (secondsSince (start), 0.4);
}

//==============================================================================
// A daemon that accepts connections and never answers.
class SilentDaemon
{
public:
    explicit SilentDaemon (const std::string& path)
    {
        fd = ::socket (AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un address {};
        address.sun_family = AF_UNIX;
        path.copy (address.sun_path, sizeof (address.sun_path) - 1);
        ::unlink (path.c_str());
        ::bind (fd, reinterpret_cast<sockaddr*> (&address), sizeof (address));
        ::listen (fd, 64);
    }
    ~SilentDaemon() { ::close (fd); }
    int fd = -1;
};

TEST_F (UsbDaemon, ASilentDaemonTimesOutTheExchange)
{
    SilentDaemon daemon (socketPath);

    const auto start = Clock::now();
    EXPECT_EQ (usbmux::connect (1, usbmux::phoneAppPort), -1);
    EXPECT_GT (secondsSince (start), 1.9);
    EXPECT_LT (secondsSince (start), 2.5);
}

TEST_F (UsbDaemon, ASilentDaemonBlocksNeitherPhonesNorDestruction)
{
    SilentDaemon daemon (socketPath);

    auto discovery = std::make_unique<Discovery>();
    std::this_thread::sleep_for (std::chrono::milliseconds (500)); // the first check is now waiting

    auto start = Clock::now();
    EXPECT_TRUE (usbPhones (*discovery).empty());
    EXPECT_LT (secondsSince (start), 0.05);

    start = Clock::now();
    discovery.reset();
    EXPECT_LT (secondsSince (start), 0.4);
}

TEST_F (UsbDaemon, AConnectionThroughAHungDaemonStopsPromptlyAndSaysSo)
{
    startSim ("13 47801 usb\n", 0, true);
    StreamBuffer stream;
    Connection connection (&stream);
    const Phone cable { "Cable phone", "", usbmux::phoneAppPort, 13 };

    connection.connect (cable);
    std::this_thread::sleep_for (std::chrono::milliseconds (500)); // waiting for the daemon's reply
    ASSERT_EQ (connection.state.load(), Connection::Connecting);
    {
        linktest::StallWatch watch;
        const auto start = std::chrono::steady_clock::now();
        connection.disconnect();
        const auto end = std::chrono::steady_clock::now();
        watch.finish();
        const double ms = std::chrono::duration<double, std::milli> (end - start).count();
        EXPECT_LT (ms - watch.stalledWithin (start, end), 300.0) << ms << " ms";
        std::printf ("[measured] disconnect while the USB daemon hangs: %.0f ms\n", ms);
    }

    // Left alone, the attempt ends with the daemon's time-out and says so.
    connection.connect (cable);
    EXPECT_TRUE (eventually ([&]
                             { return connection.state.load() == Connection::Failed; },
                             4.0));
    {
        const std::lock_guard lock (connection.stateLock);
        EXPECT_EQ (connection.statusText, "Couldn't reach Cable phone");
    }
    connection.disconnect();
}
