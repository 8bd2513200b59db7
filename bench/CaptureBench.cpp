/*
 * Measures how long CaptureRecorder::cut takes to write a 16-bar capture from a full history ring,
 * and how far resident memory peaks above its level before the cut, against writing the same bytes
 * with plain buffered stdio. One lazily built History fills the recorder's ring once with
 * synthetic audio and notes. cutFiles runs one untimed cut to learn the files and their bytes,
 * which both benchmarks use for their byte rates. Each iteration first deletes earlier capture
 * folders, so every cut claims a fresh one.
 */
#include "capture/CaptureRecorder.h"

#include <benchmark/benchmark.h>
#include <malloc.h>

#include <cmath>
#include <cstdio>
#include <fstream>
#include <string>

// A 16-bar cut at 120 BPM and 48 kHz with all six outputs and the MIDI file, beside a plain
// buffered write of the same bytes: the bound the disk sets.

namespace
{
constexpr double rate = 48000.0;
constexpr int blockSize = 512;

// Resident set and its peak, in bytes (Linux).
long procStatus (const char* key)
{
    // Lines read like "VmRSS:   1234 kB"; stol skips the spaces and stops at " kB", so the kB
    // value times 1024 gives bytes. A key not found yields 0.
    std::ifstream status ("/proc/self/status");
    std::string line;

    while (std::getline (status, line))
        if (line.rfind (key, 0) == 0)
            return std::stol (line.substr (std::string (key).size())) * 1024;

    return 0;
}

void resetPeakResident()
{
    // Writing 5 to clear_refs resets VmHWM to the current resident size, so the next VmHWM reading
    // covers only what follows.
    std::ofstream ("/proc/self/clear_refs") << "5";
}

// 36 s of six different signals at 120 BPM from beat 0.5, with a sixteenth-note drum pattern
// and a note a beat on each of the other note lanes: the last 16 bars run from beat 8.
struct History
{
    History()
        : folder (juce::File::getSpecialLocation (juce::File::tempDirectory).getNonexistentChildFile ("mvx-capture-bench", "", false)), recorder (folder)
    {
        // Large blocks come from and go back to the system at once, so the peak resident size
        // during a cut shows what the cut allocates.
        mallopt (M_MMAP_THRESHOLD, 256 * 1024);
        recorder.prepare (rate);
        std::vector<std::vector<float>> channels (12, std::vector<float> (blockSize));
        const float* pointers[12];
        double beat = 0.5, estimate = std::nan ("");
        const auto beatsPerFrame = 120.0 / 60.0 / rate;
        juce::Random random (7);

        // Stops before the ring would wrap, so every frame from 0 on is still held when the cut
        // runs.
        while (recorder.framesWritten.load() + blockSize <= recorder.historyFrames)
        {
            const auto start = recorder.framesWritten.load();

            for (int c = 0; c < 12; ++c)
            {
                for (int i = 0; i < blockSize; ++i)
                    channels[(size_t) c][(size_t) i] = 0.5f * std::sin ((float) (start + i) * 0.001f * (float) (c + 1)) + 0.01f * (random.nextFloat() - 0.5f);

                pointers[c] = channels[(size_t) c].data();
            }

            // 48000 / 8 = 6000 frames.
            const auto sixteenth = (int64_t) (rate / 8.0); // frames per sixteenth note at 120 BPM

            for (int i = 0; i < blockSize; ++i)
            {
                const auto frame = start + i;

                if (frame % sixteenth == 0)
                {
                    recorder.recordNote (i, blockSize, 0, 0x99, (uint8_t) (36 + (frame / sixteenth) % 4), 100);
                    // Releases the drum note started one sixteenth earlier, since (n + 3) % 4
                    // equals (n - 1) % 4. At n = 0 that note was never started.
                    recorder.recordNote (i, blockSize, 0, 0x89, (uint8_t) (36 + (frame / sixteenth + 3) % 4), 0);
                }

                // Once a quarter note (24000 frames), lanes 1 to 3 each get a note-on with no
                // note-off.
                if (frame % (sixteenth * 4) == 0)
                    for (uint8_t lane = 1; lane < 4; ++lane)
                        recorder.recordNote (i, blockSize, lane, (uint8_t) (0x90 + lane), (uint8_t) (60 + (frame / sixteenth) % 12), 90);
            }

            // estimate starts as NaN, so the first block takes its beat as given. The beat then
            // advances by exactly the block's length, so the marks run on without a jump.
            recorder.recordBlock (pointers, blockSize, beat, 120.0, 4, estimate);
            beat += blockSize * beatsPerFrame;
        }

        // Beat 8 lies 7.5 beats after frame 0: 7.5 × 24000 = 180000. Sixteen 4/4 bars are 64 ×
        // 24000 = 1536000 frames, so end is 1716000.
        start = std::llround ((8.0 - 0.5) / beatsPerFrame);
        end = start + 16 * 4 * (int64_t) std::llround (1.0 / beatsPerFrame);
    }

