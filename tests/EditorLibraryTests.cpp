// Panel 02's loop list and panel 04's capture panel: geometry and hit tests, fetching against
// phone-sim, MIDI files dropped on the list, the files a drag hands out, and the capture
// panel's buttons and result poll.

#include "DiscoveryFixtures.h"
#include "EditorTestSupport.h"
#include "tests/PhoneSimProcess.h"

using namespace editor_testing;
using testing_support::eventually;
using State = mvxbridge::Connection::State;

namespace
{
juce::String utf8 (const char* s)
{
    return juce::String::fromUTF8 (s);
}

bool eventuallyWithMessages (const std::function<bool()>& condition, double seconds)
{
    return eventually ([&]
                       {
                           juce::MessageManager::getInstance()->runDispatchLoopUntil (10);
                           return condition(); },
                       seconds);
}

void setState (BridgeProcessor& p, State state)
{
    const std::lock_guard<std::mutex> lock (p.connection.stateLock);
    p.connection.state = state;
}

mvxbridge::Loop item (const char* id, const char* title, bool midi)
{
    mvxbridge::Loop loop;
    loop.id = id;
    loop.title = title;
    loop.midi = midi;
    return loop;
}

mvxbridge::CaptureInfo capture (int number, bool withMidi)
{
    mvxbridge::CaptureInfo c;
    c.title = "Capture " + juce::String (number);
    c.detail = utf8 ("8 bars · 120 BPM");
    c.time = "21:04";
    const auto folder = "/music/Capture " + juce::String (number) + " - 8 bars/";
    c.mixFile = folder + "Mix.wav";
    c.files = { c.mixFile, folder + "Drums.wav", folder + "Loops A.wav", folder + "Loops B.wav", folder + "One Shots.wav", folder + "FX.wav" };
    if (withMidi)
    {
        c.midiFile = folder + "Notes.mid";
        c.files.add (c.midiFile);
    }
    return c;
}

// A list on its own, with its lists filled by hand (no phone, no disk).
struct ListFixture : EditorFixture
{
    LoopList& list() { return editor->library; }

    void showLoops (std::vector<mvxbridge::Loop> loops, int tab = LoopList::myLoopsTab)
    {
        {
            const std::lock_guard<std::mutex> lock (processor->connection.stateLock);
            (tab == LoopList::myLoopsTab ? processor->connection.myLoops : processor->connection.myMidi) = std::move (loops);
        }
        list().showTab (tab);
        list().update();
    }

    void showCaptures (int count, bool withMidi = true)
    {
        {
            const std::lock_guard<std::mutex> lock (processor->recorder.listLock);
            processor->recorder.captures.clear();
            for (int i = count; i > 0; --i)
                processor->recorder.captures.push_back (capture (i, withMidi));
        }
        ++processor->recorder.listVersion;
        list().showTab (LoopList::capturesTab);
        list().update();
    }

    void TearDown() override
    {
        setState (*processor, State::Idle);
        EditorFixture::TearDown();
    }
};

// A MIDI file of the given bytes (empty for an empty file) in a folder of the test's own.
struct DropFolder
{
    DropFolder() { folder.createDirectory(); }
    ~DropFolder() { folder.deleteRecursively(); }

    juce::String file (const char* name, const juce::MemoryBlock& bytes)
    {
        const auto f = folder.getChildFile (name);
        f.replaceWithData (bytes.getData(), bytes.getSize());
        return f.getFullPathName();
    }

    static juce::MemoryBlock midiBytes()
    {
        juce::MidiMessageSequence track;
        track.addEvent (juce::MidiMessage::noteOn (1, 60, 0.8f), 0.0);
        track.addEvent (juce::MidiMessage::noteOff (1, 60), 480.0);
        juce::MidiFile file;
        file.setTicksPerQuarterNote (480);
        file.addTrack (track);
        juce::MemoryOutputStream out;
        file.writeTo (out);
        return out.getMemoryBlock();
    }

    juce::File folder { juce::File::getSpecialLocation (juce::File::tempDirectory).getNonexistentChildFile ("mvx-drop", "") };
};
} // namespace

//==============================================================================
using LoopListGeometry = ListFixture;

