// Plays a simulated phone through the real playout in simulated time and measures what a
// listener would hear: the speed of a pure tone in the output (from its phase), the buffer's
// distance from its target, the time to recover after a burst, dropouts; and the resampler's
// response to tones across rates (level over time, everything else the playout adds).
//
//   playout-lab run [--seconds S] [--ppm P] [--jitter MS] [--burst-at S] [--burst-ms MS]
//                   [--target S] [--phone-rate R] [--host-rate R] [--block N] [--seed N] [--csv FILE]
//   playout-lab response [--csv FILE]

#include "plugin/StreamBuffer.h"
#include "tools/playout-lab/JitterModel.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

namespace
{
constexpr double toneHz = 1000.0;

struct Options
{
    double seconds = 60.0, ppm = 0.0, jitterMs = 0.0, burstAt = -1.0, burstMs = 200.0, target = 0.06;
    double phoneRate = 48000.0, hostRate = 48000.0;
    int block = 256;
    unsigned seed = 1;
    std::string csv;
};

// A phone with `frequency` on the first lane's left channel (and a quieter one on the right).
struct Session
{
    Session (const Options& o, double frequency)
        : o (o), frequency (frequency)
    {
        stream.setFormat (o.phoneRate, StreamBuffer::numChannels);
        stream.prepare (o.hostRate);
        stream.targetLatencySeconds = o.target;
        phone.rate = o.phoneRate;
        phone.driftPpm = o.ppm;
        phone.jitterMs = o.jitterMs;
        phone.random.seed (o.seed);
        for (auto& c : channels)
            c.resize (static_cast<size_t> (o.block));
        packet.resize (static_cast<size_t> (phone.framesPerPacket * StreamBuffer::numChannels));
    }

    // Delivers what has arrived by now, then plays one block; returns the buffered frames before it.
    double step()
    {
        for (int k = phone.packetsDue (static_cast<double> (played) / o.hostRate); k > 0; --k)
        {
            std::fill (packet.begin(), packet.end(), 0.0f);
            for (int i = 0; i < phone.framesPerPacket; ++i)
                packet[static_cast<size_t> (i * StreamBuffer::numChannels + 2)] = static_cast<float> (0.5 * std::sin (2.0 * M_PI * frequency * static_cast<double> (sent + i) / o.phoneRate));
            stream.append (packet.data(), phone.framesPerPacket, 0);
            sent += phone.framesPerPacket;
        }

        const double fill = static_cast<double> (stream.written.load()) - stream.readPosition.load();
        float* pointers[StreamBuffer::numChannels];
        for (int ch = 0; ch < StreamBuffer::numChannels; ++ch)
            pointers[ch] = channels[static_cast<size_t> (ch)].data();
        stream.play (pointers, o.block, 31, peaks);
        correctionsAfter.push_back (stream.corrections.load());
        ratioAfter.push_back (stream.playRatio.load());
        output.insert (output.end(), channels[2].begin(), channels[2].end());
        played += o.block;
        return fill;
    }

    // The tone's cycles per host sample if the playout ran at exactly the clocks' ratio.
    double trueCycles() const { return frequency / o.phoneRate * (o.phoneRate * (1.0 + o.ppm * 1.0e-6) / o.hostRate); }

    const Options& o;
    double frequency;
    StreamBuffer stream;
    JitterModel phone;
    std::vector<float> channels[StreamBuffer::numChannels];
    std::vector<float> packet, output;
    std::vector<int> correctionsAfter; // per block
    std::vector<double> ratioAfter; // per block

