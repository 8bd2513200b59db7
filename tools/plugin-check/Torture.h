#pragma once

#include <juce_audio_processors/juce_audio_processors.h>

#include <functional>
#include <memory>

// Host torture in the spirit of the strictest plug-in validators: odd rates and block sizes,
// re-preparing and re-routing while a phone streams, hostile state, bypass, the editor opened
// and closed, several instances in one process. `make` creates a fresh instance of the plug-in
// under test; a phone is expected to be announced on the network. largerBlocks: blocks may
// exceed the size announced in prepareToPlay. The editor is opened and closed where there is a
// display. Returns the failures.
int torturePlugin (const std::function<std::unique_ptr<juce::AudioPluginInstance>()>& make, double bypassSeconds, bool largerBlocks);
