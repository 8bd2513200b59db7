// The library, transfers and the set against tools/phone-sim on loopback.

#include "link/Connection.h"
#include "plugin/PluginProcessor.h"
#include "tests/LinkTestPeer.h"
#include "tests/PhoneSimProcess.h"

#include <gtest/gtest.h>

#include <juce_audio_formats/juce_audio_formats.h>

#include <pthread.h>
#include <sched.h>

using namespace mvxbridge;
using namespace linktest;

namespace
{
// phone-sim keeping the files it serves and receives in its store; the plug-in's fetched files
// go to a folder beside it. The phone runs at real-time priority where allowed, so that the
// machine's other load can't pass for a pause of the plug-in's connection; but below the
// plug-in's threads, since a real phone doesn't take the computer's processor from them.
struct LibraryPhone : PhoneSimProcess
{
    explicit LibraryPhone (std::vector<std::string> options = {})
        : PhoneSimProcess (std::move (options), 10)
    {
    }

    juce::File fetched { folder.getChildFile ("Music").getChildFile ("Moravex Bridge") };
};

juce::MemoryBlock contentsOf (const std::string& path)
{
    juce::MemoryBlock bytes;
    juce::File (path).loadFileAsData (bytes);
    return bytes;
}

// The item with this id in the list, as it is now.
std::optional<Loop> itemOf (const Connection& c, const std::string& id, bool inMidi = false)
{
    const std::lock_guard lock (c.stateLock);
    for (const auto& item : inMidi ? c.myMidi : c.myLoops)
        if (item.id == id)
            return item;
    return std::nullopt;
}

bool connectAndList (Connection& c, const mvxbridge::Phone& phone)
{
    c.connect (phone);
    return waitFor ([&]
                    {
                        const std::lock_guard lock (c.stateLock);
                        return ! c.myLoops.empty() && ! c.myMidi.empty(); },
                    5000);
}

std::string pathWhenFetched (const Connection& c, const std::string& id, bool midi, bool inMidi = false, int timeoutMs = 10000)
{
    std::string path;
    waitFor ([&]
             {
                 if (const auto item = itemOf (c, id, inMidi))
                     path = midi ? item->midPath : item->wavPath;
                 return ! path.empty(); },
             timeoutMs);
    return path;
}
} // namespace

//==============================================================================
TEST (LibraryEndToEnd, FetchedFilesArriveByteIdentical)
{
    LibraryPhone sim;
    StreamBuffer stream;
    Connection connection (&stream);
    connection.setFetchFolder (sim.fetched);
    ASSERT_TRUE (connectAndList (connection, sim.phone()));

    const auto loop = itemOf (connection, "L1");
    ASSERT_TRUE (loop.has_value());
    EXPECT_EQ (loop->title, "Night Drive");
    EXPECT_TRUE (loop->midi);
    EXPECT_FALSE (itemOf (connection, "L3")->midi);
    EXPECT_EQ (itemOf (connection, "M1", true)->details, "4 bars · 92 BPM");

    // Three transfers at once, their chunks in shuffled order and of varied sizes.
    connection.fetch ("L1", false);
    connection.fetch ("L1", true);
    connection.fetch ("M1", true);
    const auto wav = pathWhenFetched (connection, "L1", false);
    const auto mid = pathWhenFetched (connection, "L1", true);
    const auto clip = pathWhenFetched (connection, "M1", true, true);
    connection.disconnect();

    ASSERT_FALSE (wav.empty());
    ASSERT_FALSE (mid.empty());
    ASSERT_FALSE (clip.empty());
    EXPECT_EQ (juce::File (wav), sim.fetched.getChildFile ("Night Drive.wav"));
    EXPECT_EQ (contentsOf (wav), sim.stored ("served-L1.wav"));
    EXPECT_EQ (contentsOf (mid), sim.stored ("served-L1.mid"));
    EXPECT_EQ (contentsOf (clip), sim.stored ("served-M1.mid"));
    EXPECT_EQ (itemOf (connection, "L1")->wavProgress, -1.0f);

    // And they are what they say they are: a DAW can read them.
    juce::WavAudioFormat format;
    std::unique_ptr<juce::AudioFormatReader> reader (format.createReaderFor (new juce::FileInputStream (juce::File (wav)), true));
    ASSERT_NE (reader, nullptr);
    EXPECT_EQ (reader->numChannels, 2u);
    EXPECT_EQ (reader->sampleRate, 48000.0);
    EXPECT_EQ (reader->lengthInSamples, 192000); // two bars at 120 BPM

    juce::FileInputStream midiStream ((juce::File (mid)));
    juce::MidiFile midiFile;
    ASSERT_TRUE (midiFile.readFrom (midiStream));
    int noteOns = 0;
    for (const auto* event : *midiFile.getTrack (0))
        noteOns += event->message.isNoteOn() ? 1 : 0;
    EXPECT_EQ (noteOns, 16);
}

