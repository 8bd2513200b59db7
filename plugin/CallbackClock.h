#pragma once

#include <cstdint>

// Follows the host's audio callbacks with a delay-locked loop, as JACK does: the raw time each
// callback starts jitters with the host's scheduling (and a busy host now and then calls late),
// so block times are taken from a smooth estimate that tracks the callbacks' mean rate and phase
// instead. Times are steady-clock nanoseconds. Audio thread only, after prepare().
class CallbackClock
{
public:
    // Forgets the lock: the next callback starts it again at this rate.
    void prepare (double sampleRate);

    // At the start of a callback of `numSamples` at `now`: the smoothed time of this block's
    // first sample.
    int64_t blockStarted (int64_t now, int numSamples);

    // When the next callback's first sample is expected (0 before the first callback).
    int64_t nextBlockStart() const;

    double nanosPerSample() const { return period; }

private:
    // Narrow: a late callback barely moves the estimate, and a sound card's drift against
    // the system clock (a few hundred ppm at most) is still followed within a few seconds.
    static constexpr double bandwidthHz = 0.1;
    // A callback this far off the estimate means the host stopped or jumped: lock again.
    static constexpr double relockNanos = 50.0e6;

    double nominal = 1.0e9 / 44100.0;
    double period = nominal;
    bool locked = false;
    int64_t origin = 0; // times below are relative to it, so doubles keep nanoseconds exact
    double predicted = 0.0;
};
