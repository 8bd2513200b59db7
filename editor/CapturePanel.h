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
    // calls onCaptured. The editor calls refresh after it, on every tick.
    void pollCaptureResult();

    // Repaints the panel when what it shows changed since it was last painted: the buttons'
    // state, the text, or its colour while a message fades. Returns whether it did.
    bool refresh();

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
    struct Shown
    {
        bool active = false;
        int hovered = -1;
        juce::String text;
        juce::Colour colour;
        bool operator== (const Shown&) const = default;
    };
    Shown current() const;
    Shown painted;
    bool paintedValid = false;

    bool isConnected() const;
    bool isSaving() const;
    int buttonWidth() const;
    int buttonHeight() const;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (CapturePanel)
};