    // Whether a correction (a crossfaded cut or repeat) started within `margin` samples of the span.
    bool correctedNear (size_t from, size_t count, size_t margin) const
    {
        const auto block = static_cast<size_t> (o.block);
        const size_t first = (from > margin ? from - margin : 0) / block;
        const size_t last = std::min (correctionsAfter.size() - 1, (from + count + margin) / block);
        return correctionsAfter[last] != (first > 0 ? correctionsAfter[first - 1] : 0);
    }
    float peaks[lanes::numOutputs] {};
    int64_t played = 0, sent = 0;
};

// Least-squares fit of a sinusoid of `cycles` per sample over [from, from + count): amplitude and phase.
void fit (const std::vector<float>& x, size_t from, size_t count, double cycles, double& amplitude, double& phase, double* residual = nullptr)
{
    double cc = 0, ss = 0, cs = 0, yc = 0, ys = 0;
    for (size_t i = from; i < from + count; ++i)
    {
        const double c = std::cos (2.0 * M_PI * cycles * static_cast<double> (i)), s = std::sin (2.0 * M_PI * cycles * static_cast<double> (i));
        cc += c * c, ss += s * s, cs += c * s, yc += x[i] * c, ys += x[i] * s;
    }
    const double det = cc * ss - cs * cs;
    const double a = (yc * ss - ys * cs) / det, b = (ys * cc - yc * cs) / det;
    amplitude = std::hypot (a, b);
    phase = std::atan2 (b, a);
    if (residual != nullptr)
    {
        double e = 0.0;
        for (size_t i = from; i < from + count; ++i)
        {
            const double y = x[i] - a * std::cos (2.0 * M_PI * cycles * static_cast<double> (i)) - b * std::sin (2.0 * M_PI * cycles * static_cast<double> (i));
            e += y * y;
        }
        *residual = std::sqrt (2.0 * e / static_cast<double> (count)); // as the amplitude of a sine
    }
}

double percentile (std::vector<double> v, double p)
{
    if (v.empty())
        return 0.0;
    std::sort (v.begin(), v.end());
    return v[static_cast<size_t> (std::min<double> (static_cast<double> (v.size() - 1), p * static_cast<double> (v.size())))];
}

int run (const Options& o)
{
    Session s (o, toneHz);
    const auto blocks = static_cast<int64_t> (o.seconds * o.hostRate / o.block);
    std::vector<double> fills;
    int burstBlock = -1;
    for (int64_t b = 0; b < blocks; ++b)
    {
        if (o.burstAt >= 0.0 && burstBlock < 0 && static_cast<double> (s.played) / o.hostRate >= o.burstAt)
        {
            s.phone.sendAhead (o.burstMs / 1000.0);
            burstBlock = static_cast<int> (b);
        }
        fills.push_back (s.step());
    }

    // Speed from the tone's phase in 10 ms windows: the phase turns faster when the playout does.
    const double cycles = s.trueCycles();
    const double truthRatio = o.phoneRate * (1.0 + o.ppm * 1.0e-6) / o.hostRate;
    const auto window = static_cast<size_t> (o.hostRate / 100.0);
    const double targetFrames = o.target * o.phoneRate;
    FILE* csv = o.csv.empty() ? nullptr : std::fopen (o.csv.c_str(), "w");
    if (csv != nullptr)
        std::fprintf (csv, "seconds,cents,buffer_error_ms,dropouts,ratio_error_ppm\n");

    std::vector<double> cents;
    double previousPhase = 0.0, amplitude = 0.0;
    bool havePrevious = false;
    const double settle = 5.0; // the clocks are measured and the buffer settled by then
    double recovered = -1.0, burstSeconds = burstBlock < 0 ? -1.0 : burstBlock * o.block / o.hostRate;
    double worstErrorAfterSettle = 0.0;
    for (size_t from = 0; from + window <= s.output.size(); from += window)
    {
        double phase = 0.0;
        fit (s.output, from, window, cycles, amplitude, phase);
        const double seconds = static_cast<double> (from) / o.hostRate;
        const auto blockAt = std::min (fills.size() - 1, from / static_cast<size_t> (o.block));
        // The buffer error as the mean over the window's blocks.
        double fillSum = 0.0;
        size_t fillCount = 0;
        for (size_t b = blockAt; b < std::min (fills.size(), (from + window) / static_cast<size_t> (o.block) + 1); ++b, ++fillCount)
            fillSum += fills[b];
        const double errorMs = (fillSum / static_cast<double> (std::max<size_t> (fillCount, 1)) - targetFrames) / o.phoneRate * 1000.0;

        double c = std::nan ("");
        if (amplitude > 0.25 && havePrevious)
        {
            // The fit's phase falls behind when the tone runs faster than expected.
            const double turn = std::remainder (phase - previousPhase, 2.0 * M_PI);
            const double speed = 1.0 - turn / (2.0 * M_PI * cycles * static_cast<double> (window));
            c = 1200.0 * std::log2 (speed);
            // Outside the short corrections: the fade and the filter's span either side.
            if (seconds >= settle && ! s.correctedNear (from - window, 2 * window, static_cast<size_t> (0.02 * o.hostRate)))
                cents.push_back (std::abs (c));
        }
        havePrevious = amplitude > 0.25;
        previousPhase = phase;

        if (seconds >= settle && (burstSeconds < 0.0 || seconds + 0.01 < burstSeconds))
            worstErrorAfterSettle = std::max (worstErrorAfterSettle, std::abs (errorMs));
        if (burstSeconds >= 0.0 && seconds > burstSeconds + 0.02 && recovered < 0.0 && std::abs (errorMs) <= 5.0)
            recovered = seconds - burstSeconds;

        if (csv != nullptr)
            std::fprintf (csv, "%.3f,%.4f,%.3f,%d,%.3f\n", seconds, c, errorMs, s.stream.dropouts.load(), (s.ratioAfter[blockAt] / truthRatio - 1.0) * 1.0e6);
    }
    if (csv != nullptr)
        std::fclose (csv);

    std::printf ("speed off the clocks' ratio after %.0f s, outside corrections, |cents|: median %.3f, 95%% %.3f, 99%% %.3f, max %.2f\n", settle, percentile (cents, 0.5), percentile (cents, 0.95), percentile (cents, 0.99), percentile (cents, 1.0));
    std::printf ("buffer error after %.0f s (before any burst), worst 10 ms mean: %.2f ms\n", settle, worstErrorAfterSettle);
    if (burstSeconds >= 0.0)
        std::printf ("back within 5 ms of target %.2f s after the burst\n", recovered);
    std::printf ("dropouts: %d, corrections: %d, resampling ratio at the end %.2f ppm off the clocks' ratio\n", s.stream.dropouts.load(), s.stream.corrections.load(), (s.stream.playRatio.load() / (o.phoneRate * (1.0 + o.ppm * 1.0e-6) / o.hostRate) - 1.0) * 1.0e6);
    return 0;
}

// Level over time and the strongest departure from a clean tone, per rate pair and frequency.
int response (const Options& base)
{
    struct Pair
    {
        double phone, host;
    };
    FILE* csv = base.csv.empty() ? nullptr : std::fopen (base.csv.c_str(), "w");
    if (csv != nullptr)
        std::fprintf (csv, "phone_rate,host_rate,frequency,min_db,max_db,median_other_db,worst_other_db\n");
    // "Other" is everything but the tone in each 10 ms window: images, aliases, noise, and the
    // odd window where the clock estimate stepped by a few ppm.
    std::printf ("%-16s %8s %18s %19s\n", "rates", "tone", "level (dB)", "other: median, worst (dB)");

    for (const auto& pair : { Pair { 48000, 48000 }, Pair { 44100, 48000 }, Pair { 48000, 44100 }, Pair { 44100, 44100 }, Pair { 96000, 48000 }, Pair { 96000, 44100 }, Pair { 48000, 96000 } })
    {
        for (double frequency : { 1000.0, 5000.0, 10000.0, 14000.0, 16000.0, 18000.0, 20000.0 })
        {
            if (frequency > 0.42 * std::min (pair.phone, pair.host) && ! (pair.host > 48000.0 && frequency <= 20000.0))
                continue;
            Options o = base;
            o.phoneRate = pair.phone;
            o.hostRate = pair.host;
            o.ppm = 100.0; // the read position drifts through every fraction
            o.jitterMs = 2.0;
            Session s (o, frequency);
            const auto blocks = static_cast<int64_t> (14.0 * o.hostRate / o.block);
            for (int64_t b = 0; b < blocks; ++b)
                s.step();

            // The last 4 s in 10 ms windows (the clocks are measured by then).
            // The tone's frequency as played, from its phase 4 s apart, so a clock estimate a few
            // ppm off does not count as distortion.
            const auto window = static_cast<size_t> (o.hostRate / 100.0);
            const size_t start = s.output.size() - static_cast<size_t> (4.0 * o.hostRate);
            const size_t span = s.output.size() - window - start;
            double cycles = s.trueCycles(), amplitude0, phase0, amplitude1, phase1;
            // A short span first, so the phase turns by less than half a cycle.
            for (const size_t apart : { static_cast<size_t> (0.05 * o.hostRate), span, span })
            {
                fit (s.output, start, window, cycles, amplitude0, phase0);
                fit (s.output, start + apart, window, cycles, amplitude1, phase1);
                cycles -= std::remainder (phase1 - phase0, 2.0 * M_PI) / (2.0 * M_PI * static_cast<double> (apart));
            }
            double lo = 1e9, hi = -1e9, worst = -1e9;
            std::vector<double> others;
            for (size_t from = start; from + window <= s.output.size(); from += window)
            {
                if (s.correctedNear (from, window, static_cast<size_t> (0.02 * o.hostRate)))
                    continue;
                // The frequency of this window from its halves, as the clock estimate moves it a
                // few ppm now and then; then the level and what else there is.
                double amplitude, phase, residual, half0, half1;
                fit (s.output, from, window / 2, cycles, amplitude, half0);
                fit (s.output, from + window / 2, window / 2, cycles, amplitude, half1);
                const double local = cycles - std::remainder (half1 - half0, 2.0 * M_PI) / (2.0 * M_PI * static_cast<double> (window / 2));
                fit (s.output, from, window, local, amplitude, phase, &residual);
                lo = std::min (lo, 20.0 * std::log10 (amplitude / 0.5));
                hi = std::max (hi, 20.0 * std::log10 (amplitude / 0.5));
                worst = std::max (worst, 20.0 * std::log10 (residual / 0.5));
                others.push_back (20.0 * std::log10 (residual / 0.5));
            }
            const double median = percentile (others, 0.5);
            std::printf ("%5.1f -> %5.1f kHz %6.0f Hz %+8.3f .. %+7.3f %9.1f %9.1f\n", pair.phone / 1000, pair.host / 1000, frequency, lo, hi, median, worst);
            if (csv != nullptr)
                std::fprintf (csv, "%.0f,%.0f,%.0f,%.4f,%.4f,%.2f,%.2f\n", pair.phone, pair.host, frequency, lo, hi, median, worst);
        }
    }
    if (csv != nullptr)
        std::fclose (csv);
    return 0;
}
} // namespace

