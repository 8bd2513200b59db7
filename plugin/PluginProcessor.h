#pragma once

#include "CallbackClock.h"
#include "DueThread.h"
#include "HostPosition.h"
#include "LaneLagMeter.h"
#include "Lanes.h"
#include "MidiSchedule.h"
#include "PhoneClaims.h"
#include "StreamBuffer.h"
#include "capture/CaptureRecorder.h"
#include "link/Connection.h"
#include "link/Discovery.h"

#include <juce_audio_processors/juce_audio_processors.h>

#include <array>
#include <atomic>
#include <cmath>
#include <limits>
#include <optional>
#include <vector>

// The DAW's transport as the audio thread last took it from the play head, handed to the
// sender under a sequence counter: odd while the audio thread writes, 0 until the first write.
// Fields are atomics so a read racing the writer is merely discarded, never undefined.
struct HostTransport
{
    std::atomic<int32_t> sequence { 0 };
    std::atomic<double> tempo { 120.0 };
    std::atomic<double> beat { 0.0 }; // quarter notes at the block start, less the reported latency
    std::atomic<uint64_t> stamp { 0 }; // phone clock at the block start, nanoseconds
    std::atomic<bool> playing { false };
    std::atomic<bool> stampValid { false };
    std::atomic<int32_t> beatsPerBar { 4 };
};

