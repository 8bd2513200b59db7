// libFuzzer target over the connection's frame reader and dispatcher. The input is the byte
// stream a phone would send: a thread writes it into one end of a socket pair and the
// connection's own reader takes frames from the other, exactly as in a session. Fetches are
// pending for the ids the seeds use, so that announced files are taken and filled in. After
// the stream ends, the audio thread's side reads what the connection wrote.

#include "link/Connection.h"

#include <cstdint>
#include <memory>
#include <thread>
#include <vector>

#include <sys/socket.h>
#include <unistd.h>

using namespace mvxbridge;

namespace
{
StreamBuffer& sharedStream()
{
    // The ring is large; one for the whole run, restarted for every input.
    static StreamBuffer stream;
    return stream;
}

const juce::File& fetchFolder()
{
    // Fetched files go to a folder of the run's own, never into the user's music.
    static const juce::File folder = juce::File::createTempFile ("link-fuzzer");
    return folder;
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput (const uint8_t* data, size_t size)
{
    auto& stream = sharedStream();
    stream.setFormat (48000.0, 2);
    stream.laneLag.store (1500.0);
    stream.prepare (48000.0);
    stream.playing.store (false);

    int ends[2];
    if (::socketpair (AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0)
        return 0;

    auto connection = std::make_unique<Connection> (&stream);
    connection->setFetchFolder (fetchFolder());
    connection->fd.store (ends[0]);
    connection->startSession();

    // A session that has welcomed us and asked for a few items.
    connection->state.store (Connection::Connected);
    for (const auto* id : { "loop-1", "loop-2", "a" })
        for (const bool midi : { false, true })
            connection->fetch (id, midi);

    std::thread phone ([&]
                       {
                           size_t done = 0;
                           while (done < size)
                           {
                               const auto n = ::send (ends[1], data + done, size - done, MSG_NOSIGNAL);
                               if (n <= 0)
                                   break;
                               done += static_cast<size_t> (n);
                           }
                           ::shutdown (ends[1], SHUT_WR); });

    while (connection->receiveFrame())
    {
    }

    // The reader may have stopped before the end: let the writer finish.
    ::shutdown (ends[0], SHUT_RD);
    phone.join();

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

    connection->fd.store (-1);
    connection.reset();
    ::close (ends[0]);
    ::close (ends[1]);
    fetchFolder().deleteRecursively();
    return 0;
}
