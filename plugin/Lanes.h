#pragma once

#include <array>

// The six outputs, numbered the same way everywhere: output 0 is Main (the whole phone),
// outputs 1 to 5 are the lanes. A lane's number in bit masks and note records is its
// output index minus one; only lanes 0 to 3 carry notes.
namespace lanes
{
constexpr int numOutputs = 6;
constexpr int numLanes = 5;
constexpr int numNoteLanes = 4;
constexpr int numStreamChannels = 12;

constexpr std::array<const char*, numOutputs> outputBusNames { "Main", "Drums", "Loops A", "Loops B", "One Shots", "FX" };

constexpr int allLanesMask = (1 << numLanes) - 1; // 31: every lane in Main
constexpr int allNoteLanesMask = (1 << numNoteLanes) - 1; // 15: every note lane's MIDI out
} // namespace lanes
