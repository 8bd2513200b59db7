#include "tests/CaptureTestSupport.h"

using mvxbridge::CaptureRecorder;
using namespace capturetest;

namespace
{
constexpr double rate = 8000.0; // at 120 BPM: 4000 frames a beat

struct Note
{
    int64_t frame;
    uint8_t lane, status, data1, data2;
};

// A recorder in a scratch folder, prepared and fed by the test.
struct Rig
{
    explicit Rig (double sampleRate = rate, bool prepared = true)
    {
        if (prepared)
            recorder.prepare (sampleRate);

        feeder.onBlock = [this] (int64_t start, int frames)
        {
            for (const auto& n : notes)
                if (n.frame >= start && n.frame < start + frames)
                    recorder.recordNote ((int) (n.frame - start), frames, n.lane, n.status, n.data1, n.data2);
        };
    }

    juce::File captureDir() const
    {
        const auto dirs = temp.captures().findChildFiles (juce::File::findDirectories, false);
        return dirs.size() == 1 ? dirs[0] : juce::File();
    }

    juce::File file (const juce::String& name) const { return captureDir().getChildFile (name); }

    // Starts a capture of `bars`, expects it to start with `message`, waits for its result.
    juce::String captureAndWait (int bars, const juce::String& expectedMessage = {})
    {
        juce::String message;
        EXPECT_TRUE (recorder.capture (bars, message));
        EXPECT_EQ (message, expectedMessage);
        return waitForResult (recorder);
    }

    TempFolder temp;
    CaptureRecorder recorder { temp.captures() };
    Feeder feeder { recorder };
    std::vector<Note> notes;
};

// The Mix file holds exactly the history frames start .. end - 1.
void expectMixFrames (const juce::File& file, int64_t start, int64_t end)
{
    SCOPED_TRACE (file.getFileName());
    const WavFile wav (file);
    ASSERT_TRUE (wav.valid);
    ASSERT_EQ (wav.frames(), end - start);

    for (const auto frame : { start, start + 1, end - 2, end - 1 })
    {
        EXPECT_NEAR (wav.sample (frame - start, 0), frameSignal (frame), 2.0e-7) << "frame " << frame;
        EXPECT_NEAR (wav.sample (frame - start, 1), -frameSignal (frame), 2.0e-7) << "frame " << frame;
    }
}
} // namespace

TEST (CaptureCut, RefusesWithTheRightMessage)
{
    struct Case
    {
        const char* name;
        bool prepared;
        std::function<void (Rig&)> setUp;
        juce::String message;
    };

    const juce::String noBeat ("Press Play in Moravex (or the DAW) first: a capture is cut on the beat");
    const juce::String noBar ("Not a whole bar on the beat yet: play a bit longer");

    const Case cases[] = {
        { "never prepared", false, [] (Rig& r)
          { r.feeder.play (80000, 0.5); },
          "Nothing played yet" },
        { "no block yet", true, [] (Rig&) {}, "Nothing played yet" },
        { "a cut running", true, [] (Rig& r)
          { r.feeder.play (80000, 0.5); r.recorder.busy = true; },
          "Still saving the last capture" },
        { "no beat clock", true, [] (Rig& r)
          { r.feeder.play (80000, capturetest::noBeat); },
          noBeat },
        { "beat only before the kept window", true, [] (Rig& r)
          {
              r.feeder.play (80000, 0.5);
              r.feeder.play (36 * 8000, capturetest::noBeat);
          },
          noBeat },
        { "three beats", true, [] (Rig& r)
          { r.feeder.play (12000, 0.5); },
          noBar },
        { "up to just short of the second bar line", true, [] (Rig& r)
          { r.feeder.play (29000, 0.5); },
          noBar },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        Rig rig (rate, c.prepared);
        c.setUp (rig);
        juce::String message;
        EXPECT_FALSE (rig.recorder.capture (16, message));
        EXPECT_EQ (message, c.message);
        EXPECT_FALSE (rig.temp.captures().exists()) << "nothing is written";
        rig.recorder.busy = false;
    }
}

