#include "link/Connection.h"
#include "tests/LinkTestPeer.h"
#include "tests/ThreadNames.h"

#include <gtest/gtest.h>

#include <juce_core/juce_core.h>

#include <csignal>
#include <cstdlib>
#include <functional>
#include <map>
#include <optional>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace mvxbridge;
using namespace linktest;

namespace
{
std::string json (const juce::var& value)
{
    return juce::JSON::toString (value, true).toStdString();
}

std::string jsonText (const std::string& text)
{
    return json (juce::String::fromUTF8 (text.data(), static_cast<int> (text.size())));
}

std::string fileStart (const std::string& id, const std::string& kind, std::optional<std::string> name, int64_t size)
{
    return "{\"id\": " + jsonText (id) + ", \"kind\": " + jsonText (kind) + (name ? ", \"name\": " + jsonText (*name) : std::string())
           + ", \"size\": " + std::to_string (size) + "}";
}

std::string chunk (const std::string& id, bool midi, uint32_t offset, const std::string& data)
{
    std::string p;
    p += static_cast<char> (id.size());
    p += id;
    p += static_cast<char> (midi ? 1 : 7); // any kind byte but 1 means audio
    putU32 (p, offset);
    return p + data;
}

// A connection driven frame by frame without a socket, writing into its own temporary
// folder; the state is set to Connected so that fetch() records its requests.
struct Bench
{
    Bench()
    {
        root.createDirectory();
        connection.setFetchFolder (folder());
        connection.state.store (Connection::Connected);
    }

    ~Bench() { root.deleteRecursively(); }

    juce::File folder() const { return root.getChildFile ("Music").getChildFile ("Moravex Bridge"); }

    void send (MessageType type, const std::string& payload)
    {
        EXPECT_TRUE (connection.handleFrame (static_cast<uint8_t> (type), reinterpret_cast<const uint8_t*> (payload.data()), payload.size()));
    }

    // Complete files are written by the connection's writer thread.
    void settle() const
    {
        EXPECT_TRUE (waitFor ([this]
                              { return connection.transfers.writesPending.load() == 0; }));
    }

    std::vector<Loop> loops() const
    {
        const std::lock_guard lock (connection.stateLock);
        return connection.myLoops;
    }

    std::vector<Loop> clips() const
    {
        const std::lock_guard lock (connection.stateLock);
        return connection.myMidi;
    }

    std::map<std::string, std::string> files() const
    {
        std::map<std::string, std::string> found;
        for (const auto& f : folder().findChildFiles (juce::File::findFiles, false))
        {
            juce::MemoryBlock bytes;
            f.loadFileAsData (bytes);
            found[f.getFileName().toStdString()] = bytes.toString().toStdString();
        }
        return found;
    }

    // The invariant of the transfer memory: the running sum is the sum, and within the cap.
    void expectBoundedTransfers() const
    {
        int64_t sum = 0;
        for (const auto& [key, transfer] : connection.transfers.incoming)
            sum += transfer.size;
        EXPECT_EQ (connection.transfers.incomingBytes, sum);
        EXPECT_LE (sum, Transfers::maxIncomingBytes);
    }

    juce::File root { juce::File::createTempFile ("library") };
    StreamBuffer stream;
    Connection connection { &stream };
};

//==============================================================================
// One step of a case: a frame from the phone, or a fetch by the user ("id/kind").
struct Step
{
    MessageType type;
    std::string payload;
};

Step fetchStep (const std::string& id, const std::string& kind) { return { MessageType::FetchRequest, id + "/" + kind }; }

struct ExpectedItem
{
    std::string id, title, details;
    bool midi;
    std::string wavFile, midFile; // file names inside the folder, empty for no path
    float wavProgress, midProgress;
};

struct Case
{
    const char* name;
    std::vector<Step> steps;
    std::vector<ExpectedItem> loops;
    std::map<std::string, std::string> files;
};

void run (Bench& bench, const std::vector<Step>& steps)
{
    for (const auto& step : steps)
    {
        if (step.type == MessageType::FetchRequest)
        {
            const auto slash = step.payload.rfind ('/');
            bench.connection.fetch (step.payload.substr (0, slash), step.payload.substr (slash + 1) == "mid");
        }
        else
        {
            bench.send (step.type, step.payload);
        }
    }
}

const std::string seven = R"([{"id": "7", "title": "Bass", "midi": true}])";
} // namespace

