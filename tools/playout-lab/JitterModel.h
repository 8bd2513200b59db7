#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <random>

// The phone's delivery as phone-sim models it, in simulated time: packets produced on the
// phone's clock (driftPpm fast against the host's), each held back by a heavy-tailed (Pareto)
// delay capped at jitterMs; a packet never overtakes an earlier late one, so a late packet
// releases a burst.
struct JitterModel
{
    double rate = 48000.0;
    int framesPerPacket = 256;
    double driftPpm = 0.0;
    double jitterMs = 0.0;
    std::mt19937 random { 1 };

    // Packets due by `seconds` of host time since the stream started; each is delivered once.
    int packetsDue (double seconds)
    {
        int due = 0;
        while (nextDelivery() <= seconds)
        {
            lastDelivery = nextDelivery();
            ++nextPacket;
            pendingDelay = drawDelay();
            ++due;
        }
        return due;
    }

    // The phone sends `seconds` more audio at once than time has passed (a buffer it held back).
    void sendAhead (double seconds) { ahead += seconds; }

    // Nothing arrives for `seconds`, then everything held back at once (a Wi-Fi outage).
    void holdBack (double seconds) { pendingDelay += seconds; }

    int64_t nextPacket = 0;

private:
    double producedAt (int64_t k) const
    {
        return static_cast<double> (k + 1) * framesPerPacket / (rate * (1.0 + driftPpm * 1.0e-6)) - ahead;
    }

    double nextDelivery() const { return std::max (lastDelivery, producedAt (nextPacket) + pendingDelay); }

    double drawDelay()
    {
        if (jitterMs <= 0.0)
            return 0.0;
        const double scale = jitterMs / 10.0;
        const double u = std::uniform_real_distribution<double> (1.0e-9, 1.0) (random);
        return std::min (jitterMs, scale / std::pow (u, 1.0 / 1.5) - scale) / 1000.0;
    }

    double lastDelivery = 0.0;
    double pendingDelay = 0.0;
    double ahead = 0.0;
};
