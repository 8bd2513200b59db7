#include "LoopList.h"

#include "EditorLook.h"
#include "plugin/PluginProcessor.h"

#include <algorithm>
#include <cmath>
#include <cstring>

using namespace bridgeui;

namespace
{
const char* const tabTips[] = {
    "MY LOOPS: the loops you've made and saved in Moravex. Click WAV for the audio (tagged with its tempo) or MIDI for its notes, then drag it onto a track.",
    "MY MIDI: the phone's My MIDI, imported files and the notes of loops you've made. Click MIDI, then drag it onto a MIDI track. Drop .mid files here to add them to the phone.",
    "CAPTURES: what 04 CAPTURE saved, newest first (kept in ~/Music/Moravex Bridge/Captures). Drag ALL, MIX or MIDI onto your tracks."
};
const char* const captureChipTips[] = {
    "ALL: drag the whole capture in at once, the Mix, each lane and the MIDI, a track each.",
    "MIX: drag everything together as one WAV.",
    "MIDI: drag the capture's notes, a MIDI file with a track per lane."
};

constexpr int tabX[] = { 0, 108, 206 };
constexpr int listTop = 38;
constexpr int firstRowTop = 42;
constexpr int itemRowHeight = 34;
constexpr int captureRowHeight = 44;
constexpr int itemChipWidth = 84;
constexpr juce::uint32 messageLifeMs = 4000;
constexpr int64_t minMidiFileBytes = 14;
constexpr int64_t maxMidiFileBytes = 4194304;
constexpr int maxUploadNameBytes = 255;

juce::String utf8 (const char* s)
{
    return juce::String::fromUTF8 (s);
}

juce::String fromStd (const std::string& s)
{
    return juce::String::fromUTF8 (s.data(), static_cast<int> (s.size()));
}

bool isMidiFileName (const juce::File& f)
{
    return f.hasFileExtension ("mid;midi;smf");
}

bool sameItems (const std::vector<mvxbridge::Loop>& a, const std::vector<mvxbridge::Loop>& b)
{
    return std::equal (a.begin(), a.end(), b.begin(), b.end(), [] (const auto& x, const auto& y)
                       { return x.id == y.id && x.wavPath == y.wavPath && x.midPath == y.midPath && x.wavProgress == y.wavProgress
                                && x.midProgress == y.midProgress && x.title == y.title && x.details == y.details && x.midi == y.midi; });
}

// The MidiUpload payload: the name's length in one byte, the name, then the file's bytes. The
// name loses characters from its end until it fits that byte.
std::string uploadPayload (const juce::String& fileName, const juce::MemoryBlock& bytes)
{
    auto name = fileName;
    while (name.isNotEmpty() && name.getNumBytesAsUTF8() > static_cast<size_t> (maxUploadNameBytes))
        name = name.dropLastCharacters (1);

    const auto nameBytes = name.toStdString();
    std::string payload;
    payload.reserve (1 + nameBytes.size() + bytes.getSize());
    payload.push_back (static_cast<char> (nameBytes.size()));
    payload += nameBytes;
    payload.append (static_cast<const char*> (bytes.getData()), bytes.getSize());
    return payload;
}
} // namespace

LoopList::LoopList (BridgeProcessor& p)
    : processor (p)
    , transferFailures (p.connection.transfers.failureCount.load())
{
}

LoopList::~LoopList() = default;

//==============================================================================
int LoopList::listHeight() const
{
    return std::max (getHeight() - listTop, 24);
}

int LoopList::rowHeight() const
{
    return tab == capturesTab ? captureRowHeight : itemRowHeight;
}

int LoopList::numRows() const
{
    return static_cast<int> (tab == capturesTab ? shownCaptures.size() : shownLoops.size());
}

int LoopList::maximumScroll() const
{
    return std::max (numRows() * rowHeight() - listHeight() + 32, 0);
}

void LoopList::clampScroll()
{
    scroll = std::clamp (scroll, 0, maximumScroll());
}

