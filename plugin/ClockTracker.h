#pragma once

#include <array>
#include <cstdint>

// Estimates how many phone frames arrive per host sample, from the frames that have arrived
// against the host's sample count. Each second gives a point: the mean lead of the arrivals
// over a nominal clock, taken over the earlier half of that second's blocks (network delay only
// makes frames late, so the late half says little). The slope of a least-squares line through
// the last minute's points is the clocks' difference; jitter spreads the arrivals over the
// host's blocks finely enough to resolve a few ppm. A jump of the stream (audio the phone held
// back, a host stall) moves the earlier points with it instead of bending the line.
//
// Audio thread only: fixed storage, no allocation, no locks.
class ClockTracker
{
public:
    // Starts over for a stream of `nominal` frames per host sample.
    void reset (double nominal);

    // The host played `hostSamples` samples since the last call and `arrived` frames have arrived
    // in all.
    void observe (int hostSamples, int64_t arrived, double hostRate);

    // Frames per host sample: the nominal ratio until enough seconds have been seen.
    double ratio() const { return estimate; }
    double nominalRatio() const { return nominal; }

    // Deviation from the nominal ratio the estimate may take; more is not a clock.
    static constexpr double maxDeviation = 1.0e-3;

private:
    static constexpr int numPoints = 60;
    static constexpr int minPoints = 8;

    void addPoint (double at, double lead, double hostRate);

    double nominal = 1.0;
    double estimate = 1.0;
    double hostClock = 0.0;
    double segmentStart = 0.0;
    int64_t segmentArrivedAtStart = 0;
    static constexpr int maxBlocks = 4096; // blocks of 12 samples or more at 48 kHz
    std::array<double, maxBlocks> leads {};
    double atSum = 0.0;
    int segmentBlocks = 0;
    std::array<double, numPoints> pointAt {};
    std::array<double, numPoints> pointLead {};
    int64_t numRecorded = 0;
    bool absorbNext = false;
};
