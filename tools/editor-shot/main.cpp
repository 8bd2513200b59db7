// editor-shot: renders the plug-in's editor window to PNG files, each from a running processor
// in one state of its link to the phone. The phones are the project's stand-ins on loopback
// (phone-sim, usbmuxd-sim) or plain loopback sockets; the DAW is a play head and an audio
// thread that calls processBlock in real time. Needs a display (run it under xvfb-run).

#include "editor/PluginEditor.h"
#include "plugin/PluginProcessor.h"

#include <juce_events/juce_events.h>
#include <juce_gui_basics/juce_gui_basics.h>

#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <netinet/in.h>
#include <optional>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char** environ;

namespace
{
enum class Link
{
    none, // nothing to find
    usbPhoneFound, // a USB phone is listed, but the remembered phone is another one
    silentPhone, // a phone that accepts the connection and never answers
    phoneSim, // a phone that plays
    closedPort, // nothing listens: the connect fails
    refusingPhone // a phone that turns the session down
};

// What the user does in the window before the picture is taken.
enum class Action
{
    none,
    myLoops, // a loop fetched, another one on its way (panel 02, MY LOOPS)
    myMidi, // the MY MIDI tab with its details
    capture, // 4 BARS clicked twice: "saving…" right after the first click, then the CAPTURES list
    captureTooSoon, // 4 BARS clicked before a whole bar has played: the panel's error
    dropOverlay, // a MIDI file dragged over the list
    addressField // "Connect by address…" chosen, a mistyped address sent
};

struct Scene
{
    const char* name;
    Link link;
    bool audio; // a DAW play head and audio thread
    bool playing;
    bool follow;
    int busMask; // bit b: output bus b enabled
    int mainLanes;
    bool help;
    double seconds; // how long the processor runs before the shot
    Action action = Action::none;
};

const Scene scenes[] = {
    { "no-phone", Link::none, true, false, true, 1, 31, false, 1.2 },
    { "phone-found", Link::usbPhoneFound, true, true, false, 1, 31, false, 4.0 },
    { "connecting", Link::silentPhone, false, false, true, 1, 31, false, 1.5 },
    { "live", Link::phoneSim, true, true, true, 63, 30, false, 3.5 },
    { "failed", Link::closedPort, true, true, true, 1, 31, false, 1.5 },
    { "refused", Link::refusingPhone, true, false, true, 1, 31, false, 2.0 },
    { "lanes-warning", Link::phoneSim, true, true, true, 3, 31, false, 3.5 },
    { "help", Link::phoneSim, true, true, true, 63, 31, true, 2.5 },
    { "my-loops", Link::phoneSim, true, true, true, 1, 31, false, 1.5, Action::myLoops },
    { "my-midi", Link::phoneSim, true, true, true, 1, 31, false, 1.5, Action::myMidi },
    { "captures", Link::phoneSim, true, true, true, 1, 31, false, 8.5, Action::capture },
    { "capture-failed", Link::phoneSim, true, true, true, 1, 31, false, 0.8, Action::captureTooSoon },
    { "drop-overlay", Link::phoneSim, true, true, true, 1, 31, false, 1.5, Action::dropOverlay },
    { "address-field", Link::none, true, false, true, 1, 31, false, 1.0, Action::addressField },
};

constexpr double sampleRate = 48000.0;
constexpr int blockSize = 512;

//==============================================================================
// A child process of ours, ended with SIGTERM when the object goes.
class Child
{
public:
    explicit Child (std::vector<std::string> args)
    {
        std::vector<char*> argv;
        for (auto& a : args)
            argv.push_back (a.data());
        argv.push_back (nullptr);
        if (posix_spawn (&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0)
            pid = -1;
    }

    ~Child()
    {
        if (pid > 0)
        {
            ::kill (pid, SIGTERM);
            ::waitpid (pid, nullptr, 0);
        }
    }

    Child (const Child&) = delete;
    Child& operator= (const Child&) = delete;

    pid_t pid = -1;
};

// A TCP listener on 127.0.0.1 at a free port that never accepts: the kernel completes the
// connection, and the phone never says a word.
struct SilentListener
{
    SilentListener()
    {
        fd = ::socket (AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address {};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl (INADDR_LOOPBACK);
        socklen_t size = sizeof (address);
        ::bind (fd, reinterpret_cast<sockaddr*> (&address), sizeof (address));
        ::listen (fd, 4);
        ::getsockname (fd, reinterpret_cast<sockaddr*> (&address), &size);
        port = ntohs (address.sin_port);
    }

    ~SilentListener() { ::close (fd); }

    int fd = -1;
    int port = 0;
};

int closedPort()
{
    const SilentListener l;
    return l.port;
}

// Starts phone-sim on a free loopback port and waits (at most 5 s) for it to listen.
int startPhoneSim (std::unique_ptr<Child>& child, const juce::File& folder, std::vector<std::string> extra)
{
    const auto portFile = folder.getChildFile ("phone-sim.port");
    portFile.deleteFile();
    std::vector<std::string> args { MVX_PHONE_SIM, "--port", "0", "--port-file", portFile.getFullPathName().toStdString(), "--announce", "no", "--name", "Ana's iPhone" };
    args.insert (args.end(), extra.begin(), extra.end());
    child = std::make_unique<Child> (args);

    for (int i = 0; i < 100 && portFile.loadFileAsString().trim().getIntValue() <= 0; ++i)
        std::this_thread::sleep_for (std::chrono::milliseconds (50));
    return portFile.loadFileAsString().trim().getIntValue();
}

mvxbridge::Phone loopbackPhone (int port)
{
    mvxbridge::Phone phone;
    phone.name = "Ana's iPhone";
    phone.host = "127.0.0.1";
    phone.port = port;
    return phone;
}

//==============================================================================
// The DAW's side: a play head and an audio thread calling processBlock in real time.
class Daw : public juce::AudioPlayHead
{
public:
    Daw (BridgeProcessor& p, const Scene& s)
        : processor (p), scene (s), beat (-1.0)
    {
    }

