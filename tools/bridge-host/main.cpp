// bridge-host: a headless host that stands in for a DAW. It runs the JUCE message loop (so the
// processor's timers tick), calls processBlock from an audio thread of its own in real time,
// gives the processor a play head, enables the chosen output buses, prints a status line
// every second and writes every enabled output bus to a WAV file. It plays MIDI into the
// processor (a drum pattern or a .mid file, on its own play head), records the plug-in's MIDI
// output to a .mid file, and saves and restores the processor's state.

#include "plugin/PluginProcessor.h"
#include "tests/StallWatch.h"

#include <juce_audio_formats/juce_audio_formats.h>
#include <juce_events/juce_events.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <optional>
#include <pthread.h>
#include <sched.h>
#include <thread>
#include <vector>

namespace
{
struct Options
{
    double sampleRate = 48000.0;
    int blockSize = 256;
    double seconds = 5.0;
    int busMask = 1; // bit b: output bus b enabled
    int latencyIndex = 1;
    double tempo = 120.0;
    double startBeat = 0.0;
    int numerator = 4, denominator = 4;
    bool playing = true;
    juce::String phone; // host:port
    juce::File outputFolder;
    bool pattern = false;
    juce::File midiIn, midiOut, stateIn, stateOut;
    double tempoChangeAt = -1.0, tempoChangeTo = 0.0;
    int captureBars = 0;
    double captureAt = -1.0;
    double lateMs = 0.0; // some callbacks start this much after their time
    juce::File kickLog;
};

void printUsage()
{
    std::puts ("usage: bridge-host [options]\n"
               "  --rate HZ          host sample rate (48000)\n"
               "  --block N          block size in samples (256)\n"
               "  --seconds S        how long to run (5)\n"
               "  --buses LIST       outputs to enable: all, or names from main,drums,loopsa,loopsb,oneshots,fx (main)\n"
               "  --latency L        low, normal or safe (normal)\n"
               "  --tempo BPM        play-head tempo (120)\n"
               "  --beat B           play-head position at the start, in quarter notes (0)\n"
               "  --time-sig N/D     play-head time signature (4/4)\n"
               "  --stopped          the play head is not playing\n"
               "  --phone HOST:PORT  connect to a phone at this address\n"
               "  --out DIR          write each enabled output bus to DIR/<bus>.wav\n"
               "  --pattern          play a kick on channel 10 on every beat into the plug-in\n"
               "  --midi-in FILE     play a .mid file into the plug-in, on the play head's beats\n"
               "  --midi-out FILE    write the plug-in's MIDI output to FILE (.mid) and its sample\n"
               "                     positions to FILE.txt\n"
               "  --state-in FILE    restore the processor's state from FILE before playing\n"
               "  --state-out FILE   save the processor's state to FILE at the end\n"
               "  --tempo-change S:BPM  the play head changes tempo S seconds in\n"
               "  --capture BARS@S   ask for a capture of the last 4, 8 or 16 bars S seconds in\n"
               "  --late-callbacks MS  about one callback in 40 starts MS milliseconds late (the\n"
               "                     ones after it catch up), as a busy host's do now and then\n"
               "  --kick-log FILE    write when each note on played into the plug-in was due:\n"
               "                     one line per note, mono_ns of its block's time plus its offset,\n"
               "                     and the milliseconds the machine stalled (wakes over 1 ms late)\n"
               "                     from 60 ms before to 20 ms after");
}

int busMaskFrom (const juce::String& list)
{
    if (list == "all")
        return (1 << lanes::numOutputs) - 1;
    int mask = 0;
    for (const auto& name : juce::StringArray::fromTokens (list, ",", ""))
        for (int b = 0; b < lanes::numOutputs; ++b)
            if (name.trim().equalsIgnoreCase (juce::String (lanes::outputBusNames[static_cast<size_t> (b)]).removeCharacters (" ")))
                mask |= 1 << b;
    return mask;
}

bool parse (int argc, char** argv, Options& options)
{
    for (int i = 1; i < argc; ++i)
    {
        const juce::String arg (argv[i]);
        const auto value = [&]() -> juce::String
        { return i + 1 < argc ? juce::String (argv[++i]) : juce::String(); };

        if (arg == "--rate")
            options.sampleRate = value().getDoubleValue();
        else if (arg == "--block")
            options.blockSize = value().getIntValue();
        else if (arg == "--seconds")
            options.seconds = value().getDoubleValue();
        else if (arg == "--buses")
            options.busMask = busMaskFrom (value().toLowerCase());
        else if (arg == "--latency")
            options.latencyIndex = juce::StringArray { "low", "normal", "safe" }.indexOf (value().toLowerCase());
        else if (arg == "--tempo")
            options.tempo = value().getDoubleValue();
        else if (arg == "--beat")
            options.startBeat = value().getDoubleValue();
        else if (arg == "--time-sig")
        {
            const auto sig = value();
            options.numerator = sig.upToFirstOccurrenceOf ("/", false, false).getIntValue();
            options.denominator = sig.fromFirstOccurrenceOf ("/", false, false).getIntValue();
        }
        else if (arg == "--stopped")
            options.playing = false;
        else if (arg == "--phone")
            options.phone = value();
        else if (arg == "--out")
            options.outputFolder = juce::File::getCurrentWorkingDirectory().getChildFile (value());
        else if (arg == "--pattern")
            options.pattern = true;
        else if (arg == "--midi-in")
            options.midiIn = juce::File::getCurrentWorkingDirectory().getChildFile (value());
        else if (arg == "--midi-out")
            options.midiOut = juce::File::getCurrentWorkingDirectory().getChildFile (value());
        else if (arg == "--state-in")
            options.stateIn = juce::File::getCurrentWorkingDirectory().getChildFile (value());
        else if (arg == "--state-out")
            options.stateOut = juce::File::getCurrentWorkingDirectory().getChildFile (value());
        else if (arg == "--tempo-change")
        {
            const auto change = value();
            options.tempoChangeAt = change.upToFirstOccurrenceOf (":", false, false).getDoubleValue();
            options.tempoChangeTo = change.fromFirstOccurrenceOf (":", false, false).getDoubleValue();
        }
        else if (arg == "--late-callbacks")
            options.lateMs = value().getDoubleValue();
        else if (arg == "--kick-log")
            options.kickLog = juce::File::getCurrentWorkingDirectory().getChildFile (value());
        else if (arg == "--capture")
        {
            const auto request = value();
            options.captureBars = request.upToFirstOccurrenceOf ("@", false, false).getIntValue();
            options.captureAt = request.fromFirstOccurrenceOf ("@", false, false).getDoubleValue();
        }
        else
            return false;
    }

    return options.sampleRate >= 8000.0 && options.blockSize > 0 && options.blockSize <= 8192 && options.seconds > 0.0
           && (options.busMask & 1) != 0 && options.latencyIndex >= 0 && options.numerator > 0 && options.denominator > 0
           && options.lateMs >= 0.0 && options.lateMs <= 1000.0;
}

// The DAW's transport as the processor sees it: advanced by the audio thread block by block.
class PlayHead : public juce::AudioPlayHead
{
public:
    explicit PlayHead (const Options& o)
        : options (o), beat (o.startBeat) {}

