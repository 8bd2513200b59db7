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
    atSum = 0.0;
    segmentBlocks = 0;
    numRecorded = 0;
    absorbNext = false;
}

void ClockTracker::observe (int hostSamples, int64_t arrived, double hostRate)
{
    // Lead of the arrivals over a stream clocked at exactly the nominal ratio.
    if (segmentBlocks < maxBlocks)
    {
        leads[static_cast<size_t> (segmentBlocks)] = static_cast<double> (arrived) - nominal * hostClock;
        atSum += hostClock;
        ++segmentBlocks;
    }

    hostClock += hostSamples;
    if (hostClock - segmentStart < hostRate)
        return;

    // A second in which the stream stalled (no phone, a gap) says nothing about the clocks.
    const bool flowing = static_cast<double> (arrived - segmentArrivedAtStart) > 0.5 * nominal * (hostClock - segmentStart);
    if (flowing && segmentBlocks > 0)
    {
        // The earlier half of the arrivals: late ones (a Wi-Fi hold, a burst) say little, and
        // how often the earliest come in each host block still resolves a fraction of a packet.
        const auto half = leads.begin() + segmentBlocks / 2;
        const auto end = leads.begin() + segmentBlocks;
        std::nth_element (leads.begin(), half, end);
        double sum = 0.0;
        for (auto it = half; it != end; ++it)
            sum += *it;
        addPoint (atSum / segmentBlocks, sum / static_cast<double> (end - half), hostRate);
    }

    segmentStart = hostClock;
    segmentArrivedAtStart = arrived;
    atSum = 0.0;
    segmentBlocks = 0;
}

void ClockTracker::addPoint (double at, double lead, double hostRate)
{
    const auto slotOf = [] (int64_t k)
    { return static_cast<size_t> (k % numPoints); };
    const auto expectedAt = [&] (int64_t k)
    { return pointLead[slotOf (k)] + (estimate - nominal) * (at - pointAt[slotOf (k)]); };
    const auto shiftBefore = [&] (int64_t end, double jump)
    {
        for (int64_t k = std::max<int64_t> (0, numRecorded - numPoints); k < end; ++k)
            pointLead[slotOf (k)] += jump;
    };

    if (absorbNext && numRecorded > 0)
    {
        // The second after a jump: what is left of it (the jump may have come mid-second) moves
        // the earlier points too.
        shiftBefore (numRecorded, lead - expectedAt (numRecorded - 1));
        absorbNext = false;
    }
    else if (numRecorded > 0 && std::abs (lead - expectedAt (numRecorded - 1)) > 0.005 * hostRate * nominal)
    {
        // A jump: the second before may already hold part of it, so it is dropped and the points
        // before it move by the whole jump.
        if (numRecorded > 1)
        {
            --numRecorded;
            shiftBefore (numRecorded, lead - expectedAt (numRecorded - 1));
        }
        else
        {
            shiftBefore (numRecorded, lead - expectedAt (numRecorded - 1));
        }
        absorbNext = true;
    }

    const int64_t first = std::max<int64_t> (0, numRecorded - numPoints + 1);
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
