// Captures the user keeps are never silently wrong: failed writes are reported and leave
// nothing behind, instances never share a folder, notes are handed over soundly and the
// message says what limited a capture.

#include "tests/CaptureTestSupport.h"

#include <atomic>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <set>
#include <thread>

#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

using mvxbridge::CaptureRecorder;
using namespace capturetest;

#if defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define MVX_UNDER_TSAN 1
#endif
#endif

namespace
{
constexpr double rate = 8000.0; // at 120 BPM: 4000 frames a beat, 16000 a bar

struct Bench
{
    Bench() { recorder.prepare (rate); }

    juce::Array<juce::File> captureDirs() const { return temp.captures().findChildFiles (juce::File::findDirectories, false); }

    TempFolder temp;
    CaptureRecorder recorder { temp.captures() };
    Feeder feeder { recorder };
};

// Runs `body` in a child process and expects it to exit 0. A child can take a resource limit
// without touching the test process. The child of a process with threads can't start threads
// under ThreadSanitizer, so these run in the other builds only.
template <typename Body>
void inChild (Body&& body)
{
#ifdef MVX_UNDER_TSAN
    GTEST_SKIP() << "a forked child can't start threads under ThreadSanitizer";
#endif
    std::fflush (nullptr);
    const pid_t child = ::fork();
    ASSERT_GE (child, 0);

    if (child == 0)
    {
        int failures = 0;
        const auto check = [&failures] (bool ok, const juce::String& what)
        {
            if (! ok)
            {
                std::fprintf (stderr, "failed in the child: %s\n", what.toRawUTF8());
                ++failures;
            }
        };

        // An exception must not return into the test runner's copy in this process.
        try
        {
            body (check);
        }
        catch (const std::exception& e)
        {
            check (false, juce::String ("exception: ") + e.what());
        }
        std::fflush (nullptr);
        ::_exit (failures == 0 ? 0 : 1);
    }

    int status = 0;
    ASSERT_EQ (::waitpid (child, &status, 0), child);
    ASSERT_TRUE (WIFEXITED (status)) << "the child ended by signal " << (WIFSIGNALED (status) ? WTERMSIG (status) : 0);
    EXPECT_EQ (WEXITSTATUS (status), 0) << "checks failed in the child (its output above)";
}
} // namespace

//==============================================================================
// A full disk, made real with a file size limit (SIGXFSZ ignored: writes past it fail with
// EFBIG). The files of a short cut fit the writer's buffers, so only the final flush and
// header write meet the limit: the capture is reported as not written and nothing is left.
TEST (CaptureSafety, AFailingFinalWriteIsReportedAndLeavesNothing)
{
    Bench bench;
    bench.feeder.play (40000, 0.5);

    inChild ([&] (auto check)
             {
                 std::signal (SIGXFSZ, SIG_IGN);
                 rlimit limit { 8000, RLIM_INFINITY };
                 check (::setrlimit (RLIMIT_FSIZE, &limit) == 0, "file size limit set");

                 bench.recorder.cut (14000, 18000, 1, 120.0, 4);
                 const auto dir = bench.temp.captures().getChildFile ("Capture 1 - 1 bar - 120 BPM");
                 check (bench.recorder.lastResult == "Couldn't write to " + dir.getFullPathName(), bench.recorder.lastResult);
                 check (bench.captureDirs().isEmpty(), "no half-written capture is left");
                 check (bench.recorder.captures.empty(), "nothing is listed");

                 // With room again, the same number is taken and the capture is whole.
                 limit.rlim_cur = RLIM_INFINITY;
                 check (::setrlimit (RLIMIT_FSIZE, &limit) == 0, "file size limit lifted");
                 bench.recorder.cut (14000, 18000, 1, 120.0, 4);
                 check (bench.recorder.lastResult.startsWith ("Captured 1 bar"), bench.recorder.lastResult);
                 check (WavFile (dir.getChildFile ("Moravex Capture 1 Mix (120 BPM).wav")).frames() == 4000, "the Mix holds every frame"); });
}

