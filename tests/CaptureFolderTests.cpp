/*
 * Tests how CaptureRecorder formats tempos, where it keeps captures by default, and how it reads
 * its Captures folder back into a list. The CaptureFolder fixture builds capture folders in a
 * temporary Captures folder, each with chosen files and a chosen modification minute. Its scan()
 * runs scanFolder and returns a copy of the recorder's captures list. The tests check which
 * folders are listed and in what order, and how each entry's title, detail, time and files are
 * derived. They also check the forty-entry cap and how cut picks the next capture number from the
 * folders present.
 */
#include "tests/CaptureTestSupport.h"

using mvxbridge::CaptureRecorder;
using namespace capturetest;

namespace
{
struct CaptureFolder : ::testing::Test
{
    // A folder under Captures holding empty files of these names, modified at `minute` past
    // 13:00 on a fixed day (local time).
    juce::File makeFolder (const juce::String& name, const juce::StringArray& files, int minute)
    {
        const auto dir = temp.captures().getChildFile (name);
        dir.createDirectory();

        for (const auto& f : files)
            dir.getChildFile (f).create();

        // The modification time is set after the files are created, because creating them updates
        // it. Scanning orders folders by this time and shows its hour and minute, so minute 50
        // reads "13:50".
        dir.setLastModificationTime (juce::Time (2026, 0, 5, 13, minute, 0, 0, true));
        return dir;
    }

    // Each scanFolder call must raise listVersion by exactly one, even when the folder is gone.
    // The list is then copied while holding listLock, the mutex that guards the recorder's
    // captures.
    std::vector<mvxbridge::CaptureInfo> scan()
    {
        const auto before = recorder.listVersion.load();
        recorder.scanFolder();
        EXPECT_EQ (recorder.listVersion.load(), before + 1);
        const std::lock_guard<std::mutex> lock (recorder.listLock);
        return recorder.captures;
    }

    // temp is declared before recorder, so it is built first and recorder can be given its
    // captures() path.
    TempFolder temp;
    CaptureRecorder recorder { temp.captures() };
};
} // namespace

TEST (CaptureNames, TempoTextHasOneDecimalAtMost)
{
    // Tempos keep at most one decimal and drop a trailing .0: 87.25 becomes 87.3, while 119.96
    // rounds to 120.0 and shows as 120.
    const std::pair<double, const char*> cases[] = {
        { 120.0, "120 BPM" },
        { 97.5, "97.5 BPM" },
        { 87.25, "87.3 BPM" },
        { 119.96, "120 BPM" },
        { 100.04, "100 BPM" },
        { 60.1, "60.1 BPM" },
    };

    for (const auto& [tempo, text] : cases)
        EXPECT_EQ (CaptureRecorder::tempoText (tempo), text) << tempo;
}

TEST (CaptureNames, TheDefaultFolderIsInTheUsersMusicFolder)
{
    // The default sits in Captures, inside a folder directly under the user's music directory.
    const auto folder = CaptureRecorder::defaultFolder();
    EXPECT_EQ (folder.getFileName(), "Captures");
    EXPECT_EQ (folder.getParentDirectory().getFileName(), "Moravex Bridge");
    EXPECT_EQ (folder.getParentDirectory().getParentDirectory(), juce::File::getSpecialLocation (juce::File::userMusicDirectory));
}

TEST_F (CaptureFolder, NoFolderGivesAnEmptyList)
{
    makeFolder ("Capture 1 - 4 bars - 120 BPM", { "Moravex Capture 1 Mix (120 BPM).wav" }, 1);
    EXPECT_EQ (scan().size(), 1u);

    // Removing the Captures folder itself must give an empty list rather than keep the earlier
    // entry.
    temp.captures().deleteRecursively();
    EXPECT_TRUE (scan().empty());
}