//==============================================================================
TEST (Library, ListsAndTransfers)
{
    using M = MessageType;
    const Step startBass { M::FileStart, fileStart ("7", "wav", "Bass.wav", 10) };

    const std::vector<Case> cases {
        { "an empty JSON array empties the list",
          { { M::LoopsList, seven }, { M::LoopsList, "[]" } },
          {},
          {} },
        { "a payload that is not JSON empties the list",
          { { M::LoopsList, seven }, { M::LoopsList, "{\"id\": 7, oops" } },
          {},
          {} },
        { "an element without midi: midi false, details empty",
          { { M::LoopsList, R"([{"id": "3", "title": "Pad", "details": "ignored"}])" } },
          { { "3", "Pad", "", false, "", "", -1.0f, -1.0f } },
          {} },
        { "a number id becomes its text; other members are ignored",
          { { M::LoopsList, R"([{"id": 42, "title": "Hat", "midi": true, "bpm": 90}])" } },
          { { "42", "Hat", "", true, "", "", -1.0f, -1.0f } },
          {} },
        { "a new list keeps the paths of ids it still lists and resets progress",
          { { M::LoopsList, seven }, fetchStep ("7", "wav"), startBass, { M::FileChunk, chunk ("7", false, 0, "0123456789") }, fetchStep ("7", "mid"), { M::LoopsList, R"([{"id": "8", "title": "Keys"}, {"id": "7", "title": "Bass II", "midi": true}])" } },
          { { "8", "Keys", "", false, "", "", -1.0f, -1.0f }, { "7", "Bass II", "", true, "Bass.wav", "", -1.0f, -1.0f } },
          { { "Bass.wav", "0123456789" } } },
        { "the first of two chunks: half received, no file yet",
          { { M::LoopsList, seven }, fetchStep ("7", "wav"), startBass, { M::FileChunk, chunk ("7", false, 5, "56789") } },
          { { "7", "Bass", "", true, "", "", 0.5f, -1.0f } },
          {} },
        { "the second chunk completes the file at its place",
          { { M::LoopsList, seven }, fetchStep ("7", "wav"), startBass, { M::FileChunk, chunk ("7", false, 5, "56789") }, { M::FileChunk, chunk ("7", false, 0, "01234") } },
          { { "7", "Bass", "", true, "Bass.wav", "", -1.0f, -1.0f } },
          { { "Bass.wav", "0123456789" } } },
        { "a chunk past the size is ignored",
          { { M::LoopsList, seven }, fetchStep ("7", "wav"), startBass, { M::FileChunk, chunk ("7", false, 8, "XXXXX") }, { M::FileChunk, chunk ("7", false, 0, "01234") } },
          { { "7", "Bass", "", true, "", "", 0.5f, -1.0f } },
          {} },
        { "no name: saved as loop",
          { { M::LoopsList, seven }, fetchStep ("7", "mid"), { M::FileStart, fileStart ("7", "mid", std::nullopt, 3) }, { M::FileChunk, chunk ("7", true, 0, "MTh") } },
          { { "7", "Bass", "", true, "", "loop", -1.0f, -1.0f } },
          { { "loop", "MTh" } } },
        { "a FileStart nobody fetched is ignored, and so are its chunks",
          { { M::LoopsList, seven }, startBass, { M::FileChunk, chunk ("7", false, 0, "0123456789") } },
          { { "7", "Bass", "", true, "", "", -1.0f, -1.0f } },
          {} },
        { "size 0 ends the fetch: idle again",
          { { M::LoopsList, seven }, fetchStep ("7", "wav"), { M::FileStart, fileStart ("7", "wav", "a", 0) }, { M::FileChunk, chunk ("7", false, 0, "0") } },
          { { "7", "Bass", "", true, "", "", -1.0f, -1.0f } },
          {} },
        { "512 MiB + 1 ends the fetch: idle again",
          { { M::LoopsList, seven }, fetchStep ("7", "wav"), { M::FileStart, fileStart ("7", "wav", "b", Transfers::maxFileBytes + 1) }, { M::FileChunk, chunk ("7", false, 0, "0") } },
          { { "7", "Bass", "", true, "", "", -1.0f, -1.0f } },
          {} },
        { "a new FileStart restarts a transfer under way",
          { { M::LoopsList, seven }, fetchStep ("7", "wav"), startBass, { M::FileChunk, chunk ("7", false, 0, "01234") }, { M::FileStart, fileStart ("7", "wav", "Bass2.wav", 4) }, { M::FileChunk, chunk ("7", false, 0, "abcd") } },
          { { "7", "Bass", "", true, "Bass2.wav", "", -1.0f, -1.0f } },
          { { "Bass2.wav", "abcd" } } },
        { "a fetch of an id in neither list changes nothing",
          { { M::LoopsList, seven }, fetchStep ("9", "wav") },
          { { "7", "Bass", "", true, "", "", -1.0f, -1.0f } },
          {} },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        Bench bench;
        run (bench, c.steps);
        bench.settle();

        const auto loops = bench.loops();
        ASSERT_EQ (loops.size(), c.loops.size());
        for (size_t i = 0; i < loops.size(); ++i)
        {
            const auto& got = loops[i];
            const auto& want = c.loops[i];
            auto pathOf = [&] (const std::string& name)
            { return name.empty() ? std::string() : bench.folder().getChildFile (name).getFullPathName().toStdString(); };
            EXPECT_EQ (got.id, want.id);
            EXPECT_EQ (got.title, want.title);
            EXPECT_EQ (got.details, want.details);
            EXPECT_EQ (got.midi, want.midi);
            EXPECT_EQ (got.wavPath, pathOf (want.wavFile));
            EXPECT_EQ (got.midPath, pathOf (want.midFile));
            EXPECT_EQ (got.wavProgress, want.wavProgress);
            EXPECT_EQ (got.midProgress, want.midProgress);
        }
        EXPECT_EQ (bench.files(), c.files);
        bench.expectBoundedTransfers();
    }
}

