#pragma once

#include "capture/CaptureRecorder.h"
#include "link/Loop.h"

#include <juce_gui_basics/juce_gui_basics.h>

#include <array>
#include <utility>
#include <vector>

class BridgeProcessor;

// The body of panel 02 FROM THE PHONE: the phone's My Loops and My MIDI and the captures saved
// here, one list at a time behind three tabs. Chips on a row fetch an item from the phone and
// then drag its file into the DAW; MIDI files dropped on the list go to the phone's My MIDI.
// Everything it shows is a copy of the connection's and the recorder's lists, taken on the
// editor's timer.
class LoopList : public juce::Component,
                 public juce::FileDragAndDropTarget,
                 public juce::TooltipClient
{
public:
    static constexpr std::array<const char*, 3> tabNames { "MY LOOPS", "MY MIDI", "CAPTURES" };
    static constexpr std::array<int, 3> tabWidths { 102, 92, 104 };
    static constexpr int myLoopsTab = 0, myMidiTab = 1, capturesTab = 2;

    explicit LoopList (BridgeProcessor& p);
    ~LoopList() override;

    void mouseMove (const juce::MouseEvent& e) override;
    void mouseExit (const juce::MouseEvent& e) override;
    void mouseDown (const juce::MouseEvent& e) override;
    void mouseDrag (const juce::MouseEvent& e) override;
    void mouseWheelMove (const juce::MouseEvent& e, const juce::MouseWheelDetails& wheel) override;
    void paint (juce::Graphics& g) override;
    juce::String getTooltip() override;
    bool isInterestedInFileDrag (const juce::StringArray& files) override;
    void fileDragEnter (const juce::StringArray& files, int x, int y) override;
    void fileDragExit (const juce::StringArray& files) override;
    void filesDropped (const juce::StringArray& files, int x, int y) override;

    // Brings the shown list up to date with the connection's or the recorder's; called on the
    // editor's timer and after tab changes and drops.
    void update();

    // (row, chip) under a point: row -1 on no row, chip -1 on a row but on none of its chips.
    std::pair<int, int> hitAt (juce::Point<int> p) const;

    // Switches to a tab as a click on it does: the lists are emptied and reloaded, the scroll
    // goes back to the top. Does nothing for the current tab.
    void showTab (int newTab);

    // Empties the shown lists and forgets what was loaded, so the next update() reloads both.
    void forgetShownLists();

    // The files a drag from this chip of this row hands the DAW, empty paths left out.
    juce::StringArray dragFiles (int row, int chip) const;

    // The text on an item chip: "GET WAV", "…" while its fetch runs, "⇢ WAV" once the file is there.
    juce::String chipLabel (int row, int chip) const;

    juce::String tooltipAt (juce::Point<int> p) const;
    int rowHeight() const;
    int numRows() const;
    int maximumScroll() const;
    juce::Rectangle<int> chipArea (int row, int chip) const;
    int numChips (int row) const;

    //==============================================================================
    BridgeProcessor& processor;
    std::vector<mvxbridge::Loop> shownLoops;
    std::vector<mvxbridge::CaptureInfo> shownCaptures;
    int32_t capturesVersion = -1;
    int32_t scroll = 0;
    int32_t hoveredRow = -1;
    int32_t tab = myLoopsTab;
    bool dragOver = false;
    juce::String message;
    juce::uint32 messageTime = 0;
    int32_t transferFailures = 0;

private:
    int listHeight() const; // V
    bool isMidiChip (int chip) const;
    void clampScroll();
    void paintTabs (juce::Graphics& g);
    void paintHint (juce::Graphics& g);
    void paintEmpty (juce::Graphics& g);
    void paintRows (juce::Graphics& g);
    void paintItemRow (juce::Graphics& g, int row, int top);
    void paintCaptureRow (juce::Graphics& g, int row, int top);
    void paintGlyph (juce::Graphics& g, int top, int height);
    void paintDropOverlay (juce::Graphics& g);

    juce::Point<int> downPosition;
    bool dragStarted = false;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (LoopList)
};