TEST_F (CaptureFolder, ListsCapturesNewestFirstWithTheirFilesInOrder)
{
    // "Old" is skipped even though it holds a Mix file, and the empty Capture 9 is skipped even
    // though it is newest. The plain file named like a capture is ignored, so only three folders,
    // modified at minutes 50, 40 and 30, are listed.
    const auto full = makeFolder ("Capture 3 - 8 bars - 120 BPM",
                                  { "Moravex Capture 3 Notes (120 BPM).mid",
                                    "Moravex Capture 3 FX (120 BPM).wav",
                                    "stray.wav",
                                    "Moravex Capture 3 One Shots (120 BPM).wav",
                                    "Moravex Capture 3 Loops B (120 BPM).wav",
                                    "Moravex Capture 3 Drums (120 BPM).wav",
                                    "Moravex Capture 3 Loops A (120 BPM).wav",
                                    "Moravex Capture 3 Mix (120 BPM).wav",
                                    "notes.txt" },
                                  50);
    const auto noMix = makeFolder ("Capture 7", { "Moravex Capture 7 Drums (120 BPM).wav" }, 40);
    const auto midiOnly = makeFolder ("Capture 7 - take two", { "Moravex Capture 7 Notes (97.5 BPM).mid" }, 30);
    makeFolder ("Capture 9 - 1 bar - 97.5 BPM", {}, 59); // nothing to list
    makeFolder ("Old", { "Moravex Capture 1 Mix (120 BPM).wav" }, 58);
    temp.captures().getChildFile ("Capture 5 - 4 bars - 120 BPM.wav").create(); // a file, not a folder

    const auto list = scan();
    ASSERT_EQ (list.size(), 3u);

    // The title is "Capture 3" and the detail is the rest of the name, with its " - " shown as a
    // middle dot.
    EXPECT_EQ (list[0].title, "Capture 3");
    EXPECT_EQ (list[0].detail, juce::String (juce::CharPointer_UTF8 ("8 bars \xc2\xb7 120 BPM")));
    EXPECT_EQ (list[0].time, "13:50");

    juce::StringArray names;

    for (const auto& path : list[0].files)
        names.add (juce::File (path).getFileName());

    // Files come in a fixed order: Mix, Drums, Loops A, Loops B, One Shots, FX, then any other
    // .wav, then the .mid, whatever their order on disk. notes.txt is left out.
    EXPECT_EQ (names.joinIntoString ("|"),
               "Moravex Capture 3 Mix (120 BPM).wav|Moravex Capture 3 Drums (120 BPM).wav|Moravex Capture 3 Loops A (120 BPM).wav|"
               "Moravex Capture 3 Loops B (120 BPM).wav|Moravex Capture 3 One Shots (120 BPM).wav|Moravex Capture 3 FX (120 BPM).wav|"
               "stray.wav|Moravex Capture 3 Notes (120 BPM).mid");
    // mixFile and midiFile hold full paths and stay empty when a folder has no such file, as in
    // the two Capture 7 entries.
    EXPECT_EQ (list[0].mixFile, full.getChildFile ("Moravex Capture 3 Mix (120 BPM).wav").getFullPathName());
    EXPECT_EQ (list[0].midiFile, full.getChildFile ("Moravex Capture 3 Notes (120 BPM).mid").getFullPathName());

    // Both Capture 7 folders are listed under the same title. A folder with no suffix, or with a
    // suffix such as "take two", gets an empty detail.
    EXPECT_EQ (list[1].title, "Capture 7");
    EXPECT_EQ (list[1].detail, "");
    EXPECT_EQ (list[1].time, "13:40");
    EXPECT_EQ (list[1].mixFile, "");
    EXPECT_EQ (list[1].midiFile, "");
    EXPECT_EQ (list[1].files, juce::StringArray (noMix.getChildFile ("Moravex Capture 7 Drums (120 BPM).wav").getFullPathName()));

    EXPECT_EQ (list[2].title, "Capture 7");
    EXPECT_EQ (list[2].detail, "");
    EXPECT_EQ (list[2].mixFile, "");
    EXPECT_EQ (list[2].midiFile, midiOnly.getChildFile ("Moravex Capture 7 Notes (97.5 BPM).mid").getFullPathName());
    EXPECT_EQ (list[2].files.size(), 1);
}