int LoopList::numChips (int row) const
{
    if (row < 0 || row >= numRows())
        return 0;
    const auto r = static_cast<size_t> (row);
    if (tab == capturesTab)
        return shownCaptures[r].midiFile.isNotEmpty() ? 3 : 2;
    if (tab == myMidiTab)
        return 1;
    return shownLoops[r].midi ? 2 : 1;
}

juce::Rectangle<int> LoopList::chipArea (int row, int chip) const
{
    const int W = getWidth();
    const int top = firstRowTop + row * rowHeight() - scroll;
    if (tab == capturesTab)
    {
        const int x[] = { W - 182, W - 123, W - 64 };
        return { x[std::clamp (chip, 0, 2)], top + 6, 54, 32 };
    }
    if (tab == myMidiTab)
        return { W - 94, top + 4, itemChipWidth, 26 };
    return { chip == 0 ? W - 184 : W - 94, top + 4, itemChipWidth, 26 };
}

bool LoopList::isMidiChip (int chip) const
{
    return tab == myMidiTab || chip == 1;
}

std::pair<int, int> LoopList::hitAt (juce::Point<int> p) const
{
    const int V = listHeight();
    if (p.x < 0 || p.x >= getWidth() || p.y < listTop || p.y >= V + 14)
        return { -1, -1 };

    const int r = (p.y + scroll - firstRowTop) / rowHeight();
    if (r < 0 || r >= numRows())
        return { -1, -1 };

    for (int i = 0; i < numChips (r); ++i)
        if (chipArea (r, i).contains (p))
            return { r, i };
    return { r, -1 };
}

//==============================================================================
void LoopList::update()
{
    if (tab == capturesTab)
    {
        auto& recorder = processor.recorder;
        const int version = recorder.listVersion.load();
        if (version != capturesVersion)
        {
            capturesVersion = version;
            {
                const std::lock_guard lock (recorder.listLock);
                shownCaptures = recorder.captures;
            }
            clampScroll();
            repaint();
        }
    }
    else
    {
        auto& connection = processor.connection;
        std::vector<mvxbridge::Loop> copy;
        {
            const std::lock_guard lock (connection.stateLock);
            copy = tab == myLoopsTab ? connection.myLoops : connection.myMidi;
        }
        if (! sameItems (copy, shownLoops))
        {
            shownLoops = std::move (copy);
            clampScroll();
            repaint();
        }
    }

    // A fetch that failed says why in the hint line.
    const int failures = processor.connection.transfers.failureCount.load();
    if (failures != transferFailures)
    {
        transferFailures = failures;
        message = processor.connection.transfers.lastFailure();
        messageTime = juce::Time::getMillisecondCounter();
        repaint();
    }

    if (message.isNotEmpty() && juce::Time::getMillisecondCounter() - messageTime > messageLifeMs)
    {
        message.clear();
        repaint();
    }
}

void LoopList::forgetShownLists()
{
    shownLoops.clear();
    shownCaptures.clear();
    capturesVersion = -1;
}

void LoopList::showTab (int newTab)
{
    if (newTab == tab || newTab < myLoopsTab || newTab > capturesTab)
        return;

    tab = newTab;
    forgetShownLists();
    scroll = 0;
    hoveredRow = -1;
    update();
    repaint();
}

//==============================================================================
void LoopList::mouseMove (const juce::MouseEvent& e)
{
    const auto p = e.getPosition();
    const auto [row, chip] = hitAt (p);

    bool overTab = false;
    for (int i = 0; i < 3; ++i)
        overTab = overTab || (p.x >= tabX[i] && p.x < tabX[i] + tabWidths[static_cast<size_t> (i)] && p.y >= 2 && p.y < 28);
    setMouseCursor (chip >= 0 || overTab ? juce::MouseCursor::PointingHandCursor : juce::MouseCursor::NormalCursor);

    if (row != hoveredRow)
    {
        hoveredRow = row;
        repaint();
    }
}

void LoopList::mouseExit (const juce::MouseEvent&)
{
    hoveredRow = -1;
    repaint();
}

