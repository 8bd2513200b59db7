#include "PluginEditor.h"

#include "BinaryData.h"
#include "plugin/PluginProcessor.h"

#include <algorithm>
#include <cmath>

using namespace bridgeui;

namespace
{
juce::String utf8 (const char* s)
{
    return juce::String::fromUTF8 (s);
}

const char* const phoneTip = "The phone to play. USB cable is the steadiest; Wi-Fi works when the phone and Mac are on the same network. Not listed? Open Moravex on the phone: Menu > DAW Bridge > Moravex Bridge > On.";
const char* const latencyTip = "How far behind the phone the Bridge plays, to ride out hiccups in the connection. Lower feels tighter; raise it if you hear dropouts (DROPOUTS under LANES goes up).";

constexpr int headerWidthMargin = 40;

juce::String connectionName (const mvxbridge::Connection& connection)
{
    const std::lock_guard<std::mutex> lock (connection.stateLock);
    return connection.displayName;
}

bool isActive (int state)
{
    return state == mvxbridge::Connection::Connecting || state == mvxbridge::Connection::Connected;
}
} // namespace

//==============================================================================
namespace bridgeui
{
StatusLine statusLine (int state, bool live, bool audioRunning, bool phonesFound, const juce::String& displayName, const juce::String& statusText, const juce::String& phoneInUse)
{
    // Not connecting because another instance plays that phone: say so rather than that it
    // can't be reached or should be picked.
    if ((state == mvxbridge::Connection::Idle || state == mvxbridge::Connection::Failed) && phoneInUse.isNotEmpty())
        return { phoneInUse + " is in use by another Moravex Bridge in this DAW", gold };

    switch (state)
    {
        case mvxbridge::Connection::Connecting:
            return { "Connecting to " + displayName + utf8 ("…"), gold };
        case mvxbridge::Connection::Connected:
            if (! audioRunning)
                return { "Connected to " + displayName + utf8 (" · no audio is being processed"), gold };
            if (live)
                return { utf8 ("LIVE  ·  ") + displayName, teal };
            return { "Connected to " + displayName + utf8 (" · buffering"), gold };
        case mvxbridge::Connection::Refused:
            return { statusText, gold };
        case mvxbridge::Connection::Failed:
            return { statusText + utf8 (" · trying again"), red };
        default:
            break;
    }

    if (! phonesFound)
        return { utf8 ("Open Moravex on your phone: Menu → DAW Bridge → Moravex Bridge → On"), faint };
    return { "Pick your phone below", faint };
}

juce::Colour transportColour (bool following, bool playing)
{
    return ! following ? faint : (playing ? teal : gold);
}

juce::String transportLine (bool following, bool playing, double beat)
{
    if (! following)
        return "PHONE KEEPS ITS OWN TEMPO";
    if (! playing)
        return utf8 ("STOPPED  ·  PHONE FOLLOWS");

    // Four quarter notes to the bar, whatever the host's time signature; floor keeps the
    // count going the right way before zero.
    const auto bar = static_cast<int64_t> (std::floor (beat / 4.0));
    const auto beatInBar = static_cast<int64_t> (std::floor (beat - 4.0 * static_cast<double> (bar)));
    return "BAR " + juce::String (bar + 1) + "." + juce::String (beatInBar + 1) + utf8 ("  ·  PHONE FOLLOWS");
}

float meterFraction (float level)
{
    return std::max (0.12f, std::min (1.0f, 1.3f * std::sqrt (std::max (level, 0.0f))));
}

bool samePhone (const mvxbridge::Phone& a, const mvxbridge::Phone& b)
{
    if (a.usbDevice >= 0 && b.usbDevice >= 0)
        return a.usbDevice == b.usbDevice;
    if (a.usbDevice < 0 && b.usbDevice < 0)
        return a.name == b.name;
    return false;
}
} // namespace bridgeui

