#include "LanePanel.h"

#include "EditorLook.h"
#include "plugin/PluginProcessor.h"

#include <cmath>

using namespace bridgeui;

namespace
{
const char* const laneNames[] = { "MAIN", "DRUMS", "LOOPS A", "LOOPS B", "ONE SHOTS", "FX" };
const char* const laneTracks[] = { "Main", "Drums", "Loops A", "Loops B", "One Shots", "FX" };
const char* const laneTips[] = {
    "MAIN: everything the phone plays, effects and all, on this track. Lanes you take out of Main aren't in it.",
    "DRUMS: the drum loops and the Beat Bench kit, before the phone's effects.",
    "LOOPS A: loop lines 1 and 2, before the phone's effects.",
    "LOOPS B: loop lines 3 and 4, before the phone's effects.",
    "ONE SHOTS: the one shots you tap, before the phone's effects.",
    "FX: what the phone's effects add (reverb and echo tails, filter sweeps). All the lanes together make Main."
};

constexpr int rowTop = 38;
constexpr int rowHeight = 28;
constexpr int glowReach = 5; // how far a chip's glow reaches past it
constexpr int numSegments = 24;
constexpr juce::uint32 flashMs = 120;
constexpr float segmentGlowX = 1.5f, segmentGlowY = 2.5f; // how far a lit segment's glow reaches past it

const juce::Colour dimFaint = faint.withAlpha (static_cast<juce::uint8> (0xcc));
const juce::String separator = juce::String::fromUTF8 ("  \xc2\xb7  ");

bool segmentLit (float meter, int segment)
{
    const float v = std::min (std::sqrt (std::max (meter, 0.0f)), 1.0f);
    return v > 0.001f && v + 0.0001f >= static_cast<float> (segment + 1) / static_cast<float> (numSegments);
}

int litSegments (float meter)
{
    int n = 0;
    while (n < numSegments && segmentLit (meter, n))
        ++n;
    return n;
}

bool sameRow (const LanePanel::Row& a, const LanePanel::Row& b)
{
    return a.bright == b.bright && a.inMain == b.inMain && a.heardTwice == b.heardTwice && a.status == b.status && a.statusColour == b.statusColour;
}

int rowAt (int y)
{
    if (y < rowTop || y >= rowTop + rowHeight * LanePanel::numRows)
        return -1;
    return (y - rowTop) / rowHeight;
}
} // namespace

LanePanel::LanePanel (BridgeProcessor& p)
    : processor (p)
{
}

LanePanel::~LanePanel() = default;

//==============================================================================
juce::Rectangle<int> LanePanel::linkArea() const
{
    return { getWidth() - 200, 2, 200, 26 };
}

juce::Rectangle<int> LanePanel::mainSwitch (int row) const
{
    return { getWidth() - 202, 41 + rowHeight * row, 106, 22 };
}

juce::Rectangle<int> LanePanel::midiSwitch (int row) const
{
    return { getWidth() - 274, 41 + rowHeight * row, 60, 22 };
}

bool LanePanel::outputOn (int bus) const
{
    const auto* b = processor.getBus (false, bus);
    return b != nullptr && b->getCurrentLayout().size() > 0;
}

LanePanel::View LanePanel::view() const
{
    View v;
    v.lanesMode = processor.stream.channels.load() >= lanes::numStreamChannels;

    v.allOutputsOn = true;
    for (int b = 1; b < processor.getBusCount (false); ++b)
        v.allOutputsOn = v.allOutputsOn && outputOn (b);

    const int mainMask = processor.mainLanes.load();
    juce::StringArray twice;

    v.rows[0].bright = true;
    v.rows[0].status = "this track";
    v.rows[0].statusColour = teal;

    for (int b = 1; b < numRows; ++b)
    {
        auto& row = v.rows[static_cast<size_t> (b)];
        row.bright = v.lanesMode;
        row.inMain = (mainMask & (1 << (b - 1))) != 0;

        if (v.allOutputsOn)
        {
            // Every output on tells nothing: some hosts switch them all on whatever the routing.
            row.status = "output ready";
            row.statusColour = dimFaint;
            continue;
        }

        const bool busOn = outputOn (b);
        row.status = busOn ? juce::String::fromUTF8 ("own track \xe2\x9c\x93") : juce::String ("not routed");
        row.statusColour = busOn ? teal : dimFaint;
        row.heardTwice = row.inMain && busOn;
        if (row.heardTwice)
            twice.add (laneTracks[b]);
    }

    if (! v.lanesMode)
    {
        v.note = "Lanes arrive once the phone is connected with Moravex Bridge on.";
        v.noteColour = faint;
    }
    else if (twice.size() == 1)
    {
        v.note = twice[0] + " has its own track and is still in Main, so you hear it twice: click its IN MAIN to take it out.";
        v.noteColour = gold;
    }
    else if (twice.size() > 1)
    {
        v.note = twice.joinIntoString (", ") + " have their own tracks and are still in Main, so you hear them twice: click IN MAIN to take them out.";
        v.noteColour = gold;
    }
    else if (v.allOutputsOn)
    {
        v.note = "Gave a lane its own track? Click its IN MAIN so it isn't heard twice. Lanes are the parts before the phone's effects; FX is what the effects change.";
        v.noteColour = faint;
    }
    else
    {
        v.note = "Lanes are the parts before the phone's effects; FX is the difference the effects make. All of them together are Main.";
        v.noteColour = faint;
    }

    const auto& stream = processor.stream;
    const double buffered = std::max (static_cast<double> (stream.written.load()) - stream.readPosition.load(), 0.0);
    const auto bufferMs = std::llround (buffered / stream.phoneRate.load() * 1000.0);
    const auto targetMs = std::llround (stream.targetLatencySeconds.load() * 1000.0);
    // Without blocks from the host nothing plays out: what piles up is no buffer.
    const auto bufferText = processor.isAudioRunning() ? juce::String (bufferMs) + " MS" : juce::String ("IDLE");
    v.figures = "BUFFER " + bufferText + separator + "TARGET " + juce::String (targetMs) + " MS"
                + separator + "DROPOUTS " + juce::String (stream.dropouts.load());
    return v;
}

