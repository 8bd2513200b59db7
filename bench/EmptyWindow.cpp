// A plug-in that does nothing, for the cost of JUCE's own Standalone with a window open: the
// same outputs and MIDI as Moravex Bridge and a plain window of the same size, no timers, no
// threads, nothing drawn but one colour. What the rest-cost benchmark measures of it is the part
// of the Standalone's cost no plug-in can take away.

#include <juce_audio_processors/juce_audio_processors.h>

namespace
{
class EmptyEditor : public juce::AudioProcessorEditor
{
public:
    explicit EmptyEditor (juce::AudioProcessor& p)
        : juce::AudioProcessorEditor (p)
    {
        setOpaque (true);
        setSize (1000, 744);
    }

    void paint (juce::Graphics& g) override { g.fillAll (juce::Colour (0xff0d0b16)); }
};

class EmptyProcessor : public juce::AudioProcessor
{
public:
    EmptyProcessor()
        : juce::AudioProcessor (outputs()) {}

    const juce::String getName() const override { return "Empty Window"; }
    void prepareToPlay (double, int) override {}
    void releaseResources() override {}
    void processBlock (juce::AudioBuffer<float>& buffer, juce::MidiBuffer& midi) override
    {
        buffer.clear();
        midi.clear();
    }
    bool isBusesLayoutSupported (const BusesLayout&) const override { return true; }

    juce::AudioProcessorEditor* createEditor() override { return new EmptyEditor (*this); }
    bool hasEditor() const override { return true; }

    double getTailLengthSeconds() const override { return 0.0; }
    bool acceptsMidi() const override { return true; }
    bool producesMidi() const override { return true; }
    int getNumPrograms() override { return 1; }
    int getCurrentProgram() override { return 0; }
    void setCurrentProgram (int) override {}
    const juce::String getProgramName (int) override { return {}; }
    void changeProgramName (int, const juce::String&) override {}
    void getStateInformation (juce::MemoryBlock&) override {}
    void setStateInformation (const void*, int) override {}

private:
    static BusesProperties outputs()
    {
        BusesProperties buses;
        for (int b = 0; b < 6; ++b)
            buses = buses.withOutput ("Out " + juce::String (b + 1), juce::AudioChannelSet::stereo(), true);
        return buses;
    }
};
} // namespace

juce::AudioProcessor* JUCE_CALLTYPE createPluginFilter()
{
    return new EmptyProcessor();
}