TEST (CaptureCut, CutsTheLastWholeBarsOfTheBeatRun)
{
    struct Case
    {
        const char* name;
        int asked;
        std::function<void (Feeder&)> play;
        int bars;
        double startBeat; // first bar line of the cut
        int64_t runStart; // history frame where the beat run that holds it starts
        double runBeat; // beat at runStart
        int64_t endShift = 0; // frames the end moves by when the clock moved inside the cut
        const char* limitedBy = "played so far"; // what the message says ended the beat run
    };

    const Case cases[] = {
        // 0.5 .. 24.56: bar lines 4 .. 24.
        { "five bars of sixteen", 16, [] (Feeder& f)
          { f.play (96000, 0.5); },
          5,
          4.0,
          0,
          0.5 },
        { "one bar of sixteen", 16, [] (Feeder& f)
          { f.play (32000, 0.5); },
          1,
          4.0,
          0,
          0.5 },
        { "the last four of five", 4, [] (Feeder& f)
          { f.play (96000, 0.5); },
          4,
          8.0,
          0,
          0.5 },
        // The clock starts at beat 2 after 32256 silent frames and runs 2.5 bars, to beat 12.1.
        { "a run that began 2.5 bars back", 16, [] (Feeder& f)
          {
              f.play (32000, noBeat);
              f.play (40000, 2.0);
          },
          2,
          4.0,
          32256,
          2.0 },
        // The clock stops at beat 15.6; three seconds of marks without a beat follow.
        { "after the clock stopped", 4, [] (Feeder& f)
          {
              f.play (60000, 0.5);
              f.play (24000, noBeat);
          },
          2,
          4.0,
          0,
          0.5 },
        // Unsmoothed marks: a gap of 0.03 beat at frame 40448 (beat 10.612) breaks the run,
        // one of 0.01 does not: the cut spans it and its end follows the clock (0.01 beat is
        // 40 frames early).
        { "a gap of 0.03 beat", 16, [] (Feeder& f)
          {
              f.raw = true;
              f.play (40000, f.play (40000, 0.5) + 0.03);
          },
          2,
          12.0,
          40448,
          10.642,
          0,
          "since the beat jumped" },
        { "a gap of 0.01 beat", 16, [] (Feeder& f)
          {
              f.raw = true;
              f.play (40000, f.play (40000, 0.5) + 0.01);
          },
          4,
          4.0,
          0,
          0.5,
          -40 },
        // A relocation is taken at once by the smoothing and ends the run too.
        { "a relocation", 16, [] (Feeder& f)
          { f.play (40000, f.play (40000, 0.5) + 2.0); },
          1,
          16.0,
          40448,
          12.612,
          0,
          "since the beat jumped" },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        Rig rig;
        c.play (rig.feeder);

        const auto expectedMessage = c.bars < c.asked ? "Only " + juce::String (c.bars) + (c.bars == 1 ? " bar" : " bars") + " " + c.limitedBy + ": capturing those"
                                                      : juce::String();
        const auto result = rig.captureAndWait (c.asked, expectedMessage);

        const auto barsText = juce::String (c.bars) + (c.bars == 1 ? " bar" : " bars");
        EXPECT_EQ (result, "Captured " + barsText + " at 120 BPM: Mix, Drums, Loops A, Loops B, One Shots, FX");
        EXPECT_EQ (rig.captureDir().getFileName(), "Capture 1 - " + barsText + " - 120 BPM");

        const auto start = c.runStart + std::llround ((c.startBeat - c.runBeat) * 4000.0);
        expectMixFrames (rig.file ("Moravex Capture 1 Mix (120 BPM).wav"), start, start + c.bars * 16000 + c.endShift);
    }
}

TEST (CaptureCut, EdgesLandOnTheNearestFrameAtAnOddTempo)
{
    Rig rig (44100.0);
    const auto beatsPerFrame = 97.5 / 60.0 / 44100.0;
    rig.feeder.play (340000, 0.25, 97.5); // 0.25 .. 12.8: bar lines 4, 8, 12 at frames 101769.2, 210323.1, 318876.9

    EXPECT_EQ (rig.captureAndWait (8, "Only 2 bars played so far: capturing those"),
               "Captured 2 bars at 97.5 BPM: Mix, Drums, Loops A, Loops B, One Shots, FX");
    EXPECT_EQ (rig.captureDir().getFileName(), "Capture 1 - 2 bars - 97.5 BPM");

    const auto start = std::llround ((4.0 - 0.25) / beatsPerFrame);
    const auto end = std::llround ((12.0 - 0.25) / beatsPerFrame);
    expectMixFrames (rig.file ("Moravex Capture 1 Mix (97.5 BPM).wav"), start, end);

    const WavFile wav (rig.file ("Moravex Capture 1 FX (97.5 BPM).wav"));
    EXPECT_EQ (wav.sampleRate, 44100u);
    EXPECT_NEAR (wav.acidTempo, 97.5f, 1e-4f);
    EXPECT_EQ (wav.acidBeats, 8u);
}