TEST (Library, MidiListAndTheSet)
{
    Bench bench;
    bench.send (MessageType::MidiList, R"([{"id": "m1", "title": "Clip", "details": "2 bars"}, {"id": "m2", "title": "Other"}])");
    bench.connection.fetch ("m1", true);
    bench.send (MessageType::FileStart, fileStart ("m1", "mid", "Clip.mid", 4));
    bench.send (MessageType::FileChunk, chunk ("m1", true, 0, "MThd"));
    bench.settle();

    // A new list keeps the MIDI path only; every item of My MIDI can be fetched as MIDI.
    bench.send (MessageType::MidiList, R"([{"id": "m1", "title": "Clip", "details": "4 bars"}])");
    const auto clips = bench.clips();
    ASSERT_EQ (clips.size(), 1u);
    EXPECT_TRUE (clips[0].midi);
    EXPECT_EQ (clips[0].details, "4 bars");
    EXPECT_EQ (clips[0].midPath, bench.folder().getChildFile ("Clip.mid").getFullPathName().toStdString());
    EXPECT_EQ (clips[0].midProgress, -1.0f);

    // The set is kept byte for byte, whatever it holds; an empty one still counts.
    using namespace std::string_literals;
    const auto set = "line\n\0\xff\xfe end"s;
    bench.send (MessageType::SceneData, set);
    EXPECT_EQ (bench.connection.sceneVersion.load(), 1);
    {
        const std::lock_guard lock (bench.connection.stateLock);
        EXPECT_EQ (bench.connection.sceneText, set);
    }
    bench.send (MessageType::SceneData, "");
    EXPECT_EQ (bench.connection.sceneVersion.load(), 2);
    const std::lock_guard lock (bench.connection.stateLock);
    EXPECT_TRUE (bench.connection.sceneText.empty());
}

