#include "link/Usbmux.h"

#include <juce_core/juce_core.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace mvxbridge::usbmux
{
namespace
{
    using Clock = std::chrono::steady_clock;

    constexpr uint32_t headerSize = 16;
    constexpr uint32_t maxReplyLength = 1048576;
    constexpr auto replyWait = std::chrono::milliseconds (2000);
    constexpr int waitSliceMs = 100;

    const std::string plistHead = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
                                  "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" \"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
                                  "<plist version=\"1.0\"><dict>";
    const std::string plistTail = "<key>ClientVersionString</key><string>Moravex Bridge</string>"
                                  "<key>ProgName</key><string>MoravexBridge</string></dict></plist>";

    void putLE32 (unsigned char* p, uint32_t v)
    {
        for (int i = 0; i < 4; ++i)
            p[i] = static_cast<unsigned char> (v >> (8 * i));
    }

    uint32_t getLE32 (const unsigned char* p)
    {
        return uint32_t (p[0]) | uint32_t (p[1]) << 8 | uint32_t (p[2]) << 16 | uint32_t (p[3]) << 24;
    }

    // Waits in short slices so that a stop request of the calling thread ends the wait quickly.
    bool waitReadable (int fd, Clock::time_point deadline)
    {
        for (;;)
        {
            if (juce::Thread::currentThreadShouldExit())
                return false;

            const auto left = std::chrono::duration_cast<std::chrono::milliseconds> (deadline - Clock::now()).count();
            if (left <= 0)
                return false;

            pollfd p { fd, POLLIN, 0 };
            const int r = ::poll (&p, 1, static_cast<int> (std::min<long long> (left, waitSliceMs)));
            if (r > 0)
                return true;
            if (r < 0 && errno != EINTR)
                return false;
        }
    }

    bool receiveAll (int fd, char* dest, size_t count, Clock::time_point deadline)
    {
        size_t total = 0;
        while (total < count)
        {
            if (! waitReadable (fd, deadline))
                return false;

            const ssize_t n = ::recv (fd, dest + total, count - total, MSG_DONTWAIT);
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR))
                continue;
            if (n <= 0)
                return false;
            total += static_cast<size_t> (n);
        }
        return true;
    }

    bool sendWhole (int fd, const void* data, size_t size)
    {
        return ::send (fd, data, size, MSG_NOSIGNAL) == static_cast<ssize_t> (size);
    }
} // namespace

std::string daemonPath()
{
    if (const char* address = std::getenv ("USBMUXD_SOCKET_ADDRESS"))
        if (std::strncmp (address, "UNIX:", 5) == 0)
            return address + 5;

    return "/var/run/usbmuxd";
}

int openDaemon()
{
    const auto path = daemonPath();

    sockaddr_un address;
    std::memset (&address, 0, sizeof (address));
    address.sun_family = AF_UNIX;
    if (path.empty() || path.size() >= sizeof (address.sun_path))
        return -1;
    std::memcpy (address.sun_path, path.data(), path.size());

    // Non-blocking for the connect only: a daemon that has stopped accepting (its backlog full)
    // makes the connect fail at once instead of blocking the caller.
    const int fd = ::socket (AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0)
        return -1;

    if (::connect (fd, reinterpret_cast<const sockaddr*> (&address), sizeof (address)) != 0)
    {
        ::close (fd);
        return -1;
    }

    const int flags = ::fcntl (fd, F_GETFL);
    if (flags < 0 || ::fcntl (fd, F_SETFL, flags & ~O_NONBLOCK) != 0)
    {
        ::close (fd);
        return -1;
    }

    return fd;
}

std::string listDevicesBody()
{
    return "<key>MessageType</key><string>ListDevices</string>";
}

std::string connectBody (int device, int port)
{
    // The daemon wants the port in network byte order, read as a little-endian number.
    const auto p = static_cast<uint16_t> (port);
    const int swapped = ((p & 0xff) << 8) | (p >> 8);
    return "<key>MessageType</key><string>Connect</string><key>DeviceID</key><integer>" + std::to_string (device)
           + "</integer><key>PortNumber</key><integer>" + std::to_string (swapped) + "</integer>";
}

bool sendPlist (int socket, const std::string& body, uint32_t tag)
{
    const std::string payload = plistHead + body + plistTail;

    unsigned char header[headerSize];
    putLE32 (header, headerSize + static_cast<uint32_t> (payload.size()));
    putLE32 (header + 4, 1);
    putLE32 (header + 8, 8);
    putLE32 (header + 12, tag);

    return sendWhole (socket, header, sizeof (header)) && sendWhole (socket, payload.data(), payload.size());
}

bool receivePlist (int socket, std::string& reply)
{
    const auto deadline = Clock::now() + replyWait;

    unsigned char header[headerSize];
    if (! receiveAll (socket, reinterpret_cast<char*> (header), sizeof (header), deadline))
        return false;

    const uint32_t length = getLE32 (header);
    if (length < headerSize || length > maxReplyLength)
        return false;

    reply.resize (length - headerSize);
    return reply.empty() || receiveAll (socket, reply.data(), reply.size(), deadline);
}

std::vector<int> integersAfter (const std::string& text, const std::string& key)
{
    const std::string pattern = "<key>" + key + "</key>";
    const std::string integerTag = "<integer>";

    std::vector<int> values;
    for (auto at = text.find (pattern); at != std::string::npos; at = text.find (pattern, at + pattern.size()))
    {
        const auto integer = text.find (integerTag, at);
        if (integer == std::string::npos)
            break;

        // strtol reads an optional sign and leading digits, like atoi, but without overflow.
        const long value = std::strtol (text.c_str() + integer + integerTag.size(), nullptr, 10);
        values.push_back (static_cast<int> (std::clamp<long> (value, INT_MIN, INT_MAX)));
    }
    return values;
}

std::vector<int> usbDevices (const std::string& reply)
{
    const std::string marker = "<key>DeviceID</key>";

    // Each segment runs from one DeviceID key to the next; only segments that carry the USB
    // connection type count, so devices the daemon reaches over the network are left out.
    std::vector<int> ids;
    for (auto start = reply.find (marker); start != std::string::npos;)
    {
        const auto next = reply.find (marker, start + marker.size());
        const auto segment = reply.substr (start, next == std::string::npos ? std::string::npos : next - start);

        if (segment.find ("<string>USB</string>") != std::string::npos)
        {
            const auto values = integersAfter (segment, "DeviceID");
            if (! values.empty() && std::find (ids.begin(), ids.end(), values.front()) == ids.end())
                ids.push_back (values.front());
        }
        start = next;
    }
    return ids;
}

int connect (int device, int port)
{
    const int fd = openDaemon();
    if (fd < 0)
        return -1;

    std::string reply;
    if (! sendPlist (fd, connectBody (device, port), 2) || ! receivePlist (fd, reply))
    {
        ::close (fd);
        return -1;
    }

    const auto numbers = integersAfter (reply, "Number");
    if (numbers.empty() || numbers.front() != 0)
    {
        ::close (fd);
        return -1;
    }

    // From here on the socket is the tunnel: blocking, with no receive time-out.
    return fd;
}
} // namespace mvxbridge::usbmux