//==============================================================================
BridgeEditor::BridgeEditor (BridgeProcessor& p)
    : juce::AudioProcessorEditor (p)
    , processor (p)
    , library (p)
    , lanes (p)
    , capturePanel (p)
{
    setLookAndFeel (&look);
    logo = juce::ImageCache::getFromMemory (BinaryData::logo_png, BinaryData::logo_pngSize);

    addAndMakeVisible (library);
    addAndMakeVisible (lanes);
    addAndMakeVisible (capturePanel);
    capturePanel.onCaptured = [this]
    {
        if (library.tab == LoopList::capturesTab)
            return;
        library.showTab (LoopList::capturesTab);
    };
    lanes.onHelp = [this]
    {
        help.setVisible (true);
        help.toFront (true);
    };

    const auto setUpButton = [this] (juce::TextButton& button, const char* label, juce::Colour accent, const char* tip, std::function<void()> onClick)
    {
        button.setButtonText (utf8 (label));
        button.setColour (juce::TextButton::textColourOffId, accent);
        button.setTooltip (utf8 (tip));
        button.onClick = std::move (onClick);
        addAndMakeVisible (button);
    };
    setUpButton (refreshButton, "↻ REFRESH", violet, "Ask the phone for its My Loops and My MIDI again, after you've made or imported something new.", [this]
                 { refreshClicked(); });
    setUpButton (saveButton, "SAVE PHONE'S SET TO PROJECT", teal, "Save what's loaded on the phone into this DAW project, so you can bring it back later.", [this]
                 { saveClicked(); });
    setUpButton (loadButton, "LOAD SET ON PHONE", teal, "Load the set saved in this project back onto the phone.", [this]
                 { loadClicked(); });

    const auto setUpLabel = [this] (juce::Label& label, const char* caption, const char* tip)
    {
        label.setText (caption, juce::dontSendNotification);
        label.setFont (orbitron (10.0f, false));
        label.setColour (juce::Label::textColourId, dim);
        label.setBorderSize (juce::BorderSize<int> (0));
        label.setTooltip (utf8 (tip));
        addAndMakeVisible (label);
    };
    setUpLabel (phoneLabel, "PHONE", phoneTip);
    setUpLabel (latencyLabel, "LATENCY", latencyTip);

    phoneBox.setTextWhenNothingSelected (utf8 ("Looking for Moravex…"));
    phoneBox.setTooltip (utf8 (phoneTip));
    phoneBox.onChange = [this]
    { phoneChosen(); };
    addAndMakeVisible (phoneBox);

    latencyBox.addItem (utf8 ("Low · 30 ms"), 1);
    latencyBox.addItem (utf8 ("Normal · 60 ms"), 2);
    latencyBox.addItem (utf8 ("Safe · 120 ms (busy Wi-Fi)"), 3);
    latencyBox.setSelectedId (processor.latencyIndex + 1, juce::dontSendNotification);
    latencyBox.setTooltip (utf8 (latencyTip));
    latencyBox.onChange = [this]
    { latencyChosen(); };
    addAndMakeVisible (latencyBox);

    followToggle.setButtonText ("Follow the DAW: tempo, bar line, play / stop");
    followToggle.setToggleState (processor.followTransport.load(), juce::dontSendNotification);
    followToggle.setTooltip ("On: the phone takes your DAW's tempo, lines up with its bar lines, and plays and stops when you press play and stop. Off: the phone keeps its own tempo and transport.");
    followToggle.onClick = [this]
    { followClicked(); };
    addAndMakeVisible (followToggle);

    midiNote.setText (utf8 ("MIDI into this track plays Moravex (loops ch 1–4, drums ch 10, one shots ch 5, effects ch 6). The phone's notes come out of it: the MIDI chips in LANES."), juce::dontSendNotification);
    midiNote.setFont (monoFont (13.0f));
    midiNote.setColour (juce::Label::textColourId, faint);
    midiNote.setJustificationType (juce::Justification::topLeft);
    midiNote.setBorderSize (juce::BorderSize<int> (0));
    midiNote.setTooltip ("Send MIDI to this track to play Moravex from the DAW: channels 1-4 the loop lines, 10 the drums, 5 the one shots, 6 the effects.");
    addAndMakeVisible (midiNote);

    addressField.onConnect = [this] (const juce::String& typed)
    { addressTyped (typed); };
    addressField.onCancel = [this]
    { closeAddressField(); };
    addChildComponent (addressField);

    // The help covers the whole window, on top, until its GOT IT hides it.
    help.setOpaque (true);
    help.setAlwaysOnTop (true);
    addChildComponent (help);

    // The mouse over any part of the window brings the tooltips.
    addMouseListener (this, true);

    setSize (1000, 744);
    refreshPhones();
}

BridgeEditor::~BridgeEditor()
{
    removeMouseListener (this);
    setLookAndFeel (nullptr);
}

