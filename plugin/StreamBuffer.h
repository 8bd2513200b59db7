#pragma once

#include "ClockTracker.h"
#include "Lanes.h"

#include <zita-resampler/vresampler.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <optional>
#include <vector>

// The ring through which the phone's 12-channel audio reaches the audio thread, with the
// playout state that turns it into host-rate blocks behind a jitter buffer.
//
// One writer (the connection thread: startSession, setFormat, append) and one reader (the
// audio thread: play). The writer fills slots and then publishes `written` with release
// order; the reader loads it once per block with acquire order and only reads slots below it.
struct StreamBuffer
{
    static constexpr int numChannels = lanes::numStreamChannels;
    static constexpr int32_t ringFrames = 192000; // 4 s at 48 kHz

    // Stamps are kept at least 10 ms of the phone's frames apart, so the newest ones cover
    // 2.55 s whatever size the phone's packets have: more than playout ever holds before it
    // catches up (0.25 s plus three times the largest target of 0.5 s), with the lanes' lag
    // on top. A stamp that breaks with the clock of the one before is kept anyway.
    static constexpr int numStamps = 256;
    static constexpr double stampSpacingSeconds = 0.01;
    static constexpr double stampJumpSeconds = 0.001;

    StreamBuffer();

    // Sets the host's rate and builds the resamplers for it (allocates: call while no audio runs).
    void prepare (double hostSampleRate);

    //==============================================================================
    // Writer side (connection thread).

    // A new session: restart the frame count and stamps, then bump the epoch so the reader
    // re-buffers before the first sample of the new session arrives.
    void startSession();

    // The format a Welcome announces. A count of 0 is taken as 1, above 12 as 12.
    void setFormat (double rate, int channelCount);

    // Appends `frames` interleaved frames of `channels` floats each, stamped with the phone's
    // clock (0 means no stamp), then publishes them.
    void append (const float* interleaved, int frames, uint64_t stamp);

    //==============================================================================
    // Reader side (audio thread).

    // Plays one block of n host samples into 12 output channels (Main L/R, then each lane's
    // L/R) and writes the six block peaks (all 0 while buffering, when the output is silent).
    // The caller's channels must hold n samples each; nothing here allocates or locks.
    //
    // The stream is resampled at the measured ratio of the two clocks, so its pitch stays true;
    // a buffer off its target is brought back by cutting out or repeating a few milliseconds
    // at a time under a short crossfade, never by playing faster or slower.
    void play (float* const* out, int n, int mainLanes, float* peaks);

    // The phone-clock time of a stream position, from the newest stamp at or before it.
    // Empty without such a stamp or when it lies more than 0.5 s before the position.
    std::optional<uint64_t> phoneTimeAt (double position) const;

    // The position whose phone time to look up for a sample played at `position`: lanes
    // trail the phone's clock by `laneLag` frames in a 12-channel stream.
    double clockPosition (double position) const;

    // Where a phone-clock time lies in the stream, counted from the newest stamp at or before
    // it, or back from the oldest kept stamp when it is older than all of them.
    enum class Placement
    {
        placed,
        waiting, // no stamp yet, more than 5 s beyond the newest, or the stamp went while read
        tooOld, // more than 5 s before the oldest kept stamp: it will never be placed
        tooFar // more than a minute beyond the newest: the phone streams without pause, so
        // no stamp will reach it soon, and waiting for it would hold up what follows
    };
    Placement positionOfPhoneTime (uint64_t time, double& position) const;
    static constexpr double maxStampDistanceSeconds = 5.0;
    static constexpr double farFutureSeconds = 60.0;