TEST_F (LoopListGeometry, ChipsSitWhereTheirTabPutsThem)
{
    ASSERT_EQ (list().getBounds(), juce::Rectangle<int> (596, 187, 364, 357));
    const int W = list().getWidth();

    // A loop with MIDI has two chips, one without has the WAV chip alone: the MIDI slot stays
    // empty and clicking there is a click on the row, not on a chip.
    showLoops ({ item ("L1", "Night Drive", true), item ("L3", "Dust", false) });
    struct Case
    {
        juce::Point<int> p;
        int row, chip;
    };
    const Case loops[] = {
        { { W - 184, 46 }, 0, 0 }, // WAV chip's top-left corner (row top 42 + 4)
        { { W - 101, 71 }, 0, 0 }, // its bottom-right pixel
        { { W - 94, 50 }, 0, 1 }, // MIDI chip
        { { W - 95, 50 }, 0, -1 }, // the gap between the chips
        { { W - 184, 80 }, 1, 0 }, // second row (top 76): WAV chip
        { { W - 60, 90 }, 1, -1 }, // where its MIDI chip would be
        { { 10, 38 }, 0, -1 }, // the 4 pixels above the first row count as row 0
        { { 10, 110 }, -1, -1 }, // below the last row
        { { 10, 37 }, -1, -1 }, // above the list box
        { { W, 50 }, -1, -1 }, // right of the list
    };
    for (const auto& c : loops)
    {
        SCOPED_TRACE (c.p.toString().toStdString());
        EXPECT_EQ (list().hitAt (c.p), std::make_pair (c.row, c.chip));
    }

    // My MIDI: one MIDI chip at W - 94.
    showLoops ({ item ("M1", "Bass", true) }, LoopList::myMidiTab);
    EXPECT_EQ (list().hitAt ({ W - 94, 50 }), std::make_pair (0, 0));
    EXPECT_EQ (list().hitAt ({ W - 184, 50 }), std::make_pair (0, -1));

    // Captures: ALL, MIX and MIDI, 54 x 32 from the row top + 6; no MIDI chip without a MIDI file.
    showCaptures (2);
    EXPECT_EQ (list().hitAt ({ W - 182, 48 }), std::make_pair (0, 0));
    EXPECT_EQ (list().hitAt ({ W - 123, 79 }), std::make_pair (0, 1));
    EXPECT_EQ (list().hitAt ({ W - 64, 48 + 44 }), std::make_pair (1, 2));
    showCaptures (1, false);
    EXPECT_EQ (list().hitAt ({ W - 64, 48 }), std::make_pair (0, -1));
}

TEST_F (LoopListGeometry, ScrollStopsAtTheLastRowAndFollowsTheWheel)
{
    list().setSize (344, 300); // V = 262
    showCaptures (30);
    EXPECT_EQ (list().maximumScroll(), 30 * 44 - 262 + 32);
    EXPECT_EQ (list().maximumScroll(), 1090);

    juce::MouseWheelDetails wheel {};
    wheel.deltaY = -0.1f;
    list().mouseWheelMove (mouseAt (list(), 100, 100), wheel);
    EXPECT_EQ (list().scroll, 12);
    wheel.deltaY = -100.0f;
    list().mouseWheelMove (mouseAt (list(), 100, 100), wheel);
    EXPECT_EQ (list().scroll, 1090);
    wheel.deltaY = 100.0f;
    list().mouseWheelMove (mouseAt (list(), 100, 100), wheel);
    EXPECT_EQ (list().scroll, 0);

    // Scrolled by one row, the first visible row is row 1; a tab switch starts at the top.
    list().scroll = 44;
    EXPECT_EQ (list().hitAt ({ 10, 50 }).first, 1);
    list().showTab (LoopList::myLoopsTab);
    EXPECT_EQ (list().scroll, 0);

    // A list that fits doesn't scroll.
    showCaptures (3);
    EXPECT_EQ (list().maximumScroll(), 0);
}

