#pragma once

// Fixtures for the editor tests: a processor with its editor, rendering to an image, colour
// comparisons and synthetic mouse events. The tests run under Xvfb.

#include "editor/PluginEditor.h"
#include "plugin/PluginProcessor.h"

#include <gtest/gtest.h>
#include <juce_gui_basics/juce_gui_basics.h>

#include <cstdlib>
#include <memory>

namespace editor_testing
{
// Largest difference of the red, green and blue channels.
inline int colourDistance (juce::Colour a, juce::Colour b)
{
    return std::max ({ std::abs (a.getRed() - b.getRed()), std::abs (a.getGreen() - b.getGreen()), std::abs (a.getBlue() - b.getBlue()) });
}

// Which of the candidates a pixel is nearest to.
inline int nearest (juce::Colour pixel, std::initializer_list<juce::Colour> candidates)
{
    int best = -1, bestDistance = 1 << 30, i = 0;
    for (const auto& c : candidates)
    {
        const int d = colourDistance (pixel, c);
        if (d < bestDistance)
        {
            best = i;
            bestDistance = d;
        }
        ++i;
    }
    return best;
}

inline juce::Image render (juce::Component& c)
{
    return c.createComponentSnapshot (c.getLocalBounds(), true, 1.0f);
}

// A left-button event at a point of the component, as the framework would deliver it.
inline juce::MouseEvent mouseAt (juce::Component& c, int x, int y)
{
    const auto now = juce::Time::getCurrentTime();
    const juce::Point<float> p (static_cast<float> (x), static_cast<float> (y));
    return juce::MouseEvent (juce::Desktop::getInstance().getMainMouseSource(),
                             p,
                             juce::ModifierKeys (juce::ModifierKeys::leftButtonModifier),
                             juce::MouseInputSource::defaultPressure,
                             juce::MouseInputSource::defaultOrientation,
                             juce::MouseInputSource::defaultRotation,
                             juce::MouseInputSource::defaultTiltX,
                             juce::MouseInputSource::defaultTiltY,
                             &c,
                             &c,
                             now,
                             p,
                             now,
                             1,
                             false);
}

// Records what the processor tells the host.
struct HostListener : juce::AudioProcessorListener
{
    void audioProcessorParameterChanged (juce::AudioProcessor*, int, float) override {}
    void audioProcessorChanged (juce::AudioProcessor*, const ChangeDetails& details) override
    {
        latencyChanges += details.latencyChanged ? 1 : 0;
        stateChanges += details.nonParameterStateChanged ? 1 : 0;
    }

    int latencyChanges = 0;
    int stateChanges = 0;
};

// A processor that finds no phone of its own (the tests' environment points discovery at
// daemons that are not there unless a test starts one) with its editor.
struct EditorFixture : ::testing::Test
{
    void SetUp() override
    {
        processor = std::make_unique<BridgeProcessor>();
        editor.reset (dynamic_cast<BridgeEditor*> (processor->createEditorIfNeeded()));
        ASSERT_NE (editor, nullptr);
        // The editor ticks on its window's refresh; it has no window here: the tests tick it.
        ASSERT_EQ (editor->getPeer(), nullptr);
    }

    void TearDown() override
    {
        editor.reset();
        if (processor != nullptr)
            processor->connection.disconnect();
        processor.reset();
    }

    std::unique_ptr<BridgeProcessor> processor;
    std::unique_ptr<BridgeEditor> editor;
};
} // namespace editor_testing
