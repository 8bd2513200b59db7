// The editor window: layout, the phone picker against the USB daemon stand-in and phone-sim,
// the handlers, the status bar and transport readout, the meters and the tooltips.

#include "DiscoveryFixtures.h"
#include "EditorTestSupport.h"
#include "tests/PhoneSimProcess.h"

using namespace editor_testing;
using testing_support::ChildProcess;
using testing_support::eventually;
using State = mvxbridge::Connection::State;

namespace
{
juce::String utf8 (const char* s)
{
    return juce::String::fromUTF8 (s);
}

// Runs the message loop while waiting, so queued clicks and timers get handled.
bool eventuallyWithMessages (const std::function<bool()>& condition, double seconds)
{
    return eventually ([&]
                       {
                           juce::MessageManager::getInstance()->runDispatchLoopUntil (10);
                           return condition(); },
                       seconds);
}

void setConnection (BridgeProcessor& p, State state, const char* name, const char* status)
{
    const std::lock_guard<std::mutex> lock (p.connection.stateLock);
    p.connection.displayName = utf8 (name);
    p.connection.statusText = utf8 (status);
    p.connection.state = state;
}
} // namespace

//==============================================================================
using EditorLayout = EditorFixture;

TEST_F (EditorLayout, DefaultSizeGivesTheListedRectangles)
{
    ASSERT_EQ (editor->getWidth(), 1000);
    ASSERT_EQ (editor->getHeight(), 744);

    const std::pair<juce::Rectangle<int>, juce::Rectangle<int>> table[] = {
        { editor->connectionArea, { 20, 136, 540, 266 } },
        { editor->lanesArea, { 20, 416, 540, 310 } },
        { editor->libraryArea, { 576, 136, 404, 426 } },
        { editor->captureArea, { 576, 576, 404, 150 } },
        { editor->phoneLabel.getBounds(), { 40, 186, 84, 36 } },
        { editor->phoneBox.getBounds(), { 124, 186, 416, 36 } },
        { editor->latencyLabel.getBounds(), { 40, 230, 84, 36 } },
        { editor->latencyBox.getBounds(), { 124, 230, 280, 36 } },
        { editor->followToggle.getBounds(), { 40, 278, 500, 28 } },
        { editor->midiNote.getBounds(), { 96, 310, 444, 34 } },
        { editor->saveButton.getBounds(), { 40, 350, 300, 42 } },
        { editor->loadButton.getBounds(), { 348, 350, 192, 42 } },
        { editor->refreshButton.getBounds(), { 832, 145, 128, 32 } },
        { editor->library.getBounds(), { 596, 187, 364, 357 } },
        { editor->lanes.getBounds(), { 40, 425, 500, 289 } },
        { editor->capturePanel.getBounds(), { 596, 585, 364, 129 } },
        { editor->help.getBounds(), { 0, 0, 1000, 744 } },
        { editor->help.gotIt.getBounds(), { 816, 666, 150, 44 } },
        { LaneHelp::textArea (1000, 744), { 34, 74, 932, 580 } },
    };
    for (size_t i = 0; i < std::size (table); ++i)
        EXPECT_EQ (table[i].first, table[i].second) << "row " << i;

    // The right column ends on the same 20-pixel margin as the header and the status bar.
    EXPECT_EQ (editor->libraryArea.getRight(), 1000 - 20);
    EXPECT_EQ (editor->captureArea.getRight(), 1000 - 20);
}

TEST_F (EditorLayout, OtherSizesNeverGoNegative)
{
    for (const auto size : { juce::Point<int> (0, 0), juce::Point<int> (30, 20), juce::Point<int> (400, 300), juce::Point<int> (700, 500), juce::Point<int> (1600, 1000) })
    {
        SCOPED_TRACE (size.toString().toStdString());
        editor->setSize (size.x, size.y);

        for (const auto& r : { editor->connectionArea, editor->libraryArea, editor->lanesArea, editor->captureArea })
        {
            EXPECT_GE (r.getWidth(), 0);
            EXPECT_GE (r.getHeight(), 0);
        }
        for (auto* c : editor->getChildren())
        {
            EXPECT_GE (c->getWidth(), 0);
            EXPECT_GE (c->getHeight(), 0);
        }
        EXPECT_GE (LaneHelp::textArea (size.x, size.y).getHeight(), 0);
        EXPECT_GE (LaneHelp::textArea (size.x, size.y).getWidth(), 0);

        // Whatever the size, the picture is the window's own size, opaque and dark: the night sky.
        const auto image = render (*editor);
        EXPECT_EQ (image.getWidth(), size.x);
        EXPECT_EQ (image.getHeight(), size.y);
        if (size.x > 3 && size.y > 3)
        {
            EXPECT_EQ (image.getPixelAt (3, 3).getAlpha(), 255);
            EXPECT_LT (image.getPixelAt (3, 3).getBrightness(), 0.3f);
        }
    }

    // A larger window keeps the left column's width, gives the right column the rest up to the
    // margin and the extra height to LANES and 02.
    editor->setSize (1600, 1000);
    EXPECT_EQ (editor->connectionArea, juce::Rectangle<int> (20, 136, 540, 266));
    EXPECT_EQ (editor->libraryArea, juce::Rectangle<int> (576, 136, 1600 - 20 - 576, 1000 - 154 - 150 - 14));
    EXPECT_EQ (editor->lanesArea.getBottom(), 1000 - 18);
    EXPECT_EQ (editor->captureArea.getBottom(), 1000 - 18);
}

