#include "HostPosition.h"

#include <cmath>

void HostPosition::reset()
{
    upcoming.reset();
}

std::optional<HostPosition::Position> HostPosition::next (const juce::Optional<juce::AudioPlayHead::PositionInfo>& info, int numSamples, double sampleRate)
{
    if (! (sampleRate > 0.0) || ! std::isfinite (sampleRate))
        return std::nullopt;

    std::optional<Position> position = upcoming;

    if (info.hasValue())
    {
        Position fresh = upcoming.value_or (Position {});
        bool placed = false;

        const auto bpm = info->getBpm();
        const bool tempoKnown = bpm.hasValue() && *bpm > 0.0 && std::isfinite (*bpm);
        if (tempoKnown)
            fresh.tempo = *bpm;
        else if (! upcoming.has_value())
            return std::nullopt;

        if (const auto signature = info->getTimeSignature(); signature.hasValue() && signature->numerator > 0 && signature->denominator > 0)
        {
            fresh.numerator = signature->numerator;
            fresh.denominator = signature->denominator;
        }
        fresh.playing = info->getIsPlaying();

        const auto ppq = info->getPpqPosition();
        const auto samples = info->getTimeInSamples();
        const auto bar = info->getBarCount();
        const double quartersPerBar = fresh.numerator * 4.0 / fresh.denominator;

        if (ppq.hasValue() && std::isfinite (*ppq))
        {
            fresh.ppq = *ppq;
            placed = true;
        }
        else if (tempoKnown && samples.hasValue())
        {
            // Exact while the tempo has been constant since the start.
            fresh.ppq = static_cast<double> (*samples) / sampleRate * fresh.tempo / 60.0;
            placed = true;

            // After a tempo change the bar the host names wins; the phase within the bar is
            // still the best the samples can tell.
            if (bar.hasValue() && *bar >= 0)
            {
                const double barStart = static_cast<double> (*bar) * quartersPerBar;
                if (fresh.ppq < barStart || fresh.ppq >= barStart + quartersPerBar)
                    fresh.ppq = barStart + std::fmod (fresh.ppq, quartersPerBar);
            }
        }
        else if (bar.hasValue() && *bar >= 0 && ! upcoming.has_value())
        {
            fresh.ppq = static_cast<double> (*bar) * quartersPerBar;
            placed = true;
        }

        if (placed || upcoming.has_value())
            position = fresh;
    }

    if (! position.has_value() || ! std::isfinite (position->ppq))
    {
        upcoming.reset();
        return std::nullopt;
    }

    upcoming = position;
    if (position->playing)
        upcoming->ppq += numSamples / sampleRate * position->tempo / 60.0;
    return position;
}
