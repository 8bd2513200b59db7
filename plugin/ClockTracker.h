#pragma once

#include <array>
#include <cstdint>

// Estimates how many phone frames arrive per host sample, from when frames arrive against the
// host's sample count. Network delay only ever makes frames late, so the earliest arrivals of
// each second lie on a line whose slope is the true ratio of the two clocks; a median of the
// slopes between those points ignores the odd second spoilt by a host stall.
//
// Audio thread only: fixed storage, no allocation, no locks.
class ClockTracker
{
public:
    // Starts over for a stream of `nominal` frames per host sample.
    void reset (double nominal);

    // The host played `hostSamples` samples since the last call and `arrived` frames have arrived
    // in all. Returns true when the estimate changed.
    bool observe (int hostSamples, int64_t arrived, double hostRate);

    // Frames per host sample: the nominal ratio until enough seconds have been seen.
    double ratio() const { return estimate; }
    double nominalRatio() const { return nominal; }

    // Deviation from the nominal ratio the estimate may take; more is not a clock.
    static constexpr double maxDeviation = 1.0e-3;

private:
    static constexpr int numPoints = 32;

    double nominal = 1.0;
    double estimate = 1.0;
    double hostClock = 0.0;
    double segmentStart = 0.0;
    int64_t segmentArrivedAtStart = 0;
    double bestLead = 0.0;
    double bestAt = 0.0;
    bool segmentHasPoint = false;
    std::array<double, numPoints> pointAt {};
    std::array<double, numPoints> pointLead {};
    int64_t numRecorded = 0;
    std::array<double, numPoints*(numPoints - 1) / 2> slopes {};
};