//==============================================================================
void BridgeEditor::resized()
{
    const int W = getWidth(), H = getHeight();
    const int CW = std::max (0, W - 40), CH = std::max (0, H - 154);

    const int LW = std::min (540, CW);
    const int G = std::min (16, CW - LW);
    const int RW = CW - LW - G;
    const int rx = 20 + LW + G;

    const int h1 = std::min (266, CH);
    const int leftGap = std::min (14, CH - h1);
    connectionArea = { 20, 136, LW, h1 };
    lanesArea = { 20, 136 + h1 + leftGap, LW, CH - h1 - leftGap };

    const int ch = std::min (150, CH);
    const int rightGap = std::min (14, CH - ch);
    captureArea = { rx, 136 + CH - ch, RW, ch };
    libraryArea = { rx, 136, RW, CH - ch - rightGap };

    // Panel 01: rows from y = 186, each no taller than the row budget still left.
    const int iw = std::max (0, LW - 40);
    int budget = std::max (0, h1 - 64);
    int y = 186;
    const auto row = [&] (int height)
    {
        const int taken = std::min (height, budget);
        budget -= taken;
        return taken;
    };

    const int labelW = std::min (84, iw);
    int rh = row (36);
    phoneLabel.setBounds (40, y, labelW, rh);
    phoneBox.setBounds (40 + labelW, y, iw - labelW, rh);
    y += rh + 8;

    rh = row (36);
    latencyLabel.setBounds (40, y, labelW, rh);
    latencyBox.setBounds (40 + labelW, y, std::min (280, iw - labelW), rh);
    const int addressTop = y, addressRow = rh;
    y += rh + 12;

    rh = row (28);
    followToggle.setBounds (40, y, iw, rh);
    y += rh + 4;

    rh = row (34);
    midiNote.setBounds (96, y, std::max (iw, 56) - 56, rh);
    addressField.setBounds (40, addressTop, iw, y + rh - addressTop);
    addressField.layOut (labelW, addressRow, y - addressTop, rh);
    y += rh + 6;

    rh = row (42);
    const int saveW = iw * 3 / 5;
    const int buttonGap = std::min (8, iw - saveW);
    saveButton.setBounds (40, y, saveW, rh);
    loadButton.setBounds (40 + saveW + buttonGap, y, iw - saveW - buttonGap, rh);

    lanes.setBounds (40, lanesArea.getY() + 9, std::max (LW, 40) - 40, std::max (lanesArea.getHeight(), 21) - 21);

    capturePanel.setBounds (captureArea.getX() + 20, captureArea.getY() + 9, std::max (RW, 40) - 40, std::max (captureArea.getHeight(), 21) - 21);

    // Panel 02: the refresh button at the top right, the list below it.
    const int iw2 = std::max (RW, 40) - 40;
    const int ih2 = std::max (libraryArea.getHeight(), 27) - 27;
    const int bh = std::min (32, ih2);
    const int refreshW = std::min (128, iw2);
    refreshButton.setBounds (libraryArea.getX() + 20 + iw2 - refreshW, 145, refreshW, bh);
    const int listGap = std::min (10, ih2 - bh);
    library.setBounds (libraryArea.getX() + 20, 145 + bh + listGap, iw2, ih2 - bh - listGap);

    backgroundCache = {};
    help.setBounds (0, 0, W, H);
}

//==============================================================================
void BridgeEditor::onVBlank()
{
    // Displays refresh 60 to 144 times a second (Linux falls back to 100 when it doesn't know):
    // a tick on the first refresh once 50 ms have gone, give or take a few for the jitter.
    const auto now = juce::Time::getMillisecondCounter();
    if (now - lastTick < tickMs - 5)
        return;
    lastTick = now;
    tick();
}

void BridgeEditor::mouseEnter (const juce::MouseEvent&)
{
    if (! tooltipWindow.has_value())
        tooltipWindow.emplace (this, 600);
}

void BridgeEditor::mouseExit (const juce::MouseEvent& e)
{
    if (! tooltipWindow.has_value() || getScreenBounds().contains (e.getScreenPosition()))
        return;

    // Not from inside the event: the tooltip window may be the component the mouse just left.
    juce::MessageManager::callAsync ([editor = juce::Component::SafePointer<BridgeEditor> (this)]
                                     {
                                         if (editor != nullptr && ! editor->isMouseOver (true))
                                             editor->tooltipWindow.reset(); });
}