    ~Daw() override { stop(); }

    juce::Optional<PositionInfo> getPosition() const override
    {
        PositionInfo info;
        info.setBpm (122.0);
        info.setPpqPosition (beat.load());
        info.setTimeSignature (TimeSignature { 4, 4 });
        info.setIsPlaying (scene.playing);
        return info;
    }

    void start()
    {
        processor.setPlayHead (this);
        thread = std::thread ([this]
                              { run(); });
    }

    void stop()
    {
        running = false;
        if (! thread.joinable())
            return;
        thread.join();
        processor.setPlayHead (nullptr);
    }

private:
    void run()
    {
        const int channels = processor.getTotalNumOutputChannels();
        juce::AudioBuffer<float> block (channels, blockSize);
        juce::MidiBuffer midi;
        midi.ensureSize (4096);
        const auto blockTime = std::chrono::duration<double> (blockSize / sampleRate);
        auto deadline = std::chrono::steady_clock::now();

        while (running)
        {
            midi.clear();
            processor.processBlock (block, midi);
            if (scene.playing)
                beat = beat.load() + blockSize / sampleRate * 122.0 / 60.0;
            deadline += std::chrono::duration_cast<std::chrono::steady_clock::duration> (blockTime);
            std::this_thread::sleep_until (deadline);
        }
    }