TEST_F (EditorLayout, BackgroundIsRenderedOncePerSize)
{
    render (*editor);
    ASSERT_TRUE (editor->backgroundCache.isValid());
    const auto* pixels = juce::Image::BitmapData (editor->backgroundCache, juce::Image::BitmapData::readOnly).data;
    render (*editor);
    EXPECT_EQ (juce::Image::BitmapData (editor->backgroundCache, juce::Image::BitmapData::readOnly).data, pixels);

    editor->setSize (900, 700);
    EXPECT_TRUE (editor->backgroundCache.isNull());
    render (*editor);
    EXPECT_EQ (editor->backgroundCache.getWidth(), 900);
    EXPECT_EQ (editor->backgroundCache.getHeight(), 700);

    // On a 2x display the cache holds the display's pixels: a grid line stays one sharp pixel
    // wide instead of a blurred pair.
    const auto sharp = editor->createComponentSnapshot (editor->getLocalBounds(), true, 2.0f);
    EXPECT_EQ (editor->backgroundCache.getWidth(), 1800);
    EXPECT_EQ (editor->backgroundCache.getHeight(), 1400);
    ASSERT_EQ (sharp.getWidth(), 1800);
    // The vertical grid line at x = 22 covers physical pixels 44 and 45 and nothing beside them
    // (between panels 01 and 03, y = 410).
    const auto onLine = sharp.getPixelAt (44, 820), besideLine = sharp.getPixelAt (46, 820);
    EXPECT_EQ (sharp.getPixelAt (45, 820), onLine);
    EXPECT_NE (onLine, besideLine);
    EXPECT_EQ (sharp.getPixelAt (43, 820), besideLine);
}

//==============================================================================
// Phones come from usbmuxd-sim only: the environment keeps the system bus (and so the
// network browse) out of reach.
struct EditorPicker : EditorFixture
{
    void SetUp() override
    {
        socketPath = juce::File::getSpecialLocation (juce::File::tempDirectory)
                         .getChildFile ("editor-usbmuxd-" + juce::String (juce::Random::getSystemRandom().nextInt64()) + ".sock");
        ::setenv ("USBMUXD_SOCKET_ADDRESS", ("UNIX:" + socketPath.getFullPathName()).toRawUTF8(), 1);
        EditorFixture::SetUp();
    }

    void TearDown() override
    {
        EditorFixture::TearDown();
        usbmuxd.reset();
        phoneSim.reset();
        socketPath.deleteFile();
    }

    void startUsbPhone (int port)
    {
        usbmuxd = std::make_unique<ChildProcess> (std::vector<std::string> { USBMUXD_SIM, "--socket", socketPath.getFullPathName().toStdString(), "--device", "7:" + std::to_string (port) + ":usb" });
        ASSERT_TRUE (eventually ([&]
                                 { return testing_support::unixSocketAccepts (socketPath.getFullPathName().toStdString()); },
                                 10.0));
    }

    int startPhoneSim()
    {
        const auto portFile = socketPath.withFileExtension (".port");
        portFile.deleteFile();
        phoneSim = std::make_unique<ChildProcess> (std::vector<std::string> { MVX_PHONE_SIM, "--port", "0", "--port-file", portFile.getFullPathName().toStdString(), "--announce", "no", "--name", "Ana's iPhone" });
        eventually ([&]
                    { return portFile.loadFileAsString().trim().getIntValue() > 0; },
                    10.0);
        const int port = portFile.loadFileAsString().trim().getIntValue();
        portFile.deleteFile();
        return port;
    }

    bool phonesListed (size_t count)
    {
        return eventually ([&]
                           { return processor->discovery.phones().size() == count; },
                           15.0);
    }

    juce::File socketPath;
    std::unique_ptr<ChildProcess> usbmuxd, phoneSim;
};

TEST_F (EditorPicker, NoPhoneShowsTheSearchText)
{
    editor->refreshPhones();
    ASSERT_EQ (editor->phoneBox.getNumItems(), 1); // only "Connect by address…"
    EXPECT_EQ (editor->phoneBox.getItemId (0), BridgeEditor::addressItemId);
    EXPECT_EQ (editor->phoneBox.getSelectedId(), 0);
    EXPECT_EQ (editor->phoneBox.getTextWhenNothingSelected(), utf8 ("Looking for Moravex…"));
}

TEST_F (EditorPicker, UsbPhoneIsAnIphoneUntilConnectedThenItsOwnName)
{
    processor->phoneName = "Studio iPhone"; // remembered: nothing connects on its own
    startUsbPhone (startPhoneSim());
    ASSERT_TRUE (phonesListed (1));

    editor->refreshPhones();
    ASSERT_EQ (editor->phoneItems, juce::StringArray (utf8 ("iPhone  ·  USB cable")));
    EXPECT_EQ (editor->phoneBox.getSelectedId(), 0); // not the remembered phone

    // Choosing it remembers it and connects through the USB tunnel.
    editor->phoneBox.setSelectedId (1, juce::sendNotificationSync);
    EXPECT_EQ (processor->phoneName, "iPhone on USB");
    ASSERT_TRUE (eventually ([&]
                             { return processor->connection.state.load() == State::Connected; },
                             15.0));

    editor->refreshPhones();
    EXPECT_EQ (editor->phoneItems, juce::StringArray (utf8 ("Ana's iPhone  ·  USB cable")));
    EXPECT_EQ (editor->phoneBox.getSelectedId(), 1);

    // Choosing the connected phone again keeps the session.
    const int sessions = processor->connection.sessionCount.load();
    editor->phoneBox.setSelectedId (0, juce::dontSendNotification);
    editor->phoneBox.setSelectedId (1, juce::sendNotificationSync);
    juce::Thread::sleep (300);
    EXPECT_EQ (processor->connection.sessionCount.load(), sessions);
    EXPECT_EQ (processor->connection.state.load(), State::Connected);
}

TEST_F (EditorPicker, AnOpenPopupIsNeverRebuiltUnderTheUser)
{
    editor->setVisible (true);
    editor->refreshPhones();
    ASSERT_EQ (editor->phoneBox.getNumItems(), 1); // "Connect by address…"

    editor->phoneBox.showPopup();
    ASSERT_TRUE (eventuallyWithMessages ([&]
                                         { return editor->phoneBox.isPopupActive(); },
                                         5.0));

    // A phone turns up while the user reads the popup: its items stay what the popup shows.
    testing_support::LoopbackListener app;
    startUsbPhone (app.port);
    ASSERT_TRUE (phonesListed (1));
    editor->refreshPhones();
    EXPECT_EQ (editor->phoneBox.getNumItems(), 1);
    EXPECT_TRUE (editor->pickerPhones.empty());

    editor->phoneBox.hidePopup();
    ASSERT_TRUE (eventuallyWithMessages ([&]
                                         { return ! editor->phoneBox.isPopupActive(); },
                                         5.0));
    editor->refreshPhones();
    EXPECT_EQ (editor->phoneBox.getNumItems(), 2);
    EXPECT_EQ (editor->pickerPhones.size(), 1u);
}

