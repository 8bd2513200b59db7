#include "PluginProcessor.h"
#include "editor/PluginEditor.h"

#include <cmath>

juce::AudioProcessor::BusesProperties BridgeProcessor::laneBuses()
{
    // Main is on by default, the lanes off until the host routes them.
    BusesProperties buses;
    for (int b = 0; b < lanes::numOutputs; ++b)
        buses = buses.withOutput (lanes::outputBusNames[static_cast<size_t> (b)], juce::AudioChannelSet::stereo(), b == 0);
    return buses;
}

BridgeProcessor::BridgeProcessor()
    : juce::AudioProcessor (laneBuses())
{
    // Fill the capture list before any editor opens.
    recorder.scanFolder();

    juce::Timer::startTimer (housekeepingMs);
    juce::HighResolutionTimer::startTimer (sendTickMs);
}

BridgeProcessor::~BridgeProcessor()
{
    juce::HighResolutionTimer::stopTimer();
    juce::Timer::stopTimer();
    // End the session before the members go, so the connection thread never writes into a
    // stream that is being destroyed; the members' destructors then stop their own threads.
    connection.disconnect();
}

juce::AudioProcessorEditor* BridgeProcessor::createEditor()
{
    return new BridgeEditor (*this);
}

//==============================================================================
bool BridgeProcessor::isBusesLayoutSupported (const BusesLayout& layout) const
{
    if (layout.getMainOutputChannelSet() != juce::AudioChannelSet::stereo())
        return false;

    for (int b = 1; b < layout.outputBuses.size(); ++b)
    {
        const auto& set = layout.outputBuses.getReference (b);
        if (! set.isDisabled() && set != juce::AudioChannelSet::stereo())
            return false;
    }

    return true;
}

void BridgeProcessor::prepareToPlay (double sampleRate, int samplesPerBlock)
{
    hostSampleRate = sampleRate;

    const int frames = std::max (samplesPerBlock, 512);
    if (laneBuffer.getNumChannels() != lanes::numStreamChannels || laneBuffer.getNumSamples() != frames)
        laneBuffer.setSize (lanes::numStreamChannels, frames);

    stream.hostRate = sampleRate;
    stream.playing.store (false);

    applyLatency();
}

void BridgeProcessor::applyLatency()
{
    const double seconds = latencySeconds[static_cast<size_t> (latencyIndex)];
    stream.targetLatencySeconds.store (std::min (seconds, 0.5));
    // lround rounds halves away from zero.
    setLatencySamples (static_cast<int> (std::lround (seconds * hostSampleRate)));
}

//==============================================================================
void BridgeProcessor::processBlock (juce::AudioBuffer<float>& buffer, juce::MidiBuffer&)
{
    const juce::ScopedNoDenormals noDenormals;

    buffer.clear();

    const int n = buffer.getNumSamples();
    if (laneBuffer.getNumSamples() < n)
        laneBuffer.setSize (lanes::numStreamChannels, n, false, false, true);

    float peaks[lanes::numOutputs];
    stream.play (laneBuffer.getArrayOfWritePointers(), n, mainLanes.load (std::memory_order_relaxed), peaks);
    for (int b = 0; b < lanes::numOutputs; ++b)
        levels[b].store (peaks[b], std::memory_order_relaxed);

    fillOutputBuses (buffer, n);
}

void BridgeProcessor::fillOutputBuses (juce::AudioBuffer<float>& buffer, int numSamples)
{
    // A bus whose layout has no channels takes no room in the host's buffer.
    const int busCount = std::min (getBusCount (false), lanes::numOutputs);
    int firstChannel = 0;

    for (int b = 0; b < busCount; ++b)
    {
        const int busChannels = getChannelCountOfBus (false, b);
        if (busChannels == 0)
            continue;

        for (int ch = 0; ch < std::min (busChannels, 2); ++ch)
            if (firstChannel + ch < buffer.getNumChannels())
                buffer.copyFrom (firstChannel + ch, 0, laneBuffer, 2 * b + ch, 0, numSamples);

        firstChannel += busChannels;
    }
}

//==============================================================================
void BridgeProcessor::getStateInformation (juce::MemoryBlock&)
{
}

void BridgeProcessor::setStateInformation (const void*, int)
{
}

void BridgeProcessor::processorLayoutsChanged()
{
}

void BridgeProcessor::timerCallback()
{
}

void BridgeProcessor::hiResTimerCallback()
{
}

juce::AudioProcessor* JUCE_CALLTYPE createPluginFilter()
{
    return new BridgeProcessor();
}