TEST (CaptureCut, WritesTaggedWavsAndSkipsSilentLanes)
{
    Rig rig;
    // The cut of 2 bars in 3/4 runs from frame 34000 to 58000.
    rig.feeder.silent[0] = true; // the Mix is written even when silent
    rig.feeder.silent[3] = rig.feeder.silent[5] = true;
    rig.feeder.audibleUntil[2] = 34000; // Loops A is heard only before the cut
    rig.feeder.audibleFrom[4] = 47000; // One Shots comes in half way through
    rig.feeder.play (60000, 0.5, 120.0, 3); // 0.5 .. 15.6 in 3/4: bar lines 3 .. 15

    const auto before = rig.recorder.listVersion.load();
    EXPECT_EQ (rig.captureAndWait (2), "Captured 2 bars at 120 BPM: Mix, Drums, One Shots");
    EXPECT_EQ (rig.recorder.listVersion.load(), before + 2) << "the folder scan and the result";

    const auto dir = rig.captureDir();
    EXPECT_EQ (dir.getFileName(), "Capture 1 - 2 bars - 120 BPM");
    EXPECT_EQ (dir.getNumberOfChildFiles (juce::File::findFiles), 3);

    const int64_t start = std::llround ((9.0 - 0.5) * 4000.0);
    const int64_t frames = 2 * 3 * 4000;

    for (const auto* name : { "Mix", "Drums", "One Shots" })
    {
        SCOPED_TRACE (name);
        const WavFile wav (rig.file ("Moravex Capture 1 " + juce::String (name) + " (120 BPM).wav"));
        ASSERT_TRUE (wav.valid);
        EXPECT_TRUE (wav.formatTag == 1 || wav.formatTag == 0xfffe);
        EXPECT_EQ (wav.channels, 2);
        EXPECT_EQ (wav.bitsPerSample, 24);
        EXPECT_EQ (wav.sampleRate, 8000u);
        EXPECT_EQ (wav.frames(), frames);
        ASSERT_TRUE (wav.hasAcid);
        EXPECT_EQ (wav.acidFlags & 0x01u, 0u) << "not a one shot";
        EXPECT_EQ (wav.acidFlags & 0x04u, 0x04u) << "stretched";
        EXPECT_EQ (wav.acidBeats, 6u);
        EXPECT_EQ (wav.acidNumerator, 3);
        EXPECT_EQ (wav.acidDenominator, 4);
        EXPECT_FLOAT_EQ (wav.acidTempo, 120.0f);
    }

    const WavFile mix (rig.file ("Moravex Capture 1 Mix (120 BPM).wav"));
    const WavFile drums (rig.file ("Moravex Capture 1 Drums (120 BPM).wav"));
    EXPECT_EQ (mix.sample (0, 0), 0.0f);
    EXPECT_EQ (mix.sample (frames - 1, 1), 0.0f);
    EXPECT_NEAR (drums.sample (0, 0), 0.1f * frameSignal (start), 2.0e-7);
    EXPECT_NEAR (drums.sample (frames - 1, 1), -0.1f * frameSignal (start + frames - 1), 2.0e-7);

    const WavFile shots (rig.file ("Moravex Capture 1 One Shots (120 BPM).wav"));
    EXPECT_EQ (shots.sample (0, 0), 0.0f);
    EXPECT_EQ (shots.sample (47000 - start - 1, 0), 0.0f);
    EXPECT_NEAR (shots.sample (47000 - start, 0), 0.4f * frameSignal (47000), 2.0e-7);
    EXPECT_NEAR (shots.sample (frames - 1, 1), -0.4f * frameSignal (start + frames - 1), 2.0e-7);

    const std::lock_guard<std::mutex> lock (rig.recorder.listLock);
    ASSERT_EQ (rig.recorder.captures.size(), 1u);
    EXPECT_EQ (rig.recorder.captures[0].files.size(), 3);
    EXPECT_TRUE (rig.recorder.captures[0].midiFile.isEmpty());
}