//==============================================================================
// A device that announces transfers nobody asked for, or never finishes them, can't make
// the plug-in hold more than 1 GiB: unasked transfers get nothing, and the oldest
// unfinished transfer gives way to a newer one the user asked for.
TEST (Library, UnfinishedTransfersHoldBoundedMemory)
{
    Bench bench;
    auto& c = bench.connection;
    constexpr int64_t most = Transfers::maxFileBytes;
    bench.send (MessageType::LoopsList, R"([{"id": "a", "title": "A"}, {"id": "b", "title": "B"}, {"id": "c", "title": "C"}])");

    for (int i = 0; i < 1000; ++i)
        bench.send (MessageType::FileStart, fileStart ("x" + std::to_string (i), "wav", "x", most));
    EXPECT_TRUE (c.transfers.incoming.empty());
    EXPECT_EQ (c.transfers.incomingBytes, 0);

    for (const auto* id : { "a", "b", "c" })
        c.fetch (id, false);
    bench.send (MessageType::FileStart, fileStart ("a", "wav", "a", most));
    bench.send (MessageType::FileStart, fileStart ("b", "wav", "b", most));
    bench.send (MessageType::FileChunk, chunk ("a", false, 0, "data of a"));
    EXPECT_EQ (c.transfers.incomingBytes, Transfers::maxIncomingBytes);
    EXPECT_FLOAT_EQ (bench.loops()[0].wavProgress, 9.0f / static_cast<float> (most));

    // c does not fit beside a and b: a, the oldest, is dropped and shown idle again.
    bench.send (MessageType::FileStart, fileStart ("c", "wav", "c", 3));
    EXPECT_EQ (c.transfers.incoming.count ("a/wav"), 0u);
    EXPECT_EQ (c.transfers.incoming.count ("b/wav"), 1u);
    EXPECT_EQ (c.transfers.incomingBytes, most + 3);
    EXPECT_EQ (bench.loops()[0].wavProgress, -1.0f);
    bench.expectBoundedTransfers();

    // A dropped transfer's chunks are ignored, and it can't be announced again unasked.
    bench.send (MessageType::FileChunk, chunk ("a", false, 9, "more"));
    bench.send (MessageType::FileStart, fileStart ("a", "wav", "a", most));
    EXPECT_EQ (c.transfers.incoming.count ("a/wav"), 0u);

    // A restart of a transfer under way replaces it rather than adding to it.
    bench.send (MessageType::FileStart, fileStart ("b", "wav", "b", 5));
    EXPECT_EQ (c.transfers.incomingBytes, 5 + 3);
    bench.send (MessageType::FileChunk, chunk ("b", false, 0, "bbbbb"));
    bench.send (MessageType::FileChunk, chunk ("c", false, 0, "ccc"));
    EXPECT_TRUE (c.transfers.incoming.empty());
    EXPECT_EQ (c.transfers.incomingBytes, 0);
    bench.settle();
    EXPECT_EQ (bench.files(), (std::map<std::string, std::string> { { "b", "bbbbb" }, { "c", "ccc" } }));
}

// JSON nested deeper than any list needs is refused before the recursive parser sees it.
TEST (Library, DeeplyNestedJsonIsRefused)
{
    Bench bench;
    bench.send (MessageType::LoopsList, seven);
    bench.send (MessageType::LoopsList, std::string (protocol::maxPayload, '['));
    EXPECT_TRUE (bench.loops().empty());

    bench.connection.fetch ("7", false);
    bench.send (MessageType::FileStart, std::string (2000000, '{') + fileStart ("7", "wav", "x", 10));
    EXPECT_TRUE (bench.connection.transfers.incoming.empty());

    // Brackets inside strings don't count towards the depth.
    bench.send (MessageType::LoopsList, "[{\"id\": \"" + std::string (100, '[') + "\", \"title\": \"t\"}]");
    ASSERT_EQ (bench.loops().size(), 1u);
    EXPECT_EQ (bench.loops()[0].id, std::string (100, '['));
}