// A worker thread that can't be started (the user is at its limit of processes) leaves the
// recorder ready for the next press, and says so, rather than "Still saving" for ever.
TEST (CaptureSafety, AWorkerThatCannotStartLeavesTheRecorderReady)
{
    Bench bench;
    bench.feeder.play (40000, 0.5);
    ASSERT_TRUE (bench.temp.dir.setExecutePermission (true));
    ASSERT_EQ (::chmod (bench.temp.dir.getFullPathName().toRawUTF8(), 0777), 0);

    inChild ([&] (auto check)
             {
                 // The limit binds an ordinary user only: the child becomes one.
                 if (::getuid() == 0)
                     check (::setgid (65534) == 0 && ::setuid (65534) == 0, "running as nobody");

                 rlimit limit {};
                 ::getrlimit (RLIMIT_NPROC, &limit);
                 const auto most = limit.rlim_max;
                 limit.rlim_cur = 0;
                 check (::setrlimit (RLIMIT_NPROC, &limit) == 0, "process limit set");

                 juce::String message;
                 check (! bench.recorder.capture (1, message), "no capture started");
                 check (message == "Couldn't start saving the capture: the system is short of resources", message);
                 check (! bench.recorder.busy.load(), "not left busy");

                 limit.rlim_cur = most;
                 check (::setrlimit (RLIMIT_NPROC, &limit) == 0, "process limit lifted");
                 check (bench.recorder.capture (1, message), "the next press starts a capture");
                 check (waitForResult (bench.recorder).startsWith ("Captured 1 bar"), bench.recorder.lastResult); });
}

//==============================================================================
// Two plug-ins in one process press a BARS button at the same moment, twenty times: every
// capture gets a number of its own and a folder of its own, and every file is whole.
TEST (CaptureSafety, PreparedFromTwoThreadsAtOnceTheRingStaysWhole)
{
    // A host that prepares the plug-in on a thread of its own while the plug-in's housekeeping
    // timer prepares the history on the plug-in's message thread (JUCE's VST3 wrapper on Linux
    // runs one of its own). Low rates keep the rings small.
    TempFolder temp;
    CaptureRecorder recorder { temp.captures() };
    std::atomic<bool> go { false };
    auto preparer = [&] (double first, double second)
    {
        while (! go.load())
            std::this_thread::yield();
        for (int i = 0; i < 300; ++i)
            recorder.prepare (i % 2 == 0 ? first : second);
    };
    std::thread host (preparer, 100.0, 150.0), timer (preparer, 200.0, 100.0);
    go = true;
    host.join();
    timer.join();

    ASSERT_TRUE (recorder.ready.load());
    EXPECT_EQ (recorder.historyFrames, (int32_t) std::ceil (CaptureRecorder::historySeconds * recorder.sampleRate));
    EXPECT_EQ (recorder.history.size(), (size_t) recorder.historyFrames * CaptureRecorder::numChannels);
}

