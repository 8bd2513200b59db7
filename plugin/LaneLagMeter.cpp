#include "LaneLagMeter.h"

#include <algorithm>
#include <cmath>

void LaneLagMeter::sizeBuffers()
{
    powers.resize (static_cast<size_t> (mixSpan + margin));
    sums.resize (mixHops);
    prefixMax.resize (mixHops);
    mix.resize (mixHops);
    lane.resize (laneHops);
    rising.reserve (laneHops);
    correlation.resize (offsets);
    frameOnsets.resize (fineFrames);
    for (auto& frames : risingFrames)
        frames.reserve (fineFrames / hop + 1);
    suffixMax.resize (std::max (fineFrames, mixHops));
}

template <int First, int Last>
void LaneLagMeter::readPowers (const StreamBuffer& stream, int64_t first, int count, double* out)
{
    // In runs that end at the ring's end, so each run is read straight through.
    int done = 0;
    while (done < count)
    {
        const auto slot = static_cast<int> ((first + done) % stream.capacity);
        const int run = std::min (count - done, stream.capacity - slot);
        const float* frame = stream.samples.data() + static_cast<size_t> (slot) * StreamBuffer::numChannels;
        // Two frames side by side: each frame's channels are still added in order.
        constexpr int side = 2;
        int i = 0;
        for (; i + side <= run; i += side, frame += side * StreamBuffer::numChannels)
        {
            double value[side] {};
            for (int ch = First; ch <= Last; ++ch)
                for (int j = 0; j < side; ++j)
                    value[j] += frame[j * StreamBuffer::numChannels + ch];
            for (int j = 0; j < side; ++j)
                out[done + i + j] = value[j] * value[j];
        }
        for (; i < run; ++i, frame += StreamBuffer::numChannels)
        {
            double value = 0.0;
            for (int ch = First; ch <= Last; ++ch)
                value += frame[ch];
            out[done + i] = value * value;
        }
        done += run;
    }
}

void LaneLagMeter::sumHops (const double* framePowers, int count, double* out)
{
    for (int h = 0; h < count; ++h)
    {
        const double* p = framePowers + static_cast<size_t> (h) * hop;
        double sum = 0.0;
        for (int i = 0; i < hop; ++i)
            sum += p[i];
        out[h] = sum;
    }
}

double LaneLagMeter::onsetsOf (const double* hopSums, int count, double* onsets)
{
    // The loudest of the pastHops hops before each hop, from maxima running forward and
    // backward within blocks of pastHops hops: a window that starts inside one block ends
    // inside the next, and its maximum is the one block's tail's and the other's head's.
    for (int start = 0; start < count; start += pastHops)
    {
        const int end = std::min (start + pastHops, count);
        prefixMax[static_cast<size_t> (start)] = hopSums[start];
        for (int h = start + 1; h < end; ++h)
            prefixMax[static_cast<size_t> (h)] = std::max (prefixMax[static_cast<size_t> (h - 1)], hopSums[h]);
        suffixMax[static_cast<size_t> (end - 1)] = hopSums[end - 1];
        for (int h = end - 2; h >= start; --h)
            suffixMax[static_cast<size_t> (h)] = std::max (suffixMax[static_cast<size_t> (h + 1)], hopSums[h]);
    }

    // The RMS is sqrt (sum / hop), which never falls as the sum grows: the loudest hop's RMS
    // is that of the largest sum, and a hop whose sum is no larger than it has no onset.
    const auto rms = [] (double sum)
    { return std::sqrt (sum / hop); };

    double energy = 0.0;
    std::fill (onsets, onsets + std::min (count, pastHops), 0.0);
    for (int h = pastHops; h < count; ++h)
    {
        const double loudest = std::max (suffixMax[static_cast<size_t> (h - pastHops)], prefixMax[static_cast<size_t> (h - 1)]);
        double onset = 0.0;
        if (hopSums[h] > loudest)
        {
            onset = std::max (rms (hopSums[h]) - rms (loudest), 0.0);
            energy += onset * onset;
        }
        onsets[h] = onset;
    }
    return energy;
}

