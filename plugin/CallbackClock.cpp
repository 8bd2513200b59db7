#include "CallbackClock.h"

#include <algorithm>
#include <cmath>

void CallbackClock::prepare (double sampleRate)
{
    nominal = 1.0e9 / sampleRate;
    period = nominal;
    locked = false;
}

int64_t CallbackClock::blockStarted (int64_t now, int numSamples)
{
    const double samples = std::max (numSamples, 1);
    const double blockNanos = samples * period;
    const double error = locked ? static_cast<double> (now - origin) - predicted : 0.0;

    if (! locked || std::abs (error) > std::max (relockNanos, 2.0 * blockNanos))
    {
        locked = true;
        origin = now;
        period = nominal;
        predicted = samples * period;
        return now;
    }

    // Second-order loop: the estimate of this block is the last prediction; the error moves
    // the next prediction by b·e and the period by c·e.
    const double omega = 2.0 * M_PI * bandwidthHz * blockNanos * 1.0e-9;
    const double b = std::sqrt (2.0) * omega;
    const double c = omega * omega;

    const double start = predicted;
    predicted = start + b * error + blockNanos;
    // A sound card's clock is within a fraction of a percent of its nominal rate.
    period = std::clamp (period + c * error / samples, nominal * 0.99, nominal * 1.01);

    // Keep the relative times small over hours.
    if (start > 1.0e12)
    {
        const auto shift = static_cast<int64_t> (start);
        origin += shift;
        predicted -= static_cast<double> (shift);
        return origin + static_cast<int64_t> (std::llround (start - static_cast<double> (shift)));
    }
    return origin + static_cast<int64_t> (std::llround (start));
}

int64_t CallbackClock::nextBlockStart() const
{
    return locked ? origin + static_cast<int64_t> (std::llround (predicted)) : 0;
}