TEST (CaptureSafety, TwoRecordersCapturingAtOnceNeverShareAFolder)
{
    TempFolder temp;
    CaptureRecorder first (temp.captures()), second (temp.captures());
    first.prepare (rate);
    second.prepare (rate);
    Feeder (first).play (40000, 0.5);
    Feeder (second).play (40000, 0.5);

    constexpr int rounds = 20;
    for (int round = 0; round < rounds; ++round)
    {
        SCOPED_TRACE ("round " + std::to_string (round));
        std::atomic<int> waiting { 2 };
        const auto press = [&waiting] (CaptureRecorder& recorder)
        {
            --waiting;
            while (waiting.load() > 0)
                std::this_thread::yield();
            juce::String message;
            EXPECT_TRUE (recorder.capture (1, message));
        };
        std::thread a ([&]
                       { press (first); });
        std::thread b ([&]
                       { press (second); });
        a.join();
        b.join();
        EXPECT_TRUE (waitForResult (first).startsWith ("Captured 1 bar"));
        EXPECT_TRUE (waitForResult (second).startsWith ("Captured 1 bar"));
    }

    const auto dirs = temp.captures().findChildFiles (juce::File::findDirectories, false);
    ASSERT_EQ (dirs.size(), 2 * rounds);

    std::set<int> numbers;
    for (const auto& dir : dirs)
    {
        SCOPED_TRACE (dir.getFileName().toStdString());
        const int number = dir.getFileName().fromFirstOccurrenceOf ("Capture ", false, false).getIntValue();
        numbers.insert (number);

        const auto files = dir.findChildFiles (juce::File::findFiles, false, "*.wav");
        EXPECT_EQ (files.size(), CaptureRecorder::numOutputs);
        for (const auto& file : files)
        {
            EXPECT_TRUE (file.getFileName().startsWith ("Moravex Capture " + juce::String (number) + " ")) << file.getFileName();
            EXPECT_EQ (WavFile (file).frames(), 16000) << file.getFileName();
        }
    }
    EXPECT_EQ (numbers.size(), (size_t) (2 * rounds)) << "no number is taken twice";
    EXPECT_EQ (*numbers.begin(), 1);
    EXPECT_EQ (*numbers.rbegin(), 2 * rounds);
}

//==============================================================================
// Notes keep arriving, filling the note ring round and round, while cuts read it. Each note
// is written with its velocity equal to its key: an entry read while it was being replaced
// would mix two notes. Under ThreadSanitizer this also checks the hand-over itself.
TEST (CaptureSafety, NotesArrivingDuringACutAreHandedOverSoundly)
{
    Bench bench;
    auto& recorder = bench.recorder;
    std::atomic<bool> stop { false };
    std::atomic<int64_t> blocks { 0 };

    std::thread audio ([&]
                       {
                           Feeder feeder (recorder);
                           int count = 0;
                           feeder.onBlock = [&] (int64_t, int frames)
                           {
                               for (int i = 0; i < 32; ++i, ++count)
                               {
                                   const auto key = (uint8_t) (36 + count % 48);
                                   const auto lane = (uint8_t) (count % 4);
                                   recorder.recordNote (i * frames / 32, frames, lane, 0x90, key, key);
                                   recorder.recordNote (i * frames / 32 + 4, frames, lane, 0x80, key, key);
                               }
                           };
                           double beat = 0.5;
                           while (! stop.load())
                           {
                               beat = feeder.play (512, beat);
                               ++blocks;
                               std::this_thread::sleep_for (std::chrono::microseconds (300));
                           } });

    while (blocks.load() < 200)
        std::this_thread::sleep_for (std::chrono::milliseconds (5));

    int written = 0;
    for (int i = 0; i < 6; ++i)
    {
        juce::String message;
        if (! recorder.capture (1, message))
            continue;

        const auto result = waitForResult (recorder);
        // The audio runs far faster than real time: the cut may be overtaken before or while
        // it copies, and then says so.
        EXPECT_TRUE (result.startsWith ("Captured 1 bar") || result.startsWith ("Saving fell behind") || result == "That's further back than the Bridge keeps") << result;

        for (const auto& dir : bench.captureDirs())
            for (const auto& file : dir.findChildFiles (juce::File::findFiles, false, "*.mid"))
            {
                juce::FileInputStream in (file);
                juce::MidiFile midi;
                ASSERT_TRUE (midi.readFrom (in));
                for (int t = 1; t < midi.getNumTracks(); ++t)
                    for (const auto* event : *midi.getTrack (t))
                        if (event->message.isNoteOn())
                        {
                            EXPECT_EQ (event->message.getVelocity(), event->message.getNoteNumber());
                            ++written;
                        }
                file.deleteFile();
            }
    }

    stop = true;
    audio.join();
    EXPECT_GT (written, 0) << "some notes reached a file";
}

