#pragma once

#include "Loop.h"
#include "Phone.h"
#include "Protocol.h"
#include "Transfers.h"
#include "plugin/StreamBuffer.h"

#include <juce_core/juce_core.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

struct addrinfo;

namespace mvxbridge
{
// The link to one phone. Each connect() runs one session on this thread: open the stream,
// send Hello, then read frames until the phone says goodbye, the stream breaks or
// disconnect() is called. The thread is the stream ring's only writer and the only reader
// of the socket, and writes out what senders could not send at once; it never reconnects
// on its own.
class Connection : public juce::Thread
{
public:
    enum State : int32_t
    {
        Idle = 0,
        Connecting = 1,
        Connected = 2,
        Refused = 3,
        Failed = 4
    };

    static constexpr int noteCapacity = 8192;
    static constexpr int stopWaitMs = 2000;
    static constexpr int connectTimeoutMs = 3000;
    static constexpr int readWaitMs = 200;

    // What one read from the socket may bring in: often several frames, which are then taken
    // from memory without asking the socket again. A larger payload is read into a buffer
    // of its own.
    static constexpr size_t receiveCapacity = 64u << 10;

    // The phone streams audio all the time once it has welcomed us: this long without a
    // byte means it is gone, however the socket looks. A peer that accepts and never
    // welcomes us is given up after welcomeWaitMs.
    static constexpr int silentPhoneMs = 3000;
    static constexpr int welcomeWaitMs = 5000;

    // Frames that can't go out at once wait in memory, at most maxQueuedBytes of them; a
    // phone that takes none of them for stalledSendMs has stopped reading and counts as lost.
    static constexpr size_t maxQueuedBytes = 32u << 20;
    static constexpr int stalledSendMs = 4000;

    // Audio from the phone is kept to this range (about +12 dBFS) and non-finite samples
    // become silence before the ring sees them.
    static constexpr float maxSampleMagnitude = 4.0f;

    explicit Connection (StreamBuffer* streamToFeed);
    ~Connection() override;

    //==============================================================================
    // Message thread.

    // Ends any session, then starts a new one with this phone.
    void connect (const Phone& phoneToConnect);

    // Ends the session and waits for the thread; afterwards the state is Idle.
    void disconnect();

    Phone phone() const;

    // Asks the phone for a library item as a WAV file, or as a MIDI file when `midi`. Does
    // nothing unless connected; the result shows up later in the item's path and progress.
    void fetch (const std::string& id, bool midi);

    // Where fetched files are written: "Moravex Bridge" in the user's Music folder unless
    // set otherwise. Created when the first file arrives.
    void setFetchFolder (const juce::File& folder);
    juce::File getFetchFolder() const;
    static juce::File defaultFetchFolder();

    //==============================================================================
    // Any thread. Hands one whole frame to the stream without ever waiting on the network:
    // what the socket can't take now is queued for the connection thread. False when there
    // is no open stream or the queue is full; the frame is then dropped. A DawTransport
    // frame replaces one still waiting, since only the newest counts.
    bool sendMessage (uint8_t type, std::string_view payload);
    bool sendMessage (MessageType type, std::string_view payload);

    // The same for bytes that already form one or more whole frames.
    bool sendFrame (const void* frame, size_t size);

    //==============================================================================
    // Audio thread: lock-free reads of what the phone sent.

    // A consistent copy of the phone's last transport, or nothing if none could be read
    // in four attempts (the writer was busy) or none arrived yet.
    std::optional<TransportState> readPhoneTransport() const;

    // Hands every queued phone note to fn, oldest first; returns how many.
    template <typename Fn>
    int readPhoneNotes (Fn&& fn)
    {
        const auto scope = phoneNotes.read (phoneNotes.getNumReady());
        for (int i = 0; i < scope.blockSize1; ++i)
            fn (noteSlots[static_cast<size_t> (scope.startIndex1 + i)]);
        for (int i = 0; i < scope.blockSize2; ++i)
            fn (noteSlots[static_cast<size_t> (scope.startIndex2 + i)]);
        return scope.blockSize1 + scope.blockSize2;
    }

    //==============================================================================
    // Acts on one received frame. Returns false when the session has to end (Goodbye, or
    // Audio whose samples overrun its payload). Called by the connection thread for every
    // frame; public so that tests and the fuzzer can drive it without a socket.
    bool handleFrame (uint8_t type, const uint8_t* payload, size_t size);

    // The connection thread's own steps, public so that the fuzzer can run the real reader
    // over a socket of its own (set in `fd`): a new session on the ring, then one frame read
    // from the stream and acted on; false when the session ends.
    void startSession();
    bool receiveFrame();

