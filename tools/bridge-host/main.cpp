// bridge-host: a headless host that stands in for a DAW. It runs the JUCE message loop (so the
// processor's timers tick), calls processBlock from an audio thread of its own in real time,
// gives the processor a play head, enables the chosen output buses, prints a status line
// every second and writes every enabled output bus to a WAV file.

#include "plugin/PluginProcessor.h"

#include <juce_audio_formats/juce_audio_formats.h>
#include <juce_events/juce_events.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>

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
               "  --out DIR          write each enabled output bus to DIR/<bus>.wav");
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
        else
            return false;
    }

    return options.sampleRate >= 8000.0 && options.blockSize > 0 && options.blockSize <= 8192 && options.seconds > 0.0
           && (options.busMask & 1) != 0 && options.latencyIndex >= 0 && options.numerator > 0 && options.denominator > 0;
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
        info.setBpm (options.tempo);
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
            beat += n / options.sampleRate * options.tempo / 60.0;
    }

private:
    const Options& options;
    double beat;
    int64_t samples = 0;
};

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
                           const auto blockTime = std::chrono::duration<double> (options.blockSize / options.sampleRate);
                           auto deadline = std::chrono::steady_clock::now();

                           while (recorded.load() < totalSamples)
                           {
                               const int n = std::min (options.blockSize, totalSamples - recorded.load());
                               block.setSize (numChannels, n, false, false, true);
                               midi.clear();
                               processor->processBlock (block, midi);
                               playHead.advance (n);
                               for (int ch = 0; ch < numChannels; ++ch)
                                   recording.copyFrom (ch, recorded.load(), block, ch, 0, n);
                               recorded.store (recorded.load() + n);

                               deadline += std::chrono::duration_cast<std::chrono::steady_clock::duration> (blockTime);
                               std::this_thread::sleep_until (deadline);
                           } });

    const auto start = juce::Time::getMillisecondCounterHiRes();
    int nextStatus = 1;
    while (recorded.load() < totalSamples)
    {
        juce::MessageManager::getInstance()->runDispatchLoopUntil (50);
        const double elapsed = (juce::Time::getMillisecondCounterHiRes() - start) / 1000.0;
        if (elapsed >= nextStatus)
        {
            printStatus (*processor, elapsed);
            ++nextStatus;
        }
    }
    audio.join();
    printStatus (*processor, (juce::Time::getMillisecondCounterHiRes() - start) / 1000.0);

    int exitCode = 0;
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