//==============================================================================
// The message says what limited a capture, and a short dropout, after which the phone's clock
// is where its transport ran on to, keeps the bars on both sides.
TEST (CaptureSafety, SaysWhatLimitedTheCaptureAndKeepsBarsAcrossAShortDropout)
{
    constexpr double beatsPerFrame = 120.0 / 60.0 / rate;

    struct Case
    {
        const char* name;
        std::function<void (Feeder&)> play;
        int asked;
        juce::String message;
        int bars;
        double tempo = 120.0;
        int64_t silentAt = -1; // a frame of the Mix that must be silence (the gap)
        int64_t joinAt = -1, joinFrame = 0; // a frame of the Mix that holds this history frame
    };

    // Twenty seconds on the clock, a gap of `gapFrames` (rounded up to blocks) without a beat,
    // then six more seconds with the clock back at `ranOn` times the gap past where it stopped
    // (1: the phone's transport ran on and the gap's audio is lost; 0: the stream resumed
    // where it stalled), plus `offBy` beats.
    const auto dropout = [] (int64_t gapFrames, double ranOn, double offBy = 0.0)
    {
        return [gapFrames, ranOn, offBy] (Feeder& f)
        {
            const auto before = f.play (20 * 8000, 0.5);
            const auto gapStart = f.recorder.framesWritten.load();
            f.play (gapFrames, noBeat);
            const auto gap = f.recorder.framesWritten.load() - gapStart;
            f.play (6 * 8000, before + ranOn * (double) gap * beatsPerFrame + offBy);
        };
    };

    const std::vector<Case> cases {
        { "the history's 36 s at 60 BPM", [] (Feeder& f)
          { f.play (50 * 8000, 0.5, 60.0); },
          16,
          "Only 8 bars fit in the 36 s the Bridge keeps: capturing those",
          8,
          60.0 },
        // Beat 20 (frame 78000) starts the cut; the gap is frames 160256 .. 164352.
        { "a half-second dropout, the transport ran on", dropout (4000, 1.0), 8, "", 8, 120.0, 84000, 86352, 164352 },
        { "a dropout of 1.9 s, the transport ran on", dropout (15200, 1.0), 8, "", 8 },
        { "a dropout, the stream resumed where it stalled", dropout (4000, 0.0), 8, "", 8, 120.0, -1, 82256, 164352 },
        { "a dropout, the clock came back elsewhere", dropout (4000, 1.0, 1.5), 8, "Only 2 bars played so far: capturing those", 2 },
        { "a dropout, the clock came back before where it stopped", dropout (4000, 0.0, -0.5), 8, "Only 2 bars played so far: capturing those", 2 },
        { "a dropout of 3 s is a stop", dropout (24000, 1.0), 8, "Only 2 bars played so far: capturing those", 2 },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        Bench bench;
        c.play (bench.feeder);

        juce::String message;
        ASSERT_TRUE (bench.recorder.capture (c.asked, message));
        EXPECT_EQ (message, c.message);
        const auto result = waitForResult (bench.recorder);
        const auto barsText = juce::String (c.bars) + (c.bars == 1 ? " bar" : " bars");
        EXPECT_TRUE (result.startsWith ("Captured " + barsText + " at " + CaptureRecorder::tempoText (c.tempo))) << result;

        // Whole bars in the file, the gap included.
        const auto dirs = bench.captureDirs();
        ASSERT_EQ (dirs.size(), 1);
        const auto framesPerBar = 4 * rate * 60.0 / c.tempo;
        const WavFile mix (dirs[0].findChildFiles (juce::File::findFiles, false, "* Mix *.wav")[0]);
        EXPECT_NEAR ((double) mix.frames(), c.bars * framesPerBar, 1.0);
        if (c.silentAt >= 0)
            EXPECT_EQ (mix.sample (c.silentAt, 0), 0.0f);
        if (c.joinAt >= 0)
        {
            EXPECT_NEAR (mix.sample (c.joinAt, 0), frameSignal (c.joinFrame), 2.0e-7);
            const auto before = c.silentAt >= 0 ? 0.0f : frameSignal (c.joinFrame - 4097); // the gap is 4096 frames
            EXPECT_NEAR (mix.sample (c.joinAt - 1, 0), before, 2.0e-7) << "the frame before the join";
        }
    }
}