    //==============================================================================
    std::vector<float> samples;
    std::atomic<int32_t> channels { 2 };
    const int32_t capacity = ringFrames;
    std::atomic<int64_t> written { 0 };
    std::atomic<double> readPosition { 0.0 };
    std::atomic<int64_t> epoch { 0 };
    int64_t epochSeen = 0;
    std::atomic<double> phoneRate { 48000.0 };
    double hostRate = 44100.0;
    std::atomic<double> targetLatencySeconds { 0.06 };
    double smoothedFill = 0.0; // buffered frames, averaged over about two seconds
    double recentFill = 0.0; // the same over about a tenth of a second
    // Frames per host sample the playout resamples at, and the correction steps taken.
    std::atomic<double> playRatio { 0.0 };
    std::atomic<int32_t> corrections { 0 };
    std::atomic<bool> playing { false };
    std::atomic<int32_t> dropouts { 0 };
    double blockStart = -1.0;
    // Audio thread. Where this block's correction took effect: from sample `cutOffset` of the
    // block on, the played position is `cutFrames` further on (a cut, > 0) or back (a repeat,
    // < 0) than the block's start and ratio make it. -1 when the block had none.
    int cutOffset = -1;
    int64_t cutFrames = 0;
    // Audio thread, set before each block by whoever knows the music's bars: the stream
    // position of a bar line the lanes play and the frames from one bar line to the next
    // (0: unknown). Corrections keep clear of bar lines, so a bar's first beat is never
    // crossfaded, skipped or played twice.
    double barLine = 0.0;
    double barFrames = 0.0;
    // Atomic per entry because the audio thread reads stamps while the connection writes newer ones.
    std::atomic<int64_t> stampFrames[numStamps] {};
    std::atomic<uint64_t> stampTimes[numStamps] {};
    std::atomic<int64_t> stampCount { 0 };
    int64_t lastStampFrame = 0; // writer only
    uint64_t lastStampTime = 0; // writer only
    std::atomic<double> laneLag { 1500.0 };
    std::atomic<int32_t> lagReportMs { 0 };
    double lagHistory[5] {};
    int64_t lagCount = 0;

    // Input frames the resampler looks ahead of (and back behind) the position it plays.
    int filterHalfLength() const;

    static constexpr int resampledChannels = 2 * lanes::numLanes;
    static constexpr int chunkFrames = 64;
    static constexpr int maxFadeFrames = 1024;
    // How far past the next staged frame a correction may start, looking for a quiet spot.
    static constexpr double fadeSearchSeconds = 0.02;

private:
    struct Stamp
    {
        int64_t frame = 0;
        uint64_t time = 0;
        bool olderThanAll = false; // no kept stamp matched: this is the oldest
    };

    // The newest kept stamp for which `atOrBefore` holds (stamps in order, so a binary
    // search), else the oldest one. Empty without stamps, or when the writer reused an entry
    // that was read: an entry j is only safe while fewer than numStamps stamps followed it.
    template <typename AtOrBefore>
    std::optional<Stamp> findStamp (AtOrBefore&& atOrBefore) const;

    void startResampler (double position, double rate);
    void chooseCorrection (double rate, double target, int n);
    bool stageInput (int64_t w, bool lanesMode);
    int64_t chooseFadeStart (int64_t w, int fade, bool lanesMode);
    bool nearBarLine (double from, double to) const;
    void copyFrame (float* dest, int64_t frame, bool lanesMode) const;
    void emitFrames (float* const* out, int at, int count, bool lanesMode, int mainLanes, float* peaks) const;
    double outputPosition() const;

    // The phone rates a resampler is built for; any other rate uses the nearest, scaled.
    static constexpr std::array<double, 4> preparedRates { 44100.0, 48000.0, 88200.0, 96000.0 };
    std::array<VResampler, preparedRates.size()> resamplers;
    VResampler* resampler = nullptr;
    double resamplerRatio = 1.0;
    double appliedRratio = 0.0;
    ClockTracker clock;
    bool needsStart = true;

    // Input staged for the resampler: frames from `stagedBase` on, with a crossfade to the
    // frames `stagedJump` later when a correction is under way; the jump applies once they are used.
    std::vector<float> staged;
    int stagedCount = 0;
    int stagedUsed = 0;
    int64_t stagedBase = 0;
    int64_t stagedJump = 0;
    std::vector<float> produced;

    int64_t pendingJump = 0; // frames to cut out (> 0) or repeat (< 0) at the next staging
    int64_t fadeAt = -1; // where the pending correction's crossfade starts; -1: not chosen yet
    std::vector<double> frameEnergy; // scratch for choosing where a crossfade starts
    double sinceCorrection = 0.0; // host samples since the last correction started
};
