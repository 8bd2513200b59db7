#include "LaneHelp.h"

#include "EditorLook.h"

using namespace bridgeui;

namespace
{
enum class Style
{
    heading,
    step,
    body
};

struct Run
{
    Style style;
    const char* text; // UTF-8
};

// The page, run by run; each numbered step is its number and then its text. Linux builds
// explain the DAWs that run there; the others, the ones most of the phone's users have.
#if JUCE_LINUX
const Run pageRuns[] = {
    { Style::body, "Every lane is its own output, in time with the others. Give it a track to record, mix and treat it on its own.\n\n" },
    { Style::heading, "ARDOUR\n" },
    { Style::step, "1  " },
    { Style::body, "Keep Moravex Bridge on its MIDI track. That track plays MAIN.\n" },
    { Style::step, "2  " },
    { Style::body, "Open the Mixer (Window → Mixer → Show), click the track's name button at the top of its strip and choose Fan out to Tracks…: Ardour adds a track for each output, named after it (Drums, Loops A…), and connects it.\n" },
    { Style::step, "3  " },
    { Style::body, "Here, click IN MAIN on each lane that has a track now (it turns to OUT OF MAIN) so it isn't heard twice. Arm and record.\n\n" },
    { Style::heading, "REAPER\n" },
    { Style::step, "1  " },
    { Style::body, "Put Moravex Bridge on a track (Insert → Virtual instrument on new track…). It plays MAIN. Click its ROUTE button and set Track channels to 12.\n" },
    { Style::step, "2  " },
    { Style::body, "Add a track for a lane (Track → Insert new track). Click its ROUTE button, under Add new receive… pick the Moravex Bridge track, and set the receive's audio to 3/4 for Drums, 5/6 Loops A, 7/8 Loops B, 9/10 One Shots or 11/12 FX, into 1/2.\n" },
    { Style::step, "3  " },
    { Style::body, "Click the lane's IN MAIN here, then arm and record.\n\n" },
    { Style::heading, "BITWIG STUDIO\n" },
    { Style::step, "1  " },
    { Style::body, "Put Moravex Bridge on an instrument track. It plays MAIN.\n" },
    { Style::step, "2  " },
    { Style::body, "In the plug-in's device header, click the multi-out chain selector and choose Add missing chains: each lane becomes a chain with its own volume and effects, under the track in the Mixer.\n" },
    { Style::step, "3  " },
    { Style::body, "To record a lane as audio, add an audio track and pick that chain in its input chooser. Click the lane's IN MAIN here.\n\n" },
    { Style::heading, "THE PHONE'S NOTES AS MIDI\n" },
    { Style::body, "Loops made in Moravex and one shots send their notes too, on the beat; the MIDI chips in LANES choose which lanes' notes leave the plugin. Ardour: add a MIDI track and choose the Moravex Bridge track's MIDI output in its input button. REAPER: right-click the Moravex Bridge track's record-arm button, choose Record: output → Record: output (MIDI) and arm it. Bitwig: add an instrument track and pick the Moravex Bridge track in its note input chooser. Packs are audio only.\n\n" },
    { Style::heading, "WHY FX?\n" },
    { Style::body, "The phone's effects (filter, reverb, echo…) work on everything together, so the lanes are the parts before the effects, and FX is the difference the effects make: reverb and echo tails, a filter sweep. Put all the lanes together and you have exactly MAIN. FX can sound odd on its own; keep it in Main, or put it on a track next to the others and treat it as the phone's effects return." },
};
#else
const Run pageRuns[] = {
    { Style::body, "Every lane is its own output, in time with the others. Give a lane a track and you can record it, mix it and add Ableton's effects to it on its own.\n\n" },
    { Style::heading, "ABLETON LIVE\n" },
    { Style::step, "1  " },
    { Style::body, "Keep Moravex Bridge on its MIDI track. That track plays MAIN.\n" },
    { Style::step, "2  " },
    { Style::body, "Add an audio track for a lane: Create → Insert Audio Track (⌘T).\n" },
    { Style::step, "3  " },
    { Style::body, "In its Audio From, choose the Moravex Bridge track. In the box under it, choose the lane: Drums, Loops A, Loops B, One Shots or FX. (No Audio From? Show the mixer's In/Out with ⌥⌘I.)\n" },
    { Style::step, "4  " },
    { Style::body, "Set the track's Monitor to In so you hear it, and name it after the lane.\n" },
    { Style::step, "5  " },
    { Style::body, "Back in this plugin, find the same lane in the LANES list at the bottom and click its IN MAIN button (it changes to OUT OF MAIN). The lane now plays only on its new track; without this you'd also hear it on the Moravex Bridge track, so twice.\n" },
    { Style::step, "6  " },
    { Style::body, "Repeat for the other lanes. Arm the lane tracks and record: each part lands on its own track.\n" },
    { Style::body, "Tip: once it's set up, File → Save Live Set As Template, and every new set starts with the lanes ready.\n\n" },
    { Style::heading, "LOGIC PRO\n" },
    { Style::body, "Load Moravex Bridge as Multi Output on a software instrument track, then click + on its mixer channel to add a channel for each lane.\n\n" },
    { Style::heading, "FL STUDIO\n" },
    { Style::body, "In the plugin's wrapper, open Processing and give each output (Main, Drums, Loops A…) its own mixer track.\n\n" },
    { Style::heading, "THE PHONE'S NOTES AS MIDI\n" },
    { Style::body, "Loops made in Moravex (Step Grid, Beat Bench, Rasp, imported MIDI) and one shots send their notes too, on the beat. In Live: add a MIDI track with an instrument, set its MIDI From to the Moravex Bridge track, and in the box under it choose Moravex Bridge (the VST3; Audio Units can't send MIDI in Live). Live puts it all on one channel, so the MIDI chips in LANES choose which lanes' notes it gets. Downloaded packs are audio only. Logic: use CAPTURES' MIDI file.\n\n" },
    { Style::heading, "WHY FX?\n" },
    { Style::body, "The phone's effects (filter, reverb, echo…) work on everything together, so the lanes are the parts before the effects, and FX is the difference the effects make: reverb and echo tails, a filter sweep. Put all the lanes together and you have exactly MAIN. FX can sound odd on its own; keep it in Main, or put it on a track next to the others and treat it as the phone's effects return." },
};
#endif
} // namespace