bool LanePanel::midiFlashing (int k, juce::uint32 nowMs) const
{
    if ((processor.midiLanes.load() & (1 << k)) == 0)
        return false;
    const auto last = processor.laneNoteMs[k].load();
    return last != 0 && nowMs - last < flashMs;
}

juce::Colour LanePanel::segmentColour (int row, float meter, int segment)
{
    if (! segmentLit (meter, segment))
        return line.withAlpha (static_cast<juce::uint8> (0xb2));
    if (segment >= 22)
        return red;
    if (segment >= 19)
        return gold;
    return laneColours[static_cast<size_t> (row)];
}

//==============================================================================
juce::Rectangle<int> LanePanel::meterArea (int row) const
{
    // The segments and their glow, which reaches 2.5 px past them.
    return { 104, 43 + rowHeight * row, std::max (0, getWidth() - 284 - 100), 18 };
}

juce::Rectangle<int> LanePanel::segmentsArea (int row, int first, int end) const
{
    if (first >= end)
        return {};
    return segmentPaintArea (row, first).getUnion (segmentPaintArea (row, end - 1)).getIntersection (meterArea (row));
}

juce::Rectangle<int> LanePanel::segmentPaintArea (int row, int segment) const
{
    return segmentBounds (row, segment).expanded (segmentGlowX, segmentGlowY).getSmallestIntegerContainer();
}

juce::Rectangle<float> LanePanel::segmentBounds (int row, int segment) const
{
    const float pitch = static_cast<float> (getWidth() - 284 - 108) / static_cast<float> (numSegments);
    return { 108.0f + pitch * static_cast<float> (segment), static_cast<float> (47 + rowHeight * row), std::max (0.0f, pitch - 2.0f), 10.0f };
}

juce::Rectangle<int> LanePanel::figuresArea() const
{
    return { 0, getHeight() - 18, getWidth(), 18 };
}

LanePanel::Shown LanePanel::current() const
{
    Shown s;
    s.view = view();
    const auto now = juce::Time::getMillisecondCounter();
    for (int b = 0; b < numRows; ++b)
        s.lit[static_cast<size_t> (b)] = litSegments (meters[b]);
    for (int k = 0; k < lanes::numNoteLanes; ++k)
        s.flashing[static_cast<size_t> (k)] = midiFlashing (k, now);
    s.midiMask = processor.midiLanes.load();
    s.hover = linkHover;
    return s;
}

bool LanePanel::sameWhole (const Shown& a, const Shown& b)
{
    return a.view.lanesMode == b.view.lanesMode && a.view.allOutputsOn == b.view.allOutputsOn && a.view.note == b.view.note
           && a.view.noteColour == b.view.noteColour && a.midiMask == b.midiMask && a.hover == b.hover;
}

juce::Rectangle<int> LanePanel::rowArea (int row) const
{
    return juce::Rectangle<int> (0, rowTop + rowHeight * row, getWidth(), rowHeight).expanded (0, glowReach);
}