TEST_F (LoopListGeometry, DraggedChipsHandOutTheirFiles)
{
    showCaptures (1);
    const auto c = capture (1, true);
    // ALL: the Mix first, then the lanes in lane order, then the MIDI file.
    EXPECT_EQ (list().dragFiles (0, 0), c.files);
    EXPECT_EQ (list().dragFiles (0, 0)[0], c.mixFile);
    EXPECT_EQ (list().dragFiles (0, 0)[6], c.midiFile);
    EXPECT_EQ (list().dragFiles (0, 1), juce::StringArray (c.mixFile));
    EXPECT_EQ (list().dragFiles (0, 2), juce::StringArray (c.midiFile));
    EXPECT_TRUE (list().dragFiles (0, -1).isEmpty());

    // An item chip hands out its fetched file, and nothing before it is fetched.
    auto fetched = item ("L1", "Night Drive", true);
    fetched.wavPath = "/music/Moravex Bridge/Night Drive.wav";
    showLoops ({ fetched });
    EXPECT_EQ (list().dragFiles (0, 0), juce::StringArray ("/music/Moravex Bridge/Night Drive.wav"));
    EXPECT_TRUE (list().dragFiles (0, 1).isEmpty());
    fetched.midPath = "   ";
    showLoops ({ fetched });
    EXPECT_TRUE (list().dragFiles (0, 1).isEmpty());
}

TEST_F (LoopListGeometry, TooltipsFollowTheMouse)
{
    const int W = list().getWidth();
    EXPECT_TRUE (list().tooltipAt ({ 10, 10 }).startsWith ("MY LOOPS:"));
    EXPECT_TRUE (list().tooltipAt ({ 210, 10 }).startsWith ("CAPTURES:"));
    EXPECT_TRUE (list().tooltipAt ({ 10, list().getHeight() - 5 }).startsWith ("Drop .mid files"));
    EXPECT_TRUE (list().tooltipAt ({ 10, 150 }).isEmpty());

    showLoops ({ item ("L1", "Night Drive", true) });
    EXPECT_TRUE (list().tooltipAt ({ W - 180, 50 }).startsWith ("WAV:"));
    EXPECT_TRUE (list().tooltipAt ({ W - 90, 50 }).startsWith ("MIDI:"));
    EXPECT_TRUE (list().tooltipAt ({ 50, 50 }).startsWith ("MY LOOPS:"));

    showCaptures (1);
    EXPECT_TRUE (list().tooltipAt ({ W - 180, 50 }).startsWith ("ALL:"));
    EXPECT_TRUE (list().tooltipAt ({ W - 120, 50 }).startsWith ("MIX:"));
    EXPECT_TRUE (list().tooltipAt ({ 50, 50 }).startsWith ("A capture:"));
}

TEST_F (LoopListGeometry, EmptyListsAndRowsAreDrawnInTheirColours)
{
    // Tabs: the current one glows in its colour, the others are wells.
    showCaptures (2);
    auto image = render (list());
    EXPECT_EQ (nearest (image.getPixelAt (250, 15), { bridgeui::gold, bridgeui::well, bridgeui::violet }), 0);
    // CAPTURES chips: ALL gold, MIX teal, MIDI violet (their glowing outlines, left edges).
    const int W = list().getWidth();
    EXPECT_EQ (nearest (image.getPixelAt (W - 182, 64), { bridgeui::gold, bridgeui::teal, bridgeui::violet }), 0);
    EXPECT_EQ (nearest (image.getPixelAt (W - 123, 64), { bridgeui::gold, bridgeui::teal, bridgeui::violet }), 1);
    EXPECT_EQ (nearest (image.getPixelAt (W - 64, 64), { bridgeui::gold, bridgeui::teal, bridgeui::violet }), 2);

    // A fetch under way fills the chip's left part in proportion; the rest stays a well.
    auto loading = item ("L1", "Night Drive", true);
    loading.wavProgress = 0.5f;
    showLoops ({ loading });
    EXPECT_EQ (list().chipLabel (0, 0), utf8 ("…"));
    EXPECT_EQ (list().chipLabel (0, 1), "GET MIDI");
    image = render (list());
    const auto filled = image.getPixelAt (W - 184 + 20, 59);
    const auto unfilled = image.getPixelAt (W - 184 + 62, 59);
    EXPECT_GT (filled.getGreen(), unfilled.getGreen() + 20);
    EXPECT_LE (colourDistance (unfilled, bridgeui::well), 6);
}