TEST (LibraryEndToEnd, UploadedMidiIsListedAndComesBackTheSame)
{
    LibraryPhone sim;
    StreamBuffer stream;
    Connection connection (&stream);
    connection.setFetchFolder (sim.fetched);
    ASSERT_TRUE (connectAndList (connection, sim.phone()));

    juce::MidiMessageSequence notes;
    for (int i = 0; i < 8; ++i)
    {
        notes.addEvent (juce::MidiMessage::noteOn (1, 48 + i, 0.8f), i * 240.0);
        notes.addEvent (juce::MidiMessage::noteOff (1, 48 + i), i * 240.0 + 200.0);
    }
    juce::MidiFile file;
    file.setTicksPerQuarterNote (480);
    file.addTrack (notes);
    juce::MemoryOutputStream bytes;
    ASSERT_TRUE (file.writeTo (bytes));

    const auto upload = protocol::midiUploadPayload (juce::String::fromUTF8 ("Späti Groove.mid"), std::string_view (static_cast<const char*> (bytes.getData()), bytes.getDataSize()));
    ASSERT_TRUE (upload.has_value());
    connection.sendMessage (MessageType::MidiUpload, *upload);
    connection.sendMessage (MessageType::LibraryRequest, {});

    std::string id;
    ASSERT_TRUE (waitFor ([&]
                          {
                              const std::lock_guard lock (connection.stateLock);
                              for (const auto& item : connection.myMidi)
                                  if (item.title == "Späti Groove")
                                      id = item.id;
                              return ! id.empty(); }));

    connection.fetch (id, true);
    const auto path = pathWhenFetched (connection, id, true, true);
    connection.disconnect();

    const juce::MemoryBlock sent (bytes.getData(), bytes.getDataSize());
    EXPECT_EQ (sim.stored ("upload-1.mid"), sent);
    EXPECT_EQ (contentsOf (path), sent);
}

