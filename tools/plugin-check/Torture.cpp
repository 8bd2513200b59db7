#include "Torture.h"

#include <juce_gui_extra/juce_gui_extra.h>

#if MVX_AUDIO_WATCH
#include "AudioThreadWatch.h"
#endif

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <set>
#include <thread>
#include <vector>

namespace
{
int failures = 0;

void check (bool ok, const juce::String& what)
{
    std::printf ("%s %s\n", ok ? "ok  " : "FAIL", what.toRawUTF8());
    std::fflush (stdout);
    failures += ok ? 0 : 1;
}

struct Outcome
{
    int blocks = 0;
    int nonFinite = 0;
    float peak = 0.0f;
};

// Processes one block of n samples (0 allowed) through every output channel the layout has.
void runBlock (juce::AudioPluginInstance& plugin, juce::AudioBuffer<float>& buffer, juce::MidiBuffer& midi, int n, Outcome& outcome, bool bypassed = false)
{
    const int channels = std::max (plugin.getTotalNumOutputChannels(), plugin.getTotalNumInputChannels());
    buffer.setSize (channels, n, false, false, true);
    buffer.clear();
    midi.clear();
    {
#if MVX_AUDIO_WATCH
        const audiowatch::Scope watched (n > plugin.getBlockSize());
#endif
        if (bypassed)
            plugin.processBlockBypassed (buffer, midi);
        else
            plugin.processBlock (buffer, midi);
    }
    ++outcome.blocks;
    for (int ch = 0; ch < buffer.getNumChannels(); ++ch)
        for (int i = 0; i < n; ++i)
        {
            const float x = buffer.getSample (ch, i);
            if (! std::isfinite (x))
                ++outcome.nonFinite;
            else
                outcome.peak = std::max (outcome.peak, std::abs (x));
        }
}

void allStereo (juce::AudioPluginInstance& plugin)
{
    auto layout = plugin.getBusesLayout();
    for (auto& set : layout.outputBuses)
        set = juce::AudioChannelSet::stereo();
    plugin.setBusesLayout (layout);
}

// Blocks at the real-time pace of `rate` until the output carries sound or `seconds` pass.
bool playUntilSound (juce::AudioPluginInstance& plugin, double rate, int block, double seconds, Outcome& outcome)
{
    juce::AudioBuffer<float> buffer;
    juce::MidiBuffer midi;
    const auto blockMs = 1000.0 * block / rate;
    const auto start = juce::Time::getMillisecondCounterHiRes();
    for (int i = 0; juce::Time::getMillisecondCounterHiRes() - start < seconds * 1000.0; ++i)
    {
        outcome.peak = 0.0f;
        runBlock (plugin, buffer, midi, block, outcome);
        if (outcome.peak > 0.001f)
            return true;
        juce::MessageManager::getInstance()->runDispatchLoopUntil (static_cast<int> (blockMs));
    }
    return false;
}

// Blocks of 256 samples at 48 kHz at the real-time pace on a thread of their own, as a host's
// audio thread runs while its message thread opens and closes the editor. (On one thread, each
// opening of the editor would hold the audio back and the phone's stream would slip.)
class AudioThread
{
public:
    explicit AudioThread (juce::AudioPluginInstance& p)
        : plugin (p) {}
    ~AudioThread() { stop(); }

    const Outcome& stop()
    {
        running = false;
        if (thread.joinable())
            thread.join();
        return outcome;
    }

private:
    void run()
    {
        constexpr int block = 256;
        const auto blockTime = std::chrono::duration<double> (block / 48000.0);
        const auto start = std::chrono::steady_clock::now();
        for (int i = 0; running; ++i)
        {
            std::this_thread::sleep_until (start + std::chrono::duration_cast<std::chrono::steady_clock::duration> (blockTime * i));
            runBlock (plugin, buffer, midi, block, outcome);
        }
    }