void LoopList::mouseDown (const juce::MouseEvent& e)
{
    const auto p = e.getPosition();
    downPosition = p;
    dragStarted = false;

    if (p.y >= 2 && p.y < 28)
        for (int i = 0; i < 3; ++i)
            if (p.x >= tabX[i] && p.x < tabX[i] + tabWidths[static_cast<size_t> (i)])
            {
                showTab (i);
                return;
            }

    const auto [row, chip] = hitAt (p);
    if (chip < 0 || tab == capturesTab)
        return;

    const auto& item = shownLoops[static_cast<size_t> (row)];
    const bool midi = isMidiChip (chip);
    const auto& path = midi ? item.midPath : item.wavPath;
    const float progress = midi ? item.midProgress : item.wavProgress;
    if (path.empty() && progress < 0.0f)
        processor.connection.fetch (item.id, midi);
}

juce::StringArray LoopList::dragFiles (int row, int chip) const
{
    juce::StringArray files;
    if (chip < 0 || row < 0 || row >= numRows())
        return files;

    const auto r = static_cast<size_t> (row);
    if (tab == capturesTab)
    {
        const auto& capture = shownCaptures[r];
        if (chip == 0)
            files = capture.files;
        else
            files.add (chip == 1 ? capture.mixFile : capture.midiFile);
    }
    else
    {
        const auto& item = shownLoops[r];
        files.add (fromStd (isMidiChip (chip) ? item.midPath : item.wavPath));
    }

    files.trim();
    files.removeEmptyStrings (true);
    return files;
}

void LoopList::mouseDrag (const juce::MouseEvent& e)
{
    if (dragStarted || juce::roundToInt (e.getPosition().getDistanceFrom (downPosition)) < 6)
        return;

    const auto [row, chip] = hitAt (downPosition);
    const auto files = dragFiles (row, chip);
    if (files.isEmpty())
        return;

    dragStarted = true;
    juce::DragAndDropContainer::performExternalDragDropOfFiles (files, false, this);
}

void LoopList::mouseWheelMove (const juce::MouseEvent&, const juce::MouseWheelDetails& wheel)
{
    scroll -= static_cast<int> (wheel.deltaY * 120.0f);
    clampScroll();
    repaint();
}

//==============================================================================
bool LoopList::isInterestedInFileDrag (const juce::StringArray& files)
{
    // Files this list handed out (fetched items, captures) are not taken back.
    const auto fetched = processor.connection.getFetchFolder();
    const auto captures = processor.recorder.folder();
    for (const auto& path : files)
    {
        const juce::File f (path);
        if (isMidiFileName (f) && ! f.isAChildOf (fetched) && ! f.isAChildOf (captures))
            return true;
    }
    return false;
}

void LoopList::fileDragEnter (const juce::StringArray&, int, int)
{
    dragOver = true;
    repaint();
}

void LoopList::fileDragExit (const juce::StringArray&)
{
    dragOver = false;
    repaint();
}

void LoopList::filesDropped (const juce::StringArray& files, int, int)
{
    dragOver = false;
    auto& connection = processor.connection;
    const bool connected = connection.state.load() == mvxbridge::Connection::Connected;

    int added = 0, skipped = 0, unsent = 0;
    juce::String lastName;
    for (const auto& path : files)
    {
        const juce::File f (path);
        if (! isMidiFileName (f))
            continue;

        juce::MemoryBlock bytes;
        const auto size = f.getSize();
        const bool valid = connected && size >= minMidiFileBytes && size <= maxMidiFileBytes && f.loadFileAsData (bytes)
                           && bytes.getSize() >= 4 && std::memcmp (bytes.getData(), "MThd", 4) == 0;
        if (! valid)
        {
            ++skipped;
            continue;
        }

        if (! connection.sendMessage (mvxbridge::MessageType::MidiUpload, uploadPayload (f.getFileName(), bytes)))
        {
            ++unsent;
            continue;
        }
        ++added;
        lastName = f.getFileName();
    }

    if (! connected)
        message = "Connect your phone first";
    else if (added == 0 && unsent > 0)
        message = "The phone isn't taking files right now";
    else if (added == 0)
        message = "That isn't a MIDI file";
    else
        message = "Added " + (added == 1 ? lastName : juce::String (added) + " files") + " to My MIDI"
                  + (skipped + unsent > 0 ? " (" + juce::String (skipped + unsent) + " skipped)" : juce::String());
    messageTime = juce::Time::getMillisecondCounter();

    if (added > 0 && tab != myMidiTab)
        showTab (myMidiTab);
    update();
    repaint();
}

