#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

// The routing help: a full-window page, opaque and on top of the editor, with the steps that
// give each lane its own track in Live, Logic and FL Studio, how to get the phone's notes as
// MIDI, and what the FX lane is. Its GOT IT button hides it again.
class LaneHelp : public juce::Component
{
public:
    LaneHelp();
    ~LaneHelp() override;

    void paint (juce::Graphics& g) override;
    void resized() override;

    // The page's text, styled, as it is drawn.
    static juce::AttributedString pageText();

    // Where the text goes on a page of this size.
    static juce::Rectangle<int> textArea (int width, int height);

    juce::TextButton gotIt { "GOT IT" };

private:
    // Laid out once per size: the page is long, and repaints come often while it is open.
    juce::TextLayout layout;
    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (LaneHelp)
};
