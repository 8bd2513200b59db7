#pragma once

#include <string>

namespace mvxbridge
{
// One item of the phone's library (My Loops or My MIDI), as listed by the phone, with what
// this plug-in knows about fetching it. Texts are UTF-8.
struct Loop
{
    std::string id; // the phone's id: the key of every request about the item
    std::string title;
    std::string details; // a second line, My MIDI only
    bool midi = false; // can be fetched as MIDI (always for My MIDI)
    std::string wavPath; // full path of the fetched WAV file, empty until fetched
    std::string midPath; // the same for the MIDI file
    float wavProgress = -1.0f; // -1 while no WAV fetch is under way, else 0..1 received
    float midProgress = -1.0f;
};
} // namespace mvxbridge
