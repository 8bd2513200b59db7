// usbmuxd-sim: a stand-in for the USB multiplexing daemon on a Unix socket, for tests and demos.
//
//   usbmuxd-sim --socket PATH [--device ID:PORT[:usb|:network]]... [--devices FILE] [--delay MS] [--silent]
//
// ListDevices answers with the configured devices, laid out as the real daemon lays them out
// (DeviceID at the top level and again in the properties). Connect to a device's port 47801
// opens a TCP connection to 127.0.0.1:PORT and splices bytes both ways; the reply's Number is
// 0 on success, 3 when nothing listens there and 2 for an unknown device. --devices names a
// file of "ID PORT usb|network" lines that is read again for every request, so a test can plug
// and unplug devices. --delay holds every reply back by MS milliseconds; --silent takes
// connections and requests and never answers, as a hung daemon does.

#include <arpa/inet.h>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <netinet/in.h>
#include <poll.h>
#include <sstream>
#include <string>
#include <sys/socket.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace
{
constexpr int appPort = 47801;
constexpr uint32_t maxRequest = 1 << 20;

struct Device
{
    int id = 0;
    int port = 0;
    bool usb = true;
};

std::mutex configLock;
std::vector<Device> fixedDevices;
std::string devicesFile;
int delayMs = 0;
bool silent = false;
std::string socketPath;

bool parseDevice (const std::string& text, Device& device)
{
    std::string kind = "usb";
    const auto first = text.find (':');
    if (first == std::string::npos)
        return false;
    const auto second = text.find (':', first + 1);
    device.id = std::atoi (text.substr (0, first).c_str());
    device.port = std::atoi (text.substr (first + 1, second == std::string::npos ? std::string::npos : second - first - 1).c_str());
    if (second != std::string::npos)
        kind = text.substr (second + 1);
    device.usb = kind != "network";
    return kind == "usb" || kind == "network";
}

std::vector<Device> currentDevices()
{
    const std::lock_guard<std::mutex> guard (configLock);
    auto devices = fixedDevices;
    if (! devicesFile.empty())
    {
        std::ifstream in (devicesFile);
        std::string line;
        while (std::getline (in, line))
        {
            std::istringstream fields (line);
            Device d;
            std::string kind;
            if (fields >> d.id >> d.port >> kind)
            {
                d.usb = kind != "network";
                devices.push_back (d);
            }
        }
    }
    return devices;
}

const char* head = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
                   "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" \"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
                   "<plist version=\"1.0\">\n<dict>\n";

std::string deviceEntry (const Device& d)
{
    const auto id = std::to_string (d.id);
    std::string s = "\t\t<dict>\n\t\t\t<key>DeviceID</key>\n\t\t\t<integer>" + id + "</integer>\n"
                                                                                    "\t\t\t<key>MessageType</key>\n\t\t\t<string>Attached</string>\n"
                                                                                    "\t\t\t<key>Properties</key>\n\t\t\t<dict>\n";
    if (d.usb)
        s += "\t\t\t\t<key>ConnectionSpeed</key>\n\t\t\t\t<integer>480000000</integer>\n"
             "\t\t\t\t<key>ConnectionType</key>\n\t\t\t\t<string>USB</string>\n"
             "\t\t\t\t<key>DeviceID</key>\n\t\t\t\t<integer>"
             + id + "</integer>\n"
                    "\t\t\t\t<key>LocationID</key>\n\t\t\t\t<integer>336592896</integer>\n"
                    "\t\t\t\t<key>ProductID</key>\n\t\t\t\t<integer>4776</integer>\n";
    else
        s += "\t\t\t\t<key>ConnectionType</key>\n\t\t\t\t<string>Network</string>\n"
             "\t\t\t\t<key>DeviceID</key>\n\t\t\t\t<integer>"
             + id + "</integer>\n"
                    "\t\t\t\t<key>InterfaceIndex</key>\n\t\t\t\t<integer>1</integer>\n"
                    "\t\t\t\t<key>NetworkAddress</key>\n\t\t\t\t<data>EAJ+uX8AAAEAAAAAAAAAAA==</data>\n";
    s += "\t\t\t\t<key>SerialNumber</key>\n\t\t\t\t<string>00008030-00000000000" + id + "</string>\n"
                                                                                        "\t\t\t</dict>\n\t\t</dict>\n";
    return s;
}

std::string deviceList()
{
    std::string s = std::string (head) + "\t<key>DeviceList</key>\n\t<array>\n";
    for (const auto& d : currentDevices())
        s += deviceEntry (d);
    return s + "\t</array>\n</dict>\n</plist>\n";
}

std::string result (int number)
{
    return std::string (head) + "\t<key>MessageType</key>\n\t<string>Result</string>\n"
                                "\t<key>Number</key>\n\t<integer>"
           + std::to_string (number) + "</integer>\n</dict>\n</plist>\n";
}

bool readAll (int fd, void* dest, size_t count)
{
    auto* p = static_cast<char*> (dest);
    while (count > 0)
    {
        const ssize_t n = ::recv (fd, p, count, 0);
        if (n <= 0)
            return false;
        p += n;
        count -= static_cast<size_t> (n);
    }
    return true;
}

bool writeAll (int fd, const void* data, size_t count)
{
    const auto* p = static_cast<const char*> (data);
    while (count > 0)
    {
        const ssize_t n = ::send (fd, p, count, MSG_NOSIGNAL);
        if (n <= 0)
            return false;
        p += n;
        count -= static_cast<size_t> (n);
    }
    return true;
}

uint32_t le32 (const unsigned char* p)
{
    return uint32_t (p[0]) | uint32_t (p[1]) << 8 | uint32_t (p[2]) << 16 | uint32_t (p[3]) << 24;
}

bool reply (int fd, uint32_t tag, const std::string& payload)
{
    if (silent)
    {
        // Hung: the client's bytes are taken until it gives up and closes.
        char discard[256];
        while (::recv (fd, discard, sizeof (discard), 0) > 0)
        {
        }
        return false;
    }

    if (delayMs > 0)
        std::this_thread::sleep_for (std::chrono::milliseconds (delayMs));

    unsigned char header[16];
    const uint32_t fields[4] = { uint32_t (16 + payload.size()), 1, 8, tag };
    for (int f = 0; f < 4; ++f)
        for (int b = 0; b < 4; ++b)
            header[f * 4 + b] = static_cast<unsigned char> (fields[f] >> (8 * b));
    return writeAll (fd, header, sizeof (header)) && writeAll (fd, payload.data(), payload.size());
}

int integerAfter (const std::string& text, const std::string& key, int fallback)
{
    const auto at = text.find ("<key>" + key + "</key>");
    if (at == std::string::npos)
        return fallback;
    const auto integer = text.find ("<integer>", at);
    return integer == std::string::npos ? fallback : std::atoi (text.c_str() + integer + 9);
}

int connectLoopback (int port)
{
    const int fd = ::socket (AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_port = htons (static_cast<uint16_t> (port));
    address.sin_addr.s_addr = htonl (INADDR_LOOPBACK);
    if (::connect (fd, reinterpret_cast<sockaddr*> (&address), sizeof (address)) != 0)
    {
        ::close (fd);
        return -1;
    }
    return fd;
}

void splice (int a, int b)
{
    char buffer[65536];
    pollfd fds[2] = { { a, POLLIN, 0 }, { b, POLLIN, 0 } };
    for (;;)
    {
        if (::poll (fds, 2, -1) < 0)
            return;
        for (int i = 0; i < 2; ++i)
        {
            if (fds[i].revents == 0)
                continue;
            const ssize_t n = ::recv (fds[i].fd, buffer, sizeof (buffer), 0);
            if (n <= 0 || ! writeAll (fds[1 - i].fd, buffer, static_cast<size_t> (n)))
                return;
        }
    }
}

void serve (int client)
{
    for (;;)
    {
        unsigned char header[16];
        if (! readAll (client, header, sizeof (header)))
            break;
        const uint32_t length = le32 (header);
        const uint32_t tag = le32 (header + 12);
        if (length < 16 || length > maxRequest)
            break;
        std::string request (length - 16, '\0');
        if (! readAll (client, request.data(), request.size()))
            break;

        if (request.find ("<string>ListDevices</string>") != std::string::npos)
        {
            if (! reply (client, tag, deviceList()))
                break;
            continue;
        }

        if (request.find ("<string>Connect</string>") == std::string::npos)
            break;

        const int id = integerAfter (request, "DeviceID", -1);
        const int swapped = integerAfter (request, "PortNumber", 0);
        const int port = ((swapped & 0xff) << 8) | ((swapped >> 8) & 0xff);

        int mapped = -1;
        for (const auto& d : currentDevices())
            if (d.id == id)
                mapped = d.port;

        if (mapped < 0)
        {
            reply (client, tag, result (2));
            break;
        }

        const int target = port == appPort ? connectLoopback (mapped) : -1;
        if (target < 0)
        {
            reply (client, tag, result (3));
            break;
        }

        if (reply (client, tag, result (0)))
            splice (client, target);
        ::close (target);
        break;
    }
    ::close (client);
}

void stop (int)
{
    ::unlink (socketPath.c_str());
    std::_Exit (0);
}
} // namespace

int main (int argc, char** argv)
{
    for (int i = 1; i < argc; ++i)
    {
        const std::string arg = argv[i];
        const bool hasValue = i + 1 < argc;
        if (arg == "--socket" && hasValue)
            socketPath = argv[++i];
        else if (arg == "--devices" && hasValue)
            devicesFile = argv[++i];
        else if (arg == "--delay" && hasValue)
            delayMs = std::atoi (argv[++i]);
        else if (arg == "--silent")
            silent = true;
        else if (arg == "--device" && hasValue)
        {
            Device d;
            if (! parseDevice (argv[++i], d))
            {
                std::fprintf (stderr, "usbmuxd-sim: bad device '%s' (ID:PORT[:usb|:network])\n", argv[i]);
                return 2;
            }
            fixedDevices.push_back (d);
        }
        else
        {
            std::fprintf (stderr, "usage: usbmuxd-sim --socket PATH [--device ID:PORT[:usb|:network]]... [--devices FILE] [--delay MS] [--silent]\n");
            return 2;
        }
    }

    sockaddr_un address {};
    address.sun_family = AF_UNIX;
    if (socketPath.empty() || socketPath.size() >= sizeof (address.sun_path))
    {
        std::fprintf (stderr, "usbmuxd-sim: --socket PATH is required (at most %zu bytes)\n", sizeof (address.sun_path) - 1);
        return 2;
    }
    std::memcpy (address.sun_path, socketPath.data(), socketPath.size());

    std::signal (SIGPIPE, SIG_IGN);
    std::signal (SIGTERM, stop);
    std::signal (SIGINT, stop);

    const int listener = ::socket (AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ::unlink (socketPath.c_str());
    if (listener < 0
        || ::bind (listener, reinterpret_cast<sockaddr*> (&address), sizeof (address)) != 0
        || ::listen (listener, 64) != 0)
    {
        std::perror ("usbmuxd-sim");
        return 1;
    }

    std::printf ("usbmuxd-sim listening on %s\n", socketPath.c_str());
    std::fflush (stdout);

    for (;;)
    {
        const int client = ::accept4 (listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (client >= 0)
            std::thread (serve, client).detach();
    }
}
