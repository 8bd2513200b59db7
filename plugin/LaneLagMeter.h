#pragma once

#include "StreamBuffer.h"

#include <array>
#include <cstdint>
#include <optional>
#include <vector>

// Measures by how many frames the lanes of a 12-channel stream trail its mix: the onsets of
// the lanes' sum over about the newest 0.7 s of the ring are compared with the mix's over the
// newest second, first hop by hop (16 frames), then frame by frame around the best hop.
//
// The figures are those of the plain computation to the last bit: every sum takes the same
// terms in the same order. Only the work is less: each frame's power is read out of the ring
// once; the onsets' look-back is a sliding maximum; the correlation visits only the lanes'
// hops that rise (the others add exactly nothing); the fine search's windows, 16 frames
// apart, share their hops, so the mix's onsets are taken once for every start frame.
//
// The working buffers (about 1 MB) are sized at the first measurement and kept, so later ones
// allocate nothing; a meter that never measures holds none. One thread at a time (the message
// thread); it reads what the connection thread has published.
class LaneLagMeter
{
public:
    // `best` is the correlation offset in hops (1024 = no lag), `lag` the frames by which the
    // lanes trail the mix, `match` the normalised correlation.
    struct Measurement
    {
        int best = 0;
        double lag = 0.0;
        double match = 0.0;
    };

    static constexpr int hop = 16;
    static constexpr int mixHops = 3072;
    static constexpr int laneHops = 2048;
    static constexpr int offsets = mixHops - laneHops + 1; // 0 to 1024
    static constexpr int64_t mixSpan = int64_t (mixHops) * hop + 256; // 49408 frames
    static constexpr int64_t laneSpan = int64_t (laneHops) * hop + 256; // 33024 frames
    // An onset is a rise above the loudest of this many hops before it (576 frames).
    static constexpr int pastHops = 36;
    // The frame-by-frame search looks this many frames either side of the hops' figure.
    static constexpr int reach = 12;
    // The start frames the fine search's windows take their hops from.
    static constexpr int fineFrames = (laneHops - 1) * hop + 2 * reach + 1;

    // Empty when the lanes are silent, the stream has fewer than 12 channels or less than
    // mixSpan frames have arrived.
    std::optional<Measurement> measure (const StreamBuffer& stream);

    // The last measurement's frame-by-frame matches, from reach frames below its hops' figure
    // (rounded) to reach above; -1 where those frames were not in the ring.
    using FineMatches = std::array<double, 2 * reach + 1>;
    const FineMatches& fineMatches() const { return fine; }

private:
    // The frame-by-frame search starts up to hop / 2 + reach frames before the mix's hops.
    static constexpr int64_t margin = hop + reach;

    void sizeBuffers();

    // powers[i] = (sum of channels First..Last of frame first + i)², for count frames.
    template <int First, int Last>
    static void readPowers (const StreamBuffer& stream, int64_t first, int count, double* powers);

    // The hops' power sums: sums[h] = powers[16 h] + ... + powers[16 h + 15].
    static void sumHops (const double* powers, int count, double* sums);

    // Each hop's RMS rise above the loudest of the pastHops hops before it (0 for the first
    // pastHops hops, which have no such past), from the hops' power sums. Returns the sum of
    // the onsets' squares.
    double onsetsOf (const double* sums, int count, double* onsets);

    // frameOnsets[t]: the onset of the hop that starts at frame t, against the pastHops hops
    // before it (those at t - 16, t - 32, ...; for t from pastHops * hop on), for count frames.
    void everyFrameOnsets (const double* framePowers, int count);

    std::vector<double> powers; // per frame: the lanes', then the mix's
    std::vector<double> sums;
    std::vector<double> prefixMax;
    std::vector<double> mix, lane;
    std::vector<int> rising; // the lanes' hops with an onset, in order
    std::vector<double> correlation;
    std::vector<double> frameOnsets;
    std::array<std::vector<int>, hop> risingFrames; // frameOnsets' rising frames by t % hop
    std::vector<double> suffixMax;
    FineMatches fine {};
};