void BridgeEditor::tick()
{
    ++frameCount;
    refreshPhones();

    library.update();

    // A project load may change the settings while the window is open.
    followToggle.setToggleState (processor.followTransport.load(), juce::dontSendNotification);
    if (! latencyBox.isPopupActive())
        latencyBox.setSelectedId (processor.latencyIndex + 1, juce::dontSendNotification);

    const int st = processor.connection.state.load();
    const bool connected = st == mvxbridge::Connection::Connected;
    saveButton.setEnabled (connected);
    loadButton.setEnabled (connected && processor.scene.isNotEmpty());

    // The processor keeps plain block peaks; the meters fall back here, about 28 dB a second.
    for (int i = 0; i < LanePanel::numRows; ++i)
        lanes.meters[i] = std::max (lanes.meters[i] * 0.85f, processor.levels[i].load());

    capturePanel.pollCaptureResult();

    // The routing help covers everything: nothing under it needs painting.
    if (help.isVisible())
        return;

    lanes.refresh();
    capturePanel.refresh();
    refreshHeader();
}

void BridgeEditor::refreshPhones()
{
    auto list = processor.discovery.phones();
    auto& connection = processor.connection;
    const int st = connection.state.load();
    const bool active = isActive (st);
    const auto current = active ? connection.phone() : mvxbridge::Phone();

    // The phone in use stays listed even when discovery loses sight of it.
    if (active && std::none_of (list.begin(), list.end(), [&] (const auto& p)
                                { return samePhone (p, current); }))
        list.push_back (current);

    juce::StringArray texts;
    const auto name = connectionName (connection);
    for (const auto& phone : list)
    {
        if (phone.byAddress)
        {
            // Named by the address until the phone's Welcome names it.
            const bool named = st == mvxbridge::Connection::Connected && samePhone (phone, current);
            texts.add ((named ? name : juce::String::fromUTF8 (phone.name.c_str())) + utf8 ("  ·  by address"));
            continue;
        }
        if (phone.usbDevice < 0)
        {
            texts.add (juce::String::fromUTF8 (phone.name.c_str()) + utf8 ("  ·  Wi-Fi"));
            continue;
        }

        juce::String base ("iPhone");
        if (st == mvxbridge::Connection::Connected && samePhone (phone, current))
            base = name.contains (" (USB)") ? name.upToLastOccurrenceOf (" (USB)", false, false) : name;
        texts.add (base + utf8 ("  ·  USB cable"));
    }

    int sel = 0;
    if (active)
    {
        for (size_t i = 0; i < list.size() && sel == 0; ++i)
            if (samePhone (list[i], current))
                sel = static_cast<int> (i) + 1;
    }
    else
    {
        const auto wanted = processor.phoneName.toStdString();
        for (size_t i = 0; i < list.size() && sel == 0; ++i)
            if (list[i].name == wanted)
                sel = static_cast<int> (i) + 1;
        if (sel == 0 && wanted.empty() && list.size() == 1)
            sel = 1;
    }

    // Unchanged: leave the picker alone. While its popup is open it is never rebuilt: the
    // popup's item ids stand for the phones listed when it opened.
    const bool built = phoneBox.indexOfItemId (addressItemId) >= 0;
    if ((built && texts == phoneItems && phoneBox.getSelectedId() == sel) || phoneBox.isPopupActive())
        return;

    pickerPhones = std::move (list);
    phoneItems = texts;
    phoneBox.clear (juce::dontSendNotification);
    for (int i = 0; i < texts.size(); ++i)
        if (texts[i].isNotEmpty())
            phoneBox.addItem (texts[i], i + 1);
    if (! texts.isEmpty())
        phoneBox.addSeparator();
    phoneBox.addItem (utf8 ("Connect by address…"), addressItemId);
    phoneBox.setSelectedId (sel, juce::dontSendNotification);
}

void BridgeEditor::openAddressField()
{
    latencyLabel.setVisible (false);
    latencyBox.setVisible (false);
    midiNote.setVisible (false);
    addressField.open();
}

void BridgeEditor::closeAddressField()
{
    addressField.setVisible (false);
    latencyLabel.setVisible (true);
    latencyBox.setVisible (true);
    midiNote.setVisible (true);
}

void BridgeEditor::addressTyped (const juce::String& typed)
{
    const auto problem = processor.connectToAddress (typed);
    if (problem.isNotEmpty())
    {
        addressField.showProblem (problem);
        return;
    }
    closeAddressField();
    refreshPhones();
}

//==============================================================================
void BridgeEditor::phoneChosen()
{
    const int id = phoneBox.getSelectedId();
    if (id == addressItemId)
    {
        // The item opens the field; the picker goes back to showing the phone in use.
        phoneItems.clear();
        refreshPhones();
        openAddressField();
        return;
    }
    if (id < 1 || id > static_cast<int> (pickerPhones.size()))
        return;

    const auto phone = pickerPhones[static_cast<size_t> (id - 1)];
    auto& connection = processor.connection;
    if (isActive (connection.state.load()) && samePhone (phone, connection.phone()))
        return;

    processor.phoneName = juce::String::fromUTF8 (phone.name.c_str());
    processor.phoneAddress = {};
    connection.connect (phone);
}

