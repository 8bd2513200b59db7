#include "plugin/PluginProcessor.h"
#include "tests/LinkTestPeer.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <deque>
#include <string>
#include <vector>

namespace
{
constexpr double rate = 48000.0;
constexpr int blockSize = 256;
constexpr int packetFrames = 256;
constexpr int64_t laneLag = 1500; // what the processor assumes until it measures
constexpr int64_t barFrames = 96000; // 4 beats at 120 BPM
constexpr uint64_t clockStart = 5'000'000'000ull;

// The phone's music at its frame m, `place` frames into a bar: One Shots clicks on each bar line
// (a step to 0.8 that fades out over 50 ms), Loops A rises evenly over each bar, so any of its
// samples tells the place in the bar; Drums thump on every beat, so a quiet spot is not just
// anywhere.
float clickAt (double place) { return place < 2400.0 ? 0.8f * (1.0f - static_cast<float> (place) / 2400.0f) : 0.0f; }
constexpr double sawFrom = -0.9, sawSlope = 1.8 / barFrames;
float sawAt (double place) { return static_cast<float> (sawFrom + sawSlope * place); }
float drumAt (double place)
{
    const auto i = std::fmod (place, static_cast<double> (barFrames / 4));
    return i < 4800.0 ? static_cast<float> (0.5 * std::exp (-i / 800.0) * std::sin (2.0 * M_PI * 200.0 * i / rate)) : 0.0f;
}

// A phone at 120 BPM fed to a processor through the connection's own frame handling, host
// blocks played one after another as fast as they go. Its clock may run off the host's, the
// network may hold packets back and let them all through at once, and the phone may send
// ahead of time; the playout then corrects its buffer while bars are being recorded.
struct BarPhone
{
    explicit BarPhone (double driftPpm)
        : speed (1.0 + driftPpm * 1.0e-6)
    {
        // The recorder saves into the Music folder under the home folder: a scratch one here.
        const auto* realHome = std::getenv ("HOME");
        const std::string savedHome = realHome != nullptr ? realHome : "";
        ::setenv ("HOME", home.getFullPathName().toRawUTF8(), 1);
        processor = std::make_unique<BridgeProcessor>();
        ::setenv ("HOME", savedHome.c_str(), 1);

        processor->prepareToPlay (rate, blockSize);
        processor->recorder.prepare (rate);
        processor->stream.startSession();
        handle (mvxbridge::MessageType::Welcome, linktest::welcomePayload (rate, 12, "Bar phone"));
    }

    ~BarPhone()
    {
        processor.reset();
        home.deleteRecursively();
    }

    void handle (mvxbridge::MessageType type, const std::string& payload)
    {
        processor->connection.handleFrame (static_cast<uint8_t> (type), reinterpret_cast<const uint8_t*> (payload.data()), payload.size());
    }

    void play (double seconds)
    {
        juce::AudioBuffer<float> audio (12, blockSize);
        juce::MidiBuffer midi;
        std::vector<float> samples (static_cast<size_t> (packetFrames * 12));
        for (const auto end = played + static_cast<int64_t> (seconds * rate); played < end; played += blockSize)
        {
            // Packets as the phone's clock makes them, held back while the network stalls.
            const auto due = static_cast<int64_t> (static_cast<double> (played) * speed) + ahead;
            for (; made + packetFrames <= due; made += packetFrames)
            {
                for (int i = 0; i < packetFrames; ++i)
                {
                    const auto m = made + i - laneLag; // lanes trail the phone's clock
                    float* frame = samples.data() + static_cast<size_t> (i * 12);
                    std::fill (frame, frame + 12, 0.0f);
                    if (m < 0)
                        continue;
                    const double place = std::fmod (beatAt (m), 4.0) * (barFrames / 4);
                    frame[2] = frame[3] = drumAt (place);
                    frame[4] = frame[5] = sawAt (place);
                    frame[8] = frame[9] = clickAt (place);
                }
                held.push_back (linktest::audioPayload (stampOf (made), packetFrames, samples));
            }
            if (played >= heldUntil)
                for (; ! held.empty(); held.pop_front())
                    handle (mvxbridge::MessageType::Audio, held.front());

            // The beat at the newest frame made, as a phone reports its transport.
            handle (mvxbridge::MessageType::PhoneTransport, linktest::transportPayload (1, 4, 120.0, beatAt (made), stampOf (made)));
            processor->processBlock (audio, midi);
        }
    }

    static uint64_t stampOf (int64_t frame) { return clockStart + static_cast<uint64_t> (std::llround (static_cast<double> (frame) / rate * 1.0e9)); }

    // Beat 0 at the phone's first frame, 120 BPM, moved on by `moved` from `movedAt` on.
    double beatAt (int64_t frame) const { return static_cast<double> (frame) / (barFrames / 4) + (frame >= movedAt ? moved : 0.0); }

    // The phone moves its beat clock from the next frame it makes on, as one that follows the
    // DAW's bar line does.
    void moveBeat (double beats)
    {
        moved += beats;
        movedAt = made;
    }