    juce::Optional<PositionInfo> getPosition() const override
    {
        PositionInfo info;
        info.setBpm (tempo);
        info.setPpqPosition (beat);
        info.setTimeSignature (TimeSignature { options.numerator, options.denominator });
        info.setIsPlaying (options.playing);
        info.setTimeInSamples (samples);
        return info;
    }

    void advance (int n)
    {
        samples += n;
        if (options.playing)
            beat += n / options.sampleRate * tempo / 60.0;
        if (options.tempoChangeAt >= 0.0 && tempo != options.tempoChangeTo && samples >= options.tempoChangeAt * options.sampleRate)
        {
            tempo = options.tempoChangeTo;
            changedAtNs.store (std::chrono::duration_cast<std::chrono::nanoseconds> (std::chrono::steady_clock::now().time_since_epoch()).count());
        }
    }

    double beatNow() const { return beat; }
    double tempoNow() const { return tempo; }
    std::atomic<long long> changedAtNs { 0 };

private:
    const Options& options;
    double beat;
    double tempo = options.tempo;
    int64_t samples = 0;
};

// MIDI into the plug-in on the play head's beats: a kick on every beat, or a file's events.
class MidiSource
{
public:
    explicit MidiSource (const Options& options)
    {
        if (options.midiIn != juce::File())
        {
            juce::FileInputStream in (options.midiIn);
            juce::MidiFile file;
            if (in.openedOk() && file.readFrom (in) && file.getTimeFormat() > 0)
            {
                const double ticksPerBeat = file.getTimeFormat();
                for (int t = 0; t < file.getNumTracks(); ++t)
                    for (const auto* e : *file.getTrack (t))
                        if (! e->message.isMetaEvent() && ! e->message.isSysEx())
                            events.push_back ({ e->message.getTimeStamp() / ticksPerBeat, e->message });
                std::stable_sort (events.begin(), events.end(), [] (auto& a, auto& b)
                                  { return a.beat < b.beat; });
            }
            else
                std::fprintf (stderr, "bridge-host: could not read %s\n", options.midiIn.getFullPathName().toRawUTF8());
        }
        pattern = options.pattern;
    }