    juce::AudioPluginInstance& plugin;
    juce::AudioBuffer<float> buffer;
    juce::MidiBuffer midi;
    Outcome outcome;
    std::atomic<bool> running { true };
    std::thread thread { [this]
                         { run(); } };
};

// The message loop (and so the editor) runs for `seconds`.
void runMessagesFor (double seconds)
{
    juce::MessageManager::getInstance()->runDispatchLoopUntil (std::max (1, juce::roundToInt (seconds * 1000.0)));
}

// A real click of the X server's pointer (XTEST, through xdotool) at a point of the screen.
bool clickAt (juce::Point<int> where)
{
    juce::ChildProcess xdotool;
    if (! xdotool.start (juce::StringArray { "xdotool", "mousemove", juce::String (where.x), juce::String (where.y), "click", "1" }))
        return false;
    return xdotool.waitForProcessToFinish (3000) && xdotool.getExitCode() == 0;
}

// The bytes of sound in a closed WAV file, or -1 where it isn't whole: its RIFF size must
// cover exactly the file, and its data chunk must lie inside it.
int64_t wavDataBytes (const juce::File& file)
{
    juce::MemoryBlock bytes;
    if (! file.loadFileAsData (bytes) || bytes.getSize() < 12)
        return -1;
    const auto* b = static_cast<const char*> (bytes.getData());
    const auto size = static_cast<int64_t> (bytes.getSize());
    if (std::memcmp (b, "RIFF", 4) != 0 || std::memcmp (b + 8, "WAVE", 4) != 0 || juce::ByteOrder::littleEndianInt (b + 4) + int64_t (8) != size)
        return -1;
    for (int64_t at = 12; at + 8 <= size;)
    {
        const int64_t length = juce::ByteOrder::littleEndianInt (b + at + 4);
        if (std::memcmp (b + at, "data", 4) == 0)
            return at + 8 + length <= size ? length : -1;
        at += 8 + length + (length & 1);
    }
    return -1;
}

struct CaptureFolder
{
    juce::File dir;
    juce::Time done; // when its last file was written
    int wavs = 0;
    bool valid = true; // every WAV whole, holding sound, all of the same length
};

std::vector<CaptureFolder> captureFolders (const juce::File& root)
{
    std::vector<CaptureFolder> found;
    for (const auto& dir : root.findChildFiles (juce::File::findDirectories, false, "Capture *"))
    {
        CaptureFolder f { dir, juce::Time(), 0 };
        int64_t firstLength = -1;
        for (const auto& file : dir.findChildFiles (juce::File::findFiles, false, "*"))
        {
            f.done = std::max (f.done, file.getLastModificationTime());
            if (! file.hasFileExtension ("wav"))
                continue;
            ++f.wavs;
            const auto length = wavDataBytes (file);
            firstLength = firstLength < 0 ? length : firstLength;
            f.valid = f.valid && length > 0 && length == firstLength;
        }
        found.push_back (f);
    }
    return found;
}

// Closes a host's editor window. JUCE 7.0.5's XEmbedComponent, through which its VST3 and LV2
// hosting embed the plug-in's X window, answers a ConfigureNotify of a window it may not resize
// with a MessageManager::callAsync on itself; one still queued when the editor is deleted runs
// on freed memory (most LV2 torture runs crashed so). So every embed lets go of its window
// first, after which it queues nothing more, the message loop runs until all it queued before
// has run, and only then is the editor deleted. False if the queue did not get through in 5 s.
bool closeEditor (std::unique_ptr<juce::AudioProcessorEditor>& editor)
{
    std::vector<juce::Component*> pending { editor.get() };
    while (! pending.empty())
    {
        auto* component = pending.back();
        pending.pop_back();
        if (auto* embed = dynamic_cast<juce::XEmbedComponent*> (component))
            embed->removeClient();
        for (auto* child : component->getChildren())
            pending.push_back (child);
    }
    // Messages run in the order they were posted: when this one has run, so have the embeds'.
    const auto drained = std::make_shared<bool> (false);
    juce::MessageManager::callAsync ([drained]
                                     { *drained = true; });
    const auto start = juce::Time::getMillisecondCounterHiRes();
    while (! *drained && juce::Time::getMillisecondCounterHiRes() - start < 5000.0)
        juce::MessageManager::getInstance()->runDispatchLoopUntil (1);
    editor.reset();
    return *drained;
}

// The editor opened on the screen and closed again 100 times while the phone plays, and in the
// second half every fifth time a real click on its 4 BARS button saves a capture, so that the
// editor goes and comes back while the capture's files are being written. The capture buttons
// sit at a fixed place of the editor (its panel 04); the capture folder is the one in the user's
// Music folder.
void openEditorWhileCapturing (juce::AudioPluginInstance& plugin)
{
    const auto captures = juce::File::getSpecialLocation (juce::File::userMusicDirectory).getChildFile ("Moravex Bridge").getChildFile ("Captures");
    std::set<juce::String> before;
    for (const auto& f : captureFolders (captures))
        before.insert (f.dir.getFileName());
    const juce::Point<int> fourBars { 596 + (364 - 16) / 6, 585 + 58 };
#if MVX_SANITIZED
    constexpr bool sanitized = true;
    std::printf ("note: sanitized build: the editor stays 4 s before each click (0.25 s otherwise) so that the phone's beat runs a whole bar\n");
#else
    constexpr bool sanitized = false;
#endif

    // Four bars at the phone's 120 BPM have to be in the history before the first click; the
    // first half of the openings comes and goes while they play.
    AudioThread audio (plugin);
    const auto historyFull = juce::Time::getMillisecondCounterHiRes() + 9000.0;

    int opened = 0, drained = 0;
    std::vector<juce::Time> clicks;
    std::vector<std::pair<juce::Time, juce::Time>> shown; // each editor's open and close
    for (int i = 0; i < 100; ++i)
    {
        std::unique_ptr<juce::AudioProcessorEditor> editor (plugin.createEditorIfNeeded());
        if (editor == nullptr)
            continue;
        ++opened;
        const auto openedAt = juce::Time::getCurrentTime();
        editor->setTopLeftPosition (0, 0);
        editor->addToDesktop (0);
        editor->setVisible (true);
        runMessagesFor (0.06);
        if (i >= 50 && i % 5 == 0)
        {
            // Time for the plug-in's window to be mapped and drawn on a slow machine, and for
            // the click to reach it before the editor goes. Under a sanitizer, building the editor
            // can hold the blocks back past real time and the phone's beat clock slips, so a
            // capture would be refused for want of a whole bar on the beat: two bars more let one run.
            runMessagesFor (std::max (sanitized ? 4.0 : 0.25, (historyFull - juce::Time::getMillisecondCounterHiRes()) / 1000.0));
            const auto folders = [&]
            { return captures.getNumberOfChildFiles (juce::File::findDirectories, "Capture *"); };
            const auto foldersBefore = folders();
            if (clickAt (editor->getScreenPosition() + fourBars))
                clicks.push_back (juce::Time::getCurrentTime());
            // Closed as soon as the capture has begun (its folder is there), while its files are
            // being written; a click turned down (the last capture was still saving) makes none.
            const auto clicked = juce::Time::getMillisecondCounterHiRes();
            while (folders() == foldersBefore && juce::Time::getMillisecondCounterHiRes() - clicked < 300.0)
                runMessagesFor (0.001);
        }
        drained += closeEditor (editor) ? 1 : 0;
        shown.emplace_back (openedAt, juce::Time::getCurrentTime());
        runMessagesFor (0.02);
    }
    // Whatever is still being written is finished.
    runMessagesFor (2.0);
    const auto& o = audio.stop();

    int made = 0, whole = 0, whileSaving = 0;
    for (const auto& f : captureFolders (captures))
    {
        if (before.count (f.dir.getFileName()) != 0)
            continue;
        ++made;
        whole += f.wavs >= 6 && f.valid ? 1 : 0;
        // Its cut ran from the last click before its last file to that file.
        juce::Time started;
        for (const auto& click : clicks)
            if (click <= f.done)
                started = std::max (started, click);
        for (const auto& [from, to] : shown)
            whileSaving += (from > started && from < f.done) || (to > started && to < f.done) ? 1 : 0;
        f.dir.deleteRecursively();
    }
    check (opened == 100 && drained == opened && o.nonFinite == 0,
           "editor opened on screen and closed 100 times while connected (" + juce::String (opened) + " opened, " + juce::String (drained) + " closed with nothing left queued for them), all finite");
    check (clicks.size() == 10 && made >= 1 && whole == made && whileSaving >= 1,
           juce::String (static_cast<int> (clicks.size())) + " clicks on 4 BARS saved " + juce::String (made) + " captures (" + juce::String (whole)
               + " with all six WAVs whole and of one length); " + juce::String (whileSaving) + " of the editors opened or closed while a capture's files were being written");
}

juce::MemoryBlock stateOf (juce::AudioPluginInstance& plugin)
{
    juce::MemoryBlock state;
    plugin.getStateInformation (state);
    return state;
}

// The host keeps the plug-in's own state inside a wrapper of its own: for a VST3 an XML block
// whose IComponent child holds it in JUCE's base64, for an LV2 a Turtle text whose StateString
// holds it. Hostile bytes must reach the plug-in, not just the host's parser, so they are put
// where its own state goes.
struct StateWrapper
{
    explicit StateWrapper (const juce::MemoryBlock& hostState)
    {
        if (auto xml = juce::AudioProcessor::getXmlFromBinary (hostState.getData(), static_cast<int> (hostState.getSize())))
        {
            vst3 = true;
            if (auto* component = xml->getChildByName ("IComponent"))
                own.fromBase64Encoding (component->getAllSubText());
            splitJuceTrailer();
            return;
        }
        text = hostState.toString();
        const int key = text.indexOf ("StateString");
        start = text.indexOfChar (key, '"') + 1;
        end = text.indexOfChar (start, '"');
        if (key >= 0 && start > 0 && end > start)
            own.fromBase64Encoding (text.substring (start, end));
    }

