#pragma once

#include "Lanes.h"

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
        tooOld // more than 5 s before the oldest kept stamp: it will never be placed
    };
    Placement positionOfPhoneTime (uint64_t time, double& position) const;
    static constexpr double maxStampDistanceSeconds = 5.0;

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
    double smoothedFill = 0.0;
    std::atomic<bool> playing { false };
    std::atomic<int32_t> dropouts { 0 };
    double blockStart = -1.0;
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

    template <bool lanesMode>
    void playFrames (float* const* out, int n, int64_t w, double step, int mainLanes, float* peaks);
};