//==============================================================================
// A fetched file lands in the folder, whatever name the phone gives it: nothing outside
// the folder is written or replaced, nor the folder's own subfolders.
TEST (Library, FileNamesFromThePhoneStayInTheFolder)
{
    Bench bench;
    const auto music = bench.folder().getParentDirectory();
    const auto home = bench.root.getChildFile ("home");
    ASSERT_TRUE (bench.folder().getChildFile ("Captures").getChildFile ("keep.wav").create().wasOk());
    ASSERT_TRUE (music.getChildFile ("victim.wav").replaceWithText ("keep"));
    ASSERT_TRUE (home.createDirectory().wasOk());
    // "~" means the home folder to the framework: point it at one the test can watch.
    const auto* realHome = std::getenv ("HOME");
    const std::string savedHome = realHome != nullptr ? realHome : "";
    setenv ("HOME", home.getFullPathName().toRawUTF8(), 1);

    const std::string longStem (300, 'a');
    std::string accented;
    for (int i = 0; i < 150; ++i)
        accented += "\xc3\xa9"; // é, two bytes

    struct Name
    {
        std::string fromPhone;
        std::string savedAs; // empty: any name will do, as long as the file is in the folder
    };
    const std::vector<Name> names {
        { "..", "loop" },
        { ".", "loop 2" },
        { "", "loop 3" },
        { "   ", "loop 4" },
        { "../victim.wav", "victim.wav" },
        { "../../escape.wav", "escape.wav" },
        { bench.root.getChildFile ("abs.wav").getFullPathName().toStdString(), "" },
        { "a/b.wav", "ab.wav" },
        { "a\\b.wav", "ab 2.wav" },
        { "~", "loop 5" },
        { "~/x.wav", "x.wav" },
        { ".hidden", "hidden" },
        { "bad\x01\x1f\nname\x7f.wav", "badname.wav" },
        { "Captures", "Captures 2" },
        { longStem + ".wav", "" },
        { accented + ".mid", "" },
    };

    for (size_t i = 0; i < names.size(); ++i)
    {
        const auto& name = names[i];
        SCOPED_TRACE ("name " + std::to_string (i));
        const std::string id = "n" + std::to_string (i);
        const std::string content = "file " + std::to_string (i);
        bench.send (MessageType::LoopsList, "[{\"id\": \"" + id + "\", \"title\": \"t\"}]");
        bench.connection.fetch (id, false);
        bench.send (MessageType::FileStart, fileStart (id, "wav", name.fromPhone, static_cast<int64_t> (content.size())));
        bench.send (MessageType::FileChunk, chunk (id, false, 0, content));
        bench.settle();

        const auto item = bench.loops().at (0);
        ASSERT_FALSE (item.wavPath.empty());
        const juce::File saved (item.wavPath);
        EXPECT_EQ (saved.getParentDirectory(), bench.folder());
        EXPECT_EQ (saved.loadFileAsString().toStdString(), content);
        const auto fileName = saved.getFileName().toStdString();
        if (! name.savedAs.empty())
            EXPECT_EQ (fileName, name.savedAs);
        EXPECT_LE (fileName.size(), static_cast<size_t> (Transfers::maxFileNameBytes));
        EXPECT_NE (fileName[0], '.');
        if (name.fromPhone.size() > 250)
            EXPECT_EQ (fileName.substr (fileName.size() - 4), name.fromPhone.substr (name.fromPhone.size() - 4));
    }

    setenv ("HOME", savedHome.c_str(), 1);

    // Outside the folder everything is as it was.
    EXPECT_EQ (music.getChildFile ("victim.wav").loadFileAsString(), "keep");
    juce::StringArray outside;
    for (const auto& f : bench.root.findChildFiles (juce::File::findFilesAndDirectories, true))
        if (! f.isAChildOf (bench.folder()) && f != bench.folder())
            outside.add (f.getRelativePathFrom (bench.root));
    outside.sort (true);
    EXPECT_EQ (outside.joinIntoString (" "), "home Music Music/victim.wav");
    EXPECT_TRUE (bench.folder().getChildFile ("Captures").getChildFile ("keep.wav").existsAsFile());
}