//==============================================================================
juce::String LoopList::getTooltip()
{
    return tooltipAt (getMouseXYRelative());
}

juce::String LoopList::tooltipAt (juce::Point<int> p) const
{
    if (p.y >= 2 && p.y < 28)
        for (int i = 0; i < 3; ++i)
            if (p.x >= tabX[i] && p.x < tabX[i] + tabWidths[static_cast<size_t> (i)])
                return tabTips[i];

    const auto [row, chip] = hitAt (p);
    if (row >= 0)
    {
        if (tab == capturesTab)
            return chip >= 0 ? utf8 (captureChipTips[chip]) : utf8 ("A capture: its bars and tempo. Drag a chip onto your tracks.");
        if (chip >= 0)
            return isMidiChip (chip) ? utf8 ("MIDI: click to fetch the notes from the phone, then drag them onto a MIDI track and play them with any instrument.")
                                     : utf8 ("WAV: click to fetch the loop from the phone, then drag it onto an audio track. It's tagged with its tempo, so the DAW stretches it to fit.");
        return utf8 (tabTips[tab]);
    }

    if (p.y > std::max (getHeight() - 24, listTop))
        return "Drop .mid files on this list to add them to the phone's My MIDI.";
    return {};
}

//==============================================================================
void LoopList::paint (juce::Graphics& g)
{
    paintTabs (g);
    paintHint (g);

    const int W = getWidth(), V = listHeight();
    g.setColour (well);
    g.fillRoundedRectangle (juce::Rectangle<int> (0, listTop, W, V - 24).toFloat(), 10.0f);
    g.setColour (line);
    g.drawRoundedRectangle (juce::Rectangle<float> (0.5f, 38.5f, static_cast<float> (W - 1), static_cast<float> (V - 25)), 10.0f, 1.0f);

    if (numRows() == 0)
        paintEmpty (g);
    else
        paintRows (g);

    if (dragOver)
        paintDropOverlay (g);
}

void LoopList::paintTabs (juce::Graphics& g)
{
    for (int i = 0; i < 3; ++i)
    {
        const juce::Rectangle<int> r (tabX[i], 2, tabWidths[static_cast<size_t> (i)], 26);
        const auto colour = i == capturesTab ? gold : violet;
        if (i == tab)
        {
            g.setColour (colour.withAlpha (static_cast<juce::uint8> (0x2e)));
            g.fillRoundedRectangle (r.toFloat(), 8.0f);
            glowOutline (g, r.toFloat().reduced (0.5f), 8.0f, colour, 0.8f);
        }
        else
        {
            g.setColour (well);
            g.fillRoundedRectangle (r.toFloat(), 8.0f);
            g.setColour (line.brighter (0.4f));
            g.drawRoundedRectangle (r.toFloat().reduced (0.5f), 8.0f, 1.0f);
        }
        g.setFont (orbitron (10.0f, false));
        g.setColour (i == tab ? colour : dim);
        g.drawText (tabNames[static_cast<size_t> (i)], r, juce::Justification::centred, false);
    }
}

void LoopList::paintHint (juce::Graphics& g)
{
    static const juce::String hints[] = {
        "click a chip, then drag it to the DAW",
        utf8 ("click a chip, then drag it to the DAW  ·  drop .mid files here"),
        "drag ALL for every lane and the notes, a track each"
    };

    g.setFont (monoFont (12.5f));
    g.setColour (message.isNotEmpty() ? teal : faint);
    g.drawText (message.isNotEmpty() ? message : hints[tab], juce::Rectangle<int> (4, getHeight() - 20, getWidth() - 4, 20), juce::Justification::centredLeft, true);
}