void BridgeEditor::latencyChosen()
{
    const int i = latencyBox.getSelectedId() - 1;
    if (i < 0 || i >= static_cast<int> (BridgeProcessor::latencySeconds.size()))
        return;

    const double seconds = BridgeProcessor::latencySeconds[static_cast<size_t> (i)];
    processor.latencyIndex = i;
    processor.stream.targetLatencySeconds = std::min (seconds, 0.5);
    processor.setLatencySamples (static_cast<int> (std::lround (seconds * processor.hostSampleRate)));
    processor.updateHostDisplay (juce::AudioProcessor::ChangeDetails().withLatencyChanged (true));
}

void BridgeEditor::followClicked()
{
    processor.followTransport = followToggle.getToggleState();
    processor.updateHostDisplay (juce::AudioProcessor::ChangeDetails().withNonParameterStateChanged (true));
}

void BridgeEditor::refreshClicked()
{
    if (processor.connection.state.load() == mvxbridge::Connection::Connected)
        requestSent (processor.connection.sendMessage (mvxbridge::MessageType::LibraryRequest, {}));
}

void BridgeEditor::saveClicked()
{
    // The processor's timer takes over the phone's answer once sceneVersion moves on.
    processor.sceneRequest = processor.connection.sceneVersion.load();
    if (processor.connection.state.load() == mvxbridge::Connection::Connected)
        requestSent (processor.connection.sendMessage (mvxbridge::MessageType::SceneRequest, {}));
}

void BridgeEditor::loadClicked()
{
    if (processor.connection.state.load() == mvxbridge::Connection::Connected && processor.scene.isNotEmpty())
    {
        const auto payload = processor.scene.toStdString();
        requestSent (processor.connection.sendMessage (mvxbridge::MessageType::SceneLoad, payload));
    }
}

bool BridgeEditor::requestSent (bool sent)
{
    // The phone isn't taking what we send (its queue here is full): the user learns that the
    // click did nothing rather than waiting for an answer.
    if (! sent)
    {
        library.message = utf8 ("The phone isn't taking requests right now");
        library.messageTime = juce::Time::getMillisecondCounter();
        library.repaint();
    }
    return sent;
}

//==============================================================================
BridgeEditor::Frames BridgeEditor::framesFor (const HeaderShown& h)
{
    return { h.statusColour, h.tempo.isNotEmpty(), h.following, h.playing };
}

void BridgeEditor::renderBackground (float scale, const Frames& frames)
{
    const int W = getWidth(), H = getHeight();
    backgroundCache = juce::Image (juce::Image::ARGB, std::max (1, juce::roundToInt (static_cast<float> (W) * scale)), std::max (1, juce::roundToInt (static_cast<float> (H) * scale)), true);
    juce::Graphics g (backgroundCache);
    g.addTransform (juce::AffineTransform::scale (scale));
    const auto w = static_cast<float> (W), h = static_cast<float> (H);

    g.fillAll (night);
    g.setGradientFill (juce::ColourGradient (violet.withAlpha (static_cast<juce::uint8> (0x33)), w / 2.0f, -60.0f, violet.withAlpha (static_cast<juce::uint8> (0)), w / 2.0f, 340.0f, true));
    g.fillAll();
    g.setGradientFill (juce::ColourGradient (teal.withAlpha (static_cast<juce::uint8> (0)), 0.0f, h - 260.0f, teal.withAlpha (static_cast<juce::uint8> (0x0f)), 0.0f, h, false));
    g.fillAll();

    for (int x = 0; x < W; x += 22)
    {
        g.setColour (violet.withAlpha (static_cast<juce::uint8> (x % 110 == 0 ? 0x12 : 0x08)));
        g.fillRect (x, 0, 1, H);
    }
    for (int y = 0; y < H; y += 22)
    {
        g.setColour (violet.withAlpha (static_cast<juce::uint8> (y % 110 == 0 ? 0x12 : 0x08)));
        g.fillRect (0, y, W, 1);
    }

    drawPanel (g, connectionArea, teal, "01", "CONNECTION");
    drawPanel (g, libraryArea, violet, "02", "FROM THE PHONE");
    drawPanel (g, lanesArea, orange, "03", "LANES");
    drawPanel (g, captureArea, gold, "04", "CAPTURE");

    // The logo never changes: drawn here once, its glowing text costs nothing per frame.
    paintLogo (g);
    paintFrames (g, frames);
    backgroundFrames = frames;
}