//==============================================================================
// Items that share a title (or have none) never share a file: each chip drags its own
// content, and fetching an item again replaces only its own file.
TEST (Library, EachItemKeepsAFileOfItsOwn)
{
    Bench bench;
    ASSERT_TRUE (bench.folder().createDirectory().wasOk());
    ASSERT_TRUE (bench.folder().getChildFile ("Keys.wav").replaceWithText ("the user's own"));
    bench.send (MessageType::LoopsList, R"([{"id": "1", "title": "Bass", "midi": true}, {"id": "2", "title": "Bass"}, {"id": "3", "title": ""}, {"id": "4", "title": "Keys"}])");
    bench.send (MessageType::MidiList, R"([{"id": "M1", "title": "Bass"}])");

    const auto fetch = [&bench] (const std::string& id, bool midi, std::optional<std::string> name, const std::string& content)
    {
        bench.connection.fetch (id, midi);
        bench.send (MessageType::FileStart, fileStart (id, midi ? "mid" : "wav", name, static_cast<int64_t> (content.size())));
        bench.send (MessageType::FileChunk, chunk (id, midi, 0, content));
        bench.settle();
    };

    fetch ("1", false, "Bass.wav", "first bass");
    fetch ("2", false, "Bass.wav", "second bass");
    fetch ("1", true, "Bass.mid", "MThd loop 1");
    fetch ("M1", true, "Bass.mid", "MThd clip");
    fetch ("3", false, std::nullopt, "no name");
    fetch ("4", false, std::nullopt, "also no name");
    fetch ("4", true, "Keys.wav", "keys as midi");
    fetch ("1", false, "Bass.wav", "first bass, again");

    EXPECT_EQ (bench.files(), (std::map<std::string, std::string> { { "Bass.wav", "first bass, again" }, { "Bass 2.wav", "second bass" }, { "Bass.mid", "MThd loop 1" }, { "Bass 2.mid", "MThd clip" }, { "loop", "no name" }, { "loop 2", "also no name" }, { "Keys.wav", "the user's own" }, { "Keys 2.wav", "keys as midi" } }));

    // Every chip drags the file with its own content.
    const auto contentOf = [] (const std::string& path)
    { return juce::File (path).loadFileAsString().toStdString(); };
    const auto loops = bench.loops();
    ASSERT_EQ (loops.size(), 4u);
    EXPECT_EQ (contentOf (loops[0].wavPath), "first bass, again");
    EXPECT_EQ (contentOf (loops[0].midPath), "MThd loop 1");
    EXPECT_EQ (contentOf (loops[1].wavPath), "second bass");
    EXPECT_EQ (contentOf (loops[2].wavPath), "no name");
    EXPECT_EQ (contentOf (loops[3].wavPath), "also no name");
    EXPECT_EQ (contentOf (loops[3].midPath), "keys as midi");
    EXPECT_EQ (contentOf (bench.clips().at (0).midPath), "MThd clip");
    EXPECT_EQ (bench.connection.transfers.failureCount.load(), 0);

    // The file writer shows by name in `top -H`.
    EXPECT_FALSE (testing_support::switchesOfThreadsNamed ("Moravex files").empty());
}