// A My MIDI clip with the title of a loop: fetched as MIDI, both want "Night Drive.mid". Each
// gets a file of its own, and each chip drags what the phone sent for it.
TEST (LibraryEndToEnd, SameTitledItemsGetFilesOfTheirOwn)
{
    LibraryPhone sim;
    StreamBuffer stream;
    Connection connection (&stream);
    connection.setFetchFolder (sim.fetched);
    ASSERT_TRUE (connectAndList (connection, sim.phone()));

    juce::MidiMessageSequence notes;
    notes.addEvent (juce::MidiMessage::noteOn (1, 40, 0.5f), 0.0);
    notes.addEvent (juce::MidiMessage::noteOff (1, 40), 480.0);
    juce::MidiFile file;
    file.setTicksPerQuarterNote (480);
    file.addTrack (notes);
    juce::MemoryOutputStream bytes;
    ASSERT_TRUE (file.writeTo (bytes));
    const auto upload = protocol::midiUploadPayload ("Night Drive.mid", std::string_view (static_cast<const char*> (bytes.getData()), bytes.getDataSize()));
    ASSERT_TRUE (upload.has_value());
    connection.sendMessage (MessageType::MidiUpload, *upload);
    connection.sendMessage (MessageType::LibraryRequest, {});
    ASSERT_TRUE (waitFor ([&]
                          { return itemOf (connection, "U1", true).has_value(); }));
    ASSERT_EQ (itemOf (connection, "U1", true)->title, "Night Drive");

    connection.fetch ("L1", true);
    connection.fetch ("U1", true);
    const auto loopMidi = pathWhenFetched (connection, "L1", true);
    const auto clipMidi = pathWhenFetched (connection, "U1", true, true);
    ASSERT_FALSE (loopMidi.empty());
    ASSERT_FALSE (clipMidi.empty());
    EXPECT_NE (loopMidi, clipMidi);
    EXPECT_EQ (contentsOf (loopMidi), sim.stored ("served-L1.mid"));
    EXPECT_EQ (contentsOf (clipMidi), sim.stored ("upload-1.mid"));

    // Fetched again, the loop replaces its own file and leaves the clip's alone.
    connection.fetch ("L1", true);
    ASSERT_TRUE (waitFor ([&]
                          { return itemOf (connection, "L1")->midProgress == -1.0f && connection.transfers.writesPending.load() == 0; }));
    connection.disconnect();
    EXPECT_EQ (itemOf (connection, "L1")->midPath, loopMidi);
    EXPECT_EQ (contentsOf (loopMidi), sim.stored ("served-L1.mid"));
    EXPECT_EQ (contentsOf (clipMidi), sim.stored ("upload-1.mid"));
    EXPECT_EQ (sim.fetched.getNumberOfChildFiles (juce::File::findFiles), 2);
}

// The set goes from the phone into a project's saved state, and from a project loaded into
// a new plug-in back to the phone, byte for byte.
TEST (LibraryEndToEnd, SetSavedInTheProjectGoesBackToThePhone)
{
    LibraryPhone sim;
    juce::MemoryBlock project;
    std::string fromPhone;
    {
        BridgeProcessor processor;
        auto& c = processor.connection;
        c.connect (sim.phone());
        ASSERT_TRUE (waitFor ([&]
                              { return c.state.load() == Connection::Connected; }));
        processor.sceneRequest = c.sceneVersion.load();
        c.sendMessage (MessageType::SceneRequest, {});
        ASSERT_TRUE (waitFor ([&]
                              { return c.sceneVersion.load() != processor.sceneRequest; }));
        {
            const std::lock_guard lock (c.stateLock);
            fromPhone = c.sceneText;
        }

        // The housekeeping tick (the message thread's, called here) takes the set over.
        processor.timerCallback();
        EXPECT_EQ (processor.sceneRequest, -1);
        EXPECT_EQ (processor.scene.toStdString(), fromPhone);
        processor.getStateInformation (project);
        c.disconnect();
    }
    ASSERT_GT (fromPhone.size(), 100u);

    BridgeProcessor loaded;
    loaded.setStateInformation (project.getData(), static_cast<int> (project.getSize()));
    ASSERT_EQ (loaded.scene.toStdString(), fromPhone);

    auto& c = loaded.connection;
    c.connect (sim.phone());
    ASSERT_TRUE (waitFor ([&]
                          { return c.state.load() == Connection::Connected; }));
    c.sendMessage (MessageType::SceneLoad, loaded.scene.toStdString());
    ASSERT_TRUE (waitFor ([&]
                          { return sim.store.getChildFile ("scene").existsAsFile(); }));
    c.disconnect();
    EXPECT_EQ (sim.stored ("scene"), juce::MemoryBlock (fromPhone.data(), fromPhone.size()));
}

