#pragma once

#include "tests/RealtimeCheck.h"

#include <juce_core/juce_core.h>

// Counts what the plug-in's processBlock does that an audio thread must not (allocation, locks,
// system calls; tests/RealtimeCheck.*) and notes where each call came from, so that the plug-in's
// own code can be told from JUCE's hosting and plug-in wrapper around it, which make such calls
// on their own. Only in the plain build: the sanitizers replace the same entry points.
namespace audiowatch
{
// Starts noting where calls come from. Call once, before anything is watched.
void start();

// Watches the calling thread for the lifetime of the scope. beyondAnnounced: the block is
// larger than the host announced in prepareToPlay (a host breaking its contract).
class Scope
{
public:
    explicit Scope (bool beyondAnnounced);

private:
    rtcheck::ScopedAudioThread counting;
};

struct Summary
{
    long calls = 0; // watched calls of the plug-in
    long ours[3] {}; // by kind (allocation, lock, system call) from within the plug-in's own code
    long oursBeyond[3] {}; // the same in blocks larger than announced
    long around[3] {}; // the same from the hosting and the plug-in wrapper
    juce::StringArray oursWhere; // how often, and the innermost six callers, of each call of ours
    juce::StringArray oursBeyondWhere;
    juce::StringArray aroundWhere; // how often, and the innermost three callers, of each call around it
};

// Sorts what was seen, telling the plug-in's own code by the names of its functions in the
// plug-in module (addr2line over its symbol table).
Summary summarise();
} // namespace audiowatch