void LoopList::paintEmpty (juce::Graphics& g)
{
    const bool connected = processor.connection.state.load() == mvxbridge::Connection::Connected;
    juce::String s;
    if (tab == capturesTab)
        s = "No captures yet. Play something in Moravex, then click 4, 8 or 16 BARS below: the last bars of every lane land here, cut on the bar line.";
    else if (connected)
        s = tab == myLoopsTab ? "No loops in My Loops yet. Make one in Moravex' Loop Bench." : "No MIDI in My MIDI yet. Drop .mid files here to put them on the phone.";
    else
        s = tab == myLoopsTab ? "Your Moravex loops show here once the phone is connected." : "Your Moravex My MIDI files show here once the phone is connected.";

    g.setFont (monoFont (14.0f));
    g.setColour (faint);
    g.drawFittedText (s, juce::Rectangle<int> (24, 62, getWidth() - 48, std::max (getHeight() - 110, 0)), juce::Justification::centred, 4, 1.0f);
}

void LoopList::paintRows (juce::Graphics& g)
{
    const auto inside = juce::Rectangle<int> (0, listTop, getWidth(), listHeight() - 24).reduced (1);
    const juce::Graphics::ScopedSaveState saved (g);
    g.reduceClipRegion (inside);

    const int R = rowHeight();
    for (int r = 0; r < numRows(); ++r)
    {
        const int top = firstRowTop + r * R - scroll;
        if (top + R <= inside.getY() || top >= inside.getBottom())
            continue;

        if (r == hoveredRow)
        {
            g.setColour ((tab == capturesTab ? gold : violet).withAlpha (static_cast<juce::uint8> (0x12)));
            g.fillRoundedRectangle (juce::Rectangle<int> (6, top, getWidth() - 12, R - 2).toFloat(), 7.0f);
        }
        paintGlyph (g, top, R);

        if (tab == capturesTab)
            paintCaptureRow (g, r, top);
        else
            paintItemRow (g, r, top);
    }
}

void LoopList::paintGlyph (juce::Graphics& g, int top, int height)
{
    const juce::Colour colours[] = { teal, violet, gold };
    g.setColour (colours[tab].withAlpha (static_cast<juce::uint8> (0xcc)));
    const float cy = static_cast<float> (top) + static_cast<float> (height) / 2.0f;

    if (tab == myLoopsTab)
    {
        // A little waveform: four bars of different heights.
        const float heights[] = { 8.0f, 14.0f, 10.0f, 5.0f };
        for (int i = 0; i < 4; ++i)
            g.fillRoundedRectangle (13.0f + 4.0f * static_cast<float> (i), cy - heights[i] / 2.0f, 2.0f, heights[i], 1.0f);
    }
    else if (tab == myMidiTab)
    {
        // Three note bars, as on a piano roll.
        g.fillRoundedRectangle (12.0f, cy - 6.0f, 8.0f, 3.0f, 1.5f);
        g.fillRoundedRectangle (17.0f, cy - 1.5f, 9.0f, 3.0f, 1.5f);
        g.fillRoundedRectangle (14.0f, cy + 3.0f, 7.0f, 3.0f, 1.5f);
    }
    else
    {
        g.drawEllipse (13.0f, cy - 7.0f, 14.0f, 14.0f, 1.5f);
        g.fillEllipse (17.5f, cy - 2.5f, 5.0f, 5.0f);
    }
}

void LoopList::paintItemRow (juce::Graphics& g, int row, int top)
{
    const auto& item = shownLoops[static_cast<size_t> (row)];
    const int W = getWidth();
    const int T = W - (tab == myLoopsTab ? 230 : 140);
    const auto title = fromStd (item.title);

    g.setFont (monoFont (15.0f));
    g.setColour (text);
    if (tab == myMidiTab && ! item.details.empty())
    {
        const int N = std::min ({ juce::roundToInt (monoFont (15.0f).getStringWidthFloat (title)) + 12, T * 3 / 5, T });
        g.drawText (title, juce::Rectangle<int> (36, top, N, itemRowHeight), juce::Justification::centredLeft, true);
        g.setFont (monoFont (13.0f));
        g.setColour (faint);
        g.drawText (fromStd (item.details), juce::Rectangle<int> (36 + N, top, T - N, itemRowHeight), juce::Justification::centredLeft, true);
    }
    else
    {
        g.drawText (title, juce::Rectangle<int> (36, top, T, itemRowHeight), juce::Justification::centredLeft, true);
    }

    for (int chip = 0; chip < numChips (row); ++chip)
    {
        const bool midi = isMidiChip (chip);
        const bool there = ! (midi ? item.midPath : item.wavPath).empty();
        const float progress = midi ? item.midProgress : item.wavProgress;
        const auto colour = midi ? violet : teal;
        const auto area = chipArea (row, chip);
        neonChip (g, area, colour, chipLabel (row, chip), there, true, 12.0f);

        const int filled = static_cast<int> (std::min (progress, 1.0f) * static_cast<float> (itemChipWidth));
        if (! there && progress >= 0.0f && filled >= 1)
        {
            g.setColour (colour.withAlpha (static_cast<juce::uint8> (0x4c)));
            g.fillRoundedRectangle (area.withWidth (filled).toFloat(), 7.0f);
        }
    }
}

