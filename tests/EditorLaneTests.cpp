// The lanes panel: rows, routing status and warnings from the host's bus layout, the switches,
// the MIDI flash, the meters, the buffer figures and the tooltips.

#include "EditorTestSupport.h"

using namespace editor_testing;

namespace
{
juce::String utf8 (const char* s)
{
    return juce::String::fromUTF8 (s);
}
} // namespace

struct LanePanelTest : EditorFixture
{
    void SetUp() override
    {
        EditorFixture::SetUp();
        processor->stream.channels = 12; // lanes mode unless a test says otherwise
    }

    // Switches the host's outputs: bit b on for output b (Main is always on).
    void route (int mask)
    {
        for (int b = 1; b < lanes::numOutputs; ++b)
            ASSERT_TRUE (processor->getBus (false, b)->enable ((mask & (1 << b)) != 0));
    }

    // The middle of a chip's left end, clear of its text: its fill colour.
    juce::Colour chipFill (const juce::Image& image, juce::Rectangle<int> chip)
    {
        return image.getPixelAt (chip.getX() + 5, chip.getCentreY());
    }

    LanePanel& panel() { return editor->lanes; }
};

TEST_F (LanePanelTest, StereoStreamDimsTheLanesButTheSwitchesStillFlip)
{
    processor->stream.channels = 2;
    const auto v = panel().view();
    EXPECT_FALSE (v.lanesMode);
    EXPECT_TRUE (v.rows[0].bright);
    for (int b = 1; b < LanePanel::numRows; ++b)
        EXPECT_FALSE (v.rows[static_cast<size_t> (b)].bright);
    EXPECT_EQ (v.note, "Lanes arrive once the phone is connected with Moravex Bridge on.");
    EXPECT_EQ (v.noteColour, bridgeui::faint);

    // Drawn disabled: no glow around the switches; in lanes mode they glow.
    const auto chip = panel().mainSwitch (1);
    EXPECT_EQ (render (panel()).getPixelAt (chip.getX() - 3, chip.getCentreY()).getAlpha(), 0);
    processor->stream.channels = 12;
    EXPECT_GT (render (panel()).getPixelAt (chip.getX() - 3, chip.getCentreY()).getAlpha(), 0);
    processor->stream.channels = 2;

    auto& p = panel();
    p.mouseDown (mouseAt (p, p.mainSwitch (3).getCentreX(), p.mainSwitch (3).getCentreY()));
    EXPECT_EQ (processor->mainLanes.load(), 31 & ~(1 << 2));
    p.mouseDown (mouseAt (p, p.mainSwitch (3).getCentreX(), p.mainSwitch (3).getCentreY()));
    EXPECT_EQ (processor->mainLanes.load(), 31);
}

TEST_F (LanePanelTest, DrumsRoutedAndStillInMainIsHeardTwice)
{
    route (0b000011);
    const auto v = panel().view();
    EXPECT_FALSE (v.allOutputsOn);
    EXPECT_EQ (v.rows[1].status, utf8 ("own track ✓"));
    EXPECT_EQ (v.rows[1].statusColour, bridgeui::teal);
    EXPECT_TRUE (v.rows[1].heardTwice);
    for (int b = 2; b < LanePanel::numRows; ++b)
        EXPECT_EQ (v.rows[static_cast<size_t> (b)].status, "not routed");
    EXPECT_EQ (v.rows[0].status, "this track");
    EXPECT_EQ (v.note, "Drums has its own track and is still in Main, so you hear it twice: click its IN MAIN to take it out.");
    EXPECT_EQ (v.noteColour, bridgeui::gold);

    // The Drums switch turns gold; Loops A keeps its own colour.
    const auto image = render (panel());
    EXPECT_EQ (nearest (chipFill (image, panel().mainSwitch (1)), { bridgeui::gold, bridgeui::orange }), 0);
    EXPECT_EQ (nearest (chipFill (image, panel().mainSwitch (2)), { bridgeui::gold, bridgeui::teal }), 1);

    // Out of Main: no longer heard twice, no warning.
    processor->mainLanes = 31 & ~1;
    const auto after = panel().view();
    EXPECT_FALSE (after.rows[1].heardTwice);
    EXPECT_EQ (after.noteColour, bridgeui::faint);
    EXPECT_TRUE (after.note.startsWith ("Lanes are the parts before the phone's effects"));
}