void LaneLagMeter::everyFrameOnsets (const double* framePowers, int count)
{
    // The hop starting at each frame: sums[t] = framePowers[t] + ... + framePowers[t + 15].
    double* hopSums = frameOnsets.data();
    for (int t = 0; t < count; ++t)
    {
        double sum = 0.0;
        for (int i = 0; i < hop; ++i)
            sum += framePowers[t + i];
        hopSums[t] = sum;
    }

    // A hop's past is the pastHops hops before it: every 16th entry back. Within blocks of
    // pastHops hops (pastHops * 16 frames), maxima backward, then forward, as in onsetsOf;
    // the loudest before the hop at t takes the place of the backward maximum at t - block,
    // which nothing else reads.
    constexpr int block = pastHops * hop;
    for (int start = 0; start < count; start += block)
    {
        const int end = std::min (start + block, count);
        for (int t = end - 1; t >= start; --t)
            suffixMax[static_cast<size_t> (t)] = t + hop < end ? std::max (suffixMax[static_cast<size_t> (t + hop)], hopSums[t]) : hopSums[t];
    }
    for (int start = block; start < count; start += block)
    {
        const int end = std::min (start + block, count);
        double forward[hop];
        for (int row = start; row < end; row += hop)
        {
            const int width = std::min (hop, end - row);
            double* loudest = suffixMax.data() + (row - block);
            for (int r = 0; r < width; ++r)
            {
                if (row > start)
                    loudest[r] = std::max (loudest[r], forward[r]);
                forward[r] = row > start ? std::max (forward[r], hopSums[row + r]) : hopSums[row + r];
            }
        }
    }

    // Onsets where the sum rises above the loudest; the rest stay 0. The rising frames are
    // listed by their place within the hop, in order, for the windows' energies.
    const auto rms = [] (double sum)
    { return std::sqrt (sum / hop); };
    for (auto& frames : risingFrames)
        frames.clear();
    std::fill (hopSums, hopSums + std::min (count, block), 0.0);
    for (int t = block; t < count; ++t)
    {
        const double sum = hopSums[t];
        const double loudest = suffixMax[static_cast<size_t> (t - block)];
        hopSums[t] = 0.0;
        if (sum > loudest)
        {
            const double onset = std::max (rms (sum) - rms (loudest), 0.0);
            hopSums[t] = onset;
            if (onset > 0.0)
                risingFrames[static_cast<size_t> (t % hop)].push_back (t);
        }
    }
}

