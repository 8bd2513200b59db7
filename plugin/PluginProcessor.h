#pragma once

#include "Lanes.h"
#include "StreamBuffer.h"
#include "link/Connection.h"
#include "link/Discovery.h"

#include <juce_audio_processors/juce_audio_processors.h>

#include <array>
#include <atomic>

// The plug-in instance: six stereo outputs (Main and the five lanes), MIDI in and out, no
// parameters. It owns everything the plug-in has; the JUCE wrappers only forward host calls.
class BridgeProcessor : public juce::AudioProcessor
{
public:
    static constexpr std::array<double, 3> latencySeconds { 0.03, 0.06, 0.12 }; // Low, Normal, Safe

    BridgeProcessor();
    ~BridgeProcessor() override;

    const juce::String getName() const override { return "Moravex Bridge"; }
    bool acceptsMidi() const override { return true; }
    bool producesMidi() const override { return true; }
    double getTailLengthSeconds() const override { return 0.0; }

    bool hasEditor() const override { return true; }
    juce::AudioProcessorEditor* createEditor() override;

    int getNumPrograms() override { return 1; }
    int getCurrentProgram() override { return 0; }
    void setCurrentProgram (int) override {}
    const juce::String getProgramName (int) override { return {}; }
    void changeProgramName (int, const juce::String&) override {}

    bool isBusesLayoutSupported (const BusesLayout& layout) const override;
    void prepareToPlay (double sampleRate, int samplesPerBlock) override;
    void releaseResources() override {}
    void processBlock (juce::AudioBuffer<float>& buffer, juce::MidiBuffer& midi) override;

    void getStateInformation (juce::MemoryBlock& destData) override;
    void setStateInformation (const void* data, int sizeInBytes) override;

    // Applies `latencyIndex`: the jitter-buffer target and the latency reported to the host.
    void applyLatency();

    //==============================================================================
    juce::AudioBuffer<float> laneBuffer;
    mvxbridge::Discovery discovery;
    StreamBuffer stream;
    std::atomic<float> levels[lanes::numOutputs] {};
    std::atomic<int32_t> mainLanes { lanes::allLanesMask };
    mvxbridge::Connection connection { &stream };
    juce::String phoneName;
    int32_t latencyIndex = 1;
    double hostSampleRate = 44100.0;

private:
    static BusesProperties laneBuses();
    void fillOutputBuses (juce::AudioBuffer<float>& buffer, int numSamples);

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (BridgeProcessor)
};