//==============================================================================
// A 50 MiB fetch while the phone's audio plays: how long the connection stops taking Audio
// frames while it receives and writes the file, and whether playout at Normal latency runs dry.
TEST (LibraryEndToEnd, LongFetchWhileAudioPlays)
{
    LibraryPhone sim ({ "--big-loop", "50", "--channels", "12" });
    BridgeProcessor processor;
    processor.enableAllBuses();
    processor.latencyIndex = 1;
    processor.prepareToPlay (48000.0, 480);
    processor.applyLatency();
    Connection connection (&processor.stream);
    connection.setFetchFolder (sim.fetched);
    ASSERT_TRUE (connectAndList (connection, sim.phone()));

    // The connection thread and the host's audio thread at real-time priority where allowed.
    sched_param priority {};
    priority.sched_priority = 15;
    pthread_setschedparam (reinterpret_cast<pthread_t> (connection.getThreadId()), SCHED_FIFO, &priority);

    using Clock = std::chrono::steady_clock;
    std::atomic<bool> stop { false }, measuring { false };
    std::atomic<int64_t> longestGapUs { 0 }, gapEndUs { 0 };
    Clock::time_point started;
    std::atomic<int> dropoutsWhileFetching { 0 };

    std::thread audio ([&]
                       {
                           sched_param p {};
                           p.sched_priority = 20;
                           pthread_setschedparam (pthread_self(), SCHED_FIFO, &p);
                           juce::AudioBuffer<float> buffer (12, 480);
                           juce::MidiBuffer midi;
                           auto next = Clock::now();
                           while (! stop)
                           {
                               std::this_thread::sleep_until (next);
                               next = std::max (next, Clock::now() - std::chrono::milliseconds (2)) + std::chrono::milliseconds (10);
                               const int before = processor.stream.dropouts.load();
                               processor.processBlock (buffer, midi);
                               if (measuring && processor.stream.dropouts.load() != before)
                                   ++dropoutsWhileFetching;
                           } });

    // Watches the stream's frame counter: it moves each time the connection stores an Audio frame.
    std::thread watch ([&]
                       {
                           sched_param p {};
                           p.sched_priority = 18;
                           pthread_setschedparam (pthread_self(), SCHED_FIFO, &p);
                           auto last = processor.stream.written.load();
                           auto lastChange = Clock::now();
                           while (! stop)
                           {
                               std::this_thread::sleep_for (std::chrono::microseconds (200));
                               const auto now = Clock::now();
                               const auto w = processor.stream.written.load();
                               if (w == last)
                                   continue;
                               if (measuring)
                               {
                                   const auto gap = std::chrono::duration_cast<std::chrono::microseconds> (now - lastChange).count();
                                   if (gap > longestGapUs)
                                   {
                                       longestGapUs = gap;
                                       gapEndUs = std::chrono::duration_cast<std::chrono::microseconds> (now - started).count();
                                   }
                               }
                               last = w;
                               lastChange = now;
                           } });

    std::this_thread::sleep_for (std::chrono::seconds (1)); // playout settles
    const int dropoutsBefore = processor.stream.dropouts.load();
    started = Clock::now();
    measuring = true;
    connection.fetch ("L9", false);
    const auto path = pathWhenFetched (connection, "L9", false, false, 60000);
    const auto fetchMs = std::chrono::duration_cast<std::chrono::milliseconds> (Clock::now() - started).count();
    // The gap that the file's writing opened closes with the next Audio frame.
    std::this_thread::sleep_for (std::chrono::milliseconds (300));
    measuring = false;
    stop = true;
    audio.join();
    watch.join();
    connection.disconnect();

    ASSERT_FALSE (path.empty());
    EXPECT_EQ (dropoutsWhileFetching.load(), 0);
    EXPECT_EQ (contentsOf (path), sim.stored ("served-L9.wav"));
    EXPECT_EQ (juce::File (path).getSize(), 50 << 20);

    const double gapMs = static_cast<double> (longestGapUs.load()) / 1000.0;
    std::printf ("50 MiB fetch: %lld ms; longest pause between Audio frames %.1f ms, ending %.1f ms into the fetch; playout dropouts %d while fetching (%d before)\n",
                 static_cast<long long> (fetchMs),
                 gapMs,
                 static_cast<double> (gapEndUs.load()) / 1000.0,
                 dropoutsWhileFetching.load(),
                 dropoutsBefore);
    RecordProperty ("fetchMs", static_cast<int> (fetchMs));
    RecordProperty ("longestGapUs", static_cast<int> (longestGapUs.load()));
    RecordProperty ("dropouts", dropoutsWhileFetching.load());
}