juce::String LoopList::chipLabel (int row, int chip) const
{
    if (tab == capturesTab || row < 0 || row >= numRows() || chip < 0 || chip >= numChips (row))
        return {};

    const auto& item = shownLoops[static_cast<size_t> (row)];
    const bool midi = isMidiChip (chip);
    if (! (midi ? item.midPath : item.wavPath).empty())
        return utf8 (midi ? "⇢ MIDI" : "⇢ WAV");
    if ((midi ? item.midProgress : item.wavProgress) >= 0.0f)
        return utf8 ("…");
    return midi ? "GET MIDI" : "GET WAV";
}

void LoopList::paintCaptureRow (juce::Graphics& g, int row, int top)
{
    const auto& capture = shownCaptures[static_cast<size_t> (row)];
    const int T = getWidth() - 228;

    g.setFont (monoFont (15.0f));
    g.setColour (text);
    g.drawText (capture.title, juce::Rectangle<int> (36, top + 3, T, 24), juce::Justification::bottomLeft, true);
    g.setFont (monoFont (12.5f));
    g.setColour (faint);
    g.drawText (capture.time, juce::Rectangle<int> (36, top + 3, T, 24), juce::Justification::bottomRight, true);
    g.drawText (capture.detail, juce::Rectangle<int> (36, top + 25, T, 19), juce::Justification::topLeft, true);

    const bool hasMix = capture.mixFile.isNotEmpty();
    neonChip (g, chipArea (row, 0), gold, utf8 ("⇢ ALL"), true, true, 11.5f);
    neonChip (g, chipArea (row, 1), teal, utf8 ("⇢ MIX"), hasMix, hasMix, 11.5f);
    if (capture.midiFile.isNotEmpty())
        neonChip (g, chipArea (row, 2), violet, utf8 ("⇢ MIDI"), true, true, 11.5f);
}

void LoopList::paintDropOverlay (juce::Graphics& g)
{
    const int W = getWidth(), H = getHeight();
    g.setColour (night.withAlpha (static_cast<juce::uint8> (0xe0)));
    g.fillRoundedRectangle (getLocalBounds().toFloat(), 10.0f);

    juce::Path outline, dashes;
    outline.addRoundedRectangle (3.0f, 3.0f, static_cast<float> (W - 6), static_cast<float> (H - 6), 10.0f);
    const float pattern[] = { 10.0f, 7.0f };
    juce::PathStrokeType (2.0f).createDashedStroke (dashes, outline, pattern, 2);
    g.setColour (violet.withAlpha (static_cast<juce::uint8> (0x40)));
    g.strokePath (dashes, juce::PathStrokeType (5.0f));
    g.setColour (violet);
    g.fillPath (dashes);

    g.setFont (orbitron (16.0f, false));
    glowText (g, "DROP INTO MY MIDI", juce::Rectangle<int> (0, 0, W, std::max (H - 24, 0)).toFloat(), juce::Justification::centred, violet, violet, 2.0f, 1.0f);
    g.setFont (monoFont (13.0f));
    g.setColour (dim);
    g.drawText ("the files go to My MIDI on the phone", juce::Rectangle<int> (0, 36, W, std::max (H - 36, 0)), juce::Justification::centred, true);
}
