#pragma once

#include <juce_core/juce_core.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

// The phone protocol: frames of a 9-byte header ("MVXB", a type byte, a little-endian
// uint32 payload length) followed by the payload. Every multi-byte field is little-endian.
namespace mvxbridge
{
enum class MessageType : uint8_t
{
    Welcome = 1,
    Audio = 2,
    Goodbye = 3,
    LoopsList = 4,
    FileChunk = 5,
    FileStart = 6,
    SceneData = 7,
    MidiList = 8,
    Hello = 10,
    DawMidi = 11,
    LibraryRequest = 12,
    FetchRequest = 13,
    SceneRequest = 14,
    SceneLoad = 15,
    MidiUpload = 16,
    DawTransport = 17,
    PhoneTransport = 18,
    PhoneNotes = 19,
    LaneLag = 20
};

namespace protocol
{
    constexpr uint8_t magic[4] { 'M', 'V', 'X', 'B' };
    constexpr size_t headerSize = 9;
    constexpr uint32_t maxPayload = 4194304; // 4 MiB
    constexpr size_t maxHelloBytes = 48;
    constexpr size_t transportRecordSize = 26;
    constexpr size_t noteRecordSize = 12;
    constexpr int maxChannels = 12;
    constexpr size_t minMidiFileBytes = 14;

    //==============================================================================
    // Little-endian field access on byte buffers (no alignment needed).
    uint16_t readU16 (const uint8_t* p);
    uint32_t readU32 (const uint8_t* p);
    uint64_t readU64 (const uint8_t* p);
    double readF64 (const uint8_t* p);
    void writeU32 (uint8_t* p, uint32_t v);
    void writeU64 (uint8_t* p, uint64_t v);
    void writeF64 (uint8_t* p, double v);

    // Text from UTF-8 bytes that may be malformed: the text ends at a zero byte, and
    // bytes that are not part of a well-formed character become U+FFFD.
    juce::String textFromBytes (const uint8_t* data, size_t size);

    //==============================================================================
    struct FrameHeader
    {
        uint8_t type = 0;
        uint32_t length = 0;
    };

    // The header of a received frame; empty when the magic is wrong or the length is
    // above the cap, either of which ends the session.
    std::optional<FrameHeader> parseHeader (const uint8_t* header);

    // One contiguous frame: header then payload.
    std::string buildFrame (uint8_t type, std::string_view payload);
    std::string buildFrame (MessageType type, std::string_view payload);
} // namespace protocol

//==============================================================================
// A note the phone's lanes play, as carried by PhoneNotes.
struct PhoneNote
{
    uint64_t stamp = 0; // phone clock, nanoseconds
    uint8_t lane = 0; // 0 Drums, 1 Loops A, 2 Loops B, 3 One Shots
    uint8_t status = 0; // MIDI status byte, channel in the low nibble
    uint8_t data1 = 0; // note number
    uint8_t data2 = 0; // velocity, 0 = note off
};

// A transport: the phone's (PhoneTransport) or the DAW's (DawTransport).
struct TransportState
{
    bool playing = false;
    int32_t beatsPerBar = 4;
    double tempo = 0.0; // beats per minute
    double beat = 0.0; // quarter notes at `stamp`
    uint64_t stamp = 0; // phone clock, nanoseconds
};

namespace protocol
{
    //==============================================================================
    // Payloads from the phone. Each parser returns nothing when the frame is to be ignored.

    struct Welcome
    {
        double sampleRate = 48000.0;
        int channels = 2;
        juce::String deviceName;
    };
    std::optional<Welcome> parseWelcome (const uint8_t* payload, size_t size);

    // Whether the phone's announced rate is one the stream can be played at: 8 kHz to
    // 192 kHz, so that the catch-up window fits in the stream ring and note times in
    // frames stay far inside their integers.
    bool isUsableSampleRate (double rate);

    struct Audio
    {
        enum class Result
        {
            accepted,
            ignored, // shorter than the 12-byte header
            malformed // announces more samples than the payload holds: the session ends
        };

        Result result = Result::ignored;
        uint64_t stamp = 0;
        uint32_t frames = 0;
        const uint8_t* samples = nullptr; // frames x channels little-endian float32
    };
    Audio parseAudio (const uint8_t* payload, size_t size, int channels);

    struct Goodbye
    {
        uint8_t code = 0;
        juce::String text;
    };
    std::optional<Goodbye> parseGoodbye (const uint8_t* payload, size_t size);

    std::optional<TransportState> parsePhoneTransport (const uint8_t* payload, size_t size);

    // The number of note records to take: min(count, (size - 2) / 12); 0 for payloads under 2 bytes.
    size_t phoneNoteCount (const uint8_t* payload, size_t size);
    PhoneNote phoneNoteAt (const uint8_t* payload, size_t index);

    std::optional<double> parseLaneLag (const uint8_t* payload, size_t size, double phoneRate);

    struct FileChunk
    {
        std::string id;
        bool midi = false;
        uint32_t offset = 0;
        const uint8_t* data = nullptr;
        size_t size = 0;
    };
    std::optional<FileChunk> parseFileChunk (const uint8_t* payload, size_t size);

    //==============================================================================
    // Payloads to the phone.

    // "1.0.0", a line feed and the computer name, cut by whole characters from the end
    // (trailing white space dropped) until the payload is at most 48 bytes.
    std::string helloPayload (const juce::String& computerName);

    // {"id": ..., "kind": "wav" | "mid"} on one line.
    std::string fetchRequestPayload (const juce::String& id, bool midi);

    // The name length, the name (cut by whole characters to under 256 bytes) and the
    // file. Empty when the file is not a Standard MIDI File of 14 bytes to 4 MiB.
    std::optional<std::string> midiUploadPayload (const juce::String& fileName, std::string_view midiFile);

    // The 26-byte transport record; beatsPerBar is clamped to 1..32.
    std::string dawTransportPayload (const TransportState& transport, bool stampValid);
} // namespace protocol
} // namespace mvxbridge