TEST_F (EditorPicker, ConnectByAddressOpensAFieldThatRefusesBadTextAndConnectsToAGoodOne)
{
    editor->setVisible (true);
    editor->refreshPhones();
    editor->phoneBox.setSelectedId (BridgeEditor::addressItemId, juce::sendNotificationSync);
    ASSERT_TRUE (editor->addressField.isVisible());
    EXPECT_FALSE (editor->latencyBox.isVisible()) << "the field takes the latency row";
    EXPECT_FALSE (editor->midiNote.isVisible()) << "and its messages the note's";
    EXPECT_EQ (editor->phoneBox.getSelectedId(), 0) << "the picker shows the phone in use, not the item";
    EXPECT_TRUE (editor->addressField.input->getBounds().translated (editor->addressField.getX(), editor->addressField.getY()).intersects (editor->latencyBox.getBounds()));

    // Bad text: a message, no connection attempt.
    editor->addressField.input->setText ("127.0.0.1:99999");
    editor->addressField.connectButton.triggerClick();
    EXPECT_TRUE (eventuallyWithMessages ([&]
                                         { return editor->addressField.message.getText() == "The port must be a number from 1 to 65535."; },
                                         2.0));
    EXPECT_TRUE (editor->addressField.isVisible());
    EXPECT_EQ (processor->connection.sessionCount.load(), 0);

    // CANCEL brings the latency row back.
    editor->addressField.cancelButton.triggerClick();
    ASSERT_TRUE (eventuallyWithMessages ([&]
                                         { return ! editor->addressField.isVisible(); },
                                         2.0));
    EXPECT_TRUE (editor->latencyBox.isVisible());
    EXPECT_TRUE (editor->midiNote.isVisible());

    // A phone that isn't announced, reached by its loopback address.
    const int port = startPhoneSim();
    const auto typed = "127.0.0.1:" + juce::String (port);
    editor->phoneBox.setSelectedId (BridgeEditor::addressItemId, juce::sendNotificationSync);
    editor->addressField.input->setText (typed);
    editor->addressField.connectButton.triggerClick();
    ASSERT_TRUE (eventuallyWithMessages ([&]
                                         { return ! editor->addressField.isVisible(); },
                                         2.0));
    EXPECT_TRUE (processor->connection.phone().byAddress);
    EXPECT_EQ (processor->phoneAddress, typed);
    ASSERT_TRUE (eventually ([&]
                             { return processor->connection.state.load() == State::Connected; },
                             15.0));
    editor->refreshPhones();
    EXPECT_EQ (editor->phoneItems, juce::StringArray (utf8 ("Ana's iPhone  ·  by address")));
    EXPECT_EQ (editor->phoneBox.getSelectedId(), 1);
    EXPECT_EQ (editor->phoneBox.getNumItems(), 2);
}

TEST_F (EditorPicker, TheAddressFormHasATextFieldOnlyWhileItIsShown)
{
    // A JUCE text editor makes the desktop poll the mouse as long as it exists.
    editor->setVisible (true);
    EXPECT_FALSE (editor->addressField.input.has_value());

    const auto open = [&]
    { editor->phoneBox.setSelectedId (BridgeEditor::addressItemId, juce::sendNotificationSync); };

    // Closed by Escape in the field itself (the field must outlive its own key event) or by CANCEL.
    for (const bool byEscape : { true, false })
    {
        open();
        ASSERT_TRUE (editor->addressField.input.has_value());
        editor->addressField.input->setText ("my-phone.local");
        if (byEscape)
            editor->addressField.input->keyPressed (juce::KeyPress (juce::KeyPress::escapeKey));
        else
            editor->addressField.cancelButton.triggerClick();
        EXPECT_TRUE (eventuallyWithMessages ([&]
                                             { return ! editor->addressField.isVisible() && ! editor->addressField.input.has_value(); },
                                             2.0))
            << (byEscape ? "Escape" : "CANCEL");
    }

    // Opened again before the closed one's field was dropped: the field stays, empty.
    editor->openAddressField();
    editor->addressField.input->insertTextAtCaret ("my-phone.local");
    editor->closeAddressField();
    editor->openAddressField();
    juce::MessageManager::getInstance()->runDispatchLoopUntil (30);
    ASSERT_TRUE (editor->addressField.input.has_value());
    EXPECT_TRUE (editor->addressField.input->isVisible());
    EXPECT_TRUE (editor->addressField.input->getText().isEmpty());
    EXPECT_FALSE (editor->addressField.input->getBounds().isEmpty());
}

TEST_F (EditorPicker, SinglePhoneWithoutARememberedOneIsSelected)
{
    testing_support::LoopbackListener app; // USB phones are listed once the app answers
    startUsbPhone (app.port);
    ASSERT_TRUE (phonesListed (1));
    editor->refreshPhones();
    EXPECT_EQ (editor->phoneBox.getSelectedId(), 1);
    EXPECT_EQ (editor->pickerPhones.size(), 1u);
}

TEST_F (EditorPicker, PhoneInUseStaysListedAndThePickerIsOnlyRebuiltOnChange)
{
    // A network phone that is connecting but that discovery never saw.
    testing_support::LoopbackListener silentPhone;
    mvxbridge::Phone phone;
    phone.name = "Ana's iPhone";
    phone.host = "127.0.0.1";
    phone.port = silentPhone.port;
    processor->connection.connect (phone);
    ASSERT_TRUE (eventually ([&]
                             { return processor->connection.state.load() == State::Connecting; },
                             5.0));

    editor->refreshPhones();
    ASSERT_EQ (editor->phoneItems, juce::StringArray (utf8 ("Ana's iPhone  ·  Wi-Fi")));
    EXPECT_EQ (editor->phoneBox.getSelectedId(), 1);

    // Nothing changed: the picker is left alone (an open popup would not be disturbed), so
    // an item added behind its back survives.
    editor->phoneBox.addItem ("marker", 99);
    editor->refreshPhones();
    editor->refreshPhones();
    EXPECT_EQ (editor->phoneBox.getNumItems(), 3);
    EXPECT_EQ (editor->phoneBox.getSelectedId(), 1);

    // The phone goes away: the picker is rebuilt with no phone, showing its search text.
    processor->connection.disconnect();
    editor->refreshPhones();
    EXPECT_EQ (editor->phoneBox.getNumItems(), 1);
    EXPECT_EQ (editor->phoneBox.getSelectedId(), 0);
}