    //==============================================================================
    std::mutex sendLock;
    juce::AbstractFifo phoneNotes { noteCapacity };
    std::array<PhoneNote, noteCapacity> noteSlots {};
    std::atomic<int32_t> transportSeq { 0 };
    std::atomic<uint32_t> lastTransportMs { 0 };
    std::atomic<int32_t> sessionCount { 0 };
    // How many notes were queued before the current session began: the reader drops those.
    std::atomic<int64_t> sessionNotesStart { 0 };
    int64_t notesQueued = 0; // connection thread only
    std::vector<Loop> myLoops; // under stateLock
    std::vector<Loop> myMidi; // under stateLock
    std::string sceneText; // under stateLock: the set exactly as the phone sent it
    std::atomic<int32_t> sceneVersion { 0 };
    StreamBuffer* const stream;
    std::atomic<int32_t> fd { -1 };
    bool ownsFd = false;
    Phone target;
    mutable std::mutex stateLock;
    juce::String displayName;
    juce::String statusText;
    std::atomic<int32_t> state { Idle };
    // Called on the connection thread as a session becomes Connected; set before connecting.
    std::function<void()> onConnected;
    // After the lists and their lock: its writer thread shows finished files in them.
    Transfers transfers { [this] (const std::string& id, bool midi, const std::string& path, float progress)
                          { showTransfer (id, midi, path, progress); } };

private:
    // The transport record, sequence-locked by transportSeq. Fields are atomics so that a
    // reader racing the writer reads torn values (then discarded) rather than racing.
    struct SharedTransport
    {
        std::atomic<bool> playing { false };
        std::atomic<int32_t> beatsPerBar { 4 };
        std::atomic<double> tempo { 0.0 };
        std::atomic<double> beat { 0.0 };
        std::atomic<uint64_t> stamp { 0 };
    };

    void run() override;

    // Opens the session's stream to `target`; returns its descriptor and whether this
    // connection must close it, or -1 when the phone can't be reached.
    int openStream (bool& mustClose);
    int openNetworkSocket (const std::string& host, int port);

    // Reads into `buffer` until at least `minimum` bytes have come, taking up to `room`;
    // `total` is what was read. False when the stream ends or breaks, a stop is asked for or
    // the phone keeps us waiting too long.
    bool readAtLeast (uint8_t* buffer, size_t minimum, size_t room, size_t& total);
    bool readExactly (uint8_t* buffer, size_t count);
    // Makes the stream's next `count` bytes (at most receiveCapacity) lie together in the
    // receive buffer, reading only when they are not all there yet.
    bool fill (size_t count);
    void dropReceived();
    bool lostUnlessStopping();
    bool failUnlessStopping (const juce::String& text);

    // Resolves `host` where a stop request can interrupt the wait; nullptr when it can't
    // be resolved in time. The caller frees the list with freeaddrinfo.
    addrinfo* resolve (const std::string& host, int port);

    // Waits up to timeoutMs for `events` on `descriptor` (none when it is negative) or for
    // a wake-up from disconnect() or a sender; returns the descriptor's revents.
    short waitFor (int descriptor, short events, int timeoutMs);
    void wake();

    bool enqueue (const uint8_t* data, size_t size, bool replaceable);
    // Writes what the socket takes of the queue (connection thread); false once the phone
    // has taken nothing for stalledSendMs while frames wait.
    bool flushQueue();

    void handleWelcome (const uint8_t* payload, size_t size);
    bool handleAudio (const uint8_t* payload, size_t size);
    bool handleGoodbye (const uint8_t* payload, size_t size);
    void handlePhoneTransport (const uint8_t* payload, size_t size);
    void handlePhoneNotes (const uint8_t* payload, size_t size);
    void handleLaneLag (const uint8_t* payload, size_t size);
    void handleList (const uint8_t* payload, size_t size, bool midiList);
    void handleFileStart (const uint8_t* payload, size_t size);
    void handleFileChunk (const uint8_t* payload, size_t size);
    void handleSceneData (const uint8_t* payload, size_t size);

    // Sets the path (when not empty) or else the progress of every listed item with this id.
    void showTransfer (const std::string& id, bool midi, const std::string& path, float progress);

    void closeDescriptor (int descriptor);

    SharedTransport phoneTransport;

    int wakeFd = -1; // eventfd: disconnect() and senders wake the connection thread's poll

    struct Queued
    {
        std::string bytes;
        bool replaceable = false;
    };
    std::deque<Queued> outgoing; // under sendLock
    size_t outgoingOffset = 0; // bytes of outgoing.front() already sent; under sendLock
    size_t outgoingBytes = 0; // under sendLock
    uint32_t sendProgressMs = 0; // under sendLock: when the queue last moved or began
    uint32_t sessionStartMs = 0; // connection thread
    uint32_t lastHeardMs = 0; // connection thread

    // Bytes read from the stream, not yet taken as frames: [receivedStart, receivedEnd) of
    // `received`. Connection thread only; emptied as a session starts and ends.
    std::unique_ptr<uint8_t[]> received;
    size_t receivedStart = 0;
    size_t receivedEnd = 0;

    // Session buffers, grown as needed and reused for every frame.
    std::unique_ptr<uint8_t[]> payloadBuffer;
    size_t payloadCapacity = 0;
    std::unique_ptr<float[]> scratch;
    size_t scratchCapacity = 0;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (Connection)
};
} // namespace mvxbridge