void BridgeEditor::paintFrames (juce::Graphics& g, const Frames& frames)
{
    const int hw = std::max (0, getWidth() - headerWidthMargin);
    g.setColour (well);
    g.fillRoundedRectangle (20.0f, 88.0f, static_cast<float> (hw), 38.0f, 19.0f);
    glowOutline (g, { 20.5f, 88.5f, static_cast<float> (std::max (0, hw - 1)), 37.0f }, 19.0f, frames.status, 0.35f);

    if (! frames.transport)
        return;
    const auto x = static_cast<float> (transportArea().getX() + 8);
    g.setColour (well);
    g.fillRoundedRectangle (x, 20.0f, 200.0f, 52.0f, 10.0f);
    glowOutline (g, { x + 0.5f, 20.5f, 199.0f, 51.0f }, 10.0f, transportColour (frames.following, frames.playing), frames.playing ? 0.9f : 0.4f);
}

void BridgeEditor::paint (juce::Graphics& g)
{
    // Cached in the display's own pixels, so a 2x screen gets a sharp background.
    const float scale = std::max (1.0f, g.getInternalContext().getPhysicalPixelScaleFactor());
    const int cacheW = std::max (1, juce::roundToInt (static_cast<float> (getWidth()) * scale));
    const int cacheH = std::max (1, juce::roundToInt (static_cast<float> (getHeight()) * scale));
    const auto header = headerNow();
    const auto frames = framesFor (header);
    if (backgroundCache.isNull() || backgroundCache.getWidth() != cacheW || backgroundCache.getHeight() != cacheH || ! (frames == backgroundFrames))
        renderBackground (scale, frames);
    if (cacheW == std::max (1, getWidth()))
    {
        // Filled in as a rectangle rather than drawn as an image: the renderer copies each of the
        // paint's rectangles, where an image is first made into a shape and cut to all of them,
        // line by line, which for a tick's few scattered parts costs more than the copy itself.
        const auto part = g.getClipBounds().getIntersection (backgroundCache.getBounds());
        if (! part.isEmpty())
        {
            const juce::Graphics::ScopedSaveState saved (g);
            g.setFillType (juce::FillType (backgroundCache, {}));
            g.fillRect (part);
        }
    }
    else
        g.drawImageTransformed (backgroundCache, juce::AffineTransform::scale (1.0f / scale));

    // A paint of the whole header (the host's, after a resize or an uncovering) shows the
    // state of this moment: the next tick compares with that.
    if (g.getClipBounds().contains (juce::Rectangle<int> (0, 0, getWidth(), connectionArea.getY())))
    {
        headerPainted = header;
        headerPaintedValid = true;
    }

    paintTransport (g, header);
    paintStatus (g, header);
}

void BridgeEditor::paintLogo (juce::Graphics& g)
{
    const int hw = std::max (0, getWidth() - headerWidthMargin);
    const int L = std::min (56, hw);

    g.setColour (teal.withAlpha (static_cast<juce::uint8> (0x14)));
    g.fillEllipse (14.0f, 12.0f, static_cast<float> (L + 12), 68.0f);
    g.setColour (violet.withAlpha (static_cast<juce::uint8> (0x29)));
    g.fillEllipse (22.0f, 20.0f, static_cast<float> (std::max (0, L - 4)), 52.0f);
    g.setOpacity (1.0f);
    g.drawImageWithin (logo, 16, 14, L + 8, 64, juce::RectanglePlacement::centred);

    const int gap = std::min (14, hw - L);
    const int tw = std::min (230, hw - L - gap);
    const int tx = 20 + L + gap;
    g.setFont (orbitron (25.0f, true));
    glowText (g, "MORAVEX", juce::Rectangle<int> (tx, 18, tw, 32).toFloat(), juce::Justification::bottomLeft, text, violet, 2.2f, 1.0f);
    g.setFont (orbitron (12.0f, false));
    glowText (g, "B R I D G E", juce::Rectangle<int> (tx, 53, tw, 21).toFloat(), juce::Justification::topLeft, teal, teal, 1.2f, 1.0f);
}