//==============================================================================
using EditorHandlers = EditorFixture;

TEST_F (EditorHandlers, LatencyPickerSetsTheTargetAndTellsTheHost)
{
    HostListener host;
    processor->addListener (&host);

    struct Case
    {
        double rate;
        int id;
        int samples;
        double target;
    };
    for (const auto& c : { Case { 48000.0, 3, 5760, 0.12 }, Case { 44100.0, 1, 1323, 0.03 }, Case { 48000.0, 2, 2880, 0.06 } })
    {
        processor->hostSampleRate = c.rate;
        const int changesBefore = host.latencyChanges;
        editor->latencyBox.setSelectedId (c.id, juce::sendNotificationSync);
        EXPECT_GT (host.latencyChanges, changesBefore);
        EXPECT_EQ (processor->getLatencySamples(), c.samples);
        EXPECT_EQ (processor->latencyIndex, c.id - 1);
        EXPECT_DOUBLE_EQ (processor->stream.targetLatencySeconds.load(), c.target);
    }
    processor->removeListener (&host);
}

TEST_F (EditorHandlers, FollowSwitchAndLaneSwitchesReachTheHost)
{
    HostListener host;
    processor->addListener (&host);
    ASSERT_TRUE (processor->followTransport.load());

    editor->followToggle.triggerClick();
    ASSERT_TRUE (eventuallyWithMessages ([&]
                                         { return ! processor->followTransport.load(); },
                                         2.0));
    EXPECT_EQ (host.stateChanges, 1);

    // A project load changes the settings behind the window: the next tick shows them.
    processor->followTransport = true;
    processor->latencyIndex = 2;
    editor->tick();
    EXPECT_TRUE (editor->followToggle.getToggleState());
    EXPECT_EQ (editor->latencyBox.getSelectedId(), 3);

    auto& lanes = editor->lanes;
    lanes.mouseDown (mouseAt (lanes, lanes.mainSwitch (2).getCentreX(), lanes.mainSwitch (2).getCentreY()));
    EXPECT_EQ (processor->mainLanes.load(), 31 & ~2);
    lanes.mouseDown (mouseAt (lanes, lanes.midiSwitch (4).getCentreX(), lanes.midiSwitch (4).getCentreY()));
    EXPECT_EQ (processor->midiLanes.load(), 15 & ~8);
    EXPECT_EQ (host.stateChanges, 3);
    processor->removeListener (&host);
}

TEST_F (EditorHandlers, SaveAndLoadNeedAConnectionAndASet)
{
    editor->tick();
    EXPECT_FALSE (editor->saveButton.isEnabled());
    EXPECT_FALSE (editor->loadButton.isEnabled());
    EXPECT_TRUE (editor->refreshButton.isEnabled());

    setConnection (*processor, State::Connected, "Ana's iPhone", "");
    editor->tick();
    EXPECT_TRUE (editor->saveButton.isEnabled());
    EXPECT_FALSE (editor->loadButton.isEnabled());

    processor->scene = "{\"set\":1}";
    editor->tick();
    EXPECT_TRUE (editor->loadButton.isEnabled());

    // Saving records the set version the answer must move past.
    processor->sceneRequest = -1;
    editor->saveButton.triggerClick();
    ASSERT_TRUE (eventuallyWithMessages ([&]
                                         { return processor->sceneRequest == processor->connection.sceneVersion.load(); },
                                         2.0));
    setConnection (*processor, State::Idle, "", "");
}

// REFRESH, SAVE and LOAD against phone-sim: what each click puts on the wire.
TEST_F (EditorHandlers, RefreshSaveAndLoadReachThePhone)
{
    linktest::PhoneSimProcess sim;
    const auto count = [&] (const char* type)
    { return sim.received (type).size(); };

    // Not connected: nothing goes anywhere.
    editor->refreshButton.triggerClick();
    editor->loadButton.triggerClick();
    juce::MessageManager::getInstance()->runDispatchLoopUntil (100);

    processor->connection.connect (sim.phone());
    ASSERT_TRUE (eventually ([&]
                             { return processor->connection.state.load() == State::Connected && count ("LibraryRequest") == 1; },
                             10.0));

    editor->refreshButton.triggerClick();
    ASSERT_TRUE (eventuallyWithMessages ([&]
                                         { return count ("LibraryRequest") == 2; },
                                         5.0));

    editor->tick();
    ASSERT_TRUE (editor->saveButton.isEnabled());
    editor->saveButton.triggerClick();
    ASSERT_TRUE (eventuallyWithMessages ([&]
                                         {
                                             processor->timerCallback(); // takes the phone's answer into the project
                                             return count ("SceneRequest") == 1 && processor->scene.isNotEmpty(); },
                                         5.0));

    // The set goes back to the phone exactly as it was saved.
    const auto saved = processor->scene;
    editor->tick();
    ASSERT_TRUE (editor->loadButton.isEnabled());
    editor->loadButton.triggerClick();
    ASSERT_TRUE (eventuallyWithMessages ([&]
                                         { return count ("SceneLoad") == 1; },
                                         5.0));
    ASSERT_TRUE (eventually ([&]
                             { return sim.stored ("scene").getSize() > 0; },
                             5.0));
    EXPECT_EQ (sim.stored ("scene").toString(), saved);
    EXPECT_EQ (count ("LibraryRequest"), 2u);
}