TEST_F (LoopListGeometry, DropOverlayCoversTheListUntilTheDragLeaves)
{
    const auto before = render (list());
    list().fileDragEnter ({ "/tmp/a.mid" }, 10, 10);
    const auto during = render (list());
    // The dashed outline runs along x = 3, two pixels wide; the centre is the night fill.
    int violetPixels = 0;
    for (int y = 10; y < list().getHeight() - 10; ++y)
        violetPixels += colourDistance (during.getPixelAt (3, y), bridgeui::violet) < 60 ? 1 : 0;
    EXPECT_GT (violetPixels, 100); // dashes of 10 with gaps of 7: about 10/17 of the edge
    EXPECT_LT (violetPixels, list().getHeight() - 40);
    EXPECT_GT (colourDistance (during.getPixelAt (40, 150), before.getPixelAt (40, 150)) + colourDistance (during.getPixelAt (3, 100), before.getPixelAt (3, 100)) + colourDistance (during.getPixelAt (3, 110), before.getPixelAt (3, 110)), 40);

    list().fileDragExit ({ "/tmp/a.mid" });
    EXPECT_FALSE (list().dragOver);
    EXPECT_EQ (render (list()).getPixelAt (4, 100), before.getPixelAt (4, 100));
}

//==============================================================================
// Drops: what the list takes, and what it says.
TEST_F (LoopListGeometry, DropsAreRefusedBackAndCountedWhenNotConnected)
{
    DropFolder drop;
    const auto good = drop.file ("Riff.mid", DropFolder::midiBytes());
    const auto text = drop.file ("notes.txt", DropFolder::midiBytes());

    // Files the list handed out itself are not taken back: fetched items and captures.
    const auto fetched = processor->connection.getFetchFolder().getChildFile ("Night Drive.mid").getFullPathName();
    const auto captured = processor->recorder.folder().getChildFile ("Capture 1 - 8 bars").getChildFile ("Notes.mid").getFullPathName();
    EXPECT_TRUE (list().isInterestedInFileDrag ({ good }));
    EXPECT_TRUE (list().isInterestedInFileDrag ({ text, good }));
    EXPECT_FALSE (list().isInterestedInFileDrag ({ text }));
    EXPECT_FALSE (list().isInterestedInFileDrag ({ fetched }));
    EXPECT_FALSE (list().isInterestedInFileDrag ({ captured }));
    EXPECT_TRUE (list().isInterestedInFileDrag ({ drop.folder.getChildFile ("Song.MIDI").getFullPathName() }));
    EXPECT_TRUE (list().isInterestedInFileDrag ({ drop.folder.getChildFile ("Song.smf").getFullPathName() }));

    list().fileDragEnter ({ good }, 0, 0);
    list().filesDropped ({ good }, 0, 0);
    EXPECT_FALSE (list().dragOver);
    EXPECT_EQ (list().message, "Connect your phone first");
    EXPECT_EQ (list().tab, LoopList::myLoopsTab);

    // The message lives four seconds.
    list().messageTime = juce::Time::getMillisecondCounter() - 4001;
    list().update();
    EXPECT_TRUE (list().message.isEmpty());
}

// A fetch that ends without a file says why in the hint line, once, and the chip is idle.
TEST_F (LoopListGeometry, AFailedFetchIsToldInTheHintLine)
{
    showLoops ({ item ("7", "Bass", false) });
    setState (*processor, State::Connected);
    processor->connection.fetch ("7", false);
    const std::string announce = R"({"id": "7", "kind": "wav", "name": "Bass.wav", "size": 0})";
    processor->connection.handleFrame (static_cast<uint8_t> (mvxbridge::MessageType::FileStart), reinterpret_cast<const uint8_t*> (announce.data()), announce.size());

    list().update();
    EXPECT_EQ (list().message, "Couldn't fetch Bass.wav: the phone sent an empty file");
    EXPECT_EQ (list().chipLabel (0, 0), "GET WAV");

    // Told once: the hint goes back to normal when the text has had its time.
    list().messageTime = juce::Time::getMillisecondCounter() - 4001;
    list().update();
    EXPECT_TRUE (list().message.isEmpty());
}

using LoopListPhone = ListFixture;