    // Adds the events whose beats fall in [from, to) of a block of n samples.
    void fill (juce::MidiBuffer& midi, double from, double to, int n)
    {
        if (to <= from)
            return;
        const auto offsetOf = [&] (double beat)
        { return std::clamp (static_cast<int> ((beat - from) / (to - from) * n), 0, n - 1); };

        if (pattern)
            for (double beat = std::ceil (from); beat < to; beat += 1.0)
                midi.addEvent (juce::MidiMessage::noteOn (10, 36, (juce::uint8) 100), offsetOf (beat));
        if (pattern)
            for (double beat = std::ceil (from - 0.25) + 0.25; beat < to; beat += 1.0)
                midi.addEvent (juce::MidiMessage::noteOff (10, 36), offsetOf (beat));

        while (next < events.size() && events[next].beat < to)
        {
            if (events[next].beat >= from)
                midi.addEvent (events[next].message, offsetOf (events[next].beat));
            ++next;
        }
    }

private:
    struct Event
    {
        double beat;
        juce::MidiMessage message;
    };
    std::vector<Event> events;
    size_t next = 0;
    bool pattern = false;
};

// The plug-in's MIDI output with absolute sample positions, kept in storage sized up front.
struct RecordedMidi
{
    int64_t sample;
    uint8_t bytes[3];
    int size;
};

bool writeMidiOut (const juce::File& file, const std::vector<RecordedMidi>& events, double rate, double tempo)
{
    // Ticks at 960 per quarter note on the starting tempo, as a DAW would record them.
    juce::MidiMessageSequence track;
    track.addEvent (juce::MidiMessage::tempoMetaEvent (juce::roundToInt (60.0e6 / tempo)), 0.0);
    juce::String list;
    for (const auto& e : events)
    {
        track.addEvent (juce::MidiMessage (e.bytes, e.size, 0.0), static_cast<double> (e.sample) / rate * tempo / 60.0 * 960.0);
        list << juce::String (e.sample) << " " << juce::String::toHexString (e.bytes, e.size) << "\n";
    }
    track.updateMatchedPairs();

    juce::MidiFile midiFile;
    midiFile.setTicksPerQuarterNote (960);
    midiFile.addTrack (track);
    file.deleteFile();
    juce::FileOutputStream out (file);
    return out.openedOk() && midiFile.writeTo (out) && file.withFileExtension (file.getFileExtension() + ".txt").replaceWithText (list);
}

const char* stateName (int state)
{
    static const char* names[] = { "idle", "connecting", "connected", "refused", "failed" };
    return state >= 0 && state < 5 ? names[state] : "?";
}

void printStatus (BridgeProcessor& processor, double elapsed)
{
    const auto& stream = processor.stream;
    const double rate = stream.phoneRate.load();
    const double buffered = static_cast<double> (stream.written.load()) - stream.readPosition.load();
    juce::String name;
    {
        const std::lock_guard<std::mutex> lock (processor.connection.stateLock);
        name = processor.connection.displayName;
    }

    std::printf ("%5.1f s  %s%s%s  %s  buffer %5.1f ms  target %3.0f ms  dropouts %d  levels",
                 elapsed,
                 stateName (processor.connection.state.load()),
                 name.isEmpty() ? "" : " to ",
                 name.toRawUTF8(),
                 stream.playing.load() ? "playing  " : "buffering",
                 std::max (0.0, buffered) / rate * 1000.0,
                 stream.targetLatencySeconds.load() * 1000.0,
                 stream.dropouts.load());
    for (const auto& level : processor.levels)
        std::printf (" %.3f", static_cast<double> (level.load()));
    std::printf ("\n");
    std::fflush (stdout);
}

// Asks for a capture as the editor's capture buttons do (on the message thread) and says what
// the plug-in answered at once.
bool requestCapture (BridgeProcessor& processor, int bars)
{
    juce::String message;
    const bool started = processor.recorder.capture (bars, message);
    std::printf ("capture of %d bars: %s\n", bars, started ? "cutting" : message.toRawUTF8());
    std::fflush (stdout);
    return started;
}

// Waits for a running cut, then prints its result message and the files of the newest capture.
void waitForCapture (BridgeProcessor& processor)
{
    while (processor.recorder.busy.load())
        juce::MessageManager::getInstance()->runDispatchLoopUntil (20);

    const std::lock_guard<std::mutex> lock (processor.recorder.listLock);
    std::printf ("capture: %s\n", processor.recorder.lastResult.toRawUTF8());
    if (! processor.recorder.captures.empty())
    {
        const auto& newest = processor.recorder.captures.front();
        std::printf ("  %s  %s\n", newest.title.toRawUTF8(), newest.detail.toRawUTF8());
        for (const auto& file : newest.files)
            std::printf ("  %s\n", file.toRawUTF8());
    }
}

bool writeWav (const juce::File& file, const juce::AudioBuffer<float>& source, int firstChannel, int numSamples, double rate)
{
    file.deleteFile();
    std::unique_ptr<juce::OutputStream> stream (file.createOutputStream());
    if (stream == nullptr)
        return false;

    juce::WavAudioFormat wav;
    std::unique_ptr<juce::AudioFormatWriter> writer (wav.createWriterFor (stream.get(), rate, 2, 24, {}, 0));
    if (writer == nullptr)
        return false;
    stream.release();

    const float* channels[] = { source.getReadPointer (firstChannel), source.getReadPointer (firstChannel + 1) };
    return writer->writeFromFloatArrays (channels, 2, numSamples);
}
} // namespace

