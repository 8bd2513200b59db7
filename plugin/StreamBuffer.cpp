#include "StreamBuffer.h"

#include <algorithm>
#include <cmath>
#include <cstring>

StreamBuffer::StreamBuffer()
    : samples (static_cast<size_t> (ringFrames) * numChannels, 0.0f)
{
}

//==============================================================================
void StreamBuffer::startSession()
{
    stampCount.store (0, std::memory_order_relaxed);
    written.store (0, std::memory_order_relaxed);
    lagReportMs.store (0, std::memory_order_relaxed);
    // Release: a reader that sees the new epoch also sees the counters above restarted.
    epoch.fetch_add (1, std::memory_order_release);
}

void StreamBuffer::setFormat (double rate, int channelCount)
{
    phoneRate.store (rate, std::memory_order_relaxed);
    channels.store (std::clamp (channelCount, 1, numChannels), std::memory_order_relaxed);
}

void StreamBuffer::append (const float* interleaved, int frames, uint64_t stamp)
{
    const int c = channels.load (std::memory_order_relaxed);
    const int64_t w = written.load (std::memory_order_relaxed);

    if (stamp != 0)
    {
        const auto j = stampCount.load (std::memory_order_relaxed);
        const double rate = phoneRate.load (std::memory_order_relaxed);
        const double expected = static_cast<double> (lastStampTime) + static_cast<double> (w - lastStampFrame) / rate * 1.0e9;

        if (j == 0 || static_cast<double> (w - lastStampFrame) >= rate * stampSpacingSeconds
            || std::abs (static_cast<double> (stamp) - expected) > stampJumpSeconds * 1.0e9)
        {
            // A reader that sees any of the new values also sees the count that makes the
            // entry's old contents unsafe.
            std::atomic_thread_fence (std::memory_order_release);
            stampFrames[j % numStamps].store (w, std::memory_order_relaxed);
            stampTimes[j % numStamps].store (stamp, std::memory_order_relaxed);
            stampCount.store (j + 1, std::memory_order_release);
            lastStampFrame = w;
            lastStampTime = stamp;
        }
    }

    // Copy in runs that end at the ring's end, so the full 12-channel case is one memcpy a run.
    int done = 0;
    while (done < frames)
    {
        const auto slot = static_cast<int> ((w + done) % capacity);
        const int run = std::min (frames - done, capacity - slot);
        float* dest = samples.data() + static_cast<size_t> (slot) * numChannels;
        const float* src = interleaved + static_cast<size_t> (done) * static_cast<size_t> (c);

        if (c == numChannels)
        {
            std::memcpy (dest, src, sizeof (float) * static_cast<size_t> (run) * numChannels);
        }
        else
        {
            for (int i = 0; i < run; ++i, dest += numChannels, src += c)
            {
                std::copy (src, src + c, dest);
                std::fill (dest + c, dest + numChannels, 0.0f);
            }
        }

        done += run;
    }

    written.store (w + frames, std::memory_order_release);
}

//==============================================================================
void StreamBuffer::play (float* const* out, int n, int mainLanes, float* peaks)
{
    const auto currentEpoch = epoch.load (std::memory_order_acquire);
    if (currentEpoch != epochSeen)
    {
        epochSeen = currentEpoch;
        readPosition.store (0.0, std::memory_order_relaxed);
        smoothedFill = 0.0;
        playing.store (false, std::memory_order_relaxed);
    }

    blockStart = -1.0;
    const int64_t w = written.load (std::memory_order_acquire);
    const double rate = phoneRate.load (std::memory_order_relaxed);
    const double target = rate * targetLatencySeconds.load (std::memory_order_relaxed);
    double position = readPosition.load (std::memory_order_relaxed);
    double available = static_cast<double> (w) - position;

    // The host stalled or the stream piled up: jump to exactly the target behind the newest frame.
    if (available > 0.25 * rate + 3.0 * target)
    {
        position = static_cast<double> (w) - target;
        readPosition.store (position, std::memory_order_relaxed);
        available = target;
    }

    if (playing.load (std::memory_order_relaxed))
    {
        smoothedFill += (available - smoothedFill) * 0.02;
        const double error = (smoothedFill - target) / std::max (target, 1.0) * 0.01;
        const double speed = error < -0.005 ? 0.995 : 1.0 + std::min (error, 0.005);
        const double step = rate / hostRate * speed;

        blockStart = position;

        if (channels.load (std::memory_order_relaxed) >= numChannels)
            playFrames<true> (out, n, w, step, mainLanes, peaks);
        else
            playFrames<false> (out, n, w, step, mainLanes, peaks);
        return;
    }

    for (int ch = 0; ch < numChannels; ++ch)
        std::fill (out[ch], out[ch] + n, 0.0f);
    std::fill (peaks, peaks + lanes::numOutputs, 0.0f);

    if (available >= target)
    {
        playing.store (true, std::memory_order_relaxed);
        smoothedFill = available;
    }
}