LaneHelp::LaneHelp()
{
    gotIt.setColour (juce::TextButton::textColourOffId, teal);
    gotIt.onClick = [this]
    { setVisible (false); };
    addAndMakeVisible (gotIt);
}

LaneHelp::~LaneHelp() = default;

juce::AttributedString LaneHelp::pageText()
{
    juce::AttributedString s;
    s.setLineSpacing (4.0f);
    s.setJustification (juce::Justification::topLeft);
    s.setWordWrap (juce::AttributedString::byWord);

    for (const auto& run : pageRuns)
    {
        const auto runText = juce::String::fromUTF8 (run.text);
        switch (run.style)
        {
            case Style::heading:
                s.append (runText, orbitron (11.5f, false), teal);
                break;
            case Style::step:
                s.append (runText, orbitron (11.5f, true), orange);
                break;
            case Style::body:
                s.append (runText, monoFont (14.5f), body);
                break;
        }
    }
    return s;
}

juce::Rectangle<int> LaneHelp::textArea (int width, int height)
{
    const int tw = std::max (0, width - 68);
    const int th0 = std::max (0, height - 68);
    const int gap = std::min (40, th0);
    const int reserve = std::min (56, th0 - gap); // room for the button
    return { 34, 34 + gap, tw, th0 - gap - reserve };
}

void LaneHelp::paint (juce::Graphics& g)
{
    const int w = getWidth(), h = getHeight();
    g.fillAll (night);
    drawPanel (g, { 12, 12, std::max (0, w - 24), std::max (0, h - 24) }, teal, "?", "A TRACK PER LANE");

    const auto area = textArea (w, h);
    {
        const juce::Graphics::ScopedSaveState clip (g);
        g.reduceClipRegion (area);
        layout.draw (g, area.toFloat().withHeight (layout.getHeight()).translated (0.0f, static_cast<float> (-scrollY)));
    }

    // A thin bar at the text's right edge shows where a scrolled page is.
    const int range = maxScroll();
    if (range > 0 && area.getHeight() > 0)
    {
        const float total = static_cast<float> (area.getHeight() + range);
        const float barH = static_cast<float> (area.getHeight()) * static_cast<float> (area.getHeight()) / total;
        const float barY = static_cast<float> (area.getY()) + static_cast<float> (scrollY) * static_cast<float> (area.getHeight()) / total;
        g.setColour (teal.withAlpha (0.5f));
        g.fillRoundedRectangle (static_cast<float> (area.getRight() + 10), barY, 3.0f, barH, 1.5f);
    }
}

int LaneHelp::maxScroll() const
{
    const int visible = textArea (getWidth(), getHeight()).getHeight();
    return std::max (0, static_cast<int> (std::ceil (layout.getHeight())) - visible);
}

void LaneHelp::mouseWheelMove (const juce::MouseEvent&, const juce::MouseWheelDetails& wheel)
{
    const int next = std::clamp (scrollY - juce::roundToInt (wheel.deltaY * 120.0f), 0, maxScroll());
    if (next != scrollY)
    {
        scrollY = next;
        repaint();
    }
}

void LaneHelp::resized()
{
    const int w = std::max (0, getWidth() - 68), h = std::max (0, getHeight() - 68);
    const int bw = std::min (150, w), bh = std::min (44, h);
    gotIt.setBounds (w - bw + 34, h - bh + 34, bw, bh);
    layout.createLayout (pageText(), static_cast<float> (textArea (getWidth(), getHeight()).getWidth()));
    scrollY = std::clamp (scrollY, 0, maxScroll());
}
