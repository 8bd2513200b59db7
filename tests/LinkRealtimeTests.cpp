#include "LinkTestPeer.h"
#include "RealtimeCheck.h"
#include "link/Connection.h"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

using namespace mvxbridge;
using namespace linktest;

// The connection thread's receive path, driven frame by frame: once its buffers have grown,
// Audio, PhoneTransport, PhoneNotes and LaneLag are handled without touching the heap.
TEST (LinkRealtime, ReceivePathStopsAllocatingOnceGrown)
{
    StreamBuffer stream;
    Connection connection { &stream };
    const auto bytes = [] (const std::string& s)
    { return reinterpret_cast<const uint8_t*> (s.data()); };

    const auto welcome = welcomePayload (48000.0, 12, "Pixel");
    const auto audio = audioPayload (99, 256, std::vector<float> (256 * 12, 0.5f));
    const auto smaller = audioPayload (100, 64, std::vector<float> (64 * 12, 0.5f));
    const auto transport = transportPayload (1, 4, 120.0, 0.0, 5);
    const auto lag = laneLagPayload (1500.0);
    std::string notes;
    putU16 (notes, 1);
    putU64 (notes, 1);
    notes += std::string ("\x00\x90\x24\x7F", 4);

    connection.handleFrame (1, bytes (welcome), welcome.size());
    connection.handleFrame (2, bytes (audio), audio.size()); // grows the scratch buffer

    rtcheck::Counts counts;
    {
        rtcheck::ScopedAudioThread receiving;
        for (int i = 0; i < 100; ++i)
        {
            connection.handleFrame (2, bytes (audio), audio.size());
            connection.handleFrame (2, bytes (smaller), smaller.size());
            connection.handleFrame (18, bytes (transport), transport.size());
            connection.handleFrame (19, bytes (notes), notes.size());
            connection.handleFrame (20, bytes (lag), lag.size());
        }
        counts = receiving.counts();
    }

    EXPECT_EQ (counts.allocations, 0);
    EXPECT_EQ (stream.written.load(), 256 + 100 * (256 + 64));
}

// Frames that arrived together are taken from one read of the socket, with no allocation once
// the buffers have grown: the connection thread wakes once per piece the phone sends, not
// once per header and once per payload.
TEST (LinkRealtime, FramesThatArriveTogetherCostOneReadAndNoAllocation)
{
    StreamBuffer stream;
    Connection connection { &stream };
    int ends[2];
    ASSERT_EQ (::socketpair (AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends), 0);
    connection.fd.store (ends[0]);
    connection.startSession();

    const auto send = [&] (const std::string& s)
    { return ::send (ends[1], s.data(), s.size(), MSG_NOSIGNAL) == static_cast<ssize_t> (s.size()); };
    const auto audio = frame (2, audioPayload (99, 256, std::vector<float> (256 * 12, 0.5f)));
    std::string together;
    for (int i = 0; i < 5; ++i)
        together += audio;
    ASSERT_LE (together.size(), Connection::receiveCapacity);

    ASSERT_TRUE (send (frame (1, welcomePayload (48000.0, 12, "Pixel")) + audio)); // grows the scratch buffer
    ASSERT_TRUE (connection.receiveFrame());
    ASSERT_TRUE (connection.receiveFrame());
    ASSERT_TRUE (send (together));

    rtcheck::Counts counts;
    {
        rtcheck::ScopedAudioThread receiving;
        for (int i = 0; i < 5; ++i)
            EXPECT_TRUE (connection.receiveFrame());
        counts = receiving.counts();
    }

    EXPECT_EQ (counts.allocations, 0);
    EXPECT_EQ (counts.systemCalls, 1);
    EXPECT_EQ (stream.written.load(), 6 * 256);

    connection.fd.store (-1);
    ::close (ends[0]);
    ::close (ends[1]);
}