int main (int argc, char** argv)
{
    Options options;
    if (! parse (argc, argv, options))
    {
        printUsage();
        return 2;
    }

    const juce::ScopedJuceInitialiser_GUI juceSystem;
    auto processor = std::make_unique<BridgeProcessor>();

    for (int b = 1; b < lanes::numOutputs; ++b)
        if ((options.busMask & (1 << b)) != 0)
            processor->getBus (false, b)->enable();

    processor->latencyIndex = options.latencyIndex;
    processor->setRateAndBufferSizeDetails (options.sampleRate, options.blockSize);
    processor->prepareToPlay (options.sampleRate, options.blockSize);

    if (options.stateIn != juce::File())
    {
        juce::MemoryBlock state;
        if (options.stateIn.loadFileAsData (state))
            processor->setStateInformation (state.getData(), static_cast<int> (state.getSize()));
        else
            std::fprintf (stderr, "bridge-host: could not read %s\n", options.stateIn.getFullPathName().toRawUTF8());
    }

    PlayHead playHead (options);
    processor->setPlayHead (&playHead);

    if (options.phone.isNotEmpty())
    {
        mvxbridge::Phone phone;
        phone.name = options.phone.toStdString();
        phone.host = options.phone.upToLastOccurrenceOf (":", false, false).toStdString();
        phone.port = options.phone.fromLastOccurrenceOf (":", false, false).getIntValue();
        processor->connection.connect (phone);
    }

    const int numChannels = processor->getTotalNumOutputChannels();
    const auto totalSamples = static_cast<int> (options.seconds * options.sampleRate);
    juce::AudioBuffer<float> recording (numChannels, totalSamples); // sized up front: no allocation on the audio thread
    std::atomic<int> recorded { 0 };
    MidiSource midiSource (options);
    std::vector<RecordedMidi> midiOut;
    midiOut.reserve (1 << 20);
    std::vector<long long> kicksDue; // steady-clock nanoseconds each note on into the plug-in was due
    kicksDue.reserve (1 << 16);

    std::printf ("bridge-host: %g Hz, %d-sample blocks, %d output channels, latency %d samples, %g s\n",
                 options.sampleRate,
                 options.blockSize,
                 numChannels,
                 processor->getLatencySamples(),
                 options.seconds);
    std::fflush (stdout);

    std::thread audio ([&]
                       {
                           juce::AudioBuffer<float> block (numChannels, options.blockSize);
                           juce::MidiBuffer midi;
                           midi.ensureSize (4096);
                           // A DAW's audio thread runs at a real-time priority where the system allows it.
                           sched_param priority {};
                           priority.sched_priority = 70;
                           pthread_setschedparam (pthread_self(), SCHED_FIFO, &priority);
                           const auto blockTime = std::chrono::duration<double> (options.blockSize / options.sampleRate);
                           const auto lateBy = std::chrono::duration_cast<std::chrono::steady_clock::duration> (std::chrono::duration<double, std::milli> (options.lateMs));
                           uint32_t lateDice = 12345;
                           auto deadline = std::chrono::steady_clock::now();

                           while (recorded.load() < totalSamples)
                           {
                               const int n = std::min (options.blockSize, totalSamples - recorded.load());
                               block.setSize (numChannels, n, false, false, true);
                               midi.clear();
                               if (options.playing)
                                   midiSource.fill (midi, playHead.beatNow(), playHead.beatNow() + n / options.sampleRate * playHead.tempoNow() / 60.0, n);
                               for (const auto e : midi)
                                   if (e.numBytes == 3 && (e.data[0] & 0xF0) == 0x90 && e.data[2] > 0 && kicksDue.size() < kicksDue.capacity())
                                       kicksDue.push_back (std::chrono::duration_cast<std::chrono::nanoseconds> (deadline.time_since_epoch()).count()
                                                           + std::llround (e.samplePosition / options.sampleRate * 1.0e9));
                               lateDice = lateDice * 1664525u + 1013904223u;
                               if (lateBy.count() > 0 && (lateDice >> 16) % 40 == 0)
                                   std::this_thread::sleep_until (deadline + lateBy);
                               processor->processBlock (block, midi);
                               for (const auto e : midi)
                                   if (midiOut.size() < midiOut.capacity() && e.numBytes <= 3)
                                   {
                                       RecordedMidi r { recorded.load() + e.samplePosition, {}, e.numBytes };
                                       std::copy_n (e.data, e.numBytes, r.bytes);
                                       midiOut.push_back (r);
                                   }
                               playHead.advance (n);
                               for (int ch = 0; ch < numChannels; ++ch)
                                   recording.copyFrom (ch, recorded.load(), block, ch, 0, n);
                               recorded.store (recorded.load() + n);

                               deadline += std::chrono::duration_cast<std::chrono::steady_clock::duration> (blockTime);
                               std::this_thread::sleep_until (deadline);
                           } });

    const auto start = juce::Time::getMillisecondCounterHiRes();
    int nextStatus = 1;
    bool cutting = false;

    // What the run held: the buffer while playing, and each dropout with the machine's stall
    // just before it (none: the stream ran dry).
    linktest::StallWatch stallWatch;
    // The kicks' timing is judged to the millisecond: so are the machine's stalls around them.
    std::optional<linktest::StallWatch> fineWatch;
    if (options.kickLog != juce::File())
        fineWatch.emplace (std::chrono::milliseconds (1));
    int dropoutsSeen = processor->stream.dropouts.load();
    int dropoutsAfterStall = 0;
    double lowestBufferMs = -1.0, bufferSumMs = 0.0;
    int bufferReadings = 0;
    while (recorded.load() < totalSamples)
    {
        juce::MessageManager::getInstance()->runDispatchLoopUntil (50);
        const double elapsed = (juce::Time::getMillisecondCounterHiRes() - start) / 1000.0;
        if (const int dropouts = processor->stream.dropouts.load(); dropouts > dropoutsSeen)
        {
            if (stallWatch.stallBefore (linktest::StallWatch::Clock::now(), std::chrono::milliseconds (300)) > 0.0)
                dropoutsAfterStall += dropouts - dropoutsSeen;
            dropoutsSeen = dropouts;
        }
        if (processor->stream.playing.load())
        {
            const double buffered = static_cast<double> (processor->stream.written.load()) - processor->stream.readPosition.load();
            const double ms = std::max (0.0, buffered) / processor->stream.phoneRate.load() * 1000.0;
            lowestBufferMs = lowestBufferMs < 0.0 ? ms : std::min (lowestBufferMs, ms);
            bufferSumMs += ms;
            ++bufferReadings;
        }
        if (elapsed >= nextStatus)
        {
            printStatus (*processor, elapsed);
            ++nextStatus;
        }
        if (options.captureAt >= 0.0 && elapsed >= options.captureAt)
        {
            options.captureAt = -1.0;
            cutting = requestCapture (*processor, options.captureBars);
        }
    }
    if (cutting)
        waitForCapture (*processor);
    audio.join();
    printStatus (*processor, (juce::Time::getMillisecondCounterHiRes() - start) / 1000.0);

    const auto [stalls, longestStall] = stallWatch.summary();
    const int dropouts = processor->stream.dropouts.load();
    std::printf ("summary: dropouts %d (%d right after a machine stall), buffer lowest %.1f ms average %.1f ms, target %.0f ms, machine stalls %d (longest %.0f ms)\n",
                 dropouts,
                 std::min (dropoutsAfterStall, dropouts),
                 std::max (lowestBufferMs, 0.0),
                 bufferReadings > 0 ? bufferSumMs / bufferReadings : 0.0,
                 processor->stream.targetLatencySeconds.load() * 1000.0,
                 stalls,
                 longestStall);

    int exitCode = 0;
    if (playHead.changedAtNs.load() != 0)
        std::printf ("tempo change to %g BPM at mono_ns %lld\n", options.tempoChangeTo, playHead.changedAtNs.load());

    if (options.midiOut != juce::File())
    {
        const bool ok = writeMidiOut (options.midiOut, midiOut, options.sampleRate, options.tempo);
        std::printf ("%s %s (%d events)\n", ok ? "wrote" : "could not write", options.midiOut.getFullPathName().toRawUTF8(), static_cast<int> (midiOut.size()));
        exitCode |= ok ? 0 : 1;
    }

    if (options.kickLog != juce::File())
    {
        juce::String list;
        for (const auto due : kicksDue)
        {
            const auto at = linktest::StallWatch::Clock::time_point (std::chrono::nanoseconds (due));
            const double stalled = fineWatch->stalledWithin (at - std::chrono::milliseconds (60), at + std::chrono::milliseconds (20));
            list << juce::String (due) << " " << juce::String (stalled, 2) << "\n";
        }
        const bool ok = options.kickLog.replaceWithText (list);
        std::printf ("%s %s (%d notes)\n", ok ? "wrote" : "could not write", options.kickLog.getFullPathName().toRawUTF8(), static_cast<int> (kicksDue.size()));
        exitCode |= ok ? 0 : 1;
    }
    if (options.stateOut != juce::File())
    {
        juce::MemoryBlock state;
        processor->getStateInformation (state);
        const bool ok = options.stateOut.replaceWithData (state.getData(), state.getSize());
        std::printf ("%s %s\n", ok ? "saved state to" : "could not save state to", options.stateOut.getFullPathName().toRawUTF8());
        exitCode |= ok ? 0 : 1;
    }
    if (options.outputFolder != juce::File())
    {
        options.outputFolder.createDirectory();
        int firstChannel = 0;
        for (int b = 0; b < lanes::numOutputs; ++b)
        {
            const int busChannels = processor->getChannelCountOfBus (false, b);
            if (busChannels == 0)
                continue;
            const auto file = options.outputFolder.getChildFile (juce::String (lanes::outputBusNames[static_cast<size_t> (b)]).removeCharacters (" ") + ".wav");
            const bool ok = writeWav (file, recording, firstChannel, totalSamples, options.sampleRate);
            std::printf ("%s %s (peak %.3f)\n", ok ? "wrote" : "could not write", file.getFullPathName().toRawUTF8(), static_cast<double> (std::max (recording.getMagnitude (firstChannel, 0, totalSamples), recording.getMagnitude (firstChannel + 1, 0, totalSamples))));
            exitCode |= ok ? 0 : 1;
            firstChannel += busChannels;
        }
    }

    processor->setPlayHead (nullptr);
    processor.reset();
    return exitCode;
}