    // JUCE's VST3 wrapper appends data of its own (bypass state) behind the plug-in's, ending
    // in "JUCEPrivateData" after its length. JUCE 7.0.5 trusts that length: a corrupted one
    // makes it read past the state (a crash inside the wrapper, before the plug-in sees the
    // state), so the trailer is kept intact and only the plug-in's part is made hostile.
    void splitJuceTrailer()
    {
        static constexpr char marker[] = "JUCEPrivateData";
        const size_t markerSize = sizeof (marker) - 1;
        const auto* bytes = static_cast<const char*> (own.getData());
        if (own.getSize() < markerSize + 8 || std::memcmp (bytes + own.getSize() - markerSize, marker, markerSize) != 0)
            return;
        uint64_t privateSize = 0;
        std::memcpy (&privateSize, bytes + own.getSize() - markerSize - 8, 8);
        const auto trailerSize = privateSize + markerSize + 8;
        if (trailerSize > own.getSize())
            return;
        trailer = juce::MemoryBlock (bytes + own.getSize() - trailerSize, trailerSize);
        own.setSize (own.getSize() - trailerSize);
    }

    juce::MemoryBlock wrap (const juce::MemoryBlock& data) const
    {
        juce::MemoryBlock result;
        if (vst3)
        {
            auto component = data;
            component.append (trailer.getData(), trailer.getSize());
            juce::XmlElement xml ("VST3PluginState");
            xml.createNewChildElement ("IComponent")->addTextElement (component.toBase64Encoding());
            juce::AudioProcessor::copyXmlToBinary (xml, result);
        }
        else
        {
            const auto wrapped = text.substring (0, start) + data.toBase64Encoding() + text.substring (end);
            result.append (wrapped.toRawUTF8(), wrapped.getNumBytesAsUTF8());
        }
        return result;
    }