TEST_F (LanePanelTest, SeveralLanesHeardTwiceAreNamedInRowOrder)
{
    route (0b100011); // Main, Drums, FX
    const auto v = panel().view();
    EXPECT_EQ (v.note, "Drums, FX have their own tracks and are still in Main, so you hear them twice: click IN MAIN to take them out.");
    EXPECT_EQ (v.noteColour, bridgeui::gold);
}

TEST_F (LanePanelTest, AllOutputsOnCannotTellTheRoutingSoNeverWarns)
{
    route (0b111111);
    for (const int mask : { 31, 0, 5 })
    {
        processor->mainLanes = mask;
        const auto v = panel().view();
        EXPECT_TRUE (v.allOutputsOn);
        for (int b = 1; b < LanePanel::numRows; ++b)
        {
            EXPECT_EQ (v.rows[static_cast<size_t> (b)].status, "output ready");
            EXPECT_FALSE (v.rows[static_cast<size_t> (b)].heardTwice);
        }
        EXPECT_TRUE (v.note.startsWith ("Gave a lane its own track? Click its IN MAIN"));
        EXPECT_EQ (v.noteColour, bridgeui::faint);
    }
}

TEST_F (LanePanelTest, MidiSwitchFlashesFor120MsAfterANote)
{
    const auto now = juce::Time::getMillisecondCounter();
    processor->laneNoteMs[2] = now; // Loops B
    EXPECT_TRUE (panel().midiFlashing (2, now));
    EXPECT_TRUE (panel().midiFlashing (2, now + 119));
    EXPECT_FALSE (panel().midiFlashing (2, now + 120));
    EXPECT_FALSE (panel().midiFlashing (1, now)); // no note on Loops A

    // As drawn: the flash fills the switch brighter than its resting face.
    const auto lit = render (panel());
    processor->laneNoteMs[2] = now - 1000;
    const auto resting = render (panel());
    const auto r = panel().midiSwitch (3);
    EXPECT_GT (chipFill (lit, r).getAlpha(), chipFill (resting, r).getAlpha() + 0x20);

    // With that lane's MIDI off nothing flashes.
    processor->midiLanes = 15 & ~(1 << 2);
    processor->laneNoteMs[2] = juce::Time::getMillisecondCounter();
    EXPECT_FALSE (panel().midiFlashing (2, processor->laneNoteMs[2].load()));
}

TEST_F (LanePanelTest, FiguresShowBufferTargetAndDropouts)
{
    processor->stream.phoneRate = 48000.0;
    processor->stream.written = 2880;
    processor->stream.readPosition = 0.0;
    processor->stream.targetLatencySeconds = 0.06;
    processor->stream.dropouts = 3;
    EXPECT_EQ (panel().view().figures, utf8 ("BUFFER 60 MS  ·  TARGET 60 MS  ·  DROPOUTS 3"));

    // The reader ahead of a restarted writer reads as an empty buffer, not a negative one.
    processor->stream.written = 100;
    processor->stream.readPosition = 500.0;
    EXPECT_TRUE (panel().view().figures.startsWith ("BUFFER 0 MS"));

    // A host that calls no blocks for a second: nothing plays out, so there is no buffer to
    // speak of, only a pile-up. One block brings the figure back.
    processor->stream.written = 48000 * 30;
    for (int tick = 0; tick < 4; ++tick)
        processor->checkAudioRunning();
    EXPECT_FALSE (processor->isAudioRunning());
    EXPECT_EQ (panel().view().figures, utf8 ("BUFFER IDLE  ·  TARGET 60 MS  ·  DROPOUTS 3"));

    processor->prepareToPlay (48000.0, 64);
    juce::AudioBuffer<float> block (processor->getTotalNumOutputChannels(), 64);
    juce::MidiBuffer midi;
    processor->processBlock (block, midi);
    processor->checkAudioRunning();
    EXPECT_TRUE (processor->isAudioRunning());
    for (int tick = 0; tick < 3; ++tick)
        processor->checkAudioRunning();
    EXPECT_TRUE (processor->isAudioRunning()); // three ticks are not yet a stopped engine
}