// A phone that can't take a request (nothing open to it, or its queue here full): each click
// says so instead of leaving the user waiting for an answer.
TEST_F (EditorHandlers, ARequestThePhoneCannotTakeSaysSo)
{
    setConnection (*processor, State::Connected, "Ana's iPhone", "");
    processor->scene = "{\"set\": 1}";
    const juce::String notice = utf8 ("The phone isn't taking requests right now");
    editor->tick();

    struct Click
    {
        const char* name;
        juce::Button* button;
    };
    for (const auto& click : { Click { "REFRESH", &editor->refreshButton }, { "SAVE", &editor->saveButton }, { "LOAD", &editor->loadButton } })
    {
        SCOPED_TRACE (click.name);
        editor->library.message = {};
        click.button->triggerClick();
        juce::MessageManager::getInstance()->runDispatchLoopUntil (50);
        EXPECT_EQ (editor->library.message, notice);
    }
    setConnection (*processor, State::Idle, "", "");
}

TEST_F (EditorHandlers, HelpOpensOverEverythingAndGotItClosesIt)
{
    editor->setVisible (true);
    ASSERT_FALSE (editor->help.isVisible());
    EXPECT_TRUE (editor->phoneBox.isParentOf (editor->getComponentAt (300, 200)) || editor->getComponentAt (300, 200) == &editor->phoneBox);
    editor->lanes.onHelp();
    EXPECT_TRUE (editor->help.isVisible());
    EXPECT_TRUE (editor->help.isOpaque());
    EXPECT_TRUE (editor->help.isAlwaysOnTop());
    EXPECT_EQ (editor->getComponentAt (500, 400), &editor->help);
    EXPECT_EQ (editor->getComponentAt (300, 200), &editor->help); // the phone picker is covered

    editor->lanes.onHelp(); // opening it again only brings it to the front
    EXPECT_TRUE (editor->help.isVisible());

    editor->help.gotIt.triggerClick();
    ASSERT_TRUE (eventuallyWithMessages ([&]
                                         { return ! editor->help.isVisible(); },
                                         2.0));
}

//==============================================================================
TEST (EditorStatus, TextAndColourForEveryState)
{
    using bridgeui::statusLine;
    struct Case
    {
        State state;
        bool live, phones;
        const char* inUse;
        const char* text;
        juce::Colour colour;
    };
    const Case cases[] = {
        { State::Idle, false, false, "", "Open Moravex on your phone: Menu → DAW Bridge → Moravex Bridge → On", bridgeui::faint },
        { State::Idle, false, true, "", "Pick your phone below", bridgeui::faint },
        { State::Connecting, false, true, "", "Connecting to Ana's iPhone…", bridgeui::gold },
        { State::Connected, true, true, "", "LIVE  ·  Ana's iPhone", bridgeui::teal },
        { State::Connected, false, true, "", "Connected to Ana's iPhone · buffering", bridgeui::gold },
        { State::Refused, false, true, "", "Moravex is playing into another computer", bridgeui::gold },
        { State::Failed, false, true, "", "Couldn't reach Ana's iPhone · trying again", bridgeui::red },
        // Another instance in the same DAW plays the phone: that is why this one waits.
        { State::Idle, false, true, "Ana's iPhone", "Ana's iPhone is in use by another Moravex Bridge in this DAW", bridgeui::gold },
        { State::Failed, false, true, "Ana's iPhone", "Ana's iPhone is in use by another Moravex Bridge in this DAW", bridgeui::gold },
        // Once it connects, that is what counts.
        { State::Connecting, false, true, "Ana's iPhone", "Connecting to Ana's iPhone…", bridgeui::gold },
    };
    // Connected while the host calls nothing: say so, whether or not the stream had played.
    for (const bool live : { false, true })
    {
        const auto line = statusLine (State::Connected, live, false, true, "Ana's iPhone", {}, {});
        EXPECT_EQ (line.text, utf8 ("Connected to Ana's iPhone · no audio is being processed"));
        EXPECT_EQ (line.colour, bridgeui::gold);
    }

    for (const auto& c : cases)
    {
        const juce::String status = c.state == State::Refused ? "Moravex is playing into another computer" : "Couldn't reach Ana's iPhone";
        const auto line = statusLine (c.state, c.live, true, c.phones, "Ana's iPhone", status, utf8 (c.inUse));
        EXPECT_EQ (line.text, utf8 (c.text));
        EXPECT_EQ (line.colour, c.colour) << c.text;
    }
}

TEST (EditorStatus, TransportReadoutCountsFourBeatsToTheBarAlsoBeforeZero)
{
    using bridgeui::transportLine;
    EXPECT_EQ (transportLine (true, true, 0.0), utf8 ("BAR 1.1  ·  PHONE FOLLOWS"));
    EXPECT_EQ (transportLine (true, true, 13.5), utf8 ("BAR 4.2  ·  PHONE FOLLOWS"));
    EXPECT_EQ (transportLine (true, true, -2.0), utf8 ("BAR 0.3  ·  PHONE FOLLOWS"));
    EXPECT_EQ (transportLine (true, true, -5.0), utf8 ("BAR -1.4  ·  PHONE FOLLOWS"));
    EXPECT_EQ (transportLine (true, true, -0.25), utf8 ("BAR 0.4  ·  PHONE FOLLOWS"));
    EXPECT_EQ (transportLine (true, false, 7.0), utf8 ("STOPPED  ·  PHONE FOLLOWS"));
    EXPECT_EQ (transportLine (false, true, 7.0), "PHONE KEEPS ITS OWN TEMPO");

    EXPECT_EQ (bridgeui::transportColour (true, true), bridgeui::teal);
    EXPECT_EQ (bridgeui::transportColour (true, false), bridgeui::gold);
    EXPECT_EQ (bridgeui::transportColour (false, true), bridgeui::faint);
}

TEST (EditorStatus, MetersNeverFallBelowTwelvePercent)
{
    EXPECT_FLOAT_EQ (bridgeui::meterFraction (0.0f), 0.12f);
    EXPECT_FLOAT_EQ (bridgeui::meterFraction (0.0001f), 0.12f);
    EXPECT_FLOAT_EQ (bridgeui::meterFraction (0.25f), 0.65f);
    EXPECT_FLOAT_EQ (bridgeui::meterFraction (1.0f), 1.0f);
    EXPECT_FLOAT_EQ (bridgeui::meterFraction (4.0f), 1.0f);
}

