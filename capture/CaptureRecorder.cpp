#include "capture/CaptureRecorder.h"

#include <juce_audio_formats/juce_audio_formats.h>

#include <algorithm>
#include <bitset>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <system_error>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace mvxbridge
{
namespace
{
    constexpr int ticksPerQuarter = 960;
    constexpr int noteLanes = 4;
    constexpr int streamBufferBytes = 32768;
    constexpr float silenceThreshold = 1.0e-4f;
    constexpr int chunkFrames = 4096; // 12 channels of it fit the cache

    // Order of a capture's files in its list: the outputs in lane order, other WAVs, the MIDI file.
    int fileSortKey (const juce::File& file)
    {
        if (file.hasFileExtension ("mid"))
            return 9;

        const auto name = file.getFileName();

        for (int i = 0; i < CaptureRecorder::numOutputs; ++i)
            if (name.contains (" " + juce::String (CaptureRecorder::outputNames[(size_t) i]) + " ("))
                return i;

        return 8;
    }

    bool debugEnabled() { return std::getenv ("MVX_BRIDGE_DEBUG") != nullptr; }

    // Creates an empty file that must not exist yet: a cut never writes into a file it did
    // not create.
    bool createExclusively (const juce::File& file)
    {
        const int descriptor = ::open (file.getFullPathName().toRawUTF8(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
        if (descriptor < 0)
            return false;
        ::close (descriptor);
        return true;
    }

    // A closed WAV file is whole when its RIFF size covers exactly the bytes on disk and its
    // header counts the frames written: a final flush or header write that failed leaves it
    // shorter than it says.
    bool isWholeWav (const juce::File& file, int64_t frames)
    {
        juce::FileInputStream in (file);
        char riff[8] {};
        if (in.failedToOpen() || in.read (riff, 8) != 8 || std::memcmp (riff, "RIFF", 4) != 0)
            return false;
        const auto riffSize = (int64_t) juce::ByteOrder::littleEndianInt (riff + 4);
        if (riffSize + 8 != file.getSize())
            return false;

        std::unique_ptr<juce::AudioFormatReader> reader (juce::WavAudioFormat().createReaderFor (new juce::FileInputStream (file), true));
        return reader != nullptr && reader->lengthInSamples == frames;
    }

    // The ring's samples are read by the cut while the audio thread keeps writing further on;
    // relaxed atomic access (plain moves on common hardware) keeps those accesses well defined.
    inline void storeSample (float& sample, float value) noexcept
    {
        std::atomic_ref<float> (sample).store (value, std::memory_order_relaxed);
    }

    inline float loadSample (const float& sample) noexcept
    {
        return std::atomic_ref<float> (const_cast<float&> (sample)).load (std::memory_order_relaxed);
    }

    // A sample as the WAV writer takes it: the writer's own float conversion (full-scale 32-bit,
    // clipped), done while copying so each sample is touched once.
    inline int toWriterInt (float sample) noexcept
    {
        const double value = sample;

        if (value <= -1.0)
            return std::numeric_limits<int>::min();

        if (value >= 1.0)
            return std::numeric_limits<int>::max();

        return juce::roundToInt (std::numeric_limits<int>::max() * value);
    }
} // namespace

CaptureRecorder::CaptureRecorder (const juce::File& captureFolder)
    : blockMarks ((size_t) markCapacity)
    , noteEvents ((size_t) noteCapacity)
    , captureRoot (captureFolder)
{
}

CaptureRecorder::~CaptureRecorder()
{
    if (worker.joinable())
        worker.join();
}

juce::File CaptureRecorder::defaultFolder()
{
    return juce::File::getSpecialLocation (juce::File::userMusicDirectory)
        .getChildFile ("Moravex Bridge")
        .getChildFile ("Captures");
}

juce::String CaptureRecorder::tempoText (double tempo)
{
    // One decimal at most; a tempo that rounds to a whole number is shown without decimals.
    const auto tenths = std::round (tempo * 10.0);
    const auto text = std::fmod (tenths, 10.0) == 0.0 ? juce::String ((juce::int64) (tenths / 10.0))
                                                      : juce::String (tenths / 10.0, 1);
    return text + " BPM";
}

//==============================================================================
void CaptureRecorder::prepare (double rate)
{
    if (! (rate > 0.0 && rate <= 1.0e6))
        return;

    // The host's thread (prepareToPlay) and the plug-in's message thread (the housekeeping
    // timer) may both prepare, and in some hosts they are different threads: one at a time.
    const std::lock_guard lock (prepareLock);
    if (ready.load() && rate == sampleRate)
        return;

    // A running cut copies straight out of the ring: let it finish before the ring goes.
    if (worker.joinable())
        worker.join();

    ready.store (false);
    sampleRate = rate;
    historyFrames = 0;
    std::vector<float>().swap (history); // free the old ring before taking the new one

    try
    {
        history.assign ((size_t) std::ceil (historySeconds * rate) * numChannels, 0.0f);
    }
    catch (const std::bad_alloc&)
    {
        return; // stays not ready: nothing is recorded and captures answer "Nothing played yet"
    }

    historyFrames = (int32_t) (history.size() / numChannels);
    framesWritten.store (0);
    marksWritten.store (0);
    notesWritten.store (0);
    noteWriteEnd.store (0);
    writeEnd.store (0);
    ready.store (true);
}

void CaptureRecorder::recordNote (int offset, int blockLength, uint8_t lane, uint8_t status, uint8_t data1, uint8_t data2) noexcept
{
    if (! ready.load (std::memory_order_acquire))
        return;

    offset = juce::jlimit (0, juce::jmax (blockLength - 1, 0), offset);
    const auto index = notesWritten.load (std::memory_order_relaxed);

    // Announce the slot about to be overwritten before touching it, as for the audio: a cut
    // reading that slot then sees the announcement and leaves the entry out.
    noteWriteEnd.store (index + 1, std::memory_order_relaxed);
    std::atomic_thread_fence (std::memory_order_release);

    auto& event = noteEvents[(size_t) (index % noteCapacity)];
    std::atomic_ref<int64_t> (event.frame).store (framesWritten.load (std::memory_order_relaxed) + offset, std::memory_order_relaxed);
    std::atomic_ref<uint8_t> (event.lane).store (lane, std::memory_order_relaxed);
    std::atomic_ref<uint8_t> (event.status).store (status, std::memory_order_relaxed);
    std::atomic_ref<uint8_t> (event.data1).store (data1, std::memory_order_relaxed);
    std::atomic_ref<uint8_t> (event.data2).store (data2, std::memory_order_relaxed);
    notesWritten.store (index + 1, std::memory_order_release);
}

double CaptureRecorder::smoothBeat (double& beatEstimate, double beat, double beatsPerFrame, int numFrames) noexcept
{
    const auto smoothed = (std::isnan (beat) || std::isnan (beatEstimate) || std::abs (beat - beatEstimate) > 0.25)
                              ? beat
                              : beatEstimate + 0.05 * (beat - beatEstimate);

    beatEstimate = std::isnan (smoothed) ? std::numeric_limits<double>::quiet_NaN()
                                         : smoothed + numFrames * beatsPerFrame;
    return smoothed;
}

void CaptureRecorder::recordBlock (const float* const* channels,
                                   int numFrames,
                                   double beat,
                                   double tempo,
                                   int beatsPerBar,
                                   double& beatEstimate,
                                   double step,
                                   double speed) noexcept
{
    if (! ready.load (std::memory_order_acquire))
        return;

    const auto beatsPerFrame = std::isnan (beat) ? 0.0 : tempo / 60.0 / sampleRate * speed;
    if (std::isnan (beat))
        step = 0.0;
    beatEstimate += step;
    const auto smoothed = smoothBeat (beatEstimate, beat, beatsPerFrame, numFrames);

    if (numFrames <= 0)
        return;

    const auto start = framesWritten.load (std::memory_order_relaxed);

    // Announce the stretch about to be overwritten before touching it (see writeEnd).
    writeEnd.store (start + numFrames, std::memory_order_relaxed);
    std::atomic_thread_fence (std::memory_order_release);

    auto slot = (int64_t) (start % historyFrames);

    for (int i = 0; i < numFrames; ++i)
    {
        auto* frame = history.data() + slot * numChannels;

        for (int c = 0; c < numChannels; ++c)
            storeSample (frame[c], channels[c] != nullptr ? channels[c][i] : 0.0f);

        if (++slot == historyFrames)
            slot = 0;
    }

    const auto markIndex = marksWritten.load (std::memory_order_relaxed);
    blockMarks[(size_t) (markIndex % markCapacity)] = { start, numFrames, smoothed, beatsPerFrame, tempo, beatsPerBar, step };
    marksWritten.store (markIndex + 1, std::memory_order_release);
    framesWritten.store (start + numFrames, std::memory_order_release);
}

bool CaptureRecorder::frameOfBeat (double beat, int64_t first, int64_t last, double& frame) const noexcept
{
    for (auto k = last; k >= first; --k)
    {
        const auto& m = mark (k);

        if (std::isnan (m.beat) || m.beatsPerFrame <= 0.0)
            return false;

        if (beat + 1.0e-9 >= m.beat)
        {
            frame = (double) m.startFrame + (beat - m.beat) / m.beatsPerFrame;
            return true;
        }
    }

    return false;
}

//==============================================================================
bool CaptureRecorder::capture (int bars, juce::String& message)
{
    message = {};
    // No prepare replaces the ring between the checks below and the start of the cut.
    const std::lock_guard lock (prepareLock);

    if (! ready.load() || busy.load())
    {
        message = busy.load() ? "Still saving the last capture" : "Nothing played yet";
        return false;
    }

    const auto written = marksWritten.load (std::memory_order_acquire);

    if (written == 0)
    {
        message = "Nothing played yet";
        return false;
    }

    // Audio before keptFrom is gone or may be overwritten before the cut has copied it.
    const auto keptFrom = framesWritten.load (std::memory_order_acquire) - historyFrames + (int64_t) (sampleRate * 0.5);
    // The oldest entry may be rewritten by the next block while we read: stop short of it.
    const auto oldest = juce::jmax<int64_t> (written - (markCapacity - 1), 0);

    const juce::String noBeat ("Press Play in Moravex (or the DAW) first: a capture is cut on the beat");
    const juce::String noBar ("Not a whole bar on the beat yet: play a bit longer");

    // The newest mark with a beat, skipping the beat-less marks since the clock stopped.
    int64_t newest = -1;

    for (auto k = written - 1; k >= oldest; --k)
    {
        const auto& m = mark (k);

        if (! std::isnan (m.beat))
        {
            newest = k;
            break;
        }

        if (m.startFrame < keptFrom)
            break;
    }

    if (newest < 0 || mark (newest).startFrame < keptFrom)
    {
        message = noBeat;
        return false;
    }

    const auto n = mark (newest);
    const int beatsPerBar = n.beatsPerBar < 2 ? 1 : n.beatsPerBar;
    const auto tempo = n.tempo;
    const auto endBeat = n.beat + n.numFrames * n.beatsPerFrame;
    const auto endBar = std::floor (endBeat / beatsPerBar + 1.0e-6) * beatsPerBar;

    // The run of the beat clock that ends at the newest mark, and what ended it.
    enum class Limit
    {
        started, // the clock started there (or the first block ever)
        kept, // the history's length
        jumped // the beat jumped (a relocation or a clock that slipped)
    };

    auto first = juce::jmin (oldest, newest);
    auto limit = oldest > 0 ? Limit::kept : Limit::started;

    // Dropouts the run goes across, newest first: the history frames without a beat, and the
    // beat the clock came back on.
    struct Gap
    {
        int64_t from, to;
        double beatAfter, beatsPerFrame;
    };
    std::vector<Gap> gaps;
    const auto continues = [] (const BlockMark& p, const BlockMark& c)
    { return std::abs (p.beat + (double) (c.startFrame - p.startFrame) * p.beatsPerFrame + c.step - c.beat); };

    for (auto j = newest; j > oldest; --j)
    {
        auto p = mark (j - 1);
        const auto& c = mark (j);
        bool bridged = false;

        // A short dropout (the buffer refilling) leaves marks without a beat; when the clock on
        // its far side is where the phone's transport would have run on to, the run goes on
        // across it and the gap is silence in the files.
        if (std::isnan (p.beat))
        {
            auto k = j - 1;

            while (k > oldest && std::isnan (mark (k).beat) && mark (k).startFrame >= keptFrom
                   && (double) (c.startFrame - mark (k).startFrame) <= maxDropoutSeconds * sampleRate)
                --k;

            const auto& q = mark (k);

            if (debugEnabled())
                std::printf ("capture: %lld frames without a beat, the clock came back %.4f beat from where it stopped, %.4f from where it ran on to\n",
                             (long long) (c.startFrame - q.startFrame - q.numFrames),
                             c.beat - (q.beat + q.numFrames * q.beatsPerFrame),
                             std::isnan (q.beat) ? 0.0 : continues (q, c));

            // The clock comes back between where it stopped (the stream resumed where it
            // stalled: nothing of the phone's was lost) and where it ran on to (the gap's
            // material was lost).
            const auto gapFrames = c.startFrame - q.startFrame - q.numFrames;
            const auto movedOn = c.beat - (q.beat + q.numFrames * q.beatsPerFrame);

            if (! std::isnan (q.beat) && q.beatsPerFrame > 0.0 && q.startFrame >= keptFrom
                && (double) gapFrames <= maxDropoutSeconds * sampleRate
                && movedOn >= -dropoutBeatTolerance && movedOn <= (double) gapFrames * q.beatsPerFrame + dropoutBeatTolerance)
            {
                gaps.push_back ({ q.startFrame + q.numFrames, c.startFrame, c.beat, c.beatsPerFrame });
                p = q;
                j = k + 1;
                bridged = true;
            }
        }

        const bool early = p.startFrame < keptFrom;
        const bool stopped = std::isnan (p.beat);

        if (early || stopped || (! bridged && continues (p, c) > 0.02))
        {
            first = j;
            limit = early ? Limit::kept : stopped ? Limit::started
                                                  : Limit::jumped;

            if (debugEnabled())
                std::printf ("capture: beat runs %lld marks back, stops at %.4f + %.4f vs next %.4f (frame %lld, kept from %lld)\n",
                             (long long) (written - first),
                             p.beat,
                             p.numFrames * p.beatsPerFrame,
                             c.beat,
                             (long long) p.startFrame,
                             (long long) keptFrom);
            break;
        }
    }

    const auto startBar = juce::jmax (std::ceil (mark (first).beat / beatsPerBar - 1.0e-6) * beatsPerBar,
                                      endBar - bars * beatsPerBar);

    if (startBar >= endBar)
    {
        message = noBar;
        return false;
    }

    // The frame of a beat from the newest mark with a beat that starts at or before it.
    const auto frameOf = [&] (double beat, double& frame)
    {
        for (auto k = newest; k >= first; --k)
        {
            const auto& m = mark (k);

            if (std::isnan (m.beat) || m.beatsPerFrame <= 0.0)
                continue;

            if (beat + 1.0e-9 >= m.beat)
            {
                frame = (double) m.startFrame + (beat - m.beat) / m.beatsPerFrame;
                return true;
            }
        }

        return false;
    };

    double startFrame = 0.0, endFrame = 0.0;

    if (! frameOf (startBar, startFrame) || ! frameOf (endBar, endFrame))
    {
        message = noBar;
        return false;
    }

    const auto cutBars = (int) std::lround ((endBar - startBar) / beatsPerBar);

    // The stretches of history that go into the files. A dropout inside the cut is left out;
    // the music after it is placed where its beat says, so the gap is silence in the files
    // only as far as the phone's clock ran on through it.
    const auto start = std::llround (startFrame), end = std::llround (endFrame);
    std::vector<Piece> pieces;
    int64_t length = end - start, from = start, at = 0;

    for (auto g = gaps.rbegin(); g != gaps.rend(); ++g)
    {
        if (g->to <= from || g->from >= end)
            continue;

        if (g->from > from)
            pieces.push_back ({ from, g->from - from, at });

        const auto filled = pieces.empty() ? 0 : pieces.back().at + pieces.back().frames;
        at = std::max (filled, (int64_t) std::llround ((g->beatAfter - startBar) / g->beatsPerFrame));
        from = g->to;
        length = std::llround ((endBar - startBar) / n.beatsPerFrame);
    }

    // The files end where the last stretch does: on the bar line, also when a playout correction
    // after a dropout made that stretch shorter or longer than its beats.
    if (end > from)
    {
        pieces.push_back ({ from, end - from, at });
        length = at + end - from;
    }

    for (auto& piece : pieces)
        piece.frames = std::max<int64_t> (0, std::min (piece.frames, length - piece.at));

    if (worker.joinable())
        worker.join();

    busy.store (true);

    try
    {
        worker = std::thread ([this, pieces, length, cutBars, tempo, beatsPerBar]
                              {
                                  juce::Thread::setCurrentThreadName ("Moravex capture");
                                  cut (pieces, length, cutBars, tempo, beatsPerBar);
                                  busy.store (false); });
    }
    catch (const std::system_error&)
    {
        // No thread to be had (the system is out of them or of memory): nothing is saving.
        busy.store (false);
        message = "Couldn't start saving the capture: the system is short of resources";
        return false;
    }

    if (cutBars < bars)
    {
        const auto barsText = juce::String (cutBars) + (cutBars == 1 ? " bar" : " bars");

        if (limit == Limit::kept)
            message = "Only " + barsText + " fit in the " + juce::String ((int) historySeconds) + " s the Bridge keeps: capturing those";
        else if (limit == Limit::jumped)
            message = "Only " + barsText + " since the beat jumped: capturing those";
        else
            message = "Only " + barsText + " played so far: capturing those";
    }

    return true;
}

int CaptureRecorder::nextCaptureNumber() const
{
    int64_t highest = 0;

    for (const auto& dir : captureRoot.findChildFiles (juce::File::findDirectories, false, "Capture *", juce::File::FollowSymlinks::yes))
    {
        const auto rest = dir.getFileName().substring (8).toStdString();
        highest = std::max<int64_t> (highest, std::strtoll (rest.c_str(), nullptr, 10));
    }

    return (int) std::min<int64_t> (highest, std::numeric_limits<int>::max() - 1) + 1;
}

template <typename Function>
void CaptureRecorder::forEachSlotRun (int64_t from, int64_t frames, Function&& function) const
{
    auto slot = (int64_t) (from % historyFrames);

    for (int64_t done = 0; done < frames;)
    {
        const auto run = std::min (frames - done, (int64_t) historyFrames - slot);
        function (history.data() + slot * numChannels, run, done);
        done += run;
        slot = 0;
    }
}

float CaptureRecorder::pairPeak (int output, int64_t from, int frames) const
{
    float peak = 0.0f;

    forEachSlotRun (from, frames, [&peak, output] (const float* first, int64_t count, int64_t)
                    {
                        const auto* pair = first + output * 2;

                        for (int64_t j = 0; j < count; ++j)
                            peak = std::max ({ peak, std::abs (loadSample (pair[j * numChannels])), std::abs (loadSample (pair[j * numChannels + 1])) }); });

    return peak;
}

bool CaptureRecorder::copyPair (int output, int64_t from, int frames, int* left, int* right) const
{
    forEachSlotRun (from, frames, [left, right, output] (const float* first, int64_t count, int64_t offset)
                    {
                        const auto* pair = first + output * 2;

                        for (int64_t j = 0; j < count; ++j)
                        {
                            left[offset + j] = toWriterInt (loadSample (pair[j * numChannels]));
                            right[offset + j] = toWriterInt (loadSample (pair[j * numChannels + 1]));
                        } });

    // The audio thread kept writing while we copied: the copy is whole only if the block it is
    // writing now has not come round to the frames we took.
    std::atomic_thread_fence (std::memory_order_acquire);
    return writeEnd.load (std::memory_order_relaxed) - historyFrames <= from;
}

std::unique_ptr<juce::AudioFormatWriter> CaptureRecorder::openWavWriter (const juce::File& file, int bars, double tempo, int beatsPerBar, juce::FileOutputStream*& streamOut) const
{
    auto stream = std::make_unique<juce::FileOutputStream> (file, streamBufferBytes);

    if (stream->failedToOpen())
        return {};

    streamOut = stream.get();

    juce::StringPairArray metadata;
    metadata.set (juce::WavAudioFormat::acidOneShot, "0");
    metadata.set (juce::WavAudioFormat::acidStretch, "1");
    metadata.set (juce::WavAudioFormat::acidBeats, juce::String (bars * beatsPerBar));
    metadata.set (juce::WavAudioFormat::acidNumerator, juce::String (beatsPerBar));
    metadata.set (juce::WavAudioFormat::acidDenominator, "4");
    metadata.set (juce::WavAudioFormat::acidTempo, juce::String (tempo));

    std::unique_ptr<juce::AudioFormatWriter> writer (juce::WavAudioFormat().createWriterFor (stream.get(), sampleRate, 2, 24, metadata, 0));

    if (writer != nullptr)
        stream.release(); // the writer owns it now

    return writer;
}

CaptureRecorder::MidiResult CaptureRecorder::writeMidiFile (const juce::File& file, const std::vector<Piece>& pieces, int64_t length, int bars, double tempo, int beatsPerBar, const juce::String& trackName) const
{
    const auto totalTicks = (double) bars * beatsPerBar * ticksPerQuarter;
    std::array<juce::MidiMessageSequence, noteLanes> lanes;
    std::array<std::bitset<17 * 128>, noteLanes> held; // key: MIDI channel (1..16) x 128 + note
    std::array<bool, noteLanes> used {};

    const auto written = notesWritten.load (std::memory_order_acquire);

    for (auto k = juce::jmax<int64_t> (written - noteCapacity, 0); k < written; ++k)
    {
        auto& slot = const_cast<NoteEvent&> (note (k));
        NoteEvent event;
        event.frame = std::atomic_ref<int64_t> (slot.frame).load (std::memory_order_relaxed);
        event.lane = std::atomic_ref<uint8_t> (slot.lane).load (std::memory_order_relaxed);
        event.status = std::atomic_ref<uint8_t> (slot.status).load (std::memory_order_relaxed);
        event.data1 = std::atomic_ref<uint8_t> (slot.data1).load (std::memory_order_relaxed);
        event.data2 = std::atomic_ref<uint8_t> (slot.data2).load (std::memory_order_relaxed);

        // An entry the audio thread has reused, or is reusing while we read it (it announces
        // the slot first), is left out.
        std::atomic_thread_fence (std::memory_order_acquire);
        if (noteWriteEnd.load (std::memory_order_relaxed) - noteCapacity > k)
            continue;

        if (event.lane >= noteLanes)
            continue;

        // The note's place in the files; notes in a dropout left out of them are dropped.
        int64_t offset = -1;
        for (const auto& piece : pieces)
            if (event.frame >= piece.from && event.frame < piece.from + piece.frames)
                offset = piece.at + event.frame - piece.from;

        if (offset < 0)
            continue;

        const auto tick = juce::jlimit (0.0, totalTicks, (double) offset / (double) length * totalTicks);
        const auto type = event.status & 0xf0;
        const auto channel = (event.status & 0x0f) + 1;
        const auto number = event.data1 & 0x7f;
        const auto velocity = event.data2 & 0x7f;
        const auto key = (size_t) (channel * 128 + number);
        auto& sequence = lanes[event.lane];
        auto& laneHeld = held[event.lane];

        if (type == 0x90 && velocity > 0)
        {
            if (laneHeld[key])
                sequence.addEvent (juce::MidiMessage::noteOff (channel, number, (juce::uint8) 0), tick);

            laneHeld[key] = true;
            sequence.addEvent (juce::MidiMessage (event.status, number, velocity), tick);
            used[event.lane] = true;
        }
        else if (type == 0x80 || type == 0x90)
        {
            if (! laneHeld[key])
                continue;

            laneHeld[key] = false;
            sequence.addEvent (juce::MidiMessage (event.status, number, velocity), tick);
            used[event.lane] = true;
        }
    }

    if (std::none_of (used.begin(), used.end(), [] (bool b)
                      { return b; }))
        return MidiResult::noNotes;

    juce::MidiFile midi;
    midi.setTicksPerQuarterNote (ticksPerQuarter);

    juce::MidiMessageSequence conductor;
    conductor.addEvent (juce::MidiMessage::textMetaEvent (3, trackName), 0.0);
    conductor.addEvent (juce::MidiMessage::tempoMetaEvent ((int) std::lround (60000000.0 / tempo)), 0.0);
    conductor.addEvent (juce::MidiMessage::timeSignatureMetaEvent (beatsPerBar, 4), 0.0);
    conductor.addEvent (juce::MidiMessage::endOfTrack(), totalTicks);
    midi.addTrack (conductor);

    for (size_t lane = 0; lane < (size_t) noteLanes; ++lane)
    {
        if (! used[lane])
            continue;

        auto& sequence = lanes[lane];

        for (size_t key = 0; key < held[lane].size(); ++key)
            if (held[lane][key])
                sequence.addEvent (juce::MidiMessage::noteOff ((int) key / 128, (int) key % 128, (juce::uint8) 0), totalTicks);

        sequence.addEvent (juce::MidiMessage::textMetaEvent (3, outputNames[lane + 1]), 0.0);
        sequence.addEvent (juce::MidiMessage::endOfTrack(), totalTicks);
        sequence.sort();
        sequence.updateMatchedPairs();
        midi.addTrack (sequence);
    }

    if (! createExclusively (file))
        return MidiResult::failed;

    bool ok = false;
    int64_t size = 0;

    {
        juce::FileOutputStream out (file, streamBufferBytes);

        if (! out.failedToOpen())
        {
            ok = midi.writeTo (out, 1);
            out.flush();
            ok = ok && out.getStatus().wasOk();
            size = out.getPosition();
        }
    }

    // A truncated file would be listed as a capture's MIDI.
    if (! ok || file.getSize() != size)
    {
        file.deleteFile();
        return MidiResult::failed;
    }

    return MidiResult::written;
}

void CaptureRecorder::publish (const juce::String& message)
{
    const std::lock_guard<std::mutex> lock (listLock);
    lastResult = message;
    ++listVersion;
}

bool CaptureRecorder::claimFolder (int bars, const juce::String& bpm, juce::File& dir, int& number) const
{
    const auto folderName = [&] (int n)
    { return "Capture " + juce::String (n) + " - " + juce::String (bars) + (bars == 1 ? " bar - " : " bars - ") + bpm; };

    // Plug-in instances (in this process or others) take numbers one at a time: the lock on
    // the folder covers finding the highest number and creating the next folder.
    const int lockDescriptor = ::open (captureRoot.getFullPathName().toRawUTF8(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (lockDescriptor >= 0)
        while (::flock (lockDescriptor, LOCK_EX) != 0 && errno == EINTR)
        {
        }

    number = nextCaptureNumber();
    bool claimed = false;

    // A folder that is already there is never written into (a failed cut deletes what it
    // wrote): mkdir fails then, and the next number is tried.
    for (int attempt = 0; attempt < 1000 && ! claimed; ++attempt)
    {
        dir = captureRoot.getChildFile (folderName (number));

        if (::mkdir (dir.getFullPathName().toRawUTF8(), 0777) == 0)
            claimed = true;
        else if (errno != EEXIST || number == std::numeric_limits<int>::max())
            break;
        else
            ++number;
    }

    if (lockDescriptor >= 0)
        ::close (lockDescriptor);

    return claimed;
}

void CaptureRecorder::cut (int64_t start, int64_t end, int bars, double tempo, int beatsPerBar)
{
    cut ({ Piece { start, end - start, 0 } }, end - start, bars, tempo, beatsPerBar);
}

void CaptureRecorder::cut (const std::vector<Piece>& pieces, int64_t length, int bars, double tempo, int beatsPerBar)
{
    const auto bpm = tempoText (tempo);
    captureRoot.createDirectory();

    const auto start = pieces.empty() ? framesWritten.load() : pieces.front().from;
    juce::String message;
    const juce::String tooFarBack ("That's further back than the Bridge keeps");
    const juce::String fellBehind ("Saving fell behind: the audio was overwritten before it was saved. Try fewer bars");

    // The cut began too late: the start is already gone from the history.
    if (framesWritten.load (std::memory_order_acquire) - historyFrames > start)
    {
        scanFolder();
        publish (tooFarBack);
        return;
    }

    juce::File dir;
    int number = 0;

    if (! claimFolder (bars, bpm, dir, number))
    {
        scanFolder();
        publish ("Couldn't write to " + dir.getFullPathName());
        return;
    }

    const auto prefix = "Moravex Capture " + juce::String (number) + " ";
    const auto cannotWrite = "Couldn't write to " + dir.getFullPathName();
    juce::StringArray filesWritten;
    juce::Array<juce::File> created; // only these are deleted if the cut fails

    struct Output
    {
        juce::File file;
        std::unique_ptr<juce::AudioFormatWriter> writer; // null: no file (yet)
        juce::FileOutputStream* stream = nullptr; // owned by the writer
    };

    std::array<Output, numOutputs> outputs;
    std::vector<int> chunk ((size_t) chunkFrames * 2);
    const int* chunkChannels[] = { chunk.data(), chunk.data() + chunkFrames, nullptr };

    const auto openOutput = [&] (int i)
    {
        auto& output = outputs[(size_t) i];
        output.file = dir.getChildFile (prefix + outputNames[(size_t) i] + " (" + bpm + ").wav");

        if (createExclusively (output.file))
        {
            created.add (output.file);
            output.writer = openWavWriter (output.file, bars, tempo, beatsPerBar, output.stream);
        }

        if (output.writer == nullptr)
            message = cannotWrite;

        return output.writer != nullptr;
    };

    // Calls function (history frame, frames, offset in the chunk) for each piece's part of the
    // file's frames at .. at + frames - 1.
    const auto forEachPart = [&pieces] (int64_t at, int frames, auto&& function)
    {
        for (const auto& piece : pieces)
        {
            const auto first = std::max (at, piece.at), last = std::min (at + frames, piece.at + piece.frames);
            if (first < last)
                function (piece.from + first - piece.at, (int) (last - first), (int) (first - at));
        }
    };

    const auto peakAt = [&] (int i, int64_t at, int frames)
    {
        float peak = 0.0f;
        forEachPart (at, frames, [&] (int64_t from, int count, int)
                     { peak = std::max (peak, pairPeak (i, from, count)); });
        return peak;
    };

    const auto writeChunk = [&] (int i, int64_t at, int frames)
    {
        bool whole = true;
        std::fill (chunk.begin(), chunk.end(), 0);
        forEachPart (at, frames, [&] (int64_t from, int count, int offset)
                     { whole = copyPair (i, from, count, chunk.data() + offset, chunk.data() + chunkFrames + offset) && whole; });

        if (! whole)
            message = fellBehind;
        else if (! outputs[(size_t) i].writer->write (chunkChannels, frames))
            message = cannotWrite; // a file cut short (a full disk) is a failed capture
    };

    // The Mix is always written.
    openOutput (0);

    // A stretch of the ring at a time, copied out for every output while it is in the cache, so
    // the ring is read once. A lane gets its file when it is first heard, and the silent
    // stretches before that are written then; a lane never heard gets none.
    for (int64_t done = 0; done < length && message.isEmpty(); done += chunkFrames)
    {
        const auto frames = (int) std::min<int64_t> (chunkFrames, length - done);

        for (int i = 0; i < numOutputs && message.isEmpty(); ++i)
        {
            if (outputs[(size_t) i].writer == nullptr)
            {
                if (peakAt (i, done, frames) < silenceThreshold || ! openOutput (i))
                    continue;

                for (int64_t earlier = 0; earlier < done && message.isEmpty(); earlier += chunkFrames)
                    writeChunk (i, earlier, chunkFrames);
            }

            if (message.isEmpty())
                writeChunk (i, done, frames);
        }
    }

    for (auto& output : outputs)
    {
        if (output.writer == nullptr)
            continue;

        // The last samples and the header are written when the writer is flushed and closed;
        // a disk that fills up there leaves a file shorter than its header says.
        const bool flushed = output.writer->flush() && output.stream->getStatus().wasOk();
        output.writer.reset();

        if (message.isEmpty() && (! flushed || ! isWholeWav (output.file, length)))
            message = cannotWrite;

        filesWritten.add (output.file.getFullPathName());
    }

    if (message.isEmpty())
    {
        const auto file = dir.getChildFile (prefix + "Notes (" + bpm + ").mid");
        const auto midi = writeMidiFile (file, pieces, length, bars, tempo, beatsPerBar, prefix.trimEnd());

        if (midi == MidiResult::written)
        {
            created.add (file);
            filesWritten.add (file.getFullPathName());
        }
        else if (midi == MidiResult::failed)
        {
            message = cannotWrite;
        }

        if (message.isEmpty() && filesWritten.isEmpty())
            message = "Nothing to save";
    }

    if (message.isNotEmpty())
    {
        for (const auto& file : created)
            file.deleteFile();

        ::rmdir (dir.getFullPathName().toRawUTF8()); // only if nothing else is in it
    }
    else
    {
        juce::StringArray names;

        for (const auto& path : filesWritten)
            names.add (juce::File (path).getFileNameWithoutExtension().substring (prefix.length()).upToFirstOccurrenceOf (" (", false, false));

        message = "Captured " + juce::String (bars) + (bars == 1 ? " bar" : " bars") + " at " + bpm + ": " + names.joinIntoString (", ");
    }

    scanFolder();
    publish (message);
}

void CaptureRecorder::scanFolder()
{
    struct Folder
    {
        juce::int64 modified;
        juce::File dir;
    };

    std::vector<Folder> folders;

    for (const auto& dir : captureRoot.findChildFiles (juce::File::findDirectories, false, "Capture *", juce::File::FollowSymlinks::yes))
        folders.push_back ({ dir.getLastModificationTime().toMilliseconds(), dir });

    std::sort (folders.begin(), folders.end(), [] (const Folder& a, const Folder& b)
               { return a.modified > b.modified; });

    std::vector<CaptureInfo> list;

    for (const auto& [modified, dir] : folders)
    {
        if (list.size() >= maxListed)
            break;

        auto files = dir.findChildFiles (juce::File::findFiles, false, "*.wav;*.mid", juce::File::FollowSymlinks::yes);

        if (files.isEmpty())
            continue;

        std::stable_sort (files.begin(), files.end(), [] (const juce::File& a, const juce::File& b)
                          { return fileSortKey (a) < fileSortKey (b); });

        juce::StringArray parts;
        parts.addTokens (dir.getFileName(), "-", "");
        parts.trim();

        CaptureInfo info;
        info.title = parts.size() > 0 ? parts[0] : juce::String();
        info.detail = parts.size() >= 3 ? parts[1] + juce::String (juce::CharPointer_UTF8 (" \xc2\xb7 ")) + parts[2] : juce::String();
        info.time = juce::Time (modified).formatted ("%H:%M");

        for (const auto& file : files)
        {
            info.files.add (file.getFullPathName());

            if (file.hasFileExtension ("mid"))
                info.midiFile = file.getFullPathName();
            else if (file.getFileName().contains (" Mix ("))
                info.mixFile = file.getFullPathName();
        }

        list.push_back (std::move (info));
    }

    const std::lock_guard<std::mutex> lock (listLock);
    captures = std::move (list);
    ++listVersion;
}
} // namespace mvxbridge