int main (int argc, char** argv)
{
    if (argc < 2)
    {
        std::fprintf (stderr, "usage: playout-lab run|response [options]\n");
        return 2;
    }
    const std::string mode = argv[1];
    Options o;
    for (int i = 2; i + 1 < argc; i += 2)
    {
        const std::string arg = argv[i], value = argv[i + 1];
        if (arg == "--seconds")
            o.seconds = std::stod (value);
        else if (arg == "--ppm")
            o.ppm = std::stod (value);
        else if (arg == "--jitter")
            o.jitterMs = std::stod (value);
        else if (arg == "--burst-at")
            o.burstAt = std::stod (value);
        else if (arg == "--burst-ms")
            o.burstMs = std::stod (value);
        else if (arg == "--target")
            o.target = std::stod (value);
        else if (arg == "--phone-rate")
            o.phoneRate = std::stod (value);
        else if (arg == "--host-rate")
            o.hostRate = std::stod (value);
        else if (arg == "--block")
            o.block = std::stoi (value);
        else if (arg == "--seed")
            o.seed = static_cast<unsigned> (std::stoul (value));
        else if (arg == "--csv")
            o.csv = value;
        else
        {
            std::fprintf (stderr, "unknown option %s\n", arg.c_str());
            return 2;
        }
    }
    if (mode == "run")
        return run (o);
    if (mode == "response")
        return response (o);
    std::fprintf (stderr, "unknown mode %s\n", mode.c_str());
    return 2;
}