using EditorHeader = EditorFixture;

TEST_F (EditorHeader, TheTickRepaintsOnlyThePartsThatChanged)
{
    render (*editor); // a whole paint: later ticks compare with what it showed
    EXPECT_TRUE (editor->refreshHeader().isEmpty()) << "nothing changed, nothing is painted";

    ++editor->frameCount; // the dot breathes while no sound comes in
    auto areas = editor->refreshHeader();
    EXPECT_EQ (areas.getNumRectangles(), 1);
    EXPECT_EQ (areas.getBounds(), editor->statusDotArea());

    editor->lanes.meters[3] = 0.7f;
    EXPECT_EQ (editor->refreshHeader().getBounds(), editor->headerMeterArea());

    processor->hostTempo = 120.0;
    EXPECT_EQ (editor->refreshHeader().getBounds(), editor->transportArea());

    setConnection (*processor, State::Failed, "Ana's iPhone", "Couldn't reach Ana's iPhone");
    EXPECT_EQ (editor->refreshHeader().getBounds(), editor->statusBarArea());
    EXPECT_TRUE (editor->refreshHeader().isEmpty());

    // The parts lie inside the header and hold what they stand for.
    const juce::Rectangle<int> header (0, 0, editor->getWidth(), editor->connectionArea.getY());
    for (const auto& r : { editor->statusBarArea(), editor->statusDotArea(), editor->headerMeterArea(), editor->transportArea() })
        EXPECT_TRUE (header.contains (r)) << r.toString();
    EXPECT_TRUE (editor->statusBarArea().contains (editor->statusDotArea()));
    EXPECT_TRUE (editor->statusBarArea().contains (editor->headerMeterArea()));
}

// Lies on top of the whole editor, so whatever part of the window is painted paints it too with
// the same clip. It records which 4-pixel cells each paint reached.
struct PaintRecorder : juce::Component
{
    PaintRecorder()
    {
        setInterceptsMouseClicks (false, false);
        setAlwaysOnTop (true);
    }

    void paint (juce::Graphics& g) override
    {
        for (int y = 0; y < getHeight(); y += cell)
            for (int x = 0; x < getWidth(); x += cell)
                if (g.clipRegionIntersects ({ x, y, cell, cell }))
                    painted.add ({ x, y, cell, cell });
        ++paints;
    }

    static constexpr int cell = 4;
    juce::RectangleList<int> painted;
    int paints = 0;
};

// The editor in a window of its own, ticking on the window's refresh as in a host; the mouse
// away from it, so no tooltip comes up.
struct EditorOnScreen : EditorFixture
{
    void SetUp() override
    {
        EditorFixture::SetUp();
        juce::Desktop::setMousePosition ({ 2, 2 });
        editor->addAndMakeVisible (recorder);
        recorder.setBounds (editor->getLocalBounds());
        editor->setTopLeftPosition (100, 100);
        editor->addToDesktop (0);
        editor->setVisible (true);
        ASSERT_NE (editor->getPeer(), nullptr);

        // The server shows the window when it gets to it: wait for its first whole paint.
        for (int i = 0; i < 50 && ! recorder.painted.containsRectangle (editor->getLocalBounds()); ++i)
            run (100);
        ASSERT_TRUE (recorder.painted.containsRectangle (editor->getLocalBounds())) << "the window was never painted";
        // A second after it starts, the processor, which gets no blocks here, says so (the
        // buffer figures then read IDLE): from then on nothing changes by itself.
        for (int i = 0; i < 50 && processor->isAudioRunning(); ++i)
            run (100);
        ASSERT_FALSE (processor->isAudioRunning());
        settle ({ editor->statusDotArea() });
    }

    void TearDown() override
    {
        editor->removeFromDesktop();
        EditorFixture::TearDown();
    }

    void run (int ms)
    {
        juce::MessageManager::getInstance()->runDispatchLoopUntil (ms);
    }

    void forget()
    {
        recorder.painted.clear();
        recorder.paints = 0;
    }

    // What was painted beyond the areas.
    juce::RectangleList<int> paintedBeyond (std::initializer_list<juce::Rectangle<int>> areas) const
    {
        juce::RectangleList<int> allowed, beyond;
        for (const auto& a : areas)
            allowed.add (a);
        for (const auto& c : recorder.painted)
            if (! allowed.intersectsRectangle (c))
                beyond.add (c);
        return beyond;
    }

    // Runs the window until it has taken in a change: until 300 ms go by with nothing painted
    // beyond what the state keeps moving. Then forgets what it painted.
    void settle (std::initializer_list<juce::Rectangle<int>> moving = {})
    {
        for (int i = 0; i < 20; ++i)
        {
            forget();
            run (300);
            if (paintedBeyond (moving).isEmpty())
            {
                forget();
                return;
            }
        }
        FAIL() << "the window keeps painting " << paintedBeyond (moving).getBounds().toString();
    }

    // Brings the window into a state, makes one change and runs the window for `ms`: what it
    // painted is then in the recorder. A paint of the whole window is the server's or the
    // framework's doing (an exposure, a window set up again after the machine stalled), never a
    // tick's: such a round gives no verdict and is run once more.
    void paintsAfter (const std::function<void()>& state, const std::function<void()>& change, int ms, std::initializer_list<juce::Rectangle<int>> moving = {})
    {
        for (int round = 0; round < 2; ++round)
        {
            state();
            settle (moving);
            change();
            run (ms);
            if (! recorder.painted.containsRectangle (editor->getLocalBounds()))
                return;
        }
    }

    // Each area was painted, and nothing beyond them.
    void expectPaintedOnly (std::initializer_list<juce::Rectangle<int>> areas, const char* what)
    {
        for (const auto& a : areas)
            EXPECT_TRUE (recorder.painted.intersectsRectangle (a)) << what << ": not painted " << a.toString();
        EXPECT_TRUE (paintedBeyond (areas).isEmpty()) << what << ": painted beyond what changed, within " << paintedBeyond (areas).getBounds().toString();
    }