// A transfer that can't be taken or saved leaves its item idle (or on its earlier file),
// and the hint line gets a text that says why.
TEST (Library, RefusedOrFailedTransfersEndIdleAndSayWhy)
{
    struct Case
    {
        const char* name;
        std::function<void (Bench&)> act;
        std::string failure;
    };

    const auto startAndFill = [] (Bench& b, int64_t size, const std::string& content)
    {
        b.connection.fetch ("7", false);
        b.send (MessageType::FileStart, fileStart ("7", "wav", "Bass.wav", size));
        b.send (MessageType::FileChunk, chunk ("7", false, 0, content));
        b.settle();
    };

    const std::vector<Case> cases {
        { "an empty file", [&] (Bench& b)
          { startAndFill (b, 0, ""); },
          "Couldn't fetch Bass.wav: the phone sent an empty file" },
        { "a file over 512 MiB", [&] (Bench& b)
          { startAndFill (b, Transfers::maxFileBytes + 1, "x"); },
          "Couldn't fetch Bass.wav: it is larger than 512 MB" },
        { "a transfer dropped to make room", [] (Bench& b)
          {
              b.send (MessageType::LoopsList, R"([{"id": "7", "title": "Bass"}, {"id": "a", "title": "A"}, {"id": "b", "title": "B"}])");
              for (const auto* id : { "7", "a", "b" })
                  b.connection.fetch (id, false);
              b.send (MessageType::FileStart, fileStart ("7", "wav", "Bass.wav", Transfers::maxFileBytes));
              b.send (MessageType::FileStart, fileStart ("a", "wav", "A.wav", Transfers::maxFileBytes));
              b.send (MessageType::FileChunk, chunk ("7", false, 0, "part"));
              b.send (MessageType::FileStart, fileStart ("b", "wav", "B.wav", 3));
          },
          "Stopped fetching Bass.wav to make room: fetch it again" },
        { "a folder that can't be created", [&] (Bench& b)
          {
              ASSERT_TRUE (b.folder().getParentDirectory().createDirectory().wasOk());
              ASSERT_TRUE (b.folder().replaceWithText ("a file in the way"));
              startAndFill (b, 4, "data");
          },
          "Couldn't save Bass.wav: can't create " },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        Bench bench;
        bench.send (MessageType::LoopsList, seven);
        const auto before = bench.connection.transfers.failureCount.load();
        c.act (bench);
        bench.settle();

        const auto item = bench.loops().at (0);
        EXPECT_EQ (item.wavProgress, -1.0f) << "never stuck on a bar";
        EXPECT_TRUE (item.wavPath.empty());
        EXPECT_EQ (bench.connection.transfers.failureCount.load(), before + 1);
        EXPECT_TRUE (bench.connection.transfers.lastFailure().startsWith (c.failure)) << bench.connection.transfers.lastFailure();
        bench.expectBoundedTransfers();
    }
}

// A full disk, made real: a child process with a file size limit (SIGXFSZ ignored, so a
// write past it fails with EFBIG). The earlier file stays whole, no partial or temporary file
// is left, and the item is idle on its earlier file with the reason in the hint.
TEST (Library, AFullDiskKeepsTheEarlierFileAndSaysSo)
{
    const juce::File folder = juce::File::createTempFile ("full-disk");
    ASSERT_TRUE (folder.createDirectory().wasOk());

    const pid_t child = ::fork();
    ASSERT_GE (child, 0);
    if (child == 0)
    {
        std::signal (SIGXFSZ, SIG_IGN);
        const rlimit limit { 4096, 4096 };
        if (::setrlimit (RLIMIT_FSIZE, &limit) != 0)
            ::_exit (90);

        std::mutex shownLock;
        std::map<std::string, std::pair<std::string, float>> shown; // key: path, progress
        Transfers transfers ([&] (const std::string& id, bool midi, const std::string& path, float progress)
                             {
                                 const std::lock_guard lock (shownLock);
                                 auto& s = shown[id + (midi ? "/mid" : "/wav")];
                                 if (! path.empty())
                                     s.first = path;
                                 s.second = progress; });
        transfers.setFolder (folder);

        const auto fetch = [&] (const std::string& id, const std::string& name, const std::string& content)
        {
            transfers.request (id, false);
            transfers.start (id, "wav", name, static_cast<int64_t> (content.size()));
            protocol::FileChunk piece;
            piece.id = id;
            piece.data = reinterpret_cast<const uint8_t*> (content.data());
            piece.size = content.size();
            transfers.chunk (piece);
            for (int i = 0; i < 1000 && transfers.writesPending.load() > 0; ++i)
                juce::Thread::sleep (5);
        };

        int failures = 0;
        const auto check = [&failures] (bool ok, const char* what)
        {
            if (! ok)
            {
                std::fprintf (stderr, "failed: %s\n", what);
                ++failures;
            }
        };

        const std::string good (1000, 'g');
        fetch ("7", "Bass.wav", good);
        check (folder.getChildFile ("Bass.wav").loadFileAsString().toStdString() == good, "the first file is saved");

        fetch ("7", "Bass.wav", std::string (20000, 'x'));
        check (folder.getChildFile ("Bass.wav").loadFileAsString().toStdString() == good, "the earlier file is left whole");
        check (shown["7/wav"].first == folder.getChildFile ("Bass.wav").getFullPathName().toStdString() && shown["7/wav"].second == -1.0f, "the chip is back on its earlier file");
        check (transfers.failureCount.load() == 1, "one failure told");
        check (transfers.lastFailure() == "Couldn't save Bass.wav: file too large", transfers.lastFailure().toRawUTF8());

        fetch ("8", "Keys.wav", std::string (20000, 'k'));
        check (shown["8/wav"].first.empty() && shown["8/wav"].second == -1.0f, "a new item that fails stays idle");
        check (transfers.lastFailure() == "Couldn't save Keys.wav: file too large", transfers.lastFailure().toRawUTF8());

        const auto left = folder.findChildFiles (juce::File::findFiles, false, "*", juce::File::FollowSymlinks::no);
        check (left.size() == 1 && left[0].getFileName() == "Bass.wav", "no partial or temporary file is left");
        ::_exit (failures);
    }

    int status = 0;
    ASSERT_EQ (::waitpid (child, &status, 0), child);
    ASSERT_TRUE (WIFEXITED (status));
    EXPECT_EQ (WEXITSTATUS (status), 0) << "checks failed in the child (see its output)";
    folder.deleteRecursively();
}