    void stall (double seconds) { heldUntil = played + static_cast<int64_t> (seconds * rate); }
    void sendAhead (double seconds) { ahead += static_cast<int64_t> (seconds * rate); }
    void setLatency (int index)
    {
        processor->latencyIndex = index;
        processor->applyLatency();
    }

    // Captures the last `bars` bars; returns the capture's folder.
    juce::File capture (int bars)
    {
        const auto root = processor->recorder.folder();
        const auto before = root.findChildFiles (juce::File::findDirectories, false);
        juce::String message;
        EXPECT_TRUE (processor->recorder.capture (bars, message)) << message;
        EXPECT_TRUE (linktest::waitFor ([this]
                                        { return ! processor->recorder.busy.load(); },
                                        10000));
        for (const auto& dir : root.findChildFiles (juce::File::findDirectories, false))
            if (! before.contains (dir))
                return dir;
        return {};
    }

    static juce::AudioBuffer<float> read (const juce::File& folder, const char* output)
    {
        juce::AudioBuffer<float> buffer;
        const auto files = folder.findChildFiles (juce::File::findFiles, false, juce::String ("*") + output + "*.wav");
        juce::WavAudioFormat wav;
        if (files.size() == 1)
            if (std::unique_ptr<juce::AudioFormatReader> reader { wav.createReaderFor (files[0].createInputStream().release(), true) })
            {
                buffer.setSize (2, static_cast<int> (reader->lengthInSamples));
                reader->read (&buffer, 0, buffer.getNumSamples(), 0, true, true);
            }
        return buffer;
    }

    const juce::File home = juce::File::getSpecialLocation (juce::File::tempDirectory).getNonexistentChildFile ("mvx-bar-home", "");
    std::unique_ptr<BridgeProcessor> processor;
    const double speed;
    int64_t played = 0, made = 0, ahead = 0, heldUntil = 0, movedAt = 0;
    double moved = 0.0;
    std::deque<std::string> held;
};

// How many frames after its bar line a file starts: from One Shots' click (its level falls
// by 1/3000 a frame), read past the first samples where the resampler's ringing of the step is.
double startLateness (const juce::AudioBuffer<float>& oneShots)
{
    double sum = 0.0;
    for (int j = 32; j < 64; ++j)
        sum += (1.0 - oneShots.getSample (0, j) / 0.8) * 2400.0 - j;
    return sum / 32.0;
}

// How many frames after its bar line a file ends: from the place in the bar that Loops A's
// last samples were played at.
double endLateness (const juce::AudioBuffer<float>& loops)
{
    double sum = 0.0;
    const int length = loops.getNumSamples();
    for (int back = 33; back < 65; ++back)
    {
        double place = (loops.getSample (0, length - back) - sawFrom) / sawSlope;
        if (place < static_cast<double> (barFrames / 2))
            place += static_cast<double> (barFrames); // past the bar line already
        sum += place + back - static_cast<double> (barFrames);
    }
    return sum / 32.0;
}
} // namespace

TEST (CaptureBarLines, EveryTakeStartsAndEndsOnTheBarLineThroughPlayoutCorrections)
{
    // Takes of one to eight bars while the playout cuts out and repeats audio to hold its
    // buffer: after the phone sends 200 ms ahead, after a 45 ms network stall (the buffer holds
    // 60 ms), across the dropout of a 100 ms one, across both latency changes, after the phone
    // moves its bar line by 25 ms (as one following the DAW does), and with the phone's clock
    // 300 ppm off the host's. Each file starts and ends within 2 frames of the bar line, as the
    // phone played it.
    for (const double drift : { 0.0, 300.0, -300.0 })
    {
        SCOPED_TRACE (testing::Message() << "phone clock off by " << drift << " ppm");
        BarPhone phone (drift);
        int take = 0;
        const auto check = [&] (int bars)
        {
            SCOPED_TRACE (testing::Message() << "take " << ++take << ", " << bars << " bars");
            const auto folder = phone.capture (bars);
            const auto oneShots = BarPhone::read (folder, "One Shots");
            const auto loops = BarPhone::read (folder, "Loops A");
            ASSERT_GT (oneShots.getNumSamples(), 0);
            ASSERT_GT (loops.getNumSamples(), 0);
            EXPECT_NEAR (startLateness (oneShots), 0.0, 2.0);
            EXPECT_NEAR (endLateness (loops), 0.0, 2.0);
        };

        phone.play (6.0);
        check (2);
        const auto before = phone.processor->stream.corrections.load();

        phone.sendAhead (0.2);
        phone.play (3.0);
        check (1);

        phone.stall (0.045);
        phone.play (3.0);
        check (2);

        phone.stall (0.1); // longer than the buffer: a dropout the capture bridges
        phone.play (3.0);
        check (2);

        phone.setLatency (2);
        phone.play (3.0);
        check (1);

        phone.setLatency (0);
        phone.play (3.0);
        check (2);

        phone.moveBeat (0.05);
        phone.play (3.0);
        check (1);
        check (8);

        EXPECT_GE (phone.processor->stream.corrections.load() - before, 8) << "the playout corrected its buffer";
        EXPECT_EQ (phone.processor->stream.dropouts.load(), 1) << "the 100 ms stall";
    }
}
