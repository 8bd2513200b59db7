// The connection thread's receive path for one second of 12-channel 48 kHz audio, beside a
// plain copy of the same bytes.

#include "link/Connection.h"

#include <benchmark/benchmark.h>

#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

using namespace mvxbridge;

namespace
{
constexpr int rate = 48000;
constexpr int channels = 12;
constexpr int framesPerPacket = 256;
constexpr int packets = (rate + framesPerPacket - 1) / framesPerPacket; // a little over 1 s

// One second of Audio frames as they come off the wire.
std::string secondOfAudio()
{
    std::string payload (12 + framesPerPacket * channels * 4, '\0');
    auto* p = reinterpret_cast<uint8_t*> (payload.data());
    protocol::writeU32 (p + 8, framesPerPacket);
    for (int i = 0; i < framesPerPacket * channels; ++i)
    {
        const float v = static_cast<float> (i % 97) / 97.0f;
        std::memcpy (p + 12 + 4 * i, &v, 4);
    }

    std::string wire;
    for (int k = 0; k < packets; ++k)
    {
        protocol::writeU64 (p, 1000000 + static_cast<uint64_t> (k));
        wire += protocol::buildFrame (MessageType::Audio, payload);
    }
    return wire;
}

std::string welcome()
{
    std::string payload (11, '\0');
    protocol::writeF64 (reinterpret_cast<uint8_t*> (payload.data()) + 2, rate);
    payload[10] = channels;
    return payload;
}
} // namespace

// The bound: copying the bytes once.
static void BM_MemcpySecondOfAudio (benchmark::State& state)
{
    const auto wire = secondOfAudio();
    std::vector<char> destination (wire.size());

    for (auto _ : state)
    {
        std::memcpy (destination.data(), wire.data(), wire.size());
        benchmark::ClobberMemory();
    }

    state.SetBytesProcessed (state.iterations() * static_cast<int64_t> (wire.size()));
}
BENCHMARK (BM_MemcpySecondOfAudio)->Unit (benchmark::kMicrosecond);

// Header check, payload parse, scratch copy and ring write, frame by frame from memory.
static void BM_DispatchSecondOfAudio (benchmark::State& state)
{
    const auto wire = secondOfAudio();
    const auto hello = welcome();
    StreamBuffer stream;
    Connection connection (&stream);
    connection.handleFrame (static_cast<uint8_t> (MessageType::Welcome), reinterpret_cast<const uint8_t*> (hello.data()), hello.size());

    std::vector<uint8_t> payload;
    for (auto _ : state)
    {
        const auto* p = reinterpret_cast<const uint8_t*> (wire.data());
        const auto* end = p + wire.size();
        while (p < end)
        {
            const auto header = protocol::parseHeader (p);
            // The payload passes through a receive buffer, as it does when read from the socket.
            payload.resize (header->length);
            std::memcpy (payload.data(), p + protocol::headerSize, header->length);
            connection.handleFrame (header->type, payload.data(), payload.size());
            p += protocol::headerSize + header->length;
        }
    }

    state.SetBytesProcessed (state.iterations() * static_cast<int64_t> (wire.size()));
}
BENCHMARK (BM_DispatchSecondOfAudio)->Unit (benchmark::kMicrosecond);

// The whole receive path over loopback TCP: the connection's own thread reads, parses and
// writes the ring while this thread sends. Timed from the first Audio byte sent until the
// last frame is in the ring.
static void BM_LoopbackSecondOfAudio (benchmark::State& state)
{
    const auto wire = secondOfAudio();
    const auto hello = protocol::buildFrame (MessageType::Welcome, welcome());
    const int64_t frames = static_cast<int64_t> (packets) * framesPerPacket;

    const int listener = ::socket (AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl (INADDR_LOOPBACK);
    ::bind (listener, reinterpret_cast<sockaddr*> (&address), sizeof (address));
    ::listen (listener, 1);
    socklen_t length = sizeof (address);
    ::getsockname (listener, reinterpret_cast<sockaddr*> (&address), &length);

    StreamBuffer stream;
    Connection connection (&stream);

    for (auto _ : state)
    {
        state.PauseTiming();
        connection.connect (Phone { "bench", "127.0.0.1", ntohs (address.sin_port), -1 });
        const int peer = ::accept (listener, nullptr, nullptr);
        std::vector<char> helloIn (256);
        ::recv (peer, helloIn.data(), helloIn.size(), 0);
        ::send (peer, hello.data(), hello.size(), MSG_NOSIGNAL);
        while (connection.state.load() != Connection::Connected)
            std::this_thread::yield();
        state.ResumeTiming();

        size_t done = 0;
        while (done < wire.size())
        {
            const auto n = ::send (peer, wire.data() + done, wire.size() - done, MSG_NOSIGNAL);
            if (n <= 0)
                break;
            done += static_cast<size_t> (n);
        }
        while (stream.written.load() < frames)
            std::this_thread::yield();

        state.PauseTiming();
        connection.disconnect();
        ::close (peer);
        state.ResumeTiming();
    }

    ::close (listener);
    state.SetBytesProcessed (state.iterations() * static_cast<int64_t> (wire.size()));
}
BENCHMARK (BM_LoopbackSecondOfAudio)->Unit (benchmark::kMicrosecond)->UseRealTime();