TEST (CaptureCut, WritesTheNotesAsAFormatOneMidiFile)
{
    Rig rig;
    // 3/4 from beat 0.5: the cut of 4 bars runs from beat 3 (frame 10000) to beat 15 (frame
    // 58000), 11520 ticks; a frame maps to tick (frame - 10000) x 0.24.
    rig.notes = {
        { 9000, 0, 0x99, 36, 100 }, // before the cut
        { 10000, 0, 0x99, 38, 90 },
        { 10500, 0, 0x89, 36, 0 }, // its note on lies before the cut: dropped
        { 12000, 0, 0x99, 38, 91 }, // again while held: a note off first
        { 14000, 0, 0x89, 38, 0 },
        { 20000, 0, 0x99, 42, 80 }, // never released: closed at the last tick
        { 30000, 2, 0x92, 60, 70 },
        { 31000, 2, 0x92, 60, 0 }, // a note on with velocity 0 ends the note
        { 32000, 4, 0x95, 50, 60 }, // FX carries no notes
        { 33000, 1, 0xb0, 7, 100 }, // not a note
        { 58000, 3, 0x93, 48, 60 }, // at the end frame: after the cut
    };
    rig.feeder.play (60000, 0.5, 120.0, 3);

    EXPECT_EQ (rig.captureAndWait (4), "Captured 4 bars at 120 BPM: Mix, Drums, Loops A, Loops B, One Shots, FX, Notes");

    const auto midi = rig.file ("Moravex Capture 1 Notes (120 BPM).mid");
    ASSERT_TRUE (midi.existsAsFile());

    const juce::StringArray expected {
        "0, 0, Header, 1, 3, 960",
        "1, 0, Start_track",
        "1, 0, Title_t, \"Moravex Capture 1\"",
        "1, 0, Tempo, 500000",
        "1, 0, Time_signature, 3, 2, 1, 96",
        "1, 11520, End_track",
        "2, 0, Start_track",
        "2, 0, Note_on_c, 9, 38, 90",
        "2, 0, Title_t, \"Drums\"",
        "2, 480, Note_off_c, 9, 38, 0",
        "2, 480, Note_on_c, 9, 38, 91",
        "2, 960, Note_off_c, 9, 38, 0",
        "2, 2400, Note_on_c, 9, 42, 80",
        "2, 11520, Note_off_c, 9, 42, 0",
        "2, 11520, End_track",
        "3, 0, Start_track",
        "3, 0, Title_t, \"Loops B\"",
        "3, 4800, Note_on_c, 2, 60, 70",
        "3, 5040, Note_on_c, 2, 60, 0",
        "3, 11520, End_track",
        "0, 0, End_of_file",
    };

    EXPECT_EQ (midiAsCsv (midi).joinIntoString ("\n"), expected.joinIntoString ("\n"));

    const std::lock_guard<std::mutex> lock (rig.recorder.listLock);
    ASSERT_EQ (rig.recorder.captures.size(), 1u);
    EXPECT_EQ (rig.recorder.captures[0].midiFile, midi.getFullPathName());
    EXPECT_EQ (rig.recorder.captures[0].files[rig.recorder.captures[0].files.size() - 1], midi.getFullPathName());
}

TEST (CaptureCut, FailedCutsLeaveNothingBehind)
{
    {
        SCOPED_TRACE ("unwritable capture folder");
        Rig rig;
        rig.temp.captures().replaceWithText ("not a folder");
        rig.feeder.play (40000, 0.5);

        const auto result = rig.captureAndWait (4, "Only 1 bar played so far: capturing those");
        EXPECT_EQ (result, "Couldn't write to " + rig.temp.captures().getChildFile ("Capture 1 - 1 bar - 120 BPM").getFullPathName());
        EXPECT_EQ (rig.temp.dir.getNumberOfChildFiles (juce::File::findFilesAndDirectories), 1);
        EXPECT_EQ (rig.temp.captures().loadFileAsString(), "not a folder");
    }

    {
        SCOPED_TRACE ("start already overwritten");
        Rig rig;
        rig.feeder.play (40 * 8000, 0.5);
        const auto before = rig.recorder.listVersion.load();

        rig.recorder.cut (0, 16000, 1, 120.0, 4);

        EXPECT_EQ (rig.recorder.lastResult, "That's further back than the Bridge keeps");
        EXPECT_EQ (rig.recorder.listVersion.load(), before + 2);
        EXPECT_TRUE (rig.temp.captures().isDirectory());
        EXPECT_EQ (rig.temp.captures().getNumberOfChildFiles (juce::File::findFilesAndDirectories), 0);
    }
}

