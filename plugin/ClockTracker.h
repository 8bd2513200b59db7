#pragma once

#include <array>
#include <cstdint>

// Estimates how many phone frames arrive per host sample, from the frames that have arrived
// against the host's sample count. Each second gives a point: the mean lead of the arrivals
// over a nominal clock, taken over the earlier half of that second's blocks (network delay only
// makes frames late, so the late half says little). The slope of a least-squares line through
// the last two minutes' points is the clocks' difference. Most packets arrive without delay, so
// the points mostly move in whole packets, one more or less whenever a packet slips past the
// start of a host block (every 18 s at 300 ppm with 256-frame packets): the line needs several
// such steps to lie true, hence two minutes.
//
// A jump of the stream (audio the phone held back, a host stall) starts a new run of points:
// the line has one slope but an offset of its own in each run, so no jump, however well or
// badly measured, bends it, and the points from before it keep counting. The seconds a jump
// straddles are left out. A jump is more than 5 ms and more than two packets, since one packet
// more or less in a second is how the drift itself shows.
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
    static constexpr int numPoints = 120;
    static constexpr int minPoints = 8;

    void addPoint (double at, double lead, double hostRate);
    void fit();

    double nominal = 1.0;
    double estimate = 1.0;
    double hostClock = 0.0;
    double segmentStart = 0.0;
    int64_t segmentArrivedAtStart = 0;
    static constexpr int maxBlocks = 4096; // blocks of 12 samples or more at 48 kHz
    std::array<double, maxBlocks> leads {};
    double atSum = 0.0;
    int segmentBlocks = 0;
    // The last minute's seconds; a second left out (a jump straddles it) belongs to no run (-1).
    std::array<double, numPoints> pointAt {};
    std::array<double, numPoints> pointLead {};
    std::array<int64_t, numPoints> pointRun {};
    int64_t numRecorded = 0;
    int64_t run = 0;
    bool runStarted = false;
    // Frames that arrive together (the last second's smallest delivery): the lead moves by that
    // much whenever a packet slips past a block's start, which is drift, not a jump.
    int64_t lastArrived = 0;
    int64_t smallestDelivery = 0;
    double deliveryFrames = 0.0;
};
