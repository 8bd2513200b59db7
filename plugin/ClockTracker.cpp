#include "ClockTracker.h"

#include <algorithm>
#include <cmath>

void ClockTracker::reset (double nominalRatio)
{
    nominal = nominalRatio;
    estimate = nominalRatio;
    hostClock = 0.0;
    segmentStart = 0.0;
    segmentArrivedAtStart = 0;
    segmentHasPoint = false;
    numRecorded = 0;
}

bool ClockTracker::observe (int hostSamples, int64_t arrived, double hostRate)
{
    // Lead of the arrivals over a stream clocked at exactly the nominal ratio.
    const double lead = static_cast<double> (arrived) - nominal * hostClock;
    if (! segmentHasPoint || lead > bestLead)
    {
        bestLead = lead;
        bestAt = hostClock;
        segmentHasPoint = true;
    }

    hostClock += hostSamples;
    if (hostClock - segmentStart < hostRate)
        return false;

    // A second in which the stream stalled (no phone, a gap) says nothing about the clocks.
    const bool flowing = static_cast<double> (arrived - segmentArrivedAtStart) > 0.5 * nominal * (hostClock - segmentStart);
    segmentStart = hostClock;
    segmentArrivedAtStart = arrived;
    segmentHasPoint = false;
    if (! flowing)
        return false;

    // The stream jumped (the phone sent audio it had held back, or skipped some): the earlier
    // points move with it, so the jump is not taken for a clock running fast or slow.
    if (numRecorded > 0)
    {
        const auto previous = static_cast<size_t> ((numRecorded - 1) % numPoints);
        const double expected = pointLead[previous] + (estimate - nominal) * (bestAt - pointAt[previous]);
        const double jump = bestLead - expected;
        if (std::abs (jump) > 0.01 * hostRate * nominal)
            for (int64_t k = std::max<int64_t> (0, numRecorded - numPoints); k < numRecorded; ++k)
                pointLead[static_cast<size_t> (k % numPoints)] += jump;
    }

    const auto slot = static_cast<size_t> (numRecorded % numPoints);
    pointAt[slot] = bestAt;
    pointLead[slot] = bestLead;
    ++numRecorded;

    const int count = static_cast<int> (std::min<int64_t> (numRecorded, numPoints));
    if (count < 6)
        return false;

    // Pairs at least three seconds apart, so a few frames of arrival noise stay a few ppm.
    size_t numSlopes = 0;
    for (int i = 0; i < count; ++i)
        for (int j = i + 1; j < count; ++j)
        {
            const double span = pointAt[static_cast<size_t> (j)] - pointAt[static_cast<size_t> (i)];
            if (std::abs (span) >= 3.0 * hostRate)
                slopes[numSlopes++] = (pointLead[static_cast<size_t> (j)] - pointLead[static_cast<size_t> (i)]) / span;
        }
    if (numSlopes == 0)
        return false;

    const auto middle = slopes.begin() + static_cast<std::ptrdiff_t> (numSlopes / 2);
    std::nth_element (slopes.begin(), middle, slopes.begin() + static_cast<std::ptrdiff_t> (numSlopes));
    const double deviation = std::clamp (*middle / nominal, -maxDeviation, maxDeviation);
    estimate = nominal * (1.0 + deviation);
    return true;
}
