/*
 * Gives the link tests a phone side written separately from the code under test. The put helpers
 * write little-endian integers and raw IEEE bit patterns, the payload builders stack them into
 * message bodies, and frame wraps a body in the nine-byte header. ScriptedPhone binds a loopback
 * listener on a port the system picks and accepts the bridge's connection. Tests then alternate
 * readFrame and send on that one peer socket. Accepting again, or destroying the object, closes
 * the current peer first.
 */
#pragma once

// Test helpers for the phone link: a scripted phone on loopback that the tests drive byte by
// byte, frame builders that encode the phone's side independently of link/Protocol, and
// bounded waiting.

#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <thread>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace linktest
{
// Polls `condition` every millisecond until it holds or `timeoutMs` passes.
inline bool waitFor (const std::function<bool()>& condition, int timeoutMs = 3000)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds (timeoutMs);
    // The condition is always checked at least once, so a zero timeout still succeeds if it
    // already holds.
    while (! condition())
    {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for (std::chrono::milliseconds (1));
    }
    return true;
}

//==============================================================================
inline void putU16 (std::string& s, uint16_t v)
{
    // Low byte first: 0x1234 is written as 0x34 then 0x12.
    s += static_cast<char> (v & 0xFF);
    s += static_cast<char> (v >> 8);
}

inline void putU32 (std::string& s, uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        s += static_cast<char> ((v >> (8 * i)) & 0xFF);
}

inline void putU64 (std::string& s, uint64_t v)
{
    for (int i = 0; i < 8; ++i)
        s += static_cast<char> ((v >> (8 * i)) & 0xFF);
}

inline void putF64 (std::string& s, double v)
{
    uint64_t bits;
    // Copies the raw bits, so NaN and infinities reach the parser unchanged, as the transport and
    // lane-lag tests need.
    std::memcpy (&bits, &v, sizeof (bits));
    putU64 (s, bits);
}

inline void putF32 (std::string& s, float v)
{
    uint32_t bits;
    std::memcpy (&bits, &v, sizeof (bits));
    putU32 (s, bits);
}

inline std::string frame (uint8_t type, const std::string& payload, const char* magic = "MVXB")
{
    std::string f (magic, 4);
    f += static_cast<char> (type);
    // The length field counts only the payload, not the nine header bytes.
    putU32 (f, static_cast<uint32_t> (payload.size()));
    return f + payload;
}

inline std::string welcomePayload (double rate, uint8_t channels, const std::string& name)
{
    std::string p ("\x07\x07", 2);
    putF64 (p, rate);
    p += static_cast<char> (channels);
    return p + name;
}

inline std::string audioPayload (uint64_t stamp, uint32_t frames, const std::vector<float>& samples)
{
    std::string p;
    putU64 (p, stamp);
    // The frame count is written independently of the samples, so a test can declare more frames
    // than it supplies.
    putU32 (p, frames);
    for (float v : samples)
        putF32 (p, v);
    return p;
}

inline std::string transportPayload (uint8_t flags, uint8_t beatsPerBar, double tempo, double beat, uint64_t stamp)
{
    std::string p;
    p += static_cast<char> (flags);
    p += static_cast<char> (beatsPerBar);
    putF64 (p, tempo);
    putF64 (p, beat);
    putU64 (p, stamp);
    return p;
}

inline std::string laneLagPayload (double frames)
{
    std::string p;
    putF64 (p, frames);
    return p;
}

//==============================================================================
// A phone the test scripts: listens on 127.0.0.1, accepts one connection at a time,
// reads frames and sends whatever bytes the test gives it.
class ScriptedPhone
{
public:
    struct Frame
    {
        uint8_t type = 0;
        std::string header;
        std::string payload;
    };

    explicit ScriptedPhone (int backlog = 4)
    {
        listener = ::socket (AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        // A zeroed address leaves the port at 0, so the kernel picks a free one, which getsockname
        // then reports.
        sockaddr_in a {};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl (INADDR_LOOPBACK);
        ::bind (listener, reinterpret_cast<sockaddr*> (&a), sizeof (a));
        ::listen (listener, backlog);
        socklen_t length = sizeof (a);
        ::getsockname (listener, reinterpret_cast<sockaddr*> (&a), &length);
        boundPort = ntohs (a.sin_port);
    }

    ~ScriptedPhone()
    {
        closeConnection();
        ::close (listener);
    }

    int port() const { return boundPort; }

    bool accept (int timeoutMs = 3000)
    {
        // Any earlier peer is closed first, so only one connection is held at a time.
        closeConnection();
        pollfd p { listener, POLLIN, 0 };
        // Waiting on the listener first lets accept give up after timeoutMs instead of blocking.
        if (::poll (&p, 1, timeoutMs) <= 0)
            return false;
        peer = ::accept4 (listener, nullptr, nullptr, SOCK_CLOEXEC);
        return peer >= 0;
    }

    bool readExactly (std::string& out, size_t count, int timeoutMs)
    {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds (timeoutMs);
        out.clear();
        while (out.size() < count)
        {
            // The remaining time is recomputed each pass, so several partial reads share one
            // timeout.
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds> (deadline - std::chrono::steady_clock::now()).count();
            pollfd p { peer, POLLIN, 0 };
            if (left <= 0 || ::poll (&p, 1, static_cast<int> (left)) <= 0)
                return false;
            char buf[65536];
            // Asking for no more than the missing bytes leaves the next frame's bytes in the
            // socket for the next call.
            const auto n = ::recv (peer, buf, std::min (sizeof (buf), count - out.size()), 0);
            // Zero means the bridge closed the connection before count bytes arrived.
            if (n <= 0)
                return false;
            out.append (buf, static_cast<size_t> (n));
        }
        return true;
    }

    std::optional<Frame> readFrame (int timeoutMs = 3000)
    {
        Frame f;
        if (! readExactly (f.header, 9, timeoutMs))
            return std::nullopt;
        f.type = static_cast<uint8_t> (f.header[4]);
        uint32_t length = 0;
        for (int i = 0; i < 4; ++i)
            length |= static_cast<uint32_t> (static_cast<uint8_t> (f.header[5 + static_cast<size_t> (i)])) << (8 * i);
        if (length > 0 && ! readExactly (f.payload, length, timeoutMs))
            return std::nullopt;
        return f;
    }

    bool send (const std::string& bytes)
    {
        size_t done = 0;
        while (done < bytes.size())
        {
            // MSG_NOSIGNAL turns a write to a closed peer into an error return instead of SIGPIPE.
            // A short send is resumed from done.
            const auto n = ::send (peer, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
            if (n <= 0)
                return false;
            done += static_cast<size_t> (n);
        }
        return true;
    }

    void closeConnection()
    {
        if (peer >= 0)
            ::close (peer);
        // Resetting to -1 lets accept and the destructor both call this without closing a
        // descriptor twice.
        peer = -1;
    }

    int listener = -1;
    int peer = -1;
    int boundPort = 0;
};
} // namespace linktest
