// The DAW-side work: one lane-lag measurement (message thread, every 500 ms at most), and
// processBlock with a full pending-note list and a busy host MIDI queue beside the plain
// audio path of the same processor, and beside a processor with no phone at all.

#include "plugin/PluginProcessor.h"

#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdlib>
#include <optional>
#include <random>
#include <vector>

namespace
{
constexpr int blockSize = 256;
constexpr int channels = 12;

// Layout changes are logged; a benchmark run keeps that out of the real home.
void keepStateOutOfHome()
{
    static const bool done = []
    {
        const auto folder = juce::File::getSpecialLocation (juce::File::tempDirectory).getChildFile ("mvx-bench-state");
        folder.createDirectory();
        return ::setenv ("XDG_STATE_HOME", folder.getFullPathName().toRawUTF8(), 1) == 0;
    }();
    juce::ignoreUnused (done);
}

uint64_t stampOf (int64_t frame)
{
    return 1'000'000'000ull + static_cast<uint64_t> (frame) * 1'000'000'000ull / 48000ull;
}

void BM_LaneLagMeasurement (benchmark::State& state)
{
    StreamBuffer stream;
    stream.startSession();
    stream.setFormat (48000.0, channels);

    std::mt19937 random (3);
    std::vector<float> packet (512 * channels);
    int64_t nextClick = 0;
    for (int64_t start = 0; start < 60000; start += 512)
    {
        std::fill (packet.begin(), packet.end(), 0.0f);
        for (int i = 0; i < 512; ++i)
        {
            const auto f = start + i;
            if (f >= nextClick)
                nextClick = f + 700 + random() % 2500;
            const float mix = f + 300 >= nextClick ? 0.0f : 0.5f * std::exp (-static_cast<float> (f % 2000) / 40.0f);
            packet[static_cast<size_t> (i * channels)] = mix;
            packet[static_cast<size_t> (i * channels + 1)] = mix;
            packet[static_cast<size_t> (i * channels + 2)] = f >= 1500 ? packet[static_cast<size_t> (i * channels)] : 0.0f;
        }
        stream.append (packet.data(), 512, 0);
    }

    for (auto _ : state)
        benchmark::DoNotOptimize (LaneLagMeter().measure (stream));
}
BENCHMARK (BM_LaneLagMeasurement)->Unit (benchmark::kMillisecond);

// The same measurement on what phone-sim plays (range(0) 0): five lanes at 120 beats per
// minute (a thump each beat, a steady tone, a tremolo, a blip each bar, a slow swell) trailing
// the mix by 1500 frames, five seconds in, so the ring has wrapped. range(0) 1: the lanes are
// noise under the same thumps (a new high every few hops). range(0) 2: the lanes are 3 kHz
// tones (16 frames a period) that swell for 0.4 s and start over under the thumps, so nearly
// every hop rises above the ones before: the most onsets, the most work.
void BM_LaneLagPhoneStream (benchmark::State& state)
{
    constexpr double rate = 48000.0;
    constexpr int lag = 1500;
    const bool noisy = state.range (0) == 1;
    const bool swelling = state.range (0) == 2;
    std::mt19937 random (11);
    std::uniform_real_distribution<float> noise (-0.2f, 0.2f);

    const auto lane = [&] (int l, int64_t frame, float& left, float& right)
    {
        constexpr double hz[] { 100.0, 220.0, 330.0, 550.0, 880.0 };
        const double t = static_cast<double> (frame) / rate;
        const double sinceBeat = std::fmod (t, 0.5);
        const double sinceBar = std::fmod (t, 2.0);
        const double amps[] { 0.5 * std::exp (-8.0 * sinceBeat), 0.2, 0.15 * (0.6 + 0.4 * std::sin (M_PI * t)), sinceBar < 0.25 ? 0.3 : 0.0, 0.05 * (0.5 + 0.5 * std::sin (0.5 * M_PI * t)) };
        const double phase = 2.0 * M_PI * hz[l] * t;
        left = static_cast<float> (amps[l] * std::sin (phase));
        right = static_cast<float> (amps[l] * std::sin (phase + 0.25 * M_PI));
        if (noisy && l > 0)
        {
            left = noise (random);
            right = noise (random);
        }
        if (swelling && l > 0)
        {
            const auto swell = static_cast<double> ((frame + 4000 * l) % 19200) / 19200.0;
            left = static_cast<float> (0.1 * swell * std::sin (M_PI * static_cast<double> (frame % 16) / 8.0));
            right = left;
        }
    };

    StreamBuffer stream;
    stream.startSession();
    stream.setFormat (rate, channels);
    std::vector<float> packet (static_cast<size_t> (channels) * 480);
    std::vector<float> history (static_cast<size_t> (2 * 5 * 240000));
    for (int64_t start = 0; start < 240000; start += 480)
    {
        for (int i = 0; i < 480; ++i)
        {
            const auto f = start + i;
            auto* out = packet.data() + static_cast<size_t> (i * channels);
            auto* now = history.data() + static_cast<size_t> (f * 10);
            out[0] = out[1] = 0.0f;
            for (int l = 0; l < 5; ++l)
            {
                lane (l, f, now[2 * l], now[2 * l + 1]);
                out[0] += now[2 * l];
                out[1] += now[2 * l + 1];
                const auto* then = history.data() + static_cast<size_t> ((f - lag) * 10);
                out[2 + 2 * l] = f >= lag ? then[2 * l] : 0.0f;
                out[3 + 2 * l] = f >= lag ? then[2 * l + 1] : 0.0f;
            }
        }
        stream.append (packet.data(), 480, 0);
    }

    // One meter throughout, as the housekeeping keeps one.
    LaneLagMeter meter;
    std::optional<LaneLagMeter::Measurement> m;
    for (auto _ : state)
    {
        m = meter.measure (stream);
        benchmark::DoNotOptimize (m);
    }
    state.counters["lag"] = m ? m->lag : -1.0;
    state.counters["match"] = m ? m->match : -1.0;
}
BENCHMARK (BM_LaneLagPhoneStream)->Arg (0)->Arg (1)->Arg (2)->Unit (benchmark::kMillisecond);

// range(0): 0 plain audio, 1 with 4096 pending notes (most waiting, 32 placed per block) and
// 64 host MIDI messages per block.
void BM_ProcessBlockWithNotes (benchmark::State& state)
{
    keepStateOutOfHome();
    const bool busy = state.range (0) != 0;

    BridgeProcessor processor;
    processor.sender.stop();
    for (int b = 1; b < lanes::numOutputs; ++b)
        processor.getBus (false, b)->enable();
    processor.prepareToPlay (48000.0, blockSize);
    processor.stream.startSession();
    processor.stream.setFormat (48000.0, channels);

    std::vector<float> packet (static_cast<size_t> (blockSize * channels));
    for (size_t i = 0; i < packet.size(); ++i)
        packet[i] = static_cast<float> (i % 113) / 113.0f - 0.5f;

    juce::AudioBuffer<float> buffer (processor.getTotalNumOutputChannels(), blockSize);
    juce::MidiBuffer midi;
    midi.ensureSize (65536);

    const auto block = [&]
    {
        processor.stream.append (packet.data(), blockSize, stampOf (processor.stream.written.load()));
        midi.clear();
        if (busy)
        {
            for (int i = 0; i < 64; ++i)
                midi.addEvent (juce::MidiMessage::noteOn (1 + i % 16, 36 + i, (juce::uint8) 100), i * 4);

            // Keep the pending list full: notes 4 s ahead wait, the 32 newest due ones go out.
            auto& queue = processor.connection.phoneNotes;
            const auto scope = queue.write (std::min (queue.getFreeSpace(), BridgeProcessor::pendingCapacity - processor.pendingCount));
            const auto fill = [&] (int start, int count)
            {
                for (int i = 0; i < count; ++i)
                {
                    auto& note = processor.connection.noteSlots[static_cast<size_t> (start + i)];
                    const bool due = i < 32;
                    note.stamp = stampOf (processor.stream.written.load() - (due ? 1500 : -192000));
                    note.lane = static_cast<uint8_t> (i % 4);
                    note.status = static_cast<uint8_t> ((i % 2 == 0 ? 0x90 : 0x80) + i % 4);
                    note.data1 = static_cast<uint8_t> (40 + i % 8);
                    note.data2 = 100;
                }
            };
            fill (scope.startIndex1, scope.blockSize1);
            fill (scope.startIndex2, scope.blockSize2);
        }
        processor.processBlock (buffer, midi);
        // The sender's share: the queue is emptied (nothing is connected, so nothing is sent).
        processor.sendDue (DueThread::now());
    };

    for (int i = 0; i < 100; ++i)
        block();

    for (auto _ : state)
        block();

    state.counters["pending"] = processor.pendingCount;
    state.counters["time/frame"] = benchmark::Counter (static_cast<double> (state.iterations()) * blockSize,
                                                       benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK (BM_ProcessBlockWithNotes)->Arg (0)->Arg (1)->Unit (benchmark::kMicrosecond);
// What a loaded plug-in costs the host with no phone connected: the whole processBlock with
// every bus on, as jalv runs it, and nothing arriving.
void BM_ProcessBlockNoPhone (benchmark::State& state)
{
    keepStateOutOfHome();
    BridgeProcessor processor;
    for (int b = 1; b < lanes::numOutputs; ++b)
        processor.getBus (false, b)->enable();
    processor.prepareToPlay (48000.0, blockSize);

    juce::AudioBuffer<float> buffer (processor.getTotalNumOutputChannels(), blockSize);
    juce::MidiBuffer midi;

    for (auto _ : state)
    {
        processor.processBlock (buffer, midi);
        benchmark::DoNotOptimize (buffer.getReadPointer (0));
    }

    state.counters["time/frame"] = benchmark::Counter (static_cast<double> (state.iterations()) * blockSize,
                                                       benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK (BM_ProcessBlockNoPhone)->Unit (benchmark::kMicrosecond);
} // namespace