    PaintRecorder recorder;
};

TEST_F (EditorOnScreen, AStillWindowPaintsNothingAndAMovingMeterOnlyItself)
{
    const auto nothing = [] {};
    const auto dot = editor->statusDotArea();

    // No phone: only the breathing dot, on the ticks of the window's refresh.
    paintsAfter (nothing, nothing, 1000, { dot });
    EXPECT_GE (recorder.paints, 5) << "the dot breathes on the ticks";
    expectPaintedOnly ({ dot }, "no phone");

    // Connected and playing, silence: once the window shows it, nothing moves, nothing is painted.
    const auto live = [&]
    {
        setConnection (*processor, State::Connected, "Ana's iPhone", "");
        processor->stream.playing = true;
        processor->levels[3] = 0.0f;
        editor->lanes.meters[3] = 0.0f;
    };
    paintsAfter (live, nothing, 1000);
    EXPECT_EQ (recorder.paints, 0) << "painted within " << recorder.painted.getBounds().toString();

    // Loops B sounds: its meter in the status bar and its row's meter, nothing else.
    paintsAfter (
        live, [&]
        { processor->levels[3] = 0.7f; },
        300);
    const auto laneMeter = editor->lanes.meterArea (3) + editor->lanes.getPosition();
    expectPaintedOnly ({ editor->headerMeterArea(), laneMeter }, "one meter");

    // The DAW plays: within a beat, only the transport's fading flash is painted.
    const auto beat = [&] (double b)
    {
        return [this, b]
        {
            processor->hostTempo = 120.0;
            processor->hostPlaying = true;
            processor->hostBeat = b;
        };
    };
    paintsAfter (beat (4.05), beat (4.2), 300);
    expectPaintedOnly ({ editor->transportFlashArea() }, "the flash fades");

    // The next beat: the whole box, for its line.
    paintsAfter (beat (4.5), beat (5.0), 300);
    expectPaintedOnly ({ editor->transportArea() }, "the next beat");
}

TEST_F (EditorHeader, AMeterRepaintsOnlyTheSegmentsThatChangedAndShowsWhatAWholePaintShows)
{
    // n of the 24 segments lit.
    const auto level = [] (int n)
    { return std::pow (static_cast<float> (n) / 24.0f, 2.0f); };
    const auto lanesArea = editor->lanes.getBounds();
    processor->stream.playing = true;

    struct Case
    {
        int row, from, to;
    };
    for (const auto& c : { Case { 3, 10, 12 }, Case { 3, 12, 10 }, Case { 0, 0, 5 }, Case { 5, 24, 0 }, Case { 2, 23, 24 }, Case { 1, 1, 0 } })
    {
        // Another row's meter lights its first segments at the same tick: the paint's region is
        // then two rectangles.
        const int other = (c.row + 3) % LanePanel::numRows;
        editor->lanes.meters[c.row] = level (c.from);
        auto image = render (*editor); // a whole paint: the tick compares with what it showed
        editor->lanes.meters[c.row] = level (c.to);
        editor->lanes.meters[other] = level (2);
        const auto areas = editor->lanes.refresh();
        const auto trace = juce::String (c.row) + ": " + juce::String (c.from) + " to " + juce::String (c.to);

        // Only the segments that changed, with their glow, inside the rows' meters.
        ASSERT_EQ (areas.getNumRectangles(), 2) << trace;
        const auto meter = editor->lanes.meterArea (c.row);
        const auto changed = areas.getRectangle (areas.getRectangle (0).intersects (meter) ? 0 : 1);
        EXPECT_TRUE (meter.contains (changed)) << trace;
        EXPECT_LT (changed.getWidth(), meter.getWidth() * (std::abs (c.to - c.from) + 2) / 24) << trace;

        // Repainted in those areas alone, the window shows what a whole paint shows. (Where a
        // shape's edge meets the clip's, the renderer may round its cover a level apart.)
        {
            juce::Graphics g (image);
            auto clip = areas;
            clip.offsetAll (lanesArea.getPosition());
            g.reduceClipRegion (clip);
            editor->paintEntireComponent (g, true);
        }
        const auto whole = render (*editor);
        int worst = 0;
        for (int y = lanesArea.getY(); y < lanesArea.getBottom(); ++y)
            for (int x = lanesArea.getX(); x < lanesArea.getRight(); ++x)
            {
                const auto a = image.getPixelAt (x, y), b = whole.getPixelAt (x, y);
                worst = std::max ({ worst, std::abs (a.getRed() - b.getRed()), std::abs (a.getGreen() - b.getGreen()), std::abs (a.getBlue() - b.getBlue()) });
            }
        EXPECT_LE (worst, 1) << trace;
        editor->lanes.meters[c.row] = 0.0f;
        editor->lanes.meters[other] = 0.0f;
    }
}

TEST_F (EditorHeader, TooltipsWatchTheMouseOnlyWhileItIsOverTheWindow)
{
    // The tooltip window looks for the mouse several times a second: none until it comes in.
    EXPECT_FALSE (editor->tooltipWindow.has_value());
    editor->mouseEnter (mouseAt (*editor, 500, 300));
    ASSERT_TRUE (editor->tooltipWindow.has_value());
    EXPECT_EQ (editor->tooltipWindow->getParentComponent(), editor.get());

    // Leaving the editor for one of its parts keeps it; leaving the window ends it.
    struct Case
    {
        int x, y;
        bool kept;
    };
    for (const auto& c : { Case { 500, 300, true }, Case { 999, 743, true }, Case { -4, 300, false } })
    {
        editor->mouseEnter (mouseAt (*editor, 500, 300));
        editor->mouseExit (mouseAt (*editor, c.x, c.y));
        juce::MessageManager::getInstance()->runDispatchLoopUntil (30);
        EXPECT_EQ (editor->tooltipWindow.has_value(), c.kept) << c.x << ", " << c.y;
    }
}