TEST_F (LoopListPhone, FetchesOnClickAndDropsReachThePhone)
{
    linktest::PhoneSimProcess sim;
    auto& p = *processor;
    auto& list = editor->library;
    const auto home = juce::File::getSpecialLocation (juce::File::tempDirectory).getNonexistentChildFile ("mvx-fetched", "");
    p.connection.setFetchFolder (home);
    p.connection.connect (sim.phone());
    ASSERT_TRUE (eventuallyWithMessages ([&]
                                         {
                                             list.update();
                                             return list.shownLoops.size() >= 3; },
                                         10.0));

    // Night Drive (L1) has notes, Dust (L3) has none.
    const auto rowOf = [&] (const std::string& id)
    {
        for (size_t i = 0; i < list.shownLoops.size(); ++i)
            if (list.shownLoops[i].id == id)
                return static_cast<int> (i);
        return -1;
    };
    const int l1 = rowOf ("L1"), l3 = rowOf ("L3");
    ASSERT_GE (l1, 0);
    ASSERT_GE (l3, 0);
    EXPECT_EQ (list.numChips (l3), 1);
    EXPECT_EQ (list.chipLabel (l1, 0), "GET WAV");

    // GET WAV: "…" at the next update, clicks while it loads ask nothing more, "⇢ WAV" once
    // the file is there, and clicks then do nothing.
    const auto wavChip = list.chipArea (l1, 0).getCentre();
    list.mouseDown (mouseAt (list, wavChip.x, wavChip.y));
    list.update();
    EXPECT_EQ (list.chipLabel (l1, 0), utf8 ("…"));
    list.mouseDown (mouseAt (list, wavChip.x, wavChip.y));
    ASSERT_TRUE (eventuallyWithMessages ([&]
                                         {
                                             list.update();
                                             return list.chipLabel (l1, 0) == utf8 ("⇢ WAV"); },
                                         10.0));
    list.mouseDown (mouseAt (list, wavChip.x, wavChip.y));
    const auto path = list.shownLoops[static_cast<size_t> (l1)].wavPath;
    EXPECT_TRUE (juce::File (path).existsAsFile());
    EXPECT_EQ (list.dragFiles (l1, 0), juce::StringArray (juce::String (path)));

    // A click where Dust's MIDI chip would be fetches nothing.
    const auto emptySlot = list.chipArea (l3, 1).getCentre();
    list.mouseDown (mouseAt (list, emptySlot.x, emptySlot.y));

    juce::MessageManager::getInstance()->runDispatchLoopUntil (300);
    const auto fetches = sim.received ("FetchRequest");
    ASSERT_EQ (fetches.size(), 1u);

    // Two MIDI files and a text file: two added. Then one of them empty: one added, one skipped.
    DropFolder drop;
    const auto a = drop.file ("Riff A.mid", DropFolder::midiBytes());
    const auto b = drop.file ("Riff B.mid", DropFolder::midiBytes());
    const auto txt = drop.file ("readme.txt", DropFolder::midiBytes());
    list.filesDropped ({ a, b, txt }, 0, 0);
    EXPECT_EQ (list.message, "Added 2 files to My MIDI");
    EXPECT_EQ (list.tab, LoopList::myMidiTab);

    const auto empty = drop.file ("Empty.mid", {});
    list.filesDropped ({ a, empty }, 0, 0);
    EXPECT_EQ (list.message, "Added Riff A.mid to My MIDI (1 skipped)");

    const auto notMidi = drop.file ("Fake.mid", juce::MemoryBlock ("RIFF0000000000000000", 20));
    list.filesDropped ({ notMidi, txt }, 0, 0);
    EXPECT_EQ (list.message, "That isn't a MIDI file");

    ASSERT_TRUE (eventually ([&]
                             { return sim.received ("MidiUpload").size() == 3; },
                             5.0));
    EXPECT_EQ (sim.stored ("upload-1.mid"), DropFolder::midiBytes());
    EXPECT_EQ (sim.stored ("upload-3.mid"), DropFolder::midiBytes());

    p.connection.disconnect();
    home.deleteRecursively();
}

//==============================================================================
using CapturePanelTests = ListFixture;

