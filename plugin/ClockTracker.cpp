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
    run = 0;
    runStarted = false;
    lastArrived = 0;
    smallestDelivery = 0;
    deliveryFrames = 0.0;
}

void ClockTracker::observe (int hostSamples, int64_t arrived, double hostRate)
{
    // The fewest frames that arrive together: a packet, or a block's worth when blocks are longer.
    const int64_t delivered = arrived - lastArrived;
    lastArrived = arrived;
    if (delivered > 0 && (smallestDelivery == 0 || delivered < smallestDelivery))
        smallestDelivery = delivered;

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
    if (smallestDelivery > 0)
        deliveryFrames = static_cast<double> (smallestDelivery);
    smallestDelivery = 0;
}

void ClockTracker::addPoint (double at, double lead, double hostRate)
{
    const auto slotOf = [] (int64_t k)
    { return static_cast<size_t> (k % numPoints); };

    if (runStarted && numRecorded > 0 && pointRun[slotOf (numRecorded - 1)] == run)
    {
        const auto last = slotOf (numRecorded - 1);
        const double expected = pointLead[last] + (estimate - nominal) * (at - pointAt[last]);
        if (std::abs (lead - expected) > std::max (0.005 * hostRate * nominal, 2.0 * deliveryFrames))
        {
            // A jump: the second before may already hold the start of it, and this one holds at
            // most part of it. Both are left out; the next second starts a new run.
            pointRun[last] = -1;
            pointAt[slotOf (numRecorded)] = at;
            pointLead[slotOf (numRecorded)] = lead;
            pointRun[slotOf (numRecorded)] = -1;
            ++numRecorded;
            ++run;
            runStarted = false;
            fit();
            return;
        }
    }

    pointAt[slotOf (numRecorded)] = at;
    pointLead[slotOf (numRecorded)] = lead;
    pointRun[slotOf (numRecorded)] = run;
    ++numRecorded;
    runStarted = true;
    fit();
}

void ClockTracker::fit()
{
    const auto slotOf = [] (int64_t k)
    { return static_cast<size_t> (k % numPoints); };
    const int64_t first = std::max<int64_t> (0, numRecorded - numPoints);

    // The slope from the deviations within each run from that run's own means.
    double covariance = 0.0, variance = 0.0;
    int used = 0;
    for (int64_t k = first; k < numRecorded;)
    {
        const int64_t runOf = pointRun[slotOf (k)];
        int64_t end = k + 1;
        while (end < numRecorded && pointRun[slotOf (end)] == runOf)
            ++end;
        if (runOf >= 0 && end - k >= 2)
        {
            double x = 0.0, y = 0.0, xx = 0.0, xy = 0.0;
            const auto n = static_cast<double> (end - k);
            for (int64_t j = k; j < end; ++j)
            {
                const double at = pointAt[slotOf (j)] - pointAt[slotOf (k)];
                x += at;
                y += pointLead[slotOf (j)];
                xx += at * at;
                xy += at * pointLead[slotOf (j)];
            }
            covariance += xy - x * y / n;
            variance += xx - x * x / n;
            used += static_cast<int> (end - k);
        }
        k = end;
    }

    if (used < minPoints || variance <= 0.0)
        return;

    const double deviation = std::clamp (covariance / variance / nominal, -maxDeviation, maxDeviation);
    estimate = nominal * (1.0 + deviation);
}