    ~History() { folder.deleteRecursively(); }

    // Removes every subfolder, the plain-write folder included.
    void clearCaptures()
    {
        for (const auto& dir : folder.findChildFiles (juce::File::findDirectories, false))
            dir.deleteRecursively();
    }

    juce::File folder;
    mvxbridge::CaptureRecorder recorder;
    int64_t start = 0, end = 0;
};

History& history()
{
    // Built on first use, so the ring is filled before any timing starts.
    static History h;
    return h;
}

// The files of one cut, read back: what the plain write writes.
std::vector<juce::MemoryBlock>& cutFiles()
{
    static std::vector<juce::MemoryBlock> files = []
    {
        auto& h = history();
        h.clearCaptures();
        h.recorder.cut (h.start, h.end, 16, 120.0, 4);
        std::vector<juce::MemoryBlock> blocks;

        for (const auto& file : h.folder.findChildFiles (juce::File::findFiles, true))
        {
            blocks.emplace_back();
            file.loadFileAsData (blocks.back());
        }

        h.clearCaptures();
        return blocks;
    }();
    return files;
}

int64_t totalBytes()
{
    int64_t total = 0;

    for (const auto& block : cutFiles())
        total += (int64_t) block.getSize();

    return total;
}

void BM_CaptureCut (benchmark::State& state)
{
    auto& h = history();
    const auto bytes = totalBytes();
    long peakExtra = 0;

    for (auto _ : state)
    {
        state.PauseTiming();
        h.clearCaptures();
        // Read while paused, so the memory figures stay outside the timed cut.
        const auto before = procStatus ("VmRSS:");
        resetPeakResident();
        state.ResumeTiming();

        h.recorder.cut (h.start, h.end, 16, 120.0, 4);

        state.PauseTiming();
        peakExtra = std::max (peakExtra, procStatus ("VmHWM:") - before);

        // Any other message means the cut failed or left out one of the expected files.
        if (! h.recorder.lastResult.startsWith ("Captured 16 bars at 120 BPM: Mix, Drums, Loops A, Loops B, One Shots, FX, Notes"))
            state.SkipWithError (h.recorder.lastResult.toRawUTF8());

        state.ResumeTiming();
    }

    h.clearCaptures();
    state.SetBytesProcessed (state.iterations() * bytes);
    state.counters["files"] = (double) cutFiles().size();
    state.counters["file_MB"] = (double) bytes / 1.0e6;
    // Ring size in bytes: samples times 4.
    state.counters["history_MB"] = (double) h.recorder.history.size() * sizeof (float) / 1.0e6;
    state.counters["cut_peak_extra_MB"] = (double) peakExtra / 1.0e6;
}

void BM_PlainBufferedWrite (benchmark::State& state)
{
    auto& h = history();
    const auto& files = cutFiles();
    const auto dir = h.folder.getChildFile ("plain");

    for (auto _ : state)
    {
        state.PauseTiming();
        dir.deleteRecursively();
        state.ResumeTiming();

        dir.createDirectory();

        for (size_t i = 0; i < files.size(); ++i)
        {
            const auto path = dir.getChildFile ("file" + juce::String ((int) i)).getFullPathName();
            auto* out = std::fopen (path.toRawUTF8(), "wb");

            if (out == nullptr)
            {
                state.SkipWithError ("cannot open");
                break;
            }

            // A 32768-byte buffer, the size CaptureRecorder gives its file streams.
            std::setvbuf (out, nullptr, _IOFBF, 32768);
            std::fwrite (files[i].getData(), 1, files[i].getSize(), out);
            std::fclose (out);
        }
    }

    dir.deleteRecursively();
    state.SetBytesProcessed (state.iterations() * totalBytes());
}
} // namespace

// Wall-clock time, so time spent waiting on the disk counts, not only CPU time.
BENCHMARK (BM_CaptureCut)->Unit (benchmark::kMillisecond)->UseRealTime();
BENCHMARK (BM_PlainBufferedWrite)->Unit (benchmark::kMillisecond)->UseRealTime();
