#pragma once

// Fixtures for the processor's DAW-side tests: a processor fed through the connection's own
// frame handling (no socket), a play head the test sets, and phone-sim as a child process.

#include "plugin/PluginProcessor.h"
#include "tests/LinkTestPeer.h"
#include "tests/PhoneSimProcess.h"

#include <juce_audio_processors/juce_audio_processors.h>

#include <cstdlib>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace synctest
{
// Layout changes append to a log in the XDG state folder: keep it out of the real home.
inline juce::File useTemporaryStateFolder()
{
    static const juce::File folder = []
    {
        auto f = juce::File::getSpecialLocation (juce::File::tempDirectory).getNonexistentChildFile ("mvx-sync-state", "");
        f.createDirectory();
        ::setenv ("XDG_STATE_HOME", f.getFullPathName().toRawUTF8(), 1);
        return f;
    }();
    return folder;
}

class TestPlayHead : public juce::AudioPlayHead
{
public:
    juce::Optional<PositionInfo> getPosition() const override
    {
        if (! present)
            return {};
        return info;
    }

    bool present = true;
    PositionInfo info;
};

inline std::string notesPayload (const std::vector<mvxbridge::PhoneNote>& notes)
{
    std::string p;
    linktest::putU16 (p, static_cast<uint16_t> (notes.size()));
    for (const auto& n : notes)
    {
        linktest::putU64 (p, n.stamp);
        p += static_cast<char> (n.lane);
        p += static_cast<char> (n.status);
        p += static_cast<char> (n.data1);
        p += static_cast<char> (n.data2);
    }
    return p;
}

// A processor whose phone is played by the test: Welcome, Audio packets of 480 frames
// (10 ms at 48 kHz, so every stamp is a whole number of nanoseconds) and PhoneNotes go
// through Connection::handleFrame; blocks of 480 samples at 48 kHz keep the ring at its fill.
struct PhoneFeed
{
    static constexpr double rate = 48000.0;
    static constexpr int packet = 480;
    static constexpr uint64_t clockStart = 5'000'000'000ull;

    explicit PhoneFeed (int channels = 12)
    {
        useTemporaryStateFolder();
        // The test drives the sender itself.
        processor.sender.stop();
        processor.prepareToPlay (rate, packet);
        midi.ensureSize (8192);
        processor.stream.startSession();
        handle (mvxbridge::MessageType::Welcome, linktest::welcomePayload (rate, static_cast<uint8_t> (channels), "Test phone"));
        channelCount = channels;
    }

    void handle (mvxbridge::MessageType type, const std::string& payload)
    {
        processor.connection.handleFrame (static_cast<uint8_t> (type), reinterpret_cast<const uint8_t*> (payload.data()), payload.size());
    }

    uint64_t stampOf (double frame) const { return clockStart + static_cast<uint64_t> (std::llround (frame / rate * 1.0e9)); }

    void feedPackets (int count)
    {
        std::vector<float> samples (static_cast<size_t> (packet * channelCount), 0.1f);
        for (int i = 0; i < count; ++i)
        {
            handle (mvxbridge::MessageType::Audio, linktest::audioPayload (stampOf (static_cast<double> (fed)), packet, samples));
            fed += packet;
        }
    }

    void sendNotes (const std::vector<mvxbridge::PhoneNote>& notes)
    {
        handle (mvxbridge::MessageType::PhoneNotes, notesPayload (notes));
    }

    // One host block (with one packet fed before it); the MIDI the plug-in sent out.
    juce::MidiBuffer block (bool feed = true)
    {
        if (feed)
            feedPackets (1);
        midi.clear();
        processor.processBlock (audio, midi);
        return midi;
    }

    // Plays until playout runs (the jitter buffer filled).
    void startPlaying()
    {
        feedPackets (6);
        for (int i = 0; i < 10 && processor.stream.blockStart < 0.0; ++i)
            block();
    }

    BridgeProcessor processor;
    juce::AudioBuffer<float> audio { 2, packet };
    juce::MidiBuffer midi;
    int channelCount = 12;
    int64_t fed = 0;
};

struct SentEvent
{
    int sample;
    uint8_t status, data1, data2;
    bool operator== (const SentEvent&) const = default;
};

inline std::vector<SentEvent> eventsOf (const juce::MidiBuffer& midi)
{
    std::vector<SentEvent> events;
    for (const auto e : midi)
        events.push_back ({ e.samplePosition, e.data[0], e.numBytes > 1 ? e.data[1] : uint8_t (0), e.numBytes > 2 ? e.data[2] : uint8_t (0) });
    return events;
}

using PhoneSim = linktest::PhoneSimProcess;
// A loopback port that nobody listens on.
inline int closedPort()
{
    const int s = ::socket (AF_INET, SOCK_STREAM, 0);
    sockaddr_in a {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl (INADDR_LOOPBACK);
    ::bind (s, reinterpret_cast<sockaddr*> (&a), sizeof (a));
    socklen_t length = sizeof (a);
    ::getsockname (s, reinterpret_cast<sockaddr*> (&a), &length);
    ::close (s);
    return ntohs (a.sin_port);
}
} // namespace synctest