TEST (LaneMeters, SegmentColoursFollowTheLevel)
{
    for (int s = 0; s < 24; ++s)
    {
        const auto quarter = LanePanel::segmentColour (2, 0.25f, s); // square root 0.5: twelve lit
        if (s < 12)
            EXPECT_EQ (quarter, bridgeui::teal) << s;
        else
            EXPECT_EQ (quarter, bridgeui::line.withAlpha (static_cast<juce::uint8> (0xb2))) << s;

        const auto full = LanePanel::segmentColour (1, 1.0f, s);
        EXPECT_EQ (full, s < 19 ? bridgeui::orange : (s < 22 ? bridgeui::gold : bridgeui::red)) << s;

        EXPECT_EQ (LanePanel::segmentColour (1, 0.0f, s).getAlpha(), 0xb2);
        EXPECT_EQ (LanePanel::segmentColour (1, 0.0000001f, s).getAlpha(), 0xb2); // below the floor
    }
}

TEST_F (LanePanelTest, TooltipsByPlace)
{
    auto& p = panel();
    const int w = p.getWidth();
    struct Case
    {
        juce::Point<int> at;
        const char* startsWith; // nullptr: none
    };
    const Case cases[] = {
        { { w - 100, 10 }, "Step by step: give each lane its own track" },
        { { 50, 10 }, "03 LANES: the parts of the phone's sound" },
        { { 50, 52 }, "MAIN: everything the phone plays" },
        { { 50, 52 + 28 * 5 }, "FX: what the phone's effects add" },
        { p.mainSwitch (4).getCentre(), "IN MAIN: this lane is also in Main." },
        { p.midiSwitch (1).getCentre(), "MIDI: this lane's notes come out of the plugin as MIDI" },
        { { w - 10, 52 }, "Main plays on the track the plugin is on." },
        { { w - 10, 52 + 28 * 2 }, "Whether a track in your DAW takes this lane" },
        { { 50, p.getHeight() - 5 }, "BUFFER: audio waiting to play." },
        { { 50, 230 }, nullptr },
        { { 50, 33 }, nullptr },
    };
    for (const auto& c : cases)
    {
        const auto tip = p.tooltipAt (c.at);
        if (c.startsWith == nullptr)
            EXPECT_TRUE (tip.isEmpty()) << c.at.toString() << ": " << tip;
        else
            EXPECT_TRUE (tip.startsWith (c.startsWith)) << c.at.toString() << ": " << tip;
    }
}

TEST_F (LanePanelTest, LinkOpensTheHelpAndHighlightsOnHover)
{
    auto& p = panel();
    int opened = 0;
    p.onHelp = [&]
    { ++opened; };

    p.mouseMove (mouseAt (p, p.getWidth() - 50, 10));
    EXPECT_TRUE (p.linkHover);
    p.mouseDown (mouseAt (p, p.getWidth() - 50, 10));
    EXPECT_EQ (opened, 1);

    p.mouseMove (mouseAt (p, 50, 100));
    EXPECT_FALSE (p.linkHover);
    p.mouseDown (mouseAt (p, 50, 100)); // a row label: nothing happens
    EXPECT_EQ (opened, 1);
    EXPECT_EQ (processor->mainLanes.load(), 31);
    EXPECT_EQ (processor->midiLanes.load(), 15);
}