template <bool lanesMode>
void StreamBuffer::playFrames (float* const* out, int n, int64_t w, double step, int mainLanes, float* peaks)
{
    std::fill (peaks, peaks + lanes::numOutputs, 0.0f);

    if constexpr (! lanesMode)
        for (int ch = 2; ch < numChannels; ++ch)
            std::fill (out[ch], out[ch] + n, 0.0f);

    constexpr int interpolated = lanesMode ? numChannels : 2;
    const float* ring = samples.data();
    double position = readPosition.load (std::memory_order_relaxed);

    for (int i = 0; i < n; ++i)
    {
        const auto i0 = static_cast<int64_t> (std::floor (position));

        if (i0 + 2 >= w)
        {
            for (int ch = 0; ch < numChannels; ++ch)
                std::fill (out[ch] + i, out[ch] + n, 0.0f);
            readPosition.store (position, std::memory_order_relaxed);
            playing.store (false, std::memory_order_relaxed);
            dropouts.fetch_add (1, std::memory_order_relaxed);
            return;
        }

        // Frames max(i0, 1) - 1 .. i0 + 2: at the very start the first point repeats frame 0.
        const auto slotOf = [ring, this] (int64_t frame)
        { return ring + static_cast<size_t> (frame % capacity) * numChannels; };
        const float* x0 = slotOf (std::max<int64_t> (i0, 1) - 1);
        const float* x1 = slotOf (i0);
        const float* x2 = slotOf (i0 + 1);
        const float* x3 = slotOf (i0 + 2);
        const auto t = static_cast<float> (position - static_cast<double> (i0));

        float y[interpolated];
        for (int ch = 0; ch < interpolated; ++ch)
            y[ch] = x1[ch] + t * (0.5f * (x2[ch] - x0[ch]) + t * (x0[ch] - 2.5f * x1[ch] + 2.0f * x2[ch] - 0.5f * x3[ch] + t * (1.5f * (x1[ch] - x2[ch]) + 0.5f * (x3[ch] - x0[ch]))));

        if constexpr (lanesMode)
        {
            float mainLeft = 0.0f, mainRight = 0.0f;

            for (int lane = 0; lane < lanes::numLanes; ++lane)
            {
                const float left = y[2 + 2 * lane];
                const float right = y[3 + 2 * lane];
                out[2 + 2 * lane][i] = left;
                out[3 + 2 * lane][i] = right;
                peaks[1 + lane] = std::max (peaks[1 + lane], std::max (std::abs (left), std::abs (right)));

                if ((mainLanes & (1 << lane)) != 0)
                {
                    mainLeft += left;
                    mainRight += right;
                }
            }

            out[0][i] = mainLeft;
            out[1][i] = mainRight;
            peaks[0] = std::max (peaks[0], std::max (std::abs (mainLeft), std::abs (mainRight)));
        }
        else
        {
            out[0][i] = y[0];
            out[1][i] = y[1];
            peaks[0] = std::max (peaks[0], std::max (std::abs (y[0]), std::abs (y[1])));
        }

        position += step;
    }

    readPosition.store (position, std::memory_order_relaxed);
}

//==============================================================================
template <typename AtOrBefore>
std::optional<StreamBuffer::Stamp> StreamBuffer::findStamp (AtOrBefore&& atOrBefore) const
{
    const auto count = stampCount.load (std::memory_order_acquire);
    if (count <= 0)
        return std::nullopt;

    // Entry count - numStamps may be the one the writer is overwriting now.
    const int64_t oldest = std::max<int64_t> (0, count - numStamps + 1);
    int64_t low = oldest, high = count - 1, lowestRead = count;
    Stamp found;
    bool any = false;

    // Most lookups are at or after the newest stamp: one read then.
    {
        const int64_t frame = stampFrames[high % numStamps].load (std::memory_order_relaxed);
        const uint64_t time = stampTimes[high % numStamps].load (std::memory_order_relaxed);
        lowestRead = high;
        if (atOrBefore (frame, time))
        {
            found = { frame, time, false };
            any = true;
            low = high + 1;
        }
        else
        {
            --high;
        }
    }

    while (low <= high)
    {
        const int64_t mid = low + (high - low) / 2;
        const int64_t frame = stampFrames[mid % numStamps].load (std::memory_order_relaxed);
        const uint64_t time = stampTimes[mid % numStamps].load (std::memory_order_relaxed);
        lowestRead = std::min (lowestRead, mid);

        if (atOrBefore (frame, time))
        {
            found = { frame, time, false };
            any = true;
            low = mid + 1;
        }
        else
        {
            high = mid - 1;
        }
    }

    if (! any)
    {
        found = { stampFrames[oldest % numStamps].load (std::memory_order_relaxed),
                  stampTimes[oldest % numStamps].load (std::memory_order_relaxed),
                  true };
        lowestRead = oldest;
    }

    std::atomic_thread_fence (std::memory_order_acquire);
    if (lowestRead <= stampCount.load (std::memory_order_relaxed) - numStamps)
        return std::nullopt;

    return found;
}

std::optional<uint64_t> StreamBuffer::phoneTimeAt (double position) const
{
    const auto stamp = findStamp ([position] (int64_t frame, uint64_t)
                                  { return static_cast<double> (frame) <= position; });
    if (! stamp || stamp->olderThanAll)
        return std::nullopt;

    const double seconds = (position - static_cast<double> (stamp->frame)) / phoneRate.load (std::memory_order_relaxed);
    if (seconds > 0.5)
        return std::nullopt;

    return stamp->time + static_cast<uint64_t> (std::llround (seconds * 1.0e9));
}

StreamBuffer::Placement StreamBuffer::positionOfPhoneTime (uint64_t time, double& position) const
{
    const auto stamp = findStamp ([time] (int64_t, uint64_t stampTime)
                                  { return stampTime <= time; });
    if (! stamp)
        return Placement::waiting;

    const double seconds = stamp->olderThanAll ? -static_cast<double> (stamp->time - time) / 1.0e9
                                               : static_cast<double> (time - stamp->time) / 1.0e9;
    if (seconds > maxStampDistanceSeconds)
        return Placement::waiting;
    if (seconds < -maxStampDistanceSeconds)
        return Placement::tooOld;

    position = static_cast<double> (stamp->frame) + seconds * phoneRate.load (std::memory_order_relaxed);
    return Placement::placed;
}

double StreamBuffer::clockPosition (double position) const
{
    if (channels.load (std::memory_order_relaxed) >= numChannels)
        return position - laneLag.load (std::memory_order_relaxed);
    return position;
}
