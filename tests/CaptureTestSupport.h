#pragma once

#include "capture/CaptureRecorder.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <limits>
#include <vector>

namespace capturetest
{
constexpr double noBeat = std::numeric_limits<double>::quiet_NaN();

// A scratch folder that stands in for the user's Music folder; removed at the end of the test.
struct TempFolder
{
    TempFolder()
        : dir (juce::File::getSpecialLocation (juce::File::tempDirectory).getNonexistentChildFile ("mvx-capture-test", "", false))
    {
        dir.createDirectory();
    }

    ~TempFolder() { dir.deleteRecursively(); }

    juce::File captures() const { return dir.getChildFile ("Captures"); }

    juce::File dir;
};

// The Mix carries its own frame number, so a file's first and last samples tell which history
// frames were cut: each frame differs from its neighbour by 1/8192, far above 24-bit resolution.
inline float frameSignal (int64_t frame) { return (float) ((frame % 8192) - 4096) / 8192.0f; }

// Plays blocks into a recorder the way the processor does: an audio signal per channel and a
// beat clock at a fixed tempo that may be stopped, moved or left unsmoothed.
struct Feeder
{
    explicit Feeder (mvxbridge::CaptureRecorder& r, int block = 512)
        : recorder (r), blockSize (block), channels ((size_t) mvxbridge::CaptureRecorder::numChannels, std::vector<float> ((size_t) block))
    {
    }

    // Plays `frames` frames (rounded up to whole blocks) with the clock starting at `beat`
    // (NaN: no clock). Returns the beat the clock reaches.
    double play (int64_t frames, double beat, double tempo = 120.0, int beatsPerBar = 4)
    {
        const auto rate = recorder.sampleRate;
        const auto beatsPerFrame = tempo / 60.0 / rate;

        for (int64_t done = 0; done < frames; done += blockSize)
        {
            const auto start = recorder.framesWritten.load();
            fill (start);

            if (onBlock)
                onBlock (start, blockSize);

            if (raw)
                beatEstimate = noBeat; // every mark takes the clock's beat as it is

            const float* pointers[mvxbridge::CaptureRecorder::numChannels];

            for (size_t c = 0; c < channels.size(); ++c)
                pointers[c] = silent[c / 2] ? nullptr : channels[c].data();

            recorder.recordBlock (pointers, blockSize, beat, std::isnan (beat) ? 0.0 : tempo, std::isnan (beat) ? 4 : beatsPerBar, beatEstimate);

            if (! std::isnan (beat))
                beat += blockSize * beatsPerFrame;
        }

        return beat;
    }

    void fill (int64_t start)
    {
        for (int i = 0; i < blockSize; ++i)
        {
            const auto v = frameSignal (start + i);

            for (int pair = 0; pair < mvxbridge::CaptureRecorder::numOutputs; ++pair)
            {
                const auto heard = start + i >= audibleFrom[pair] && start + i < audibleUntil[pair];
                const auto gain = ! heard ? 0.0f : pair == 0 ? 1.0f
                                                             : 0.1f * (float) pair;
                channels[(size_t) pair * 2][(size_t) i] = v * gain;
                channels[(size_t) pair * 2 + 1][(size_t) i] = -v * gain;
            }
        }
    }

