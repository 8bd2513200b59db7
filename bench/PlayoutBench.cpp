// The audio path's cost per output frame: processBlock in lanes mode (12 channels in, six
// stereo buses out) beside the resampler alone at each filter length, the same 12 channels
// through JUCE's Catmull-Rom interpolator and a plain memcpy of the block's bytes, the bound for
// anything that touches every sample.

#include "plugin/PluginProcessor.h"

#include <benchmark/benchmark.h>
#include <zita-resampler/vresampler.h>

#include <cstring>
#include <vector>

namespace
{
constexpr int blockSize = 256;
constexpr int channels = 12;

void perFrame (benchmark::State& state)
{
    state.counters["time/frame"] = benchmark::Counter (static_cast<double> (state.iterations()) * blockSize,
                                                       benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void BM_ProcessBlockLanes (benchmark::State& state)
{
    const double hostRate = static_cast<double> (state.range (0));
    BridgeProcessor processor;
    for (int b = 1; b < lanes::numOutputs; ++b)
        processor.getBus (false, b)->enable();
    processor.prepareToPlay (hostRate, blockSize);
    processor.stream.setFormat (48000.0, channels);
    processor.stream.targetLatencySeconds.store (0.06);

    std::vector<float> packet (static_cast<size_t> (16000 * channels));
    for (size_t i = 0; i < packet.size(); ++i)
        packet[i] = static_cast<float> (i % 113) / 113.0f - 0.5f;

    juce::AudioBuffer<float> buffer (processor.getTotalNumOutputChannels(), blockSize);
    juce::MidiBuffer midi;

    // Steady playing: the phone delivers what is played, so the buffer stays near its target
    // (more would keep the playout cutting out the excess, which it does only after a burst).
    const double target = processor.stream.phoneRate.load() * processor.stream.targetLatencySeconds.load();
    for (auto _ : state)
    {
        if (processor.stream.written.load() - processor.stream.readPosition.load() < target)
        {
            state.PauseTiming();
            while (processor.stream.written.load() - processor.stream.readPosition.load() < target)
                processor.stream.append (packet.data(), blockSize, 0);
            state.ResumeTiming();
        }
        processor.processBlock (buffer, midi);
        benchmark::DoNotOptimize (buffer.getReadPointer (0));
    }

    if (processor.stream.dropouts.load() != 0)
        state.SkipWithError ("playout underran");
    state.counters["corrections"] = processor.stream.corrections.load();
    perFrame (state);
}
BENCHMARK (BM_ProcessBlockLanes)->Arg (48000)->Arg (44100);

// The ten lane channels through zita-resampler alone at a clock ratio 100 ppm off: the
// playout's filters (half length 16 from 48 kHz, 20 from 44.1 kHz) beside the 32 it used to take.
void BM_ZitaLanes (benchmark::State& state)
{
    const auto halfLength = static_cast<unsigned int> (state.range (0));
    constexpr int lanes = 10;
    VResampler resampler;
    resampler.setup (1.0, lanes, halfLength, halfLength == 32 ? 1.0 - 2.6 / 32 : 1.0);
    resampler.set_rratio (1.0 / 1.0001);
    std::vector<float> input (static_cast<size_t> (blockSize * 2 * lanes));
    std::vector<float> output (static_cast<size_t> (blockSize * lanes));
    for (size_t i = 0; i < input.size(); ++i)
        input[i] = static_cast<float> (i % 113) / 113.0f - 0.5f;

    for (auto _ : state)
    {
        resampler.inp_count = static_cast<unsigned int> (blockSize * 2);
        resampler.inp_data = input.data();
        resampler.out_count = blockSize;
        resampler.out_data = output.data();
        resampler.process();
        benchmark::DoNotOptimize (output.data());
        benchmark::ClobberMemory();
    }
    perFrame (state);
}
BENCHMARK (BM_ZitaLanes)->Arg (32)->Arg (20)->Arg (16);

void BM_JuceCatmullRom12 (benchmark::State& state)
{
    const double ratio = 48000.0 / static_cast<double> (state.range (0));
    std::vector<juce::CatmullRomInterpolator> interpolators (channels);
    std::vector<std::vector<float>> input (channels, std::vector<float> (blockSize * 2 + 8));
    std::vector<std::vector<float>> output (channels, std::vector<float> (blockSize));
    for (auto& ch : input)
        for (size_t i = 0; i < ch.size(); ++i)
            ch[i] = static_cast<float> (i % 113) / 113.0f - 0.5f;

    for (auto _ : state)
    {
        for (int ch = 0; ch < channels; ++ch)
            interpolators[static_cast<size_t> (ch)].process (ratio, input[static_cast<size_t> (ch)].data(), output[static_cast<size_t> (ch)].data(), blockSize);
        benchmark::DoNotOptimize (output[0].data());
        benchmark::ClobberMemory();
    }
    perFrame (state);
}
BENCHMARK (BM_JuceCatmullRom12)->Arg (48000)->Arg (44100);

void BM_MemcpyBlock (benchmark::State& state)
{
    std::vector<float> source (static_cast<size_t> (blockSize * channels), 0.25f);
    std::vector<float> dest (source.size());
    for (auto _ : state)
    {
        std::memcpy (dest.data(), source.data(), source.size() * sizeof (float));
        benchmark::DoNotOptimize (dest.data());
        benchmark::ClobberMemory();
    }
    perFrame (state);
}
BENCHMARK (BM_MemcpyBlock);
} // namespace