TEST_F (CaptureFolder, KeepsTheFortyNewestCapturesThatHoldFiles)
{
    // Forty-five filled folders are modified at minutes 1 to 45, so the kept forty run from
    // Capture 45 down to Capture 6.
    for (int i = 1; i <= 45; ++i)
        makeFolder ("Capture " + juce::String (i) + " - 4 bars - 120 BPM", { "Moravex Capture " + juce::String (i) + " Mix (120 BPM).wav" }, i);

    // Newer than all of them but empty: they do not take places in the list.
    for (int i = 46; i <= 48; ++i)
        makeFolder ("Capture " + juce::String (i) + " - 4 bars - 120 BPM", {}, i);

    const auto list = scan();
    ASSERT_EQ (list.size(), 40u);

    for (size_t k = 0; k < list.size(); ++k)
        EXPECT_EQ (list[k].title, "Capture " + juce::String (45 - (int) k));
}

TEST_F (CaptureFolder, CaptureNumbersFollowTheHighestFolder)
{
    // At 8000 Hz and 120 BPM a beat is 4000 frames and a bar 16000 frames. The range 14000 to
    // 30000 is therefore one 4-beat bar inside the 40000 frames fed.
    recorder.prepare (8000.0);
    Feeder feeder (recorder);
    feeder.play (40000, 0.5);

    const auto cutOneBar = [this]
    {
        recorder.cut (14000, 30000, 1, 120.0, 4);
        return recorder.lastResult;
    };

    // The first cut in a Captures folder with no capture folders takes number 1.
    EXPECT_EQ (cutOneBar(), "Captured 1 bar at 120 BPM: Mix, Drums, Loops A, Loops B, One Shots, FX");
    EXPECT_TRUE (temp.captures().getChildFile ("Capture 1 - 1 bar - 120 BPM").isDirectory());

    // Any "Capture <number>" directory counts toward the next number, even an empty one such as
    // Capture 3. "Capture abc", "Old 40" and the file named like Capture 50 do not count, so the
    // next cut takes 12 + 1 = 13.
    makeFolder ("Capture 12 - 16 bars - 97.5 BPM", { "a.wav" }, 1);
    makeFolder ("Capture 3", {}, 2);
    makeFolder ("Capture abc", {}, 3);
    makeFolder ("Old 40", {}, 4);
    temp.captures().getChildFile ("Capture 50 - 1 bar - 120 BPM.txt").create();

    cutOneBar();
    const auto thirteen = temp.captures().getChildFile ("Capture 13 - 1 bar - 120 BPM");
    EXPECT_TRUE (thirteen.getChildFile ("Moravex Capture 13 Mix (120 BPM).wav").existsAsFile());

    // Deleting the highest gives its number again; with no capture folder left it starts at 1.
    thirteen.deleteRecursively();
    temp.captures().getChildFile ("Capture 12 - 16 bars - 97.5 BPM").deleteRecursively();
    cutOneBar();
    // With 13 and 12 gone, the highest left is the empty Capture 3, so this cut takes 4.
    EXPECT_TRUE (temp.captures().getChildFile ("Capture 4 - 1 bar - 120 BPM").isDirectory());

    // Removing every "Capture *" directory, Capture abc included, leaves only "Old 40", which does
    // not count, so numbering restarts at 1.
    for (const auto& dir : temp.captures().findChildFiles (juce::File::findDirectories, false, "Capture *"))
        dir.deleteRecursively();

    cutOneBar();
    EXPECT_TRUE (temp.captures().getChildFile ("Capture 1 - 1 bar - 120 BPM").isDirectory());

    // The list is read directly under listLock, without scan(). It holds only the new capture
    // because the empty Old 40 is never listed.
    const std::lock_guard<std::mutex> lock (recorder.listLock);
    ASSERT_EQ (recorder.captures.size(), 1u) << "each cut rescans the folder";
    EXPECT_EQ (recorder.captures[0].title, "Capture 1");
    EXPECT_EQ (recorder.captures[0].detail, juce::String (juce::CharPointer_UTF8 ("1 bar \xc2\xb7 120 BPM")));
}
