#pragma once

#include <juce_audio_processors/juce_audio_processors.h>

#include <optional>

// The DAW's musical position at the start of each block, for hosts that don't hand over a
// quarter-note position every block. JUCE's LV2 wrapper takes that position only from
// time:beat, which hosts such as Ardour never send (they send frame, tempo, time signature and
// bar), and it forgets the host's position after every run, while hosts send one only when it
// changes (start, stop, locate, tempo). The position is therefore derived from time in samples
// and tempo where the beat is missing, and carried from block to block while no update comes.
// Used by the audio thread only: no allocation, no locks.
class HostPosition
{
public:
    struct Position
    {
        double tempo = 120.0; // quarter notes a minute
        double ppq = 0.0; // quarter notes since the session start
        bool playing = false;
        int numerator = 4;
        int denominator = 4;
    };

    // Forgets what it knew (a new sample rate or a new start).
    void reset();

    // The position at the start of a block of numSamples: the host's where it gave one,
    // otherwise the last one moved on by the samples played since. Nothing until the host
    // has given a tempo and something to place the block by.
    std::optional<Position> next (const juce::Optional<juce::AudioPlayHead::PositionInfo>& info, int numSamples, double sampleRate);

private:
    std::optional<Position> upcoming; // where the next block starts if the host says nothing
};
