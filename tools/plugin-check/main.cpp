// plugin-check: loads the built VST3 (by path) or LV2 (by URI) through JUCE's plug-in hosting,
// without a display, and checks what a DAW would see: the name, the six stereo output buses,
// MIDI in and out, the reported latency, blocks processed and the state round trip.
// With "torture" first it puts the plug-in through a host's worst (Torture.cpp) instead.
// Usage: plugin-check [torture] vst3 <path to .vst3> | plugin-check [torture] lv2 <folder of bundles> <URI>

#include <juce_audio_processors/juce_audio_processors.h>
#include <juce_events/juce_events.h>

#include "Torture.h"

#include <cstdio>
#include <cstdlib>

#if MVX_SANITIZED
#include <dlfcn.h>
#endif

namespace
{
int failures = 0;

void check (bool ok, const juce::String& what)
{
    std::printf ("%s %s\n", ok ? "ok  " : "FAIL", what.toRawUTF8());
    failures += ok ? 0 : 1;
}

std::unique_ptr<juce::AudioPluginInstance> load (juce::AudioPluginFormat& format, const juce::PluginDescription& description, double rate, int block)
{
    juce::String error;
    auto instance = format.createInstanceFromDescription (description, rate, block, error);
    if (instance == nullptr)
        std::printf ("FAIL could not create the instance: %s\n", error.toRawUTF8());
    return instance;
}

void checkInstance (juce::AudioPluginInstance& plugin)
{
    check (plugin.getName() == "Moravex Bridge", "name is \"" + plugin.getName() + "\"");
    check (plugin.getBusCount (false) == 6, "output buses: " + juce::String (plugin.getBusCount (false)));
    check (plugin.getBusCount (true) == 0, "input buses: " + juce::String (plugin.getBusCount (true)));
    check (plugin.acceptsMidi() && plugin.producesMidi(), "MIDI in and out");

    // Enable every output as stereo, as a DAW routing all the lanes would.
    auto layout = plugin.getBusesLayout();
    for (auto& set : layout.outputBuses)
        set = juce::AudioChannelSet::stereo();
    check (plugin.setBusesLayout (layout), "all six outputs stereo");
    check (plugin.getTotalNumOutputChannels() == 12, "output channels: " + juce::String (plugin.getTotalNumOutputChannels()));

    auto mono = layout;
    mono.outputBuses.getReference (0) = juce::AudioChannelSet::mono();
    check (! plugin.checkBusesLayoutSupported (mono), "a mono Main is refused");

    plugin.setRateAndBufferSizeDetails (48000.0, 256);
    plugin.prepareToPlay (48000.0, 256);

    juce::AudioBuffer<float> buffer (plugin.getTotalNumOutputChannels(), 256);
    juce::MidiBuffer midi;
    bool silent = true;
    for (int i = 0; i < 200; ++i)
    {
        buffer.clear();
        midi.clear();
        plugin.processBlock (buffer, midi);
        for (int ch = 0; ch < buffer.getNumChannels(); ++ch)
            silent = silent && buffer.getMagnitude (ch, 0, 256) == 0.0f;
    }
    check (silent, "200 blocks processed, silent with no phone connected");

    // Wrappers pass a latency change on asynchronously (VST3) or through an output port read
    // after processing (LV2): let the message loop run before asking.
    juce::MessageManager::getInstance()->runDispatchLoopUntil (300);
    check (plugin.getLatencySamples() == 2880, "latency at 48 kHz: " + juce::String (plugin.getLatencySamples()) + " samples");

    juce::MemoryBlock state;
    plugin.getStateInformation (state);
    plugin.setStateInformation (state.getData(), static_cast<int> (state.getSize()));
    juce::MemoryBlock again;
    plugin.getStateInformation (again);
    check (state == again, "state round trip (" + juce::String (static_cast<int> (state.getSize())) + " bytes)");

    plugin.releaseResources();
}
#if MVX_SANITIZED
// LeakSanitizer looks for leaks at exit, after JUCE's hosting has unloaded the plug-in's module:
// what the globals of the module and of the libraries it brought (libdbus) still hold would
// look lost then, with stacks it can't name. Every library under `where` stays loaded to the
// end instead, so those globals still count as roots and a block the plug-in really lost is
// reported with the plug-in's stack.
void keepLoaded (const juce::File& where)
{
    for (const auto& library : where.findChildFiles (juce::File::findFiles, true, "*.so"))
        if (dlopen (library.getFullPathName().toRawUTF8(), RTLD_NOW | RTLD_NODELETE) == nullptr)
            std::printf ("note: could not keep %s loaded: %s\n", library.getFullPathName().toRawUTF8(), dlerror());
}
#endif

// How long the torture keeps the plug-in bypassed while the phone plays (MVX_BYPASS_SECONDS).
double bypassSeconds()
{
    const auto* value = std::getenv ("MVX_BYPASS_SECONDS");
    return value != nullptr ? std::atof (value) : 30.0;
}
} // namespace

int main (int argc, char** argv)
{
    const juce::ScopedJuceInitialiser_GUI juceSystem;
    juce::StringArray args (argv + 1, argc - 1);

    const bool torture = args[0] == "torture";
    if (torture)
        args.remove (0);
#if MVX_SANITIZED
    if (args.size() >= 2)
        keepLoaded (juce::File (args[1]));
#endif

    if (args.size() == 2 && args[0] == "vst3")
    {
        juce::VST3PluginFormat format;
        juce::OwnedArray<juce::PluginDescription> found;
        format.findAllTypesForFile (found, args[1]);
        check (found.size() == 1, "VST3 module lists " + juce::String (found.size()) + " plug-in(s)");
        if (found.isEmpty())
            return 1;
        check (found[0]->isInstrument, "registered as an instrument");
        check (found[0]->category == "Instrument|Network", "categories \"" + found[0]->category + "\"");
        // A VST3 host must not pass more samples than it announced (maxSamplesPerBlock), and
        // JUCE 7.0.5's VST3 hosting and plug-in wrapper corrupt the heap when one does.
        if (torture)
            failures += torturePlugin ([&]
                                       { return load (format, *found[0], 48000.0, 512); },
                                       bypassSeconds(),
                                       false);
        else if (auto plugin = load (format, *found[0], 48000.0, 256))
            checkInstance (*plugin);
        else
            ++failures;
    }
    else if (args.size() == 3 && args[0] == "lv2")
    {
        juce::LV2PluginFormat format;
        const auto uris = format.searchPathsForPlugins (juce::FileSearchPath (args[1]), true, false);
        check (uris.contains (args[2]), "LV2 search finds " + args[2]);
        juce::OwnedArray<juce::PluginDescription> found;
        format.findAllTypesForFile (found, args[2]);
        if (found.isEmpty())
        {
            check (false, "LV2 plug-in description");
            return 1;
        }
        if (torture)
            failures += torturePlugin ([&]
                                       { return load (format, *found[0], 48000.0, 512); },
                                       bypassSeconds(),
                                       true);
        else if (auto plugin = load (format, *found[0], 48000.0, 256))
            checkInstance (*plugin);
        else
            ++failures;
    }
    else
    {
        std::puts ("usage: plugin-check [torture] vst3 <path to .vst3> | plugin-check [torture] lv2 <folder of bundles> <URI>");
        return 2;
    }

    std::printf ("%s\n", failures == 0 ? "plug-in check passed" : "plug-in check FAILED");
    return failures == 0 ? 0 : 1;
}
