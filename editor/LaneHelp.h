#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

// The routing help: a full-window page, opaque and on top of the editor, with the steps that
// give each lane its own track in the DAWs (Ardour, REAPER and Bitwig Studio on Linux; Live,
// Logic and FL Studio elsewhere), how to get the phone's notes as MIDI, and what the FX lane is.
// Text longer than its area scrolls with the wheel. Its GOT IT button hides it again.
class LaneHelp : public juce::Component
{
public:
    LaneHelp();
    ~LaneHelp() override;

    void paint (juce::Graphics& g) override;
    void resized() override;
    void mouseWheelMove (const juce::MouseEvent& e, const juce::MouseWheelDetails& wheel) override;

    // The page's text, styled, as it is drawn.
    static juce::AttributedString pageText();

    // Where the text goes on a page of this size.
    static juce::Rectangle<int> textArea (int width, int height);

    juce::TextButton gotIt { "GOT IT" };

    // How far the text can scroll at the current size (0 when it fits), and where it is.
    int maxScroll() const;
    int scroll() const { return scrollY; }

private:
    // Laid out once per size: the page is long, and repaints come often while it is open.
    juce::TextLayout layout;
    int scrollY = 0;
    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (LaneHelp)
};