namespace
{
// Where the transport box sits: right of the header, centred in what the logo leaves.
int transportX (int width)
{
    const int hw = std::max (0, width - headerWidthMargin);
    const int L = std::min (56, hw);
    const int gap = std::min (14, hw - L);
    const int tw = std::min (230, hw - L - gap);
    const int rw = std::min (200, hw - L - gap - tw);
    return 20 + hw - rw - (200 - rw) / 2;
}

int headerMeterX (int width)
{
    const int hw = std::max (0, width - headerWidthMargin);
    const int mw = std::min (64, std::max (0, hw - 58));
    return hw + 4 - mw;
}
} // namespace

BridgeEditor::HeaderShown BridgeEditor::headerNow() const
{
    HeaderShown h;
    auto& connection = processor.connection;
    const int st = connection.state.load();
    const bool streamPlaying = processor.stream.playing.load();
    const bool live = st == mvxbridge::Connection::Connected && streamPlaying;

    juce::String name, status;
    {
        const std::lock_guard<std::mutex> lock (connection.stateLock);
        name = connection.displayName;
        status = connection.statusText;
    }
    const bool phonesFound = st == mvxbridge::Connection::Idle && ! processor.discovery.phones().empty();
    const auto line = statusLine (st, live, processor.isAudioRunning(), phonesFound, name, status, processor.phoneInUse);
    h.status = line.text;
    h.statusColour = line.colour;
    h.connected = st == mvxbridge::Connection::Connected;

    // The dot breathes (about 1.26 s a cycle) until sound comes in.
    h.dotAlpha = live ? 1.0f : 0.55f + 0.45f * std::sin (static_cast<float> (frameCount) * 0.25f);

    for (int i = 0; i < LanePanel::numRows; ++i)
        h.meterHeights[static_cast<size_t> (i)] = 18.0f * meterFraction (lanes.meters[i]);
    h.meterLit = streamPlaying;

    const double tempo = processor.hostTempo.load();
    if (tempo > 0.0)
    {
        h.following = processor.followTransport.load();
        h.playing = processor.hostPlaying.load();
        const double beat = processor.hostBeat.load();
        h.tempo = juce::String (tempo, 1) + " BPM";
        h.transport = transportLine (h.following, h.playing, beat);
        // A flash on every beat, gone 0.4 beat later.
        if (h.following && h.playing)
            h.flash = static_cast<float> (std::max (0.0, 1.0 - 2.5 * (beat - std::floor (beat))));
    }
    return h;
}

juce::Rectangle<int> BridgeEditor::statusBarArea() const
{
    return { 16, 84, std::max (0, getWidth() - headerWidthMargin) + 8, 46 };
}

juce::Rectangle<int> BridgeEditor::statusDotArea() const
{
    return { 30, 94, 26, 26 };
}

juce::Rectangle<int> BridgeEditor::headerMeterArea() const
{
    return { headerMeterX (getWidth()) - 2, 95, 11 * LanePanel::numRows + 2, 24 };
}

juce::Rectangle<int> BridgeEditor::transportArea() const
{
    return { transportX (getWidth()) - 8, 12, 216, 68 };
}

juce::Rectangle<int> BridgeEditor::transportFlashArea() const
{
    return { transportX (getWidth()) + 181, 29, 10, 10 };
}

juce::RectangleList<int> BridgeEditor::refreshHeader()
{
    const auto now = headerNow();
    const auto& was = headerPainted;
    juce::RectangleList<int> areas;
    if (! headerPaintedValid || now.status != was.status || now.statusColour != was.statusColour || now.connected != was.connected)
    {
        areas.add (statusBarArea());
    }
    else
    {
        if (now.dotAlpha != was.dotAlpha)
            areas.add (statusDotArea());
        if (now.meterHeights != was.meterHeights || now.meterLit != was.meterLit)
            areas.add (headerMeterArea());
    }
    if (! headerPaintedValid || now.tempo != was.tempo || now.transport != was.transport || now.playing != was.playing
        || now.following != was.following)
        areas.add (transportArea());
    else if (now.flash != was.flash)
        areas.add (transportFlashArea());
    for (const auto& r : areas)
        repaint (r);
    headerPainted = now;
    headerPaintedValid = true;
    return areas;
}