    BridgeProcessor& processor;
    const Scene& scene;
    std::atomic<double> beat;
    std::atomic<bool> running { true };
    std::thread thread;
};

//==============================================================================
// Runs the message loop (the editor's timer, the processor's timer) until `done` or `seconds`.
// Painted off-screen, the editor has no display refresh to tick on: this ticks it as the
// refresh of a window would.
struct Ticker : juce::Timer
{
    explicit Ticker (BridgeEditor& e)
        : editor (e)
    {
        startTimer (static_cast<int> (BridgeEditor::tickMs));
    }
    ~Ticker() override
    {
        stopTimer();
    }
    void timerCallback() override
    {
        editor.tick();
    }
    BridgeEditor& editor;
};

bool runUntil (const std::function<bool()>& done, double seconds)
{
    const auto end = juce::Time::getMillisecondCounterHiRes() + seconds * 1000.0;
    while (! done())
    {
        if (juce::Time::getMillisecondCounterHiRes() > end)
            return false;
        juce::MessageManager::getInstance()->runDispatchLoopUntil (5);
    }
    return true;
}

void clickAt (juce::Component& c, juce::Point<int> p)
{
    const auto now = juce::Time::getCurrentTime();
    const auto pf = p.toFloat();
    c.mouseDown (juce::MouseEvent (juce::Desktop::getInstance().getMainMouseSource(), pf, juce::ModifierKeys (juce::ModifierKeys::leftButtonModifier), juce::MouseInputSource::defaultPressure, juce::MouseInputSource::defaultOrientation, juce::MouseInputSource::defaultRotation, juce::MouseInputSource::defaultTiltX, juce::MouseInputSource::defaultTiltY, &c, &c, now, pf, now, 1, false));
}

const mvxbridge::Loop* findLoop (const std::vector<mvxbridge::Loop>& list, const char* id)
{
    for (const auto& item : list)
        if (item.id == id)
            return &item;
    return nullptr;
}

// Copies what the connection lists about one loop, under its lock.
mvxbridge::Loop loopState (BridgeProcessor& p, const char* id)
{
    const std::lock_guard<std::mutex> lock (p.connection.stateLock);
    const auto* item = findLoop (p.connection.myLoops, id);
    return item != nullptr ? *item : mvxbridge::Loop();
}

// Does what the scene's user does; false when the window never got into the state to show.
bool act (const Scene& scene, BridgeProcessor& processor, BridgeEditor& editor, const std::function<bool (const char*)>& save)
{
    auto& list = editor.library;
    auto& panel = editor.capturePanel;
    switch (scene.action)
    {
        case Action::none:
            return true;

        case Action::myLoops:
        {
            // One loop fetched whole, then the long one caught on its way in.
            if (! runUntil ([&]
                            { return ! loopState (processor, "L9").id.empty(); },
                            10.0))
                return false;
            processor.connection.fetch ("L1", false);
            if (! runUntil ([&]
                            { return ! loopState (processor, "L1").wavPath.empty(); },
                            15.0))
                return false;
            processor.connection.fetch ("L9", false);
            if (! runUntil ([&]
                            { const auto p = loopState (processor, "L9").wavProgress; return p >= 0.25f && p <= 0.75f; },
                            30.0))
                return false;
            list.update();
            return true;
        }

        case Action::myMidi:
            list.showTab (LoopList::myMidiTab);
            return runUntil ([&]
                             { return ! list.shownLoops.empty(); },
                             5.0);

        case Action::capture:
        {
            // A machine stall can break the phone's beat run for a bar ("Not a whole bar on the
            // beat yet"): the user would click again a bar later, and so does this.
            const auto captureUntil = [&] (size_t count, bool clicked)
            {
                for (int attempt = 0; attempt < 5; ++attempt)
                {
                    if (! clicked || attempt > 0)
                        clickAt (panel, panel.buttonArea (0).getCentre());
                    if (! runUntil ([&]
                                    { return panel.pendingVersion < 0; },
                                    10.0))
                        return false;
                    if (runUntil ([&]
                                  { return list.tab == LoopList::capturesTab && list.shownCaptures.size() >= count; },
                                  2.2))
                        return true;
                }
                return false;
            };

            // The picture right after the click: the cut runs, the panel waits for its result.
            clickAt (panel, panel.buttonArea (0).getCentre());
            for (int attempt = 0; attempt < 5 && panel.isError; ++attempt)
            {
                juce::MessageManager::getInstance()->runDispatchLoopUntil (2200);
                clickAt (panel, panel.buttonArea (0).getCentre());
            }
            if (panel.isError || ! save ("capture-saving") || ! captureUntil (1, true) || ! captureUntil (2, false))
                return false;
            // The success message fades into the text colour.
            juce::MessageManager::getInstance()->runDispatchLoopUntil (950);
            return true;
        }

        case Action::captureTooSoon:
            clickAt (panel, panel.buttonArea (0).getCentre());
            return panel.isError;

        case Action::dropOverlay:
            list.fileDragEnter ({ "/home/ana/Riff.mid" }, 100, 100);
            return true;

        case Action::addressField:
            editor.phoneBox.setSelectedId (BridgeEditor::addressItemId, juce::sendNotificationSync);
            editor.addressField.input->setText ("192.168.1.300");
            editor.addressField.connectButton.triggerClick();
            return runUntil ([&]
                             { return editor.addressField.isVisible() && editor.addressField.message.getText().isNotEmpty(); },
                             2.0);
    }
    return false;
}

bool writeShot (BridgeProcessor& processor, BridgeEditor& editor, const juce::File& folder, const char* name)
{
    const auto image = editor.createComponentSnapshot (editor.getLocalBounds(), true, 1.0f);
    const auto file = folder.getChildFile (juce::String (name) + ".png");
    file.deleteFile();
    bool ok = false;
    {
        juce::FileOutputStream out (file);
        juce::PNGImageFormat png;
        ok = out.openedOk() && png.writeImageToStream (image, out);
    }

    // What the processor showed at that moment, for the checks that probe the picture.
    juce::StringArray facts;
    facts.add ("state=" + juce::String (processor.connection.state.load()));
    facts.add ("streamPlaying=" + juce::String (processor.stream.playing.load() ? 1 : 0));
    facts.add ("hostTempo=" + juce::String (processor.hostTempo.load()));
    facts.add ("hostPlaying=" + juce::String (processor.hostPlaying.load() ? 1 : 0));
    facts.add ("followTransport=" + juce::String (processor.followTransport.load() ? 1 : 0));
    facts.add ("phones=" + juce::String (static_cast<int> (processor.discovery.phones().size())));
    facts.add ("help=" + juce::String (editor.help.isVisible() ? 1 : 0));
    facts.add ("tab=" + juce::String (editor.library.tab));
    facts.add ("rows=" + juce::String (editor.library.numRows()));
    facts.add ("listMessage=" + editor.library.message);
    facts.add ("captureText=" + editor.capturePanel.shownText());
    facts.add ("captureError=" + juce::String (editor.capturePanel.isError ? 1 : 0));
    facts.add ("addressOpen=" + juce::String (editor.addressField.isVisible() ? 1 : 0));
    facts.add ("addressMessage=" + editor.addressField.message.getText());
    facts.add ("helpScroll=" + juce::String (editor.help.maxScroll()));
    ok = folder.getChildFile (juce::String (name) + ".txt").replaceWithText (facts.joinIntoString ("\n") + "\n") && ok;

    std::printf ("%-14s %s  %s\n", name, ok ? "wrote" : "could not write", file.getFullPathName().toRawUTF8());
    std::fflush (stdout);
    return ok;
}

bool shoot (const Scene& scene, const juce::File& folder)
{
    std::unique_ptr<Child> sim, usbmuxd;
    std::unique_ptr<SilentListener> silent;

    // Only the stand-in daemon (or none) is asked for USB phones; never a real one.
    const auto usbSocket = folder.getChildFile ("usbmuxd.sock");
    ::setenv ("USBMUXD_SOCKET_ADDRESS", ("UNIX:" + usbSocket.getFullPathName()).toRawUTF8(), 1);
    if (scene.link == Link::usbPhoneFound)
    {
        // The app on the phone answers (discovery lists a USB phone only then), but says nothing.
        silent = std::make_unique<SilentListener>();
        usbmuxd = std::make_unique<Child> (std::vector<std::string> { MVX_USBMUXD_SIM, "--socket", usbSocket.getFullPathName().toStdString(), "--device", "7:" + std::to_string (silent->port) + ":usb" });
        for (int i = 0; i < 100 && ! usbSocket.exists(); ++i)
            std::this_thread::sleep_for (std::chrono::milliseconds (50));
    }

    auto processor = std::make_unique<BridgeProcessor>();
    for (int b = 1; b < lanes::numOutputs; ++b)
        if ((scene.busMask & (1 << b)) != 0)
            processor->getBus (false, b)->enable();
    processor->followTransport = scene.follow;
    processor->mainLanes = scene.mainLanes;
    if (scene.link == Link::usbPhoneFound)
        processor->phoneName = "Studio iPhone"; // remembered: the processor waits for that one
    processor->setRateAndBufferSizeDetails (sampleRate, blockSize);
    processor->prepareToPlay (sampleRate, blockSize);

    switch (scene.link)
    {
        case Link::silentPhone:
            silent = std::make_unique<SilentListener>();
            processor->connection.connect (loopbackPhone (silent->port));
            break;
        case Link::phoneSim:
            processor->connection.connect (loopbackPhone (startPhoneSim (sim, folder, scene.action == Action::myLoops ? std::vector<std::string> { "--big-loop", "96" } : std::vector<std::string> {})));
            break;
        case Link::closedPort:
            processor->connection.connect (loopbackPhone (closedPort()));
            break;
        case Link::refusingPhone:
            processor->connection.connect (loopbackPhone (startPhoneSim (sim, folder, { "--goodbye-after", "0.2", "--goodbye-code", "1", "--goodbye-text", "Moravex is already playing into another computer" })));
            break;
        case Link::none:
        case Link::usbPhoneFound:
            break;
    }

    Daw daw (*processor, scene);
    if (scene.audio)
        daw.start();

    std::unique_ptr<juce::AudioProcessorEditor> window (processor->createEditorIfNeeded());
    auto* editor = dynamic_cast<BridgeEditor*> (window.get());
    if (editor == nullptr)
        return false;
    // Painted off-screen: a bare X server (Xvfb) has no window manager for a desktop window.
    editor->setVisible (true);
    std::optional<Ticker> ticker (std::in_place, *editor);

    juce::MessageManager::getInstance()->runDispatchLoopUntil (static_cast<int> (scene.seconds * 1000.0));
    if (scene.help)
    {
        editor->lanes.onHelp();
        juce::MessageManager::getInstance()->runDispatchLoopUntil (200);
    }

    const auto save = [&] (const char* name)
    { return writeShot (*processor, *editor, folder, name); };
    bool ok = act (scene, *processor, *editor, save);
    if (! ok)
        std::printf ("%-14s the window never showed what this picture is of\n", scene.name);
    ok = save (scene.name) && ok;

    ticker.reset();
    window.reset();
    daw.stop();
    processor->connection.disconnect();
    processor.reset();
    folder.getChildFile ("phone-sim.port").deleteFile();
    return ok;
}
} // namespace

int main (int argc, char** argv)
{
    juce::File folder;
    juce::StringArray wanted;
    for (int i = 1; i < argc; ++i)
    {
        const juce::String arg (argv[i]);
        if (arg == "--out" && i + 1 < argc)
            folder = juce::File::getCurrentWorkingDirectory().getChildFile (argv[++i]);
        else if (arg == "--state" && i + 1 < argc)
            wanted.add (argv[++i]);
        else
        {
            std::fputs ("usage: editor-shot --out DIR [--state NAME]...\n"
                        "  states: no-phone phone-found connecting live failed refused lanes-warning help my-loops\n"
                        "          my-midi captures (and capture-saving) capture-failed drop-overlay (default: all)\n",
                        stderr);
            return 2;
        }
    }
    if (folder == juce::File() || ! folder.createDirectory())
    {
        std::fputs ("editor-shot: --out DIR is required\n", stderr);
        return 2;
    }

    // Whatever the plug-in keeps for the user (fetched loops, captures) goes into a home of the
    // tool's own beside the pictures, emptied first, never into the real one.
    const auto home = folder.getChildFile ("home");
    home.deleteRecursively();
    home.createDirectory();
    ::setenv ("HOME", home.getFullPathName().toRawUTF8(), 1);

    // Phones on the network are never looked for: the system bus is out of reach.
    ::setenv ("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/system_bus_socket", 1);
    ::setenv ("AVAHI_COMPAT_NOWARN", "1", 1);
    std::signal (SIGPIPE, SIG_IGN);

    const juce::ScopedJuceInitialiser_GUI juceSystem;
    int failures = 0;
    for (const auto& scene : scenes)
        if (wanted.isEmpty() || wanted.contains (scene.name))
            failures += shoot (scene, folder) ? 0 : 1;
    home.deleteRecursively();
    return failures == 0 ? 0 : 1;
}