juce::RectangleList<int> LanePanel::refresh()
{
    const auto now = current();
    juce::RectangleList<int> areas;
    if (! paintedValid || ! sameWhole (now, painted))
    {
        areas.add (getLocalBounds());
    }
    else
    {
        for (int b = 0; b < numRows; ++b)
        {
            const auto i = static_cast<size_t> (b);
            if (! sameRow (now.view.rows[i], painted.view.rows[i]))
                areas.add (rowArea (b));
            else if (now.lit[i] != painted.lit[i])
                areas.add (segmentsArea (b, std::min (now.lit[i], painted.lit[i]), std::max (now.lit[i], painted.lit[i])));
        }
        // A note flashes its lane's MIDI chip.
        for (int k = 0; k < lanes::numNoteLanes; ++k)
            if (now.flashing[static_cast<size_t> (k)] != painted.flashing[static_cast<size_t> (k)])
                areas.add (midiSwitch (k + 1).expanded (glowReach));
        if (now.view.figures != painted.view.figures)
            areas.add (figuresArea());
    }
    for (const auto& r : areas)
        repaint (r);
    painted = now;
    paintedValid = true;
    return areas;
}

void LanePanel::paint (juce::Graphics& g)
{
    const auto v = view();
    const int w = getWidth(), h = getHeight();

    // A paint of the whole panel (the host's, after a resize or an uncovering) shows the state
    // of this moment: the next refresh compares with that.
    if (g.getClipBounds().contains (getLocalBounds()))
    {
        painted = current();
        paintedValid = true;
    }

    // A tick repaints single meters or the figures line: what lies outside the clip isn't drawn.
    if (reaches (g, linkArea().expanded (glowReach)))
    {
        neonChip (g, linkArea(), teal, "? TRACK PER LANE", true, true, 13.0f);
        if (linkHover)
            glowOutline (g, { static_cast<float> (w) - 199.5f, 2.5f, 199.0f, 25.0f }, 7.0f, teal, 1.2f);
    }

    const auto now = juce::Time::getMillisecondCounter();
    for (int b = 0; b < numRows; ++b)
        drawRow (g, b, v, now);

    const juce::Rectangle<int> noteArea (0, 214, w, 40);
    if (reaches (g, noteArea))
    {
        g.setFont (monoFont (13.0f));
        g.setColour (v.noteColour);
        g.drawFittedText (v.note, noteArea, juce::Justification::topLeft, 2, 1.0f);
    }

    const juce::Rectangle<int> figures (0, h - 18, w, 18);
    if (reaches (g, figures))
    {
        g.setFont (monoFont (12.0f));
        g.setColour (dimFaint);
        g.drawText (v.figures, figures, juce::Justification::centredLeft, true);
    }
}

bool LanePanel::reaches (juce::Graphics& g, juce::Rectangle<int> area)
{
    return g.clipRegionIntersects (area);
}

void LanePanel::drawRow (juce::Graphics& g, int b, const View& v, juce::uint32 nowMs)
{
    const auto& row = v.rows[static_cast<size_t> (b)];
    const int w = getWidth();
    const int y = rowTop + rowHeight * b;
    const auto colour = laneColours[static_cast<size_t> (b)];

    if (! reaches (g, juce::Rectangle<int> (0, y, w, rowHeight).expanded (0, glowReach)))
        return;

    if (reaches (g, { 3, 48 + rowHeight * b, 7, 7 }))
    {
        g.setColour (row.bright ? colour : colour.withAlpha (static_cast<juce::uint8> (0x4c)));
        g.fillEllipse (3.0f, static_cast<float> (48 + rowHeight * b), 7.0f, 7.0f);
    }

    const juce::Rectangle<int> nameArea (14, y, 94, rowHeight);
    if (reaches (g, nameArea))
    {
        g.setFont (orbitron (10.5f, false));
        g.setColour (b == 0 ? teal : (row.bright ? text : faint.withAlpha (static_cast<juce::uint8> (0x80))));
        g.drawText (laneNames[b], nameArea, juce::Justification::centredLeft, true);
    }

    const juce::Rectangle<int> statusArea (w - 92, y, 92, rowHeight);
    if (reaches (g, statusArea))
    {
        g.setFont (monoFont (13.0f));
        g.setColour (row.statusColour);
        g.drawText (row.status, statusArea, juce::Justification::centredRight, true);
    }

    if (b >= 1 && reaches (g, mainSwitch (b).expanded (glowReach)))
        neonChip (g, mainSwitch (b), row.heardTwice ? gold : colour, row.inMain ? "IN MAIN" : "OUT OF MAIN", row.inMain, v.lanesMode, 13.0f);

    if (b >= 1 && b <= lanes::numNoteLanes && reaches (g, midiSwitch (b).expanded (glowReach)))
    {
        const int k = b - 1;
        const auto r = midiSwitch (b);
        const bool on = (processor.midiLanes.load() & (1 << k)) != 0;
        neonChip (g, r, violet, "MIDI", on, v.lanesMode, 12.0f);
        if (midiFlashing (k, nowMs))
        {
            g.setColour (violet.withAlpha (static_cast<juce::uint8> (0x59)));
            g.fillRoundedRectangle (r.toFloat(), 7.0f);
            glowOutline (g, r.toFloat().reduced (0.5f), 7.0f, violet, 1.4f);
        }
    }

    if (reaches (g, meterArea (b)))
    {
        // The meter lies within its area. Clipped to that one rectangle, each of its many small
        // shapes is clipped against it alone rather than against everything being painted.
        const juce::Graphics::ScopedSaveState saved (g);
        g.reduceClipRegion (meterArea (b));
        drawMeter (g, b);
    }
}