    bool vst3 = false;
    juce::String text;
    int start = -1, end = -1;
    juce::MemoryBlock own; // the plug-in's own state
    juce::MemoryBlock trailer; // what JUCE's VST3 wrapper keeps behind it
};
} // namespace

int torturePlugin (const std::function<std::unique_ptr<juce::AudioPluginInstance>()>& make, double bypassSeconds, bool largerBlocks)
{
    failures = 0;
#if MVX_AUDIO_WATCH
    audiowatch::start();
#endif
    std::mt19937 random (20261213);
    auto plugin = make();
    if (plugin == nullptr)
    {
        check (false, "could not create the plug-in");
        return failures;
    }
    allStereo (*plugin);
    juce::AudioBuffer<float> buffer;
    juce::MidiBuffer midi;

    // The phone announced on the network is found and plays.
    plugin->setRateAndBufferSizeDetails (48000.0, 512);
    plugin->prepareToPlay (48000.0, 512);
    Outcome first;
    check (playUntilSound (*plugin, 48000.0, 512, 15.0, first), "connects to the announced phone by itself and plays");

    // Every common rate; random block sizes from 0 to 4096, also beyond the size announced.
    for (const double rate : { 22050.0, 44100.0, 48000.0, 88200.0, 96000.0, 192000.0 })
    {
        const int announced = std::uniform_int_distribution<int> (16, 1024) (random);
        plugin->releaseResources();
        plugin->setRateAndBufferSizeDetails (rate, announced);
        plugin->prepareToPlay (rate, announced);
        Outcome o;
        int largest = 0, zero = 0;
        for (int i = 0; i < 300; ++i)
        {
            int n = std::uniform_int_distribution<int> (1, 4096) (random);
            if (i % 37 == 0)
                n = 0;
            if (i % 53 == 0)
                n = 1;
            if (! largerBlocks)
                n = std::min (n, announced);
            largest = std::max (largest, n);
            zero += n == 0 ? 1 : 0;
            runBlock (*plugin, buffer, midi, n, o);
        }
        check (o.nonFinite == 0 && o.peak <= 4.0f,
               juce::String (rate / 1000.0, 2) + " kHz, announced " + juce::String (announced) + ": 300 blocks of 0.." + juce::String (largest)
                   + " samples (" + juce::String (zero) + " empty), all finite, peak " + juce::String (o.peak, 3));
    }

    // Release and prepare again, many times, while the phone streams.
    {
        Outcome o;
        for (int i = 0; i < 40; ++i)
        {
            plugin->releaseResources();
            const double rate = i % 2 == 0 ? 48000.0 : 44100.0;
            plugin->setRateAndBufferSizeDetails (rate, 256);
            plugin->prepareToPlay (rate, 256);
            for (int b = 0; b < 10; ++b)
                runBlock (*plugin, buffer, midi, 256, o);
        }
        Outcome after;
        check (o.nonFinite == 0 && playUntilSound (*plugin, 44100.0, 256, 10.0, after),
               "40 releases and prepares while streaming: all finite, still playing afterwards");
    }

    // Output buses switched on and off between blocks, as a host does when tracks are routed.
    {
        Outcome o;
        int refused = 0;
        for (int i = 0; i < 200; ++i)
        {
            auto layout = plugin->getBusesLayout();
            for (int b = 1; b < layout.outputBuses.size(); ++b)
                layout.outputBuses.getReference (b) = (random() & 1) != 0 ? juce::AudioChannelSet::stereo() : juce::AudioChannelSet::disabled();
            if (i % 50 == 0)
            {
                plugin->releaseResources();
                refused += plugin->setBusesLayout (layout) ? 0 : 1;
                plugin->setRateAndBufferSizeDetails (48000.0, 512);
                plugin->prepareToPlay (48000.0, 512);
            }
            else
            {
                refused += plugin->setBusesLayout (layout) ? 0 : 1;
            }
            runBlock (*plugin, buffer, midi, 512, o);
        }
        check (o.nonFinite == 0, "200 blocks with lanes switched on and off between them: all finite (" + juce::String (refused) + " layouts refused)");
        allStereo (*plugin);
    }

    // Hostile state: another instance's, empty, truncated, random, bit flips, huge and with
    // values out of range, each delivered where the host keeps the plug-in's own state.
    {
        auto other = make();
        const juce::MemoryBlock good = other != nullptr ? stateOf (*other) : juce::MemoryBlock();
        other.reset();
        const StateWrapper wrapper (good);
        const auto& own = wrapper.own;
        const auto before = stateOf (*plugin);
        plugin->setStateInformation (good.getData(), static_cast<int> (good.getSize()));
        check (own.getSize() > 8 && stateOf (*plugin).getSize() > 0,
               "another instance's state taken (" + juce::String (static_cast<int> (own.getSize())) + " bytes of its own inside the host's "
                   + juce::String (static_cast<int> (good.getSize())) + ")");

        int cases = 0;
        auto feed = [&] (const juce::MemoryBlock& data)
        {
            const auto wrapped = wrapper.wrap (data);
            plugin->setStateInformation (wrapped.getData(), static_cast<int> (wrapped.getSize()));
            ++cases;
            Outcome o;
            for (int b = 0; b < 4; ++b)
                runBlock (*plugin, buffer, midi, 512, o);
            return o.nonFinite == 0;
        };
        bool fine = feed (juce::MemoryBlock());
        for (size_t cut = 0; cut < own.getSize(); cut += std::max<size_t> (1, own.getSize() / 40))
            fine = feed (juce::MemoryBlock (own.getData(), cut)) && fine;
        for (int i = 0; i < 200; ++i)
        {
            juce::MemoryBlock noise (static_cast<size_t> (std::uniform_int_distribution<int> (1, 4096) (random)));
            for (size_t k = 0; k < noise.getSize(); ++k)
                noise[k] = static_cast<char> (random());
            // Half of them keep the real header, so the parser gets past its first check.
            if (i % 2 == 0 && own.getSize() >= 8)
                noise.copyFrom (own.getData(), 0, std::min<size_t> (8, noise.getSize()));
            fine = feed (noise) && fine;
        }
        for (size_t at = 0; at < own.getSize(); at += 3)
        {
            auto flipped = own;
            flipped[at] = static_cast<char> (flipped[at] ^ (1 << (at % 8)));
            fine = feed (flipped) && fine;
        }
        juce::MemoryBlock huge (16 * 1024 * 1024, true);
        huge.copyFrom (own.getData(), 0, std::min<size_t> (own.getSize(), 8));
        fine = feed (huge) && fine;
        for (const auto* xml : { "<MoravexBridge phone=\"\" latency=\"-7\" mainLanes=\"99999999999\" laneLag=\"nan\" midiLanes=\"-1\"/>",
                                 "<MoravexBridge latency=\"2147483647\" laneLag=\"1e308\" followTransport=\"maybe\"/>",
                                 "<SomethingElse/>" })
        {
            juce::MemoryBlock block;
            juce::AudioProcessor::copyXmlToBinary (*juce::parseXML (juce::String (xml)), block);
            fine = feed (block) && fine;
        }
        const auto longName = "<MoravexBridge phone=\"" + juce::String::repeatedString ("x", 1024 * 1024) + "\"/>";
        juce::MemoryBlock block;
        juce::AudioProcessor::copyXmlToBinary (*juce::parseXML (longName), block);
        fine = feed (block) && fine;
        plugin->setStateInformation (before.getData(), static_cast<int> (before.getSize()));
        Outcome after;
        check (fine && playUntilSound (*plugin, 48000.0, 512, 10.0, after),
               juce::String (cases) + " hostile states (empty, truncated, random, bit flips, 16 MB, values out of range, a 1 MB phone name): "
                   + "no crash, all output finite, plays again with its own state back");
    }

    // The editor opened and closed, while connected and while captures are being saved.
    if (std::getenv ("DISPLAY") != nullptr && plugin->hasEditor())
        openEditorWhileCapturing (*plugin);
    else
        std::printf ("skip editor here\n");

    // Bypassed while the phone plays, then resumed.
    {
        plugin->releaseResources();
        plugin->setRateAndBufferSizeDetails (48000.0, 480);
        plugin->prepareToPlay (48000.0, 480);
        Outcome o;
        const auto start = juce::Time::getMillisecondCounterHiRes();
        while (juce::Time::getMillisecondCounterHiRes() - start < bypassSeconds * 1000.0)
        {
            runBlock (*plugin, buffer, midi, 480, o, true);
            juce::MessageManager::getInstance()->runDispatchLoopUntil (10);
        }
        Outcome after;
        check (o.nonFinite == 0 && playUntilSound (*plugin, 48000.0, 480, 10.0, after),
               "bypassed " + juce::String (bypassSeconds, 0) + " s while the phone played (" + juce::String (o.blocks) + " blocks), then plays again");
    }

    // Several instances with one phone: each runs; the phone serves them as it can.
    for (const int count : { 2, 4 })
    {
        std::vector<std::unique_ptr<juce::AudioPluginInstance>> more;
        for (int i = 1; i < count; ++i)
            if (auto p = make())
            {
                allStereo (*p);
                p->setRateAndBufferSizeDetails (48000.0, 480);
                p->prepareToPlay (48000.0, 480);
                more.push_back (std::move (p));
            }
        std::vector<Outcome> outcomes (more.size() + 1);
        const auto start = juce::Time::getMillisecondCounterHiRes();
        while (juce::Time::getMillisecondCounterHiRes() - start < 5000.0)
        {
            runBlock (*plugin, buffer, midi, 480, outcomes[0]);
            for (size_t i = 0; i < more.size(); ++i)
                runBlock (*more[i], buffer, midi, 480, outcomes[i + 1]);
            juce::MessageManager::getInstance()->runDispatchLoopUntil (10);
        }
        int sounding = 0, nonFinite = 0;
        for (const auto& o : outcomes)
        {
            sounding += o.peak > 0.001f ? 1 : 0;
            nonFinite += o.nonFinite;
        }
        check (static_cast<int> (more.size()) + 1 == count && nonFinite == 0 && sounding >= 1,
               juce::String (count) + " instances in one process for 5 s: all finite, " + juce::String (sounding) + " playing the phone");
    }

    plugin->releaseResources();

#if MVX_AUDIO_WATCH
    // The audio thread: whatever the plug-in's own code allocated, locked or called into the
    // system fails, also in blocks larger than announced (a host breaking its contract; the
    // plug-in keeps room for blocks far beyond the torture's largest). What JUCE's hosting and
    // plug-in wrapper do around it is reported.
    const auto seen = audiowatch::summarise();
    check (seen.ours[0] + seen.ours[1] + seen.ours[2] == 0 && seen.oursWhere.isEmpty(),
           "audio thread, " + juce::String (seen.calls) + " processBlock calls: the plug-in's own code made " + juce::String (seen.ours[0]) + " allocations, "
               + juce::String (seen.ours[1]) + " lock waits, " + juce::String (seen.ours[2]) + " system calls in blocks no larger than announced");
    for (const auto& where : seen.oursWhere)
        std::printf ("     %s\n", where.toRawUTF8());
    check (seen.oursBeyond[0] + seen.oursBeyond[1] + seen.oursBeyond[2] == 0 && seen.oursBeyondWhere.isEmpty(),
           "audio thread, in blocks larger than announced: the plug-in's own code made " + juce::String (seen.oursBeyond[0]) + " allocations, "
               + juce::String (seen.oursBeyond[1]) + " lock waits, " + juce::String (seen.oursBeyond[2]) + " system calls");
    for (const auto& where : seen.oursBeyondWhere)
        std::printf ("     %s\n", where.toRawUTF8());
    std::printf ("info around it (hosting and wrapper): %ld allocations, %ld lock waits, %ld system calls\n", seen.around[0], seen.around[1], seen.around[2]);
    for (const auto& where : seen.aroundWhere)
        std::printf ("     %s\n", where.toRawUTF8());
#endif
    return failures;
}