TEST (LaneHelpPage, NamesTheLinuxDawsFitsTheDefaultSizeAndScrollsWhenSmaller)
{
    const auto text = LaneHelp::pageText().getText();
    for (const char* daw : { "ARDOUR\n", "REAPER\n", "BITWIG STUDIO\n", "THE PHONE'S NOTES AS MIDI\n", "WHY FX?\n" })
        EXPECT_TRUE (text.contains (daw)) << daw;
    for (const char* elsewhere : { "ABLETON LIVE", "LOGIC PRO", "FL STUDIO" })
        EXPECT_FALSE (text.contains (elsewhere)) << elsewhere << " doesn't run here";

    LaneHelp help;
    help.setSize (1000, 744);
    EXPECT_EQ (help.maxScroll(), 0) << "the page fits the window's default size";

    help.setSize (760, 520);
    const int range = help.maxScroll();
    ASSERT_GT (range, 0);
    juce::MouseWheelDetails wheel {};
    const auto event = mouseAt (help, 300, 300);
    wheel.deltaY = -0.1f;
    help.mouseWheelMove (event, wheel);
    EXPECT_EQ (help.scroll(), 12);
    wheel.deltaY = -100.0f;
    help.mouseWheelMove (event, wheel);
    EXPECT_EQ (help.scroll(), range) << "stops at the last line";
    help.setSize (1000, 744);
    EXPECT_EQ (help.scroll(), 0) << "a size where it fits shows it from the top";
    wheel.deltaY = 100.0f;
    help.mouseWheelMove (event, wheel);
    EXPECT_EQ (help.scroll(), 0);
}

TEST_F (LanePanelTest, TheTickRepaintsOnlyWhatChanged)
{
    auto& p = panel();
    render (p); // a whole paint: what it shows is what later ticks compare with
    EXPECT_TRUE (p.refresh().isEmpty()) << "nothing changed, nothing is painted";

    // One lane's level moves: only its meter, as far as the segments it lit (16 of 24).
    p.meters[2] = 0.5f;
    auto areas = p.refresh();
    EXPECT_EQ (areas.getNumRectangles(), 1);
    EXPECT_EQ (areas.getBounds(), p.segmentsArea (2, 0, 16));
    EXPECT_TRUE (p.meterArea (2).contains (areas.getBounds()));
    EXPECT_LT (areas.getBounds().getRight(), p.meterArea (2).getRight() - 20);
    // A level change too small to light or darken a segment paints nothing.
    p.meters[2] = 0.5001f;
    EXPECT_TRUE (p.refresh().isEmpty());

    // The buffer figures change: only their line.
    processor->stream.targetLatencySeconds = 0.12;
    areas = p.refresh();
    EXPECT_EQ (areas.getBounds(), p.figuresArea());

    // A lane switched out of Main changes its row's chip and status: that row.
    processor->mainLanes = processor->mainLanes.load() & ~2;
    areas = p.refresh();
    EXPECT_EQ (areas.getNumRectangles(), 1);
    EXPECT_EQ (areas.getBounds(), p.rowArea (2));
    EXPECT_TRUE (p.rowArea (2).contains (p.mainSwitch (2).expanded (4)));
    EXPECT_TRUE (p.refresh().isEmpty());

    // A note on a lane sending MIDI flashes its chip: the chip and its glow alone.
    processor->midiLanes = processor->midiLanes.load() | 4;
    p.refresh();
    processor->laneNoteMs[2] = juce::Time::getMillisecondCounter();
    EXPECT_EQ (p.refresh().getBounds(), p.midiSwitch (3).expanded (5));
    processor->laneNoteMs[2] = juce::Time::getMillisecondCounter() - 10000;
    EXPECT_EQ (p.refresh().getBounds(), p.midiSwitch (3).expanded (5));

    // A MIDI switch flipped changes every MIDI chip's row: the whole panel.
    processor->midiLanes = processor->midiLanes.load() & ~4;
    EXPECT_EQ (p.refresh().getBounds(), p.getLocalBounds());

    // A paint of the whole panel by the host takes in a change the tick hadn't seen.
    processor->midiLanes = 0;
    render (p);
    EXPECT_TRUE (p.refresh().isEmpty());
}