    mvxbridge::CaptureRecorder& recorder;
    int blockSize;
    std::vector<std::vector<float>> channels;
    bool silent[mvxbridge::CaptureRecorder::numOutputs] {};
    int64_t audibleFrom[mvxbridge::CaptureRecorder::numOutputs] {};
    int64_t audibleUntil[mvxbridge::CaptureRecorder::numOutputs] { INT64_MAX, INT64_MAX, INT64_MAX, INT64_MAX, INT64_MAX, INT64_MAX };
    bool raw = false;
    double beatEstimate = noBeat;
    std::function<void (int64_t start, int frames)> onBlock;
};

// Waits for the worker of the last capture and returns its message.
inline juce::String waitForResult (mvxbridge::CaptureRecorder& recorder)
{
    for (int i = 0; i < 3000 && recorder.busy.load(); ++i)
        juce::Thread::sleep (5);

    EXPECT_FALSE (recorder.busy.load());
    const std::lock_guard<std::mutex> lock (recorder.listLock);
    return recorder.lastResult;
}

// A RIFF/WAVE reader written from the file format, independent of the framework's reader.
struct WavFile
{
    explicit WavFile (const juce::File& file)
    {
        juce::MemoryBlock block;

        if (! file.loadFileAsData (block) || block.getSize() < 12)
            return;

        bytes.assign ((const uint8_t*) block.getData(), (const uint8_t*) block.getData() + block.getSize());

        if (std::memcmp (bytes.data(), "RIFF", 4) != 0 || std::memcmp (bytes.data() + 8, "WAVE", 4) != 0)
            return;

        for (size_t pos = 12; pos + 8 <= bytes.size();)
        {
            const std::string id ((const char*) bytes.data() + pos, 4);
            const auto size = (size_t) u32 (pos + 4);
            const auto body = pos + 8;

            if (body + size > bytes.size())
                return;

            if (id == "fmt ")
            {
                formatTag = u16 (body);
                channels = u16 (body + 2);
                sampleRate = u32 (body + 4);
                bitsPerSample = u16 (body + 14);
            }
            else if (id == "data")
            {
                dataOffset = body;
                dataSize = size;
            }
            else if (id == "acid")
            {
                hasAcid = true;
                acidFlags = u32 (body);
                acidBeats = u32 (body + 12);
                acidDenominator = u16 (body + 16);
                acidNumerator = u16 (body + 18);
                uint32_t bits = u32 (body + 20);
                std::memcpy (&acidTempo, &bits, 4);
            }

            pos = body + size + (size & 1);
        }

        valid = dataOffset > 0 && channels > 0 && bitsPerSample > 0;
    }

    int64_t frames() const { return valid ? (int64_t) (dataSize / (size_t) (channels * bitsPerSample / 8)) : 0; }

    // 24-bit samples only.
    float sample (int64_t frame, int channel) const
    {
        const auto p = dataOffset + (size_t) ((frame * channels + channel) * 3);
        auto v = (int32_t) ((uint32_t) bytes[p] | ((uint32_t) bytes[p + 1] << 8) | ((uint32_t) bytes[p + 2] << 16));

        if (v & 0x800000)
            v -= 0x1000000;

        return (float) v / 8388608.0f;
    }

    uint32_t u32 (size_t p) const { return (uint32_t) bytes[p] | ((uint32_t) bytes[p + 1] << 8) | ((uint32_t) bytes[p + 2] << 16) | ((uint32_t) bytes[p + 3] << 24); }
    uint16_t u16 (size_t p) const { return (uint16_t) (bytes[p] | (bytes[p + 1] << 8)); }

    std::vector<uint8_t> bytes;
    bool valid = false;
    int formatTag = 0, channels = 0, bitsPerSample = 0;
    uint32_t sampleRate = 0;
    size_t dataOffset = 0, dataSize = 0;
    bool hasAcid = false;
    uint32_t acidFlags = 0, acidBeats = 0;
    int acidDenominator = 0, acidNumerator = 0;
    float acidTempo = 0.0f;
};

// The MIDI file as Debian's midicsv prints it, one line per record.
inline juce::StringArray midiAsCsv (const juce::File& file)
{
    juce::ChildProcess process;

    if (! process.start (juce::StringArray { "midicsv", file.getFullPathName() }, juce::ChildProcess::wantStdOut))
        return {};

    const auto text = process.readAllProcessOutput();
    juce::StringArray lines;
    lines.addLines (text);
    lines.trim();
    lines.removeEmptyStrings();
    return lines;
}
} // namespace capturetest
