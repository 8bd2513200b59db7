// The audio path's cost per output frame: processBlock in lanes mode (12 channels in, six
// stereo buses out) beside the same 12 channels through JUCE's Catmull-Rom interpolator and a
// plain memcpy of the block's bytes, the bound for anything that touches every sample.

#include "plugin/PluginProcessor.h"

#include <benchmark/benchmark.h>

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

        std::vector<float> packet (static_cast<size_t> (16000 * channels));
        for (size_t i = 0; i < packet.size(); ++i)
            packet[i] = static_cast<float> (i % 113) / 113.0f - 0.5f;

        juce::AudioBuffer<float> buffer (processor.getTotalNumOutputChannels(), blockSize);
        juce::MidiBuffer midi;

        for (auto _ : state)
        {
            // Keep the jitter buffer between its target and the catch-up threshold.
            if (processor.stream.written.load() - processor.stream.readPosition.load() < 4000.0)
            {
                state.PauseTiming();
                processor.stream.append (packet.data(), 16000, 0);
                state.ResumeTiming();
            }
            processor.processBlock (buffer, midi);
            benchmark::DoNotOptimize (buffer.getReadPointer (0));
        }

        if (processor.stream.dropouts.load() != 0)
            state.SkipWithError ("playout underran");
        perFrame (state);
    }
    BENCHMARK (BM_ProcessBlockLanes)->Arg (48000)->Arg (44100);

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