// The plug-in instance: six stereo outputs (Main and the five lanes), MIDI in and out, no
// parameters. It owns everything the plug-in has; the JUCE wrappers only forward host calls.
// Timer runs the 250 ms housekeeping on the message thread; the sender thread hands the DAW's
// MIDI and transport to the phone, sleeping until something is due.
class BridgeProcessor : public juce::AudioProcessor,
                        public juce::Timer
{
public:
    static constexpr std::array<double, 3> latencySeconds { 0.03, 0.06, 0.12 }; // Low, Normal, Safe
    static constexpr int pendingCapacity = 4096;
    static constexpr int housekeepingMs = 250;
    static constexpr int oversizedBlockRoom = 8192;
    static constexpr int64_t transportStepNs = 50'000'000;
    // The DAW's MIDI reaches the phone one host block plus this after it was played, so that a
    // callback late by a few milliseconds still has its messages queued before they are due.
    static constexpr int64_t sendMarginNs = 4'000'000;
    // A new phone transport whose clock is further than this from the one before (in beats)
    // moved the phone's beat; less is the wobble of its time stamps, which captures smooth.
    static constexpr double clockJumpBeats = 0.004;
    // Up to this, a move of the phone's beat clock goes on the capture's beat run; more starts a new one.
    static constexpr double maxClockStepBeats = 0.25;

    BridgeProcessor();
    ~BridgeProcessor() override;

    const juce::String getName() const override { return "Moravex Bridge"; }
    bool acceptsMidi() const override { return true; }
    bool producesMidi() const override { return true; }
    double getTailLengthSeconds() const override { return 0.0; }

    bool hasEditor() const override { return true; }
    juce::AudioProcessorEditor* createEditor() override;

    int getNumPrograms() override { return 1; }
    int getCurrentProgram() override { return 0; }
    void setCurrentProgram (int) override {}
    const juce::String getProgramName (int) override { return {}; }
    void changeProgramName (int, const juce::String&) override {}

    bool isBusesLayoutSupported (const BusesLayout& layout) const override;
    void prepareToPlay (double sampleRate, int samplesPerBlock) override;
    void releaseResources() override {}
    void processBlock (juce::AudioBuffer<float>& buffer, juce::MidiBuffer& midi) override;

    void getStateInformation (juce::MemoryBlock& destData) override;
    void setStateInformation (const void* data, int sizeInBytes) override;

    void processorLayoutsChanged() override;

    // The 250 ms housekeeping (message thread).
    void timerCallback() override;

    // One pass of the sender at steady-clock time `now` (nanoseconds): the MIDI due by then
    // and the transport when its step is due. Returns when the next pass is due.
    int64_t sendDue (int64_t now);

    // Starts the sender thread (the constructor does; tests stop it to run passes themselves).
    void startSender();

    // Applies `latencyIndex`: the jitter-buffer target and the latency reported to the host.
    void applyLatency();

    // Takes a measurement into the stream's history when it matches well enough; the lag in
    // use becomes the median of the newest five accepted ones.
    static bool acceptLaneLag (StreamBuffer& stream, const LaneLagMeter::Measurement& measurement);

    // The automatic connect of one housekeeping tick, given the phones discovery knows: the
    // remembered phone when discovery sees it, else the remembered address, else the only phone;
    // none while another instance in this process uses that phone (phoneInUse then names it).
    void connectAutomatically (const std::vector<mvxbridge::Phone>& phones);

    // Tells the other instances in this process which phone this one uses, if any.
    void claimPhoneInUse();

    // Connects to a phone the user typed the address of, and remembers the address with the
    // project. Returns the reason when the text is no address (and then connects to nothing).
    juce::String connectToAddress (const juce::String& typed);

    // The phone record for a remembered address (as connectToAddress saves it).
    static mvxbridge::Phone addressPhone (const juce::String& address);

    // Message thread, on the 250 ms timer: whether the host still calls processBlock. A host
    // that stopped its engine (or a Standalone without an audio device) leaves the stream
    // piling up unplayed; the editor says so rather than "buffering".
    void checkAudioRunning();
    bool isAudioRunning() const { return audioRunning.load(); }

    // Where layout changes are logged: "Moravex Bridge/Moravex Bridge.log" in the XDG state
    // folder ($XDG_STATE_HOME, else ~/.local/state).
    static juce::File layoutLogFile();

    //==============================================================================
    double beatEstimate = std::numeric_limits<double>::quiet_NaN();
    double rawBeat = std::numeric_limits<double>::quiet_NaN();
    std::array<mvxbridge::PhoneNote, pendingCapacity> pendingNotes {};
    int32_t pendingCount = 0;
    int64_t phoneNotesRead = 0; // every note ever taken from the connection's queue
    int32_t midiEpoch = 0;
    uint8_t noteOwner[16][128] {};
    int32_t appliedMidiLanes = lanes::allNoteLanesMask;
    std::atomic<int32_t> midiLanes { lanes::allNoteLanesMask };
    std::atomic<uint32_t> laneNoteMs[lanes::numNoteLanes] {};
    mvxbridge::CaptureRecorder recorder;
    juce::AudioBuffer<float> laneBuffer;
    MidiSchedule dawMidi;
    CallbackClock callbackClock; // audio thread
    int64_t sendDelayNs = sendMarginNs; // set in prepareToPlay
    std::atomic<int64_t> nextBlockDue { 0 }; // earliest due time of the next block's MIDI; 0: none yet
    std::atomic<bool> followTransport { true };
    HostTransport transport;
    int64_t transportDue = 0; // sender: when the next DawTransport may go out
    bool followSeen = true; // the sender's view of followTransport
    bool midiConnected = false; // the sender's view of the session
    bool followWoken = true; // housekeeping's view of followTransport
    DueThread sender;
    int32_t staleSequence = -1; // the snapshot that was current when following was switched on
    std::atomic<double> hostTempo { 0.0 };
    std::atomic<double> hostBeat { 0.0 };
    std::atomic<bool> hostPlaying { false };
    int32_t lagCountdown = 0;
    LaneLagMeter laneLagMeter; // message thread
    juce::String scene;
    int32_t sceneRequest = -1;
    mvxbridge::Discovery discovery;
    StreamBuffer stream;
    std::atomic<float> levels[lanes::numOutputs] {};
    std::atomic<int32_t> mainLanes { lanes::allLanesMask };
    mvxbridge::Connection connection { &stream };
    juce::String phoneName;
    juce::String phoneAddress; // "host:port" the user typed; empty when the phone was discovered
    juce::String phoneInUse; // message thread: the phone not connected to because another instance uses it
    int32_t latencyIndex = 1;
    double hostSampleRate = 44100.0;
    HostPosition hostPosition; // audio thread only
    int32_t reconnectHoldoff = 0;
    std::atomic<uint32_t> blocksProcessed { 0 }; // written by the audio thread only
    uint32_t blocksSeen = 0;
    int32_t idleTicks = 0;
    std::atomic<bool> audioRunning { true };

private:
    static BusesProperties laneBuses();
    void fillOutputBuses (juce::AudioBuffer<float>& buffer, int numSamples);

    void queueHostMidi (juce::MidiBuffer& midi, int numSamples);
    void takeHostTransport (int numSamples);
    void sendPhoneNotes (juce::MidiBuffer& midi, int numSamples);
    void endHeldNotes (juce::MidiBuffer& midi, int keepMask);
    void recordCaptureBlock (int numSamples);
    void takePhoneTransport();
    void planBarLines();

    // The phone's beat clock at a stream position the lanes play, while its transport is fresh
    // and playing.
    struct PhoneBeat
    {
        double beat = 0.0;
        double tempo = 0.0;
        int beatsPerBar = 4;
        uint64_t time = 0; // the audio's phone time
        mvxbridge::TransportState clock; // the transport the beat comes from
    };
    std::optional<PhoneBeat> phoneBeatAt (double position) const;

    // Audio thread: the phone's newest transports, oldest first. Audio is looked up in the one
    // in force at its phone time: the buffer still plays audio from before a change of the
    // phone's beat clock that the phone has reported since.
    std::array<mvxbridge::TransportState, 8> phoneTransports {};
    int phoneTransportCount = 0;
    std::optional<mvxbridge::TransportState> captureClock; // the transport of the last captured block

    int64_t sendHostTransport (int64_t now);
    int64_t sendHostMidi (int64_t now);
    static int64_t nextBlockCheck (int64_t now, int64_t expected);
    void measureLaneLagIfDue();
    void pickUpScene();
    void learnAddressPhoneName();

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (BridgeProcessor)
};