//==============================================================================
TEST (Library, FetchRequestsOnTheWire)
{
    ScriptedPhone phone;
    StreamBuffer stream;
    Connection connection (&stream);
    connection.connect ({ "Desk phone", "127.0.0.1", phone.port(), -1 });
    ASSERT_TRUE (phone.accept());
    ASSERT_TRUE (phone.readFrame().has_value()); // Hello

    // Not connected until the Welcome: a fetch sends nothing, though the stream is open.
    connection.fetch ("7", false);

    ASSERT_TRUE (phone.send (frame (1, welcomePayload (48000.0, 12, "Pixel"))));
    auto next = phone.readFrame();
    ASSERT_TRUE (next.has_value());
    EXPECT_EQ (next->type, static_cast<uint8_t> (MessageType::LibraryRequest));

    ASSERT_TRUE (phone.send (frame (4, seven)));
    ASSERT_TRUE (waitFor ([&]
                          {
                              const std::lock_guard lock (connection.stateLock);
                              return connection.myLoops.size() == 1; }));

    // An id in neither list is still asked for; a listed one shows that it was asked for.
    connection.fetch ("zz", true);
    connection.fetch ("7", false);
    for (const auto* expected : { R"({"id": "zz", "kind": "mid"})", R"({"id": "7", "kind": "wav"})" })
    {
        next = phone.readFrame();
        ASSERT_TRUE (next.has_value());
        EXPECT_EQ (next->type, static_cast<uint8_t> (MessageType::FetchRequest));
        EXPECT_EQ (next->payload, expected);
    }
    {
        const std::lock_guard lock (connection.stateLock);
        EXPECT_EQ (connection.myLoops[0].wavProgress, 0.0f);
        EXPECT_EQ (connection.myLoops[0].midProgress, -1.0f);
    }

    // A transfer under way when the session ends ends with it: the chip is idle, the hint says why.
    ASSERT_TRUE (phone.send (frame (static_cast<uint8_t> (MessageType::FileStart), fileStart ("7", "wav", "Bass.wav", 10))));
    ASSERT_TRUE (phone.send (frame (static_cast<uint8_t> (MessageType::FileChunk), chunk ("7", false, 0, "01234"))));
    ASSERT_TRUE (waitFor ([&]
                          {
                              const std::lock_guard lock (connection.stateLock);
                              return connection.myLoops[0].wavProgress == 0.5f; }));

    // After the session: nothing changes and nothing is sent.
    phone.closeConnection();
    ASSERT_TRUE (waitFor ([&]
                          { return connection.state.load() == Connection::Failed; }));
    EXPECT_TRUE (waitFor ([&]
                          { return connection.transfers.failureCount.load() == 1; }));
    EXPECT_EQ (connection.transfers.lastFailure(), "Couldn't fetch Bass.wav: the connection ended");
    connection.fetch ("7", true);
    const std::lock_guard lock (connection.stateLock);
    EXPECT_EQ (connection.myLoops[0].midProgress, -1.0f);
    EXPECT_EQ (connection.myLoops[0].wavProgress, -1.0f);
}