void BridgeEditor::paintTransport (juce::Graphics& g, const HeaderShown& h)
{
    if (h.tempo.isEmpty() || ! g.clipRegionIntersects (transportArea()))
        return;

    const int xi = transportX (getWidth());
    const auto x = static_cast<float> (xi);
    const auto c = transportColour (h.following, h.playing);

    // The box and its glow are in the background.
    g.setColour (c);
    if (h.playing)
    {
        juce::Path triangle;
        triangle.addTriangle (x + 14.0f, 31.0f, x + 14.0f, 43.0f, x + 25.0f, 37.0f);
        g.fillPath (triangle);
    }
    else
    {
        g.fillRoundedRectangle (x + 15.0f, 32.0f, 9.0f, 10.0f, 1.5f);
    }

    g.setFont (orbitron (14.0f, true));
    g.drawText (h.tempo, juce::Rectangle<int> (xi + 34, 26, 154, 22), juce::Justification::centredLeft, true);

    g.setFont (monoFont (12.5f));
    g.setColour (dim);
    g.drawText (h.transport, juce::Rectangle<int> (xi + 12, 48, 176, 18), juce::Justification::centredLeft, true);

    if (h.following && h.playing)
    {
        g.setColour (c.withAlpha (h.flash));
        g.fillEllipse (x + 182.5f, 30.5f, 7.0f, 7.0f);
    }
}

void BridgeEditor::paintStatus (juce::Graphics& g, const HeaderShown& h)
{
    if (! g.clipRegionIntersects (statusBarArea()))
        return;

    // The bar and its glow are in the background. A tick repaints the dot or the meters alone:
    // what lies outside the clip isn't drawn. Each part is drawn clipped to its own rectangle,
    // which it lies within: its shapes are then clipped against that rectangle alone rather
    // than against everything being painted.
    if (g.clipRegionIntersects (statusDotArea()))
    {
        const juce::Graphics::ScopedSaveState saved (g);
        g.reduceClipRegion (statusDotArea());
        g.setColour (h.statusColour.withAlpha (0.3f * h.dotAlpha));
        g.fillEllipse (34.0f, 98.0f, 18.0f, 18.0f);
        g.setColour (h.statusColour.withAlpha (std::max (h.dotAlpha, 0.35f)));
        g.fillEllipse (38.0f, 102.0f, 10.0f, 10.0f);
    }

    const int meterX = headerMeterX (getWidth());
    if (g.clipRegionIntersects (headerMeterArea()))
    {
        const juce::Graphics::ScopedSaveState saved (g);
        g.reduceClipRegion (headerMeterArea());
        for (int i = 0; i < LanePanel::numRows; ++i)
        {
            const auto x = static_cast<float> (meterX + 11 * i);
            g.setColour (bridgeui::line);
            g.fillRoundedRectangle (x, 98.0f, 7.0f, 18.0f, 2.0f);

            const float mh = h.meterHeights[static_cast<size_t> (i)];
            g.setColour (laneColours[static_cast<size_t> (i)].withAlpha (static_cast<juce::uint8> (h.meterLit ? 0xf2 : 0x40)));
            g.fillRoundedRectangle (x, 116.0f - mh, 7.0f, mh, 2.0f);
        }
    }

    const juce::Rectangle<int> textArea (62, 88, std::max (0, meterX - 62), 38);
    if (g.clipRegionIntersects (textArea))
    {
        g.setFont (monoFont (15.0f));
        g.setColour (h.connected ? text : body);
        g.drawText (h.status, textArea, juce::Justification::centredLeft, true);
    }
}

//==============================================================================
juce::String BridgeEditor::getTooltip()
{
    const auto mouse = getLocalPoint (nullptr, juce::Desktop::getInstance().getMainMouseSource().getScreenPosition());
    return tooltipAt (mouse.roundToInt());
}

juce::String BridgeEditor::tooltipAt (juce::Point<int> p) const
{
    const int W = getWidth();
    if (p.x >= W - 220 && p.x < W - 20 && p.y >= 18 && p.y <= 73)
        return "Your DAW's tempo and position. With Follow the DAW on, the phone plays at this tempo, lines up with its bars and starts and stops with it.";
    if (p.x >= 20 && p.x < W - 20 && p.y >= 88 && p.y <= 125)
        return "What the Bridge is doing: the phone it's connected to and whether sound is coming in. The bars at the right are the levels of Main and each lane.";
    if (connectionArea.withHeight (std::min (46, connectionArea.getHeight())).contains (p))
        return "01 CONNECTION: which phone the Bridge plays, how much it buffers, and whether the phone follows your DAW. On the phone: Menu > DAW Bridge > Moravex Bridge > On.";
    if (libraryArea.withHeight (std::min (46, libraryArea.getHeight())).contains (p))
        return "02 FROM THE PHONE: your phone's My Loops and My MIDI, and the captures made here, ready to drag into your DAW.";
    return {};
}