TEST (CaptureCut, ACopyOverwrittenWhileItIsTakenIsNotSaved)
{
    // A cut that starts at the very edge of the kept window while the audio thread runs far
    // faster than real time: either the files hold exactly the frames asked for, or the cut
    // reports that they were lost, and leaves nothing behind.
    Rig rig;
    rig.feeder.play (36 * 8000, 0.5);

    const auto start = rig.recorder.framesWritten.load() - rig.recorder.historyFrames + 4000;
    std::atomic<bool> stop { false };
    std::thread audio ([&]
                       {
                           Feeder feeder (rig.recorder);

                           while (! stop.load())
                               feeder.play (512, noBeat); });

    rig.recorder.cut (start, start + 8 * 16000, 8, 120.0, 4);
    stop = true;
    audio.join();

    if (rig.recorder.lastResult == "That's further back than the Bridge keeps"
        || rig.recorder.lastResult == "Saving fell behind: the audio was overwritten before it was saved. Try fewer bars")
    {
        EXPECT_EQ (rig.temp.captures().getNumberOfChildFiles (juce::File::findFilesAndDirectories), 0);
    }
    else
    {
        EXPECT_EQ (rig.recorder.lastResult, "Captured 8 bars at 120 BPM: Mix, Drums, Loops A, Loops B, One Shots, FX");
        expectMixFrames (rig.file ("Moravex Capture 1 Mix (120 BPM).wav"), start, start + 8 * 16000);
    }
}

TEST (CaptureCut, APrepareWaitsForTheRunningCut)
{
    // 36 s from beat 0.5: the 16 bars before beat 72 start at beat 8, frame 30000.
    Rig rig;
    rig.feeder.play (36 * 8000, 0.5);

    juce::String message;
    ASSERT_TRUE (rig.recorder.capture (16, message));
    EXPECT_TRUE (rig.recorder.busy.load());

    rig.recorder.prepare (48000.0);

    EXPECT_FALSE (rig.recorder.busy.load()) << "the cut ended before the ring was replaced";
    EXPECT_EQ (rig.recorder.historyFrames, 36 * 48000);
    EXPECT_EQ (rig.recorder.framesWritten.load(), 0);
    EXPECT_EQ (rig.recorder.lastResult, "Captured 16 bars at 120 BPM: Mix, Drums, Loops A, Loops B, One Shots, FX");
    expectMixFrames (rig.file ("Moravex Capture 1 Mix (120 BPM).wav"), 30000, 30000 + 16 * 16000);
}

TEST (CaptureCut, TheRecorderWaitsForItsWorkerWhenDestroyed)
{
    TempFolder temp;
    juce::File dir;

    {
        CaptureRecorder recorder (temp.captures());
        recorder.prepare (rate);
        Feeder feeder (recorder);
        feeder.play (36 * 8000, 0.5);

        juce::String message;
        ASSERT_TRUE (recorder.capture (16, message));
    }

    const auto dirs = temp.captures().findChildFiles (juce::File::findDirectories, false);
    ASSERT_EQ (dirs.size(), 1);
    EXPECT_EQ (dirs[0].getFileName(), "Capture 1 - 16 bars - 120 BPM");
    EXPECT_EQ (WavFile (dirs[0].getChildFile ("Moravex Capture 1 FX (120 BPM).wav")).frames(), 16 * 16000)
        << "the last file of the cut is complete";
    expectMixFrames (dirs[0].getChildFile ("Moravex Capture 1 Mix (120 BPM).wav"), 30000, 30000 + 16 * 16000);
}