TEST_F (CapturePanelTests, ButtonsAndTextAreaAtEachSize)
{
    auto& panel = editor->capturePanel;
    ASSERT_EQ (panel.getBounds(), juce::Rectangle<int> (596, 585, 364, 129));

    struct Case
    {
        int W, H;
        juce::Rectangle<int> buttons[3];
        juce::Rectangle<int> text;
    };
    const Case cases[] = {
        { 344, 129, { { 0, 40, 109, 36 }, { 117, 40, 109, 36 }, { 234, 40, 109, 36 } }, { 0, 84, 344, 45 } },
        { 400, 129, { { 0, 40, 128, 36 }, { 136, 40, 128, 36 }, { 272, 40, 128, 36 } }, { 0, 84, 400, 45 } },
        { 344, 60, { { 0, 40, 109, 20 }, { 117, 40, 109, 20 }, { 234, 40, 109, 20 } }, { 0, 68, 344, 0 } },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (juce::String (c.W) + " x " + juce::String (c.H));
        panel.setSize (c.W, c.H);
        for (int i = 0; i < 3; ++i)
            EXPECT_EQ (panel.buttonArea (i), c.buttons[i]);
        EXPECT_EQ (panel.textArea(), c.text);
    }

    panel.setSize (400, 129);
    EXPECT_EQ (panel.buttonAt ({ 130, 50 }), -1); // in the gap
    EXPECT_EQ (panel.buttonAt ({ 136, 40 }), 1);
    EXPECT_EQ (panel.buttonAt ({ 399, 75 }), 2);
    EXPECT_EQ (panel.buttonAt ({ 50, 39 }), -1);
    EXPECT_TRUE (panel.tooltipAt ({ 140, 50 }).startsWith ("Save the last 8 bars"));
    EXPECT_TRUE (panel.tooltipAt ({ 130, 50 }).startsWith ("04 CAPTURE:"));
}

TEST_F (CapturePanelTests, ClicksNeedAConnectionAndNoSaveUnderWay)
{
    auto& panel = editor->capturePanel;
    const auto click = [&]
    { panel.mouseDown (mouseAt (panel, 150, 50)); };

    click(); // not connected: nothing, not even a message
    EXPECT_TRUE (panel.message.isEmpty());
    EXPECT_EQ (panel.shownText(), "Connect your phone to capture what it plays.");

    setState (*processor, State::Connected);
    processor->recorder.busy = true;
    click();
    EXPECT_TRUE (panel.message.isEmpty());
    EXPECT_EQ (panel.shownText(), utf8 ("Saving…"));
    EXPECT_EQ (panel.shownColour (0), bridgeui::gold);
    processor->recorder.busy = false;

    // Connected with nothing recorded: the recorder's own answer, in gold, and nothing pending.
    click();
    EXPECT_EQ (panel.message, "Nothing played yet");
    EXPECT_TRUE (panel.isError);
    EXPECT_EQ (panel.pendingVersion, -1);
    EXPECT_EQ (panel.shownColour (juce::Time::getMillisecondCounter()), bridgeui::gold);
}

TEST_F (CapturePanelTests, ResultPollShowsNewsOnlyAndSwitchesTheListOnSuccess)
{
    auto& panel = editor->capturePanel;
    auto& recorder = processor->recorder;
    const auto finish = [&] (const char* result)
    {
        const std::lock_guard<std::mutex> lock (recorder.listLock);
        recorder.lastResult = utf8 (result);
        ++recorder.listVersion;
    };

    // A capture that finished before the window opened is old news.
    finish ("Captured 8 bars at 120 BPM: Mix, Drums, Notes");
    editor->tick();
    EXPECT_TRUE (panel.message.isEmpty());
    EXPECT_EQ (list().tab, LoopList::myLoopsTab);

    // A failure shows in gold and leaves the list where it is.
    panel.pendingVersion = recorder.listVersion.load();
    finish ("Couldn't write to /music/Captures");
    editor->tick();
    EXPECT_EQ (panel.message, "Couldn't write to /music/Captures");
    EXPECT_TRUE (panel.isError);
    EXPECT_EQ (panel.pendingVersion, -1);
    EXPECT_EQ (list().tab, LoopList::myLoopsTab);

    // The same text again, with nothing pending, is not shown again.
    panel.message.clear();
    finish ("Couldn't write to /music/Captures");
    editor->tick();
    EXPECT_TRUE (panel.message.isEmpty());

    // A success: teal fading to the text colour over 900 ms, and the list shows CAPTURES.
    panel.pendingVersion = recorder.listVersion.load();
    finish ("Captured 4 bars at 120 BPM: Mix, Drums, Notes");
    editor->tick();
    EXPECT_FALSE (panel.isError);
    EXPECT_EQ (list().tab, LoopList::capturesTab);
    EXPECT_EQ (panel.shownColour (panel.messageTime), bridgeui::teal);
    EXPECT_EQ (panel.shownColour (panel.messageTime + 900), bridgeui::text);
    EXPECT_EQ (panel.shownColour (panel.messageTime + 450), bridgeui::teal.interpolatedWith (bridgeui::text, 0.5f));
}
