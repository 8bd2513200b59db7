#include "StreamBuffer.h"

#include <algorithm>
#include <cmath>
#include <cstring>

StreamBuffer::StreamBuffer()
    : samples (static_cast<size_t> (ringFrames) * numChannels, 0.0f)
{
    prepare (hostRate);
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
void StreamBuffer::prepare (double hostSampleRate)
{
    hostRate = hostSampleRate;
    for (size_t i = 0; i < preparedRates.size(); ++i)
    {
        // The filter passes 18 kHz and must stop images and aliases from the lower of the two
        // rates minus that on. Into 44.1 or 48 kHz the band between is wide enough for a filter
        // half as long as at higher rates, with its cutoff at the lower Nyquist frequency; it is
        // narrower when the lower rate is 44.1 kHz.
        const double from = preparedRates[i];
        unsigned int halfLength = 32;
        double cutoff = 1.0 - 2.6 / halfLength;
        if (hostRate == 44100.0 || hostRate == 48000.0)
        {
            halfLength = std::min (from, hostRate) == 44100.0 ? 20 : 16;
            cutoff = 1.0;
        }
        resamplers[i].setup (hostRate / from, resampledChannels, halfLength, cutoff);
    }
    staged.assign (static_cast<size_t> (std::max (maxFadeFrames, chunkFrames)) * resampledChannels, 0.0f);
    produced.assign (static_cast<size_t> (chunkFrames) * resampledChannels, 0.0f);
    // Two sides of the search: the frames faded out and the frames faded in.
    const auto searchFrames = static_cast<size_t> (std::lround (fadeSearchSeconds * preparedRates.back()));
    frameEnergy.assign (2 * (searchFrames + maxFadeFrames + 1), 0.0);
    needsStart = true;
}

void StreamBuffer::play (float* const* out, int n, int mainLanes, float* peaks)
{
    const auto currentEpoch = epoch.load (std::memory_order_acquire);
    if (currentEpoch != epochSeen)
    {
        epochSeen = currentEpoch;
        readPosition.store (0.0, std::memory_order_relaxed);
        smoothedFill = 0.0;
        playing.store (false, std::memory_order_relaxed);
        needsStart = true;
        clock.reset (0.0);
        playRatio.store (0.0, std::memory_order_relaxed);
    }

    blockStart = -1.0;
    cutOffset = -1;
    cutFrames = 0;
    const int64_t w = written.load (std::memory_order_acquire);
    const double rate = phoneRate.load (std::memory_order_relaxed);
    const double target = rate * targetLatencySeconds.load (std::memory_order_relaxed);
    double position = readPosition.load (std::memory_order_relaxed);
    double available = static_cast<double> (w) - position;

    // The format arrives after the session starts: the clock estimate starts from the rate it gives.
    if (clock.nominalRatio() != rate / hostRate)
        clock.reset (rate / hostRate);
    clock.observe (n, w, hostRate);

    // The host stalled or the stream piled up: jump to exactly the target behind the newest frame.
    if (available > 0.25 * rate + 3.0 * target)
    {
        position = static_cast<double> (w) - target;
        readPosition.store (position, std::memory_order_relaxed);
        available = target;
        smoothedFill = recentFill = available;
        needsStart = true;
    }

    if (! playing.load (std::memory_order_relaxed))
    {
        for (int ch = 0; ch < numChannels; ++ch)
            std::fill (out[ch], out[ch] + n, 0.0f);
        std::fill (peaks, peaks + lanes::numOutputs, 0.0f);

        if (available < target)
            return;

        playing.store (true, std::memory_order_relaxed);
        smoothedFill = recentFill = available;
        return;
    }

    if (needsStart)
        startResampler (position, rate);

    // A correction already decided counts as done: it waits for a quiet spot and its crossfade,
    // and the averages must not take the frames it will remove for new excess meanwhile.
    const auto settled = available - static_cast<double> (pendingJump + stagedJump);
    smoothedFill += (settled - smoothedFill) * (1.0 - std::exp (-n / (2.0 * hostRate)));
    recentFill += (settled - recentFill) * (1.0 - std::exp (-n / (0.1 * hostRate)));
    chooseCorrection (rate, target, n);

    // The clock estimate moves once a second; the played ratio glides to it at most 50 ppm a
    // second, so the pitch never steps (a step would be a kink in every tone's phase).
    const double nominal = rate / hostRate;
    double ratio = playRatio.load (std::memory_order_relaxed);
    if (ratio <= 0.0 || std::abs (ratio / nominal - 1.0) > 2.0 * ClockTracker::maxDeviation)
        ratio = nominal;
    const double glide = 50.0e-6 * nominal * n / hostRate;
    ratio += std::clamp (clock.ratio() - ratio, -glide, glide);
    playRatio.store (ratio, std::memory_order_relaxed);
    const double rratio = 1.0 / (ratio * resamplerRatio);
    if (rratio != appliedRratio)
    {
        resampler->set_rratio (rratio);
        appliedRratio = rratio;
    }

    const bool lanesMode = channels.load (std::memory_order_relaxed) >= numChannels;
    std::fill (peaks, peaks + lanes::numOutputs, 0.0f);
    if (! lanesMode)
        for (int ch = 2; ch < numChannels; ++ch)
            std::fill (out[ch], out[ch] + n, 0.0f);

    blockStart = outputPosition();

    for (int done = 0; done < n;)
    {
        if (stagedUsed == stagedCount)
        {
            // A correction's jump takes effect when the resampler asks for the frames after
            // its crossfade: the next sample is the first one played from the new place.
            const int64_t jump = stagedJump;
            const bool more = stageInput (w, lanesMode);
            if (jump != 0)
            {
                cutOffset = done;
                cutFrames = jump;
            }
            if (! more)
            {
                for (int ch = 0; ch < numChannels; ++ch)
                    std::fill (out[ch] + done, out[ch] + n, 0.0f);
                readPosition.store (outputPosition(), std::memory_order_relaxed);
                playing.store (false, std::memory_order_relaxed);
                dropouts.fetch_add (1, std::memory_order_relaxed);
                return;
            }
        }

        const int offered = stagedCount - stagedUsed;
        const int wanted = std::min (chunkFrames, n - done);
        resampler->inp_count = static_cast<unsigned int> (offered);
        resampler->inp_data = staged.data() + static_cast<size_t> (stagedUsed) * resampledChannels;
        resampler->out_count = static_cast<unsigned int> (wanted);
        resampler->out_data = produced.data();
        resampler->process();

        stagedUsed += offered - static_cast<int> (resampler->inp_count);
        const int made = wanted - static_cast<int> (resampler->out_count);
        emitFrames (out, done, made, lanesMode, mainLanes, peaks);
        done += made;
    }

    readPosition.store (outputPosition(), std::memory_order_relaxed);
}

void StreamBuffer::startResampler (double position, double rate)
{
    // The prepared resampler nearest in rate; its ratio is scaled to the exact one.
    size_t best = 0;
    for (size_t i = 1; i < preparedRates.size(); ++i)
        if (std::abs (std::log (preparedRates[i] / rate)) < std::abs (std::log (preparedRates[best] / rate)))
            best = i;
    resampler = &resamplers[best];
    resamplerRatio = hostRate / preparedRates[best];
    resampler->reset();
    appliedRratio = 0.0;

    // The first output sample is the frame at `position`: the filter's history before it is
    // staged first.
    // (Fresh, it reports the first output that many frames before its first input.)
    const auto first = static_cast<int64_t> (std::floor (position));
    stagedBase = first + static_cast<int64_t> (std::lround (resampler->inpdist()));
    stagedCount = stagedUsed = 0;
    stagedJump = pendingJump = 0;
    fadeAt = -1;
    sinceCorrection = 0.0;
    needsStart = false;
}

void StreamBuffer::chooseCorrection (double rate, double target, int n)
{
    sinceCorrection += n;
    if (pendingJump != 0 || stagedJump != 0 || sinceCorrection < 0.05 * hostRate)
        return;

    // A burst or a stall shows at once in the recent fill and is cut out quickly; a lasting small
    // offset (a new target, drift before the clocks are measured) only in the slow average.
    const double ms = rate / 1000.0;
    const double recentError = recentFill - target;
    const double slowError = smoothedFill - target;
    double error = 0.0;
    if (recentError > 10.0 * ms)
    {
        error = recentError;
        smoothedFill = recentFill; // the slow average has not seen the excess yet
    }
    else if (std::abs (slowError) > 3.0 * ms)
    {
        error = slowError;
    }
    else
    {
        return;
    }

    pendingJump = static_cast<int64_t> (std::llround (std::clamp (error, -20.0 * ms, 20.0 * ms)));
    smoothedFill -= static_cast<double> (pendingJump);
    recentFill -= static_cast<double> (pendingJump);
    sinceCorrection = 0.0;
    corrections.fetch_add (1, std::memory_order_relaxed);
}

bool StreamBuffer::stageInput (int64_t w, bool lanesMode)
{
    stagedBase += stagedCount + stagedJump;
    stagedCount = stagedUsed = 0;
    stagedJump = 0;

    const double rate = phoneRate.load (std::memory_order_relaxed);
    const int fade = std::clamp (static_cast<int> (std::lround (0.01 * rate)), 16, maxFadeFrames);

    // A correction crossfades from the frames here to the frames `pendingJump` later (or
    // earlier), at the quietest spot within a short distance that keeps clear of bar lines.
    if (pendingJump != 0 && fadeAt < 0)
        fadeAt = chooseFadeStart (w, fade, lanesMode);

    if (pendingJump != 0 && fadeAt == stagedBase)
    {
        float a[resampledChannels], b[resampledChannels];
        for (int i = 0; i < fade; ++i)
        {
            copyFrame (a, stagedBase + i, lanesMode);
            copyFrame (b, stagedBase + pendingJump + i, lanesMode);
            const auto g = static_cast<float> (0.5 - 0.5 * std::cos (M_PI * (i + 0.5) / fade));
            float* dest = staged.data() + static_cast<size_t> (i) * resampledChannels;
            for (int ch = 0; ch < resampledChannels; ++ch)
                dest[ch] = a[ch] + g * (b[ch] - a[ch]);
        }
        stagedCount = fade;
        stagedJump = pendingJump;
        pendingJump = 0;
        fadeAt = -1;
        return true;
    }

    auto count = static_cast<int> (std::min<int64_t> (chunkFrames, w - stagedBase));
    if (pendingJump != 0 && fadeAt > stagedBase)
        count = static_cast<int> (std::min<int64_t> (count, fadeAt - stagedBase));
    if (count <= 0)
        return false;

    for (int i = 0; i < count; ++i)
        copyFrame (staged.data() + static_cast<size_t> (i) * resampledChannels, stagedBase + i, lanesMode);
    stagedCount = count;
    return true;
}

int64_t StreamBuffer::chooseFadeStart (int64_t w, int fade, bool lanesMode)
{
    // Candidates start from the next staged frame (and where the frames faded in exist) up to
    // the search distance, as far as the frames both sides of the fade have arrived.
    const int64_t jump = pendingJump;
    const auto searchFrames = static_cast<int64_t> (std::lround (fadeSearchSeconds * phoneRate.load (std::memory_order_relaxed)));
    const int64_t first = std::max ({ stagedBase, -jump, int64_t (0) });
    const int64_t last = std::min ({ first + searchFrames,
                                     w - fade - std::max<int64_t> (jump, 0),
                                     first + static_cast<int64_t> (frameEnergy.size() / 2) - fade - 1 });
    if (last < first)
        return -1;

    // Running sums of each frame's energy on both sides, so each candidate's fade costs two
    // subtractions.
    const auto span = static_cast<size_t> (last - first + fade);
    double* faded = frameEnergy.data();
    double* fadedIn = faded + span + 1;
    const int from = lanesMode ? 2 : 0;
    const int to = lanesMode ? numChannels : 2;
    const auto energyOf = [&] (int64_t frame)
    {
        const float* x = samples.data() + static_cast<size_t> (frame % capacity) * numChannels;
        double e = 0.0;
        for (int ch = from; ch < to; ++ch)
            e += static_cast<double> (x[ch]) * x[ch];
        return e;
    };
    faded[0] = fadedIn[0] = 0.0;
    for (size_t i = 0; i < span; ++i)
    {
        faded[i + 1] = faded[i] + energyOf (first + static_cast<int64_t> (i));
        fadedIn[i + 1] = fadedIn[i] + energyOf (first + jump + static_cast<int64_t> (i));
    }

    // Clear of bar lines by more than the resampler's reach: everything from the first frame
    // faded out to the last frame faded in (a cut skips the frames between, a repeat plays
    // them twice).
    const double margin = 2.0 * filterHalfLength() + 16.0;
    int64_t best = -1;
    double bestEnergy = 0.0;
    for (int64_t c = first; c <= last; ++c)
    {
        if (nearBarLine (static_cast<double> (c + std::min<int64_t> (jump, 0)) - margin,
                         static_cast<double> (c + std::max<int64_t> (jump, 0) + fade) + margin))
            continue;
        const auto i = static_cast<size_t> (c - first);
        const double e = faded[i + static_cast<size_t> (fade)] - faded[i] + fadedIn[i + static_cast<size_t> (fade)] - fadedIn[i];
        if (best < 0 || e < bestEnergy)
        {
            best = c;
            bestEnergy = e;
        }
    }
    return best;
}

bool StreamBuffer::nearBarLine (double from, double to) const
{
    if (! (barFrames > 0.0))
        return false;
    const double next = barLine + std::ceil ((from - barLine) / barFrames) * barFrames;
    return next <= to;
}

void StreamBuffer::copyFrame (float* dest, int64_t frame, bool lanesMode) const
{
    // Before the stream's first frame the filter sees that frame held, so a stream that starts
    // loud starts without ringing.
    const float* src = samples.data() + static_cast<size_t> (std::max<int64_t> (frame, 0) % capacity) * numChannels;
    if (lanesMode)
    {
        std::copy (src + 2, src + numChannels, dest);
    }
    else
    {
        dest[0] = src[0];
        dest[1] = src[1];
        std::fill (dest + 2, dest + resampledChannels, 0.0f);
    }
}

void StreamBuffer::emitFrames (float* const* out, int at, int count, bool lanesMode, int mainLanes, float* peaks) const
{
    // Channel by channel rather than frame by frame: the loops over a channel's samples carry no
    // branch and vectorise.
    const auto peakOf = [count] (const float* x)
    {
        float peak = 0.0f;
        for (int i = 0; i < count; ++i)
            peak = std::max (peak, std::abs (x[i]));
        return peak;
    };
    const int sources = lanesMode ? resampledChannels : 2;
    for (int ch = 0; ch < sources; ++ch)
    {
        float* dest = out[lanesMode ? 2 + ch : ch] + at;
        const float* y = produced.data() + ch;
        for (int i = 0; i < count; ++i)
            dest[i] = y[i * resampledChannels];
    }

    if (! lanesMode)
    {
        peaks[0] = std::max ({ peaks[0], peakOf (out[0] + at), peakOf (out[1] + at) });
        return;
    }

    float* mainLeft = out[0] + at;
    float* mainRight = out[1] + at;
    std::fill (mainLeft, mainLeft + count, 0.0f);
    std::fill (mainRight, mainRight + count, 0.0f);
    for (int lane = 0; lane < lanes::numLanes; ++lane)
    {
        const float* left = out[2 + 2 * lane] + at;
        const float* right = out[3 + 2 * lane] + at;
        peaks[1 + lane] = std::max ({ peaks[1 + lane], peakOf (left), peakOf (right) });
        if ((mainLanes & (1 << lane)) == 0)
            continue;
        for (int i = 0; i < count; ++i)
            mainLeft[i] += left[i];
        for (int i = 0; i < count; ++i)
            mainRight[i] += right[i];
    }
    peaks[0] = std::max ({ peaks[0], peakOf (mainLeft), peakOf (mainRight) });
}

int StreamBuffer::filterHalfLength() const
{
    return resampler != nullptr ? resampler->inpsize() / 2 : 0;
}

double StreamBuffer::outputPosition() const
{
    // The resampler's next output lies inpdist() frames before the next frame it will read. Its
    // phase is kept in steps of a table, so rounding to a millionth of a frame drops only the
    // float noise (a whole-frame position stays whole).
    const double position = static_cast<double> (stagedBase + stagedUsed) - resampler->inpdist();
    return std::round (position * 1048576.0) / 1048576.0;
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
    if (seconds > farFutureSeconds)
        return Placement::tooFar;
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
