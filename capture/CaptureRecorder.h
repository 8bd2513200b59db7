#pragma once

#include <juce_audio_basics/juce_audio_basics.h>
#include <juce_audio_formats/juce_audio_formats.h>
#include <juce_core/juce_core.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

namespace mvxbridge
{
// One audio block of the history: where it starts and which beat it starts on.
struct BlockMark
{
    int64_t startFrame = 0; // history frame of the block's first sample
    int32_t numFrames = 0;
    double beat = 0.0; // quarter notes, beat 0 on a bar line; NaN without a beat clock
    double beatsPerFrame = 0.0; // 0 without a beat clock
    double tempo = 0.0; // quarter notes per minute; 0 without a beat clock
    int32_t beatsPerBar = 4;
    // Beats the playout skipped (> 0) or played again (< 0) right before this block: the beat
    // here is that much off the previous block's run, and the run still goes on.
    double step = 0.0;
};

// One note the phone played, placed on its history frame.
struct NoteEvent
{
    int64_t frame = 0;
    uint8_t lane = 0; // 0 Drums, 1 Loops A, 2 Loops B, 3 One Shots
    uint8_t status = 0;
    uint8_t data1 = 0;
    uint8_t data2 = 0;
};

// One saved capture as listed from its folder on disk.
struct CaptureInfo
{
    juce::String title; // "Capture 3"
    juce::String detail; // "8 bars · 120 BPM"
    juce::String time; // the folder's modification time, "%H:%M"
    juce::StringArray files; // Mix, Drums, Loops A, Loops B, One Shots, FX, other WAVs, then the MIDI file
    juce::String mixFile;
    juce::String midiFile;
};

// The last 36 seconds of everything the phone played (the six stereo outputs, a beat mark per
// block and the phone's notes), the cutting of its last bars into WAV and MIDI files, and the
// list of the captures saved so far.
//
// Threads: the audio thread is the only writer of the three rings and their counters and never
// locks or allocates; `prepare` and `capture` run on the message thread or the host's thread
// that prepares the plug-in (one at a time, under `prepareLock`); `cut` runs on the worker
// thread that `capture` starts. `listLock` guards `captures` and `lastResult`.
class CaptureRecorder
{
public:
    static constexpr int numChannels = 12; // six stereo pairs, left then right
    static constexpr int numOutputs = 6;
    static constexpr int markCapacity = 32768;
    static constexpr int noteCapacity = 16384;
    static constexpr size_t maxListed = 40;
    static constexpr double historySeconds = 36.0;
    // A dropout of the stream up to this long keeps the beat run when the clock comes back
    // where the phone's transport would have run on to, within the tolerance (in beats).
    static constexpr double maxDropoutSeconds = 2.0;
    static constexpr double dropoutBeatTolerance = 0.05;
    static constexpr std::array<const char*, numOutputs> outputNames { "Mix", "Drums", "Loops A", "Loops B", "One Shots", "FX" };

    // captureFolder: where the capture folders go; the default is "Moravex Bridge/Captures" in
    // the user's Music folder.
    explicit CaptureRecorder (const juce::File& captureFolder = defaultFolder());
    ~CaptureRecorder();

    static juce::File defaultFolder();
    juce::File folder() const { return captureRoot; }

    //==============================================================================
    // Message thread. Sizes the audio ring for a rate and empties the history; does nothing when
    // the history is already kept at that rate. Waits for a running cut first, so the ring it
    // reads from is never resized or freed under it.
    void prepare (double rate);

    // Audio thread, before recordBlock for the same block. offset is the note's sample in the
    // block of blockLength frames.
    void recordNote (int offset, int blockLength, uint8_t lane, uint8_t status, uint8_t data1, uint8_t data2) noexcept;

    // Audio thread, once per block after the outputs are complete. channels: 12 pointers in pair
    // order (null = silence). beat, tempo and beatsPerBar are the block's raw beat clock (beat
    // NaN, tempo 0 and 4 without one); beatEstimate is the smoothing state the caller keeps
    // between blocks (NaN at first). step: the beats a playout correction skipped (> 0) or
    // repeated (< 0) right before the block, taken at once rather than smoothed. speed: how
    // many times tempo / 60 / sampleRate the beat moves per frame (a clock that runs fast or
    // slow against this one's).
    void recordBlock (const float* const* channels,
                      int numFrames,
                      double beat,
                      double tempo,
                      int beatsPerBar,
                      double& beatEstimate,
                      double step = 0.0,
                      double speed = 1.0) noexcept;

