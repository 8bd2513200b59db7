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
    leadSum = atSum = 0.0;
    segmentBlocks = 0;
    numRecorded = 0;
}

void ClockTracker::observe (int hostSamples, int64_t arrived, double hostRate)
{
    // Lead of the arrivals over a stream clocked at exactly the nominal ratio.
    leadSum += static_cast<double> (arrived) - nominal * hostClock;
    atSum += hostClock;
    ++segmentBlocks;

    hostClock += hostSamples;
    if (hostClock - segmentStart < hostRate)
        return;

    // A second in which the stream stalled (no phone, a gap) says nothing about the clocks.
    const bool flowing = static_cast<double> (arrived - segmentArrivedAtStart) > 0.5 * nominal * (hostClock - segmentStart);
    if (flowing)
        addPoint (atSum / segmentBlocks, leadSum / segmentBlocks, hostRate);

    segmentStart = hostClock;
    segmentArrivedAtStart = arrived;
    leadSum = atSum = 0.0;
    segmentBlocks = 0;
}

void ClockTracker::addPoint (double at, double lead, double hostRate)
{
    const auto slotOf = [] (int64_t k)
    { return static_cast<size_t> (k % numPoints); };
    const int64_t first = std::max<int64_t> (0, numRecorded - numPoints + 1);

    if (numRecorded > 0)
    {
        const auto previous = slotOf (numRecorded - 1);
        const double expected = pointLead[previous] + (estimate - nominal) * (at - pointAt[previous]);
        const double jump = lead - expected;
        if (std::abs (jump) > 0.02 * hostRate * nominal)
            for (int64_t k = first; k < numRecorded; ++k)
                pointLead[slotOf (k)] += jump;
    }

    pointAt[slotOf (numRecorded)] = at;
    pointLead[slotOf (numRecorded)] = lead;
    ++numRecorded;

    const int64_t count = numRecorded - first;
    if (count < minPoints)
        return;

    double meanAt = 0.0, meanLead = 0.0;
    for (int64_t k = first; k < numRecorded; ++k)
        meanAt += pointAt[slotOf (k)], meanLead += pointLead[slotOf (k)];
    meanAt /= static_cast<double> (count);
    meanLead /= static_cast<double> (count);

    double covariance = 0.0, variance = 0.0;
    for (int64_t k = first; k < numRecorded; ++k)
    {
        const double x = pointAt[slotOf (k)] - meanAt;
        covariance += x * (pointLead[slotOf (k)] - meanLead);
        variance += x * x;
    }

    const double deviation = std::clamp (covariance / variance / nominal, -maxDeviation, maxDeviation);
    estimate = nominal * (1.0 + deviation);
}
