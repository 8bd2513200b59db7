#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

#include <array>
#include <atomic>
#include <functional>

class BridgeProcessor;

// The body of panel 03 LANES: a row for Main and each lane with its meter, whether the DAW gives
// it a track, the IN MAIN switch and (note lanes) the MIDI switch; a note that explains the
// routing, and the jitter buffer's figures. It keeps no state of its own beyond the displayed
// meters: everything else is read from the processor at each paint.
class LanePanel : public juce::Component,
                  public juce::TooltipClient
{
public:
    static constexpr int numRows = 6;

    explicit LanePanel (BridgeProcessor& p);
    ~LanePanel() override;

    void paint (juce::Graphics& g) override;
    void mouseMove (const juce::MouseEvent& e) override;
    void mouseExit (const juce::MouseEvent& e) override;
    void mouseDown (const juce::MouseEvent& e) override;
    juce::String getTooltip() override;

    //==============================================================================
    // What the panel shows right now.
    struct Row
    {
        bool bright = false;
        bool inMain = true; // lanes only
        bool heardTwice = false;
        juce::String status;
        juce::Colour statusColour;
    };

    struct View
    {
        bool lanesMode = false;
        bool allOutputsOn = false;
        std::array<Row, numRows> rows;
        juce::String note;
        juce::Colour noteColour;
        juce::String figures;
    };

    View view() const;

    // Called on the editor's tick: repaints what changed since the panel was last painted, a
    // row's meter alone when only its level moved, a row when its text or switch changed, a
    // MIDI chip when its flash came or went, the figures line alone when only it changed, the
    // whole panel otherwise, and nothing when nothing changed. A meter repaints only the
    // segments that came on or went off. Returns the areas it asked to have repainted.
    juce::RectangleList<int> refresh();

    // The areas refresh repaints on their own.
    juce::Rectangle<int> meterArea (int row) const;
    // Meter segments first to end - 1 of a row with their glow, within the row's meter area.
    juce::Rectangle<int> segmentsArea (int row, int first, int end) const;
    juce::Rectangle<int> rowArea (int row) const; // with the glow of its chips
    juce::Rectangle<int> figuresArea() const;

    // Whether the MIDI switch of note lane k (0 to 3) flashes at this millisecond count.
    bool midiFlashing (int k, juce::uint32 nowMs) const;

    // The colour of one of a row's 24 meter segments for a displayed meter value.
    static juce::Colour segmentColour (int row, float meter, int segment);

    juce::String tooltipAt (juce::Point<int> position) const;

    juce::Rectangle<int> linkArea() const;
    juce::Rectangle<int> mainSwitch (int row) const; // rows 1 to 5
    juce::Rectangle<int> midiSwitch (int row) const; // rows 1 to 4

    //==============================================================================
    std::function<void()> onHelp;
    BridgeProcessor& processor;
    float meters[numRows] {};
    bool linkHover = false;

private:
    // Everything a paint shows, to tell what changed.
    struct Shown
    {
        View view;
        std::array<int, numRows> lit {};
        std::array<bool, numRows> flashing {};
        int midiMask = 0;
        bool hover = false;
    };
    Shown current() const;
    // Equal in what is drawn across the panel (not only in one row).
    static bool sameWhole (const Shown& a, const Shown& b);

    Shown painted;
    bool paintedValid = false;

    bool outputOn (int bus) const;
    void drawRow (juce::Graphics& g, int row, const View& v, juce::uint32 nowMs);
    void drawMeter (juce::Graphics& g, int row);
    juce::Rectangle<float> segmentBounds (int row, int segment) const;
    juce::Rectangle<int> segmentPaintArea (int row, int segment) const; // all a segment may touch
    static bool reaches (juce::Graphics& g, juce::Rectangle<int> area);
    void flip (std::atomic<int32_t>& mask, int bit);

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (LanePanel)
};