std::optional<LaneLagMeter::Measurement> LaneLagMeter::measure (const StreamBuffer& stream)
{
    if (stream.channels.load() < StreamBuffer::numChannels)
        return std::nullopt;

    const int64_t written = stream.written.load (std::memory_order_acquire);
    if (written < mixSpan)
        return std::nullopt;

    // Onsets: the rise of each hop's RMS above the loudest of the 36 hops before it (576
    // frames, 12 ms at 48 kHz). Steady tones together swell and fade at their frequencies'
    // differences, the same one such period later; a rise over only the previous hop takes
    // that ripple for onsets, and the lanes then match the mix as well a period off as at
    // their true lag. A rise above everything just before is what starts a note or a beat.
    if (powers.empty())
        sizeBuffers();

    const int64_t laneStart = written - laneSpan;
    readPowers<2, 11> (stream, laneStart, laneHops * hop, powers.data());
    sumHops (powers.data(), laneHops, sums.data());
    const double laneEnergy = onsetsOf (sums.data(), laneHops, lane.data());
    if (laneEnergy < 1.0e-6)
        return std::nullopt;

    // The mix's powers, once for the hops and for every frame the fine search starts at.
    const int64_t powersStart = std::max ({ written - mixSpan - margin, int64_t (0), written - stream.capacity });
    readPowers<0, 1> (stream, powersStart, static_cast<int> (written - powersStart), powers.data());
    const auto mixPowers = [&] (int64_t frame)
    { return powers.data() + (frame - powersStart); };

    sumHops (mixPowers (written - mixSpan), mixHops, sums.data());
    onsetsOf (sums.data(), mixHops, mix.data());

    // Hops without an onset add nothing to any correlation: only the rising ones are visited,
    // in order, so each offset's sum takes the same terms in the same order as a full pass.
    rising.clear();
    for (int k = 0; k < laneHops; ++k)
        if (lane[static_cast<size_t> (k)] > 0.0)
            rising.push_back (k);

    std::fill (correlation.begin(), correlation.end(), 0.0);
    for (const int k : rising)
    {
        const double weight = lane[static_cast<size_t> (k)];
        const double* from = mix.data() + k;
        for (int j = 0; j < offsets; ++j)
            correlation[static_cast<size_t> (j)] += from[j] * weight;
    }
    int best = 0;
    for (int j = 1; j < offsets; ++j)
        if (correlation[static_cast<size_t> (j)] > correlation[static_cast<size_t> (best)])
            best = j;

    double mixEnergy = 0.0;
    for (int k = 0; k < laneHops; ++k)
        mixEnergy += mix[static_cast<size_t> (best + k)] * mix[static_cast<size_t> (best + k)];

    Measurement result;
    result.best = best;
    result.match = correlation[static_cast<size_t> (best)] / std::sqrt (std::max (mixEnergy * laneEnergy, 1.0e-12));

    // A parabola through the peak and its neighbours places it between hops.
    double shift = 0.0;
    if (best >= 1 && best <= offsets - 2)
    {
        const double before = correlation[static_cast<size_t> (best - 1)];
        const double after = correlation[static_cast<size_t> (best + 1)];
        const double curve = before - 2.0 * correlation[static_cast<size_t> (best)] + after;
        if (curve < 0.0)
            shift = std::clamp (0.5 * (before - after) / curve, -0.5, 0.5);
    }

    // The mix window starts 1024 hops before the lanes' window: offset 1024 means no lag.
    result.lag = (offsets - 1 - (best + shift)) * hop;

    // The hops' onsets only place the peak to a few frames. Around it, the mix's onsets are
    // taken again at each single frame of lag and compared with the lanes' as they are; the
    // best match is the lag. Frames not yet arrived or already overwritten are not compared.
    // Windows 16 frames apart share their hops, so the onsets are taken once for every start
    // frame from the earliest window's, and each window reads every 16th of them.
    const auto around = static_cast<int> (std::lround (result.lag));
    const int64_t fineFirst = std::max (laneStart - (around + reach), powersStart);
    const int fineCount = static_cast<int> (std::min<int64_t> (int64_t (laneHops - 1) * hop + 2 * reach + 1, written - (hop - 1) - fineFirst));
    if (fineCount > 0)
        everyFrameOnsets (mixPowers (fineFirst), fineCount);

    int fineBest = -1;
    for (int i = 0; i <= 2 * reach; ++i)
    {
        const int64_t mixStart = laneStart - (around - reach + i);
        fine[static_cast<size_t> (i)] = -1.0;
        if (mixStart < fineFirst || mixStart - fineFirst + int64_t (laneHops - 1) * hop >= fineCount)
            continue;
        const double* onsets = frameOnsets.data() + (mixStart - fineFirst);
        double c = 0.0, energy = 0.0;
        // The lanes' rising hops all have a past (k >= pastHops), as the window's hops need.
        for (const int k : rising)
            c += onsets[k * hop] * lane[static_cast<size_t> (k)];
        // The window's hops that rise, in order; its own first hops have no past in it and
        // count no onset.
        const int offset = static_cast<int> (mixStart - fineFirst);
        for (const int t : risingFrames[static_cast<size_t> (offset % hop)])
            if (t >= offset + pastHops * hop && t < offset + laneHops * hop)
                energy += frameOnsets[static_cast<size_t> (t)] * frameOnsets[static_cast<size_t> (t)];
        fine[static_cast<size_t> (i)] = c / std::sqrt (std::max (energy * laneEnergy, 1.0e-12));
        if (fineBest < 0 || fine[static_cast<size_t> (i)] > fine[static_cast<size_t> (fineBest)])
            fineBest = i;
    }

    // A best match at the edge of the search lies outside it: the hops' figure stands. (The
    // lanes trail by whole frames; between frames the match is not symmetric enough to place
    // a peak by a parabola.)
    if (fineBest > 0 && fineBest < 2 * reach)
        result.lag = around - reach + fineBest;
    return result;
}
