#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

#include <array>
#include <functional>

class BridgeProcessor;

// The body of panel 04 CAPTURE: the 4, 8 and 16 BARS buttons that save the last bars of what
// the phone played, and a line or two saying what happened. The cut itself runs on the
// recorder's worker; the editor's timer polls for its result through pollCaptureResult.
class CapturePanel : public juce::Component,
                     public juce::TooltipClient
{
public:
    static constexpr std::array<int, 3> barChoices { 4, 8, 16 };

    explicit CapturePanel (BridgeProcessor& p);
    ~CapturePanel() override;

    void mouseMove (const juce::MouseEvent& e) override;
    void mouseExit (const juce::MouseEvent& e) override;
    void mouseDown (const juce::MouseEvent& e) override;
    void paint (juce::Graphics& g) override;
    juce::String getTooltip() override;

    // Picks up the result of a finished cut, takes it as the message and, after a success,
    // calls onCaptured. The editor repaints the panel on every tick (the message fades).
    void pollCaptureResult();

    // The button under a point, -1 for none.
    int buttonAt (juce::Point<int> p) const;
    juce::Rectangle<int> buttonArea (int i) const;
    juce::Rectangle<int> textArea() const;
    juce::String tooltipAt (juce::Point<int> p) const;

    // What the text area says right now and in which colour.
    juce::String shownText() const;
    juce::Colour shownColour (juce::uint32 nowMs) const;

    //==============================================================================
    std::function<void()> onCaptured;
    BridgeProcessor& processor;
    juce::String message;
    bool isError = false;
    int32_t pendingVersion = -1;
    int32_t seenVersion = -1;
    juce::String lastShown;
    int32_t hovered = -1;
    juce::uint32 messageTime = 0;

private:
    bool isConnected() const;
    bool isSaving() const;
    int buttonWidth() const;
    int buttonHeight() const;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (CapturePanel)
};