void LanePanel::drawMeter (juce::Graphics& g, int b)
{
    for (int s = 0; s < numSegments; ++s)
    {
        // A tick repaints the few segments that changed: the others aren't even made into shapes.
        if (! g.clipRegionIntersects (segmentPaintArea (b, s)))
            continue;
        const auto segment = segmentBounds (b, s);
        const auto c = segmentColour (b, meters[b], s);
        g.setColour (c);
        g.fillRoundedRectangle (segment, 1.5f);
        if (segmentLit (meters[b], s))
        {
            g.setColour (c.withAlpha (static_cast<juce::uint8> (0x40)));
            g.fillRoundedRectangle (segment.expanded (segmentGlowX, segmentGlowY), 2.5f);
        }
    }
}

//==============================================================================
void LanePanel::mouseMove (const juce::MouseEvent& e)
{
    const auto p = e.getPosition();
    const bool overLink = p.x >= getWidth() - 200 && p.x < getWidth() && p.y >= 0 && p.y < 30;
    if (overLink != linkHover)
    {
        linkHover = overLink;
        repaint();
    }

    bool overSwitch = false;
    for (int b = 1; b < numRows; ++b)
        overSwitch = overSwitch || mainSwitch (b).contains (p) || (b <= lanes::numNoteLanes && midiSwitch (b).contains (p));

    setMouseCursor (overLink || overSwitch ? juce::MouseCursor::PointingHandCursor : juce::MouseCursor::NormalCursor);
}

void LanePanel::mouseExit (const juce::MouseEvent&)
{
    if (linkHover)
    {
        linkHover = false;
        repaint();
    }
}

void LanePanel::flip (std::atomic<int32_t>& mask, int bit)
{
    // The audio thread reads the masks; an atomic exclusive-or loses no concurrent change.
    mask.fetch_xor (1 << bit);
    processor.updateHostDisplay (juce::AudioProcessor::ChangeDetails().withNonParameterStateChanged (true));
    repaint();
}

void LanePanel::mouseDown (const juce::MouseEvent& e)
{
    const auto p = e.getPosition();
    if (p.x >= getWidth() - 200 && p.x < getWidth() && p.y >= 0 && p.y < 30)
    {
        if (onHelp)
            onHelp();
        return;
    }

    // The switches also work while drawn disabled (stereo stream): the setting waits for the lanes.
    for (int b = 1; b < numRows; ++b)
    {
        if (mainSwitch (b).contains (p))
        {
            flip (processor.mainLanes, b - 1);
            return;
        }
        if (b <= lanes::numNoteLanes && midiSwitch (b).contains (p))
        {
            flip (processor.midiLanes, b - 1);
            return;
        }
    }
}

juce::String LanePanel::getTooltip()
{
    return tooltipAt (getMouseXYRelative());
}

juce::String LanePanel::tooltipAt (juce::Point<int> p) const
{
    const int w = getWidth();
    if (p.x >= w - 200 && p.x < w && p.y >= 0 && p.y < 30)
        return "Step by step: give each lane its own track in Ableton Live, Logic or FL Studio, and how to get the phone's notes as MIDI.";
    if (p.y < 30)
        return "03 LANES: the parts of the phone's sound, each on its own output of the plugin, so you can record and mix them on separate tracks.";

    const int b = rowAt (p.y);
    if (p.x < 0 || p.x >= w || b < 0)
    {
        if (p.y > getHeight() - 20)
            return "BUFFER: audio waiting to play. TARGET: what the latency setting aims for. DROPOUTS: times the audio ran out; if it keeps climbing, raise the latency or use the USB cable.";
        return {};
    }

    if (b >= 1 && mainSwitch (b).contains (p))
        return "IN MAIN: this lane is also in Main. Once it has its own track, click to take it out of Main so you don't hear it twice.";
    if (b >= 1 && b <= lanes::numNoteLanes && midiSwitch (b).contains (p))
        return "MIDI: this lane's notes come out of the plugin as MIDI (the VST3 in Live). Click to turn it on or off. Live merges them onto one channel, so turn on only the lanes you want. Only loops made in Moravex have notes; downloaded packs don't.";
    if (p.x > w - 96)
        return b == 0 ? juce::String ("Main plays on the track the plugin is on.")
                      : juce::String ("Whether a track in your DAW takes this lane: \"own track\" means one does. \"output ready\" means the DAW doesn't say, so check your routing.");
    return laneTips[b];
}
