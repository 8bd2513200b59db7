#include "LinkTestPeer.h"
#include "RealtimeCheck.h"
#include "link/Connection.h"

#include <gtest/gtest.h>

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
