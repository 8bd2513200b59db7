// libFuzzer target over the connection's frame reader and dispatcher. The input is the byte
// stream a phone would send: frames are cut out of it exactly as the connection thread reads
// them, each payload handed over in a buffer of its own size so that any read past it shows.
// After the frames, the audio thread's side reads what the connection wrote.

#include "link/Connection.h"

#include <cstdint>
#include <memory>
#include <vector>

using namespace mvxbridge;

namespace
{
StreamBuffer& sharedStream()
{
    // The ring is large; one for the whole run, restarted for every input.
    static StreamBuffer stream;
    return stream;
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput (const uint8_t* data, size_t size)
{
    auto& stream = sharedStream();
    stream.startSession();
    stream.setFormat (48000.0, 2);
    stream.laneLag.store (1500.0);
    stream.prepare (48000.0);
    stream.playing.store (false);

    auto connection = std::make_unique<Connection> (&stream);

    size_t position = 0;
    while (size - position >= protocol::headerSize)
    {
        const auto header = protocol::parseHeader (data + position);
        if (! header)
            break;
        position += protocol::headerSize;

        // The stream ended in the middle of the payload.
        if (header->length > size - position)
            break;

        std::vector<uint8_t> payload (data + position, data + position + header->length);
        position += header->length;

        if (! connection->handleFrame (header->type, payload.data(), payload.size()))
            break;
    }

    connection->readPhoneNotes ([] (const PhoneNote& note)
                                { (void) note; });
    (void) connection->readPhoneTransport();

    // Play what arrived, with whatever rate and channel count the input announced.
    std::vector<float> channels (StreamBuffer::numChannels * 256);
    float* out[StreamBuffer::numChannels];
    for (int ch = 0; ch < StreamBuffer::numChannels; ++ch)
        out[ch] = channels.data() + ch * 256;
    float peaks[lanes::numOutputs];
    for (int block = 0; block < 4; ++block)
        stream.play (out, 256, lanes::allLanesMask, peaks);
    (void) stream.phoneTimeAt (stream.clockPosition (stream.readPosition.load()));

    return 0;
}