    // The beat smoothing: returns the beat to mark the block with and moves beatEstimate on to
    // the predicted beat of the next block. Jumps over a quarter beat are taken at once, smaller
    // wobble is followed at 5 % per block.
    static double smoothBeat (double& beatEstimate, double beat, double beatsPerFrame, int numFrames) noexcept;

    // Converts a beat to a (fractional) history frame from the newest of the marks first..last
    // (mark indices) that starts at or before it. False without a usable mark.
    bool frameOfBeat (double beat, int64_t first, int64_t last, double& frame) const noexcept;

    const BlockMark& mark (int64_t index) const noexcept { return blockMarks[(size_t) (index % markCapacity)]; }
    const NoteEvent& note (int64_t index) const noexcept { return noteEvents[(size_t) (index % noteCapacity)]; }

    //==============================================================================
    // Message thread: finds the last `bars` whole bars among the marks and starts the worker that
    // cuts them. False with a message when nothing was started; true with an empty message, or
    // one saying that fewer bars are cut.
    bool capture (int bars, juce::String& message);

    // A stretch of the history that goes into a capture's files `at` frames from their start.
    struct Piece
    {
        int64_t from = 0;
        int64_t frames = 0;
        int64_t at = 0;
    };

    // Worker thread: writes the capture folder of frames start..end, rescans the list and
    // publishes the result message in `lastResult`.
    void cut (int64_t start, int64_t end, int bars, double tempo, int beatsPerBar);
    // The same for files `length` frames long made of these pieces, silence between them.
    void cut (const std::vector<Piece>& pieces, int64_t length, int bars, double tempo, int beatsPerBar);

    // Rebuilds `captures` from the disk, newest first, at most 40.
    void scanFolder();

    // "120 BPM", "97.5 BPM".
    static juce::String tempoText (double tempo);

    //==============================================================================
    double sampleRate = 44100.0;
    int32_t historyFrames = 0;
    std::vector<float> history; // historyFrames x 12, frame-interleaved
    std::atomic<int64_t> framesWritten { 0 };
    std::atomic<bool> ready { false };
    std::vector<BlockMark> blockMarks;
    std::atomic<int64_t> marksWritten { 0 };
    std::vector<NoteEvent> noteEvents;
    std::atomic<int64_t> notesWritten { 0 };
    std::mutex listLock;
    std::vector<CaptureInfo> captures;
    juce::String lastResult;
    std::atomic<int32_t> listVersion { 0 };
    std::atomic<bool> busy { false };

private:
    int nextCaptureNumber() const;
    // Calls function (first frame, frame count, offset in the stretch) for each run of
    // consecutive ring slots that holds the frames from .. from + frames - 1.
    template <typename Function>
    void forEachSlotRun (int64_t from, int64_t frames, Function&& function) const;
    float pairPeak (int output, int64_t from, int frames) const;
    bool copyPair (int output, int64_t from, int frames, int* left, int* right) const;
    // The writer of a new WAV file, and in `stream` the file stream the writer owns.
    std::unique_ptr<juce::AudioFormatWriter> openWavWriter (const juce::File& file, int bars, double tempo, int beatsPerBar, juce::FileOutputStream*& stream) const;
    enum class MidiResult
    {
        noNotes,
        written,
        failed
    };
    MidiResult writeMidiFile (const juce::File& file, const std::vector<Piece>& pieces, int64_t length, int bars, double tempo, int beatsPerBar, const juce::String& trackName) const;
    // Creates the next numbered capture folder; false (dir: the folder it tried) if it can't.
    bool claimFolder (int bars, const juce::String& bpm, juce::File& dir, int& number) const;
    void publish (const juce::String& message);

    std::thread worker;
    std::mutex prepareLock; // prepare and capture: the ring is never replaced under a starting cut
    const juce::File captureRoot;

    // End of the block the audio thread is writing (or has written last): frames before
    // writeEnd − historyFrames may already be overwritten. Lets a cut check that what it
    // copied was not overwritten while it copied.
    std::atomic<int64_t> writeEnd { 0 };
    // The same for the note ring: one past the index of the note being written.
    std::atomic<int64_t> noteWriteEnd { 0 };

    JUCE_DECLARE_NON_COPYABLE (CaptureRecorder)
};
} // namespace mvxbridge