TEST_F (EditorHeader, StatusDotAndTransportBoxAsDrawn)
{
    editor->frameCount = 6; // the pulse near its top

    struct Case
    {
        State state;
        bool streamPlaying;
        juce::Colour dot;
    };
    for (const auto& c : { Case { State::Idle, false, bridgeui::faint }, Case { State::Connecting, false, bridgeui::gold }, Case { State::Connected, true, bridgeui::teal }, Case { State::Connected, false, bridgeui::gold }, Case { State::Refused, false, bridgeui::gold }, Case { State::Failed, false, bridgeui::red } })
    {
        setConnection (*processor, c.state, "Ana's iPhone", "Couldn't reach Ana's iPhone");
        processor->stream.playing = c.streamPlaying;
        const auto image = render (*editor);
        EXPECT_LE (colourDistance (image.getPixelAt (43, 107), c.dot), 4) << "state " << static_cast<int> (c.state);
    }
    setConnection (*processor, State::Idle, "", "");
    processor->stream.playing = false;

    // No tempo yet: no box. With one: the box, its play triangle in the readout colour.
    const auto noTempo = render (*editor);
    for (const auto c : { bridgeui::teal, bridgeui::gold, bridgeui::faint })
        EXPECT_GT (colourDistance (noTempo.getPixelAt (1000 - 220 + 17, 37), c), 80);

    processor->hostTempo = 120.0;
    processor->hostPlaying = true;
    processor->hostBeat = 4.0;
    const auto playing = render (*editor);
    EXPECT_LE (colourDistance (playing.getPixelAt (1000 - 220 + 17, 37), bridgeui::teal), 3);
    EXPECT_LE (colourDistance (playing.getPixelAt (1000 - 220 + 192, 62), bridgeui::well), 2);

    processor->hostPlaying = false;
    const auto stopped = render (*editor);
    EXPECT_LE (colourDistance (stopped.getPixelAt (1000 - 220 + 19, 37), bridgeui::gold), 3);
}

TEST_F (EditorHeader, MetersDecayFromTheProcessorPeaksAndDimWithoutStream)
{
    processor->levels[2] = 0.5f;
    editor->tick();
    EXPECT_FLOAT_EQ (editor->lanes.meters[2], 0.5f);
    processor->levels[2] = 0.0f;
    editor->tick();
    EXPECT_FLOAT_EQ (editor->lanes.meters[2], 0.425f);
    processor->levels[2] = 0.9f;
    editor->tick();
    EXPECT_FLOAT_EQ (editor->lanes.meters[2], 0.9f);

    // Meter 2 (Loops A) at x = 920: full height while the stream plays, dim when it does not;
    // a silent meter still shows its bottom 12 %.
    processor->stream.playing = true;
    editor->lanes.meters[2] = 1.0f;
    const auto bright = render (*editor);
    EXPECT_LE (colourDistance (bright.getPixelAt (923, 100), bridgeui::teal), 16);
    EXPECT_LE (colourDistance (bright.getPixelAt (903, 115), bridgeui::text), 16); // Main, silent
    EXPECT_LE (colourDistance (bright.getPixelAt (903, 100), bridgeui::line), 3);

    processor->stream.playing = false;
    const auto dim = render (*editor);
    EXPECT_GT (colourDistance (dim.getPixelAt (923, 100), bridgeui::teal), 60);
}

//==============================================================================
using EditorTooltips = EditorFixture;

TEST_F (EditorTooltips, ControlsCarryTheirOwnTexts)
{
    const auto phoneTip = editor->phoneBox.getTooltip();
    EXPECT_TRUE (phoneTip.startsWith ("The phone to play. USB cable is the steadiest"));
    EXPECT_EQ (editor->phoneLabel.getTooltip(), phoneTip);
    EXPECT_TRUE (editor->latencyBox.getTooltip().startsWith ("How far behind the phone the Bridge plays"));
    EXPECT_EQ (editor->latencyLabel.getTooltip(), editor->latencyBox.getTooltip());
    EXPECT_TRUE (editor->followToggle.getTooltip().startsWith ("On: the phone takes your DAW's tempo"));
    EXPECT_TRUE (editor->midiNote.getTooltip().startsWith ("Send MIDI to this track to play Moravex"));
    EXPECT_TRUE (editor->refreshButton.getTooltip().startsWith ("Ask the phone for its My Loops"));
    EXPECT_TRUE (editor->saveButton.getTooltip().startsWith ("Save what's loaded on the phone"));
    EXPECT_EQ (editor->loadButton.getTooltip(), "Load the set saved in this project back onto the phone.");

    EXPECT_EQ (editor->refreshButton.getButtonText(), utf8 ("↻ REFRESH"));
    EXPECT_EQ (editor->refreshButton.findColour (juce::TextButton::textColourOffId), bridgeui::violet);
    EXPECT_EQ (editor->saveButton.findColour (juce::TextButton::textColourOffId), bridgeui::teal);
    EXPECT_EQ (editor->latencyBox.getText(), utf8 ("Normal · 60 ms"));
}

TEST_F (EditorTooltips, EditorAreasAnswerFirstMatchFirst)
{
    struct Case
    {
        int x, y;
        const char* startsWith; // nullptr: no tooltip
    };
    const Case cases[] = {
        { 780, 18, "Your DAW's tempo and position." }, // even without a tempo, no box drawn
        { 979, 73, "Your DAW's tempo and position." },
        { 980, 40, nullptr },
        { 500, 88, "What the Bridge is doing" },
        { 979, 125, "What the Bridge is doing" },
        { 500, 126, nullptr },
        { 100, 150, "01 CONNECTION:" },
        { 600, 181, "02 FROM THE PHONE:" },
        { 600, 182, nullptr },
        { 10, 400, nullptr },
    };
    for (const auto& c : cases)
    {
        const auto tip = editor->tooltipAt ({ c.x, c.y });
        if (c.startsWith == nullptr)
            EXPECT_TRUE (tip.isEmpty()) << c.x << "," << c.y << ": " << tip;
        else
            EXPECT_TRUE (tip.startsWith (c.startsWith)) << c.x << "," << c.y << ": " << tip;
    }
}
