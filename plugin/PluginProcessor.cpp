#include "PluginProcessor.h"
#include "editor/PluginEditor.h"
#include "link/Address.h"
#include "plugin/MessageThreadPace.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <memory>

juce::AudioProcessor::BusesProperties BridgeProcessor::laneBuses()
{
    // Main is on by default, the lanes off until the host routes them.
    BusesProperties buses;
    for (int b = 0; b < lanes::numOutputs; ++b)
        buses = buses.withOutput (lanes::outputBusNames[static_cast<size_t> (b)], juce::AudioChannelSet::stereo(), b == 0);
    return buses;
}

BridgeProcessor::BridgeProcessor()
    : juce::AudioProcessor (laneBuses())
{
    // Fill the capture list before any editor opens.
    recorder.scanFolder();

    // A new session may have MIDI and transport to send at once.
    connection.onConnected = [this]
    { sender.wake(); };

    juce::Timer::startTimer (housekeepingMs);
    startSender();
}

namespace
{
// Returns once the message thread has finished what it was doing when this was called, or after
// a second (a host that drives the message loop itself may not be dispatching). Nothing to wait
// for on the message thread itself or while holding its lock.
void waitForMessageThreadToPass()
{
    auto* messages = juce::MessageManager::getInstanceWithoutCreating();
    if (messages == nullptr || messages->currentThreadHasLockedMessageManager())
        return;
    auto passed = std::make_shared<juce::WaitableEvent>();
    if (juce::MessageManager::callAsync ([passed]
                                         { passed->signal(); }))
        passed->wait (1000);
}
} // namespace

BridgeProcessor::~BridgeProcessor()
{
    sender.stop();
    juce::Timer::stopTimer();
    // Hosts may destroy the plug-in on a thread of their own (LV2 hosts do at every change of
    // rate) while the message thread is inside timerCallback, which stopTimer doesn't wait for.
    waitForMessageThreadToPass();
    phoneclaims::release (this);
    // End the session before the members go, so the connection thread never writes into a
    // stream that is being destroyed; the members' destructors then stop their own threads.
    connection.disconnect();
}

juce::AudioProcessorEditor* BridgeProcessor::createEditor()
{
    return new BridgeEditor (*this);
}

//==============================================================================
bool BridgeProcessor::isBusesLayoutSupported (const BusesLayout& layout) const
{
    if (layout.getMainOutputChannelSet() != juce::AudioChannelSet::stereo())
        return false;

    for (int b = 1; b < layout.outputBuses.size(); ++b)
    {
        const auto& set = layout.outputBuses.getReference (b);
        if (! set.isDisabled() && set != juce::AudioChannelSet::stereo())
            return false;
    }

    return true;
}

void BridgeProcessor::startSender()
{
    sender.start ("Moravex sender", [this] (int64_t now)
                  { return sendDue (now); });
}

void BridgeProcessor::prepareToPlay (double sampleRate, int samplesPerBlock)
{
    hostSampleRate = sampleRate;
    hostPosition.reset();
    callbackClock.prepare (sampleRate);
    sendDelayNs = static_cast<int64_t> (std::llround (std::max (samplesPerBlock, 1) / sampleRate * 1.0e9)) + sendMarginNs;

    // Room for blocks larger than the host announced (some hosts pass them), so that even
    // those never make the audio thread allocate; past this, processBlock still grows it.
    const int frames = std::max (samplesPerBlock, oversizedBlockRoom);
    if (laneBuffer.getNumChannels() != lanes::numStreamChannels || laneBuffer.getNumSamples() != frames)
        laneBuffer.setSize (lanes::numStreamChannels, frames);

    // A history kept at another rate is re-prepared; one not yet prepared waits for a phone.
    if (recorder.ready.load() && recorder.sampleRate != sampleRate)
        recorder.prepare (sampleRate);

    stream.prepare (sampleRate);
    stream.playing.store (false);

    applyLatency();
}

void BridgeProcessor::applyLatency()
{
    const double seconds = latencySeconds[static_cast<size_t> (latencyIndex)];
    stream.targetLatencySeconds.store (std::min (seconds, 0.5));
    // lround rounds halves away from zero.
    setLatencySamples (static_cast<int> (std::lround (seconds * hostSampleRate)));
}

//==============================================================================
namespace
{
constexpr int noteLaneCount = lanes::numNoteLanes;

bool isNoteOn (uint8_t status, uint8_t velocity)
{
    return status >= 0x90 && status <= 0x9F && velocity > 0;
}

bool debugEnabled()
{
    return std::getenv ("MVX_BRIDGE_DEBUG") != nullptr;
}

// Millisecond counter for freshness fields, where 0 means never.
uint32_t nowMs()
{
    const auto now = juce::Time::getMillisecondCounter();
    return now == 0 ? 1 : now;
}
} // namespace

void BridgeProcessor::processBlock (juce::AudioBuffer<float>& buffer, juce::MidiBuffer& midi)
{
    const juce::ScopedNoDenormals noDenormals;
    blocksProcessed.store (blocksProcessed.load (std::memory_order_relaxed) + 1, std::memory_order_relaxed);

    const int n = buffer.getNumSamples();
    queueHostMidi (midi, n);

    buffer.clear();

    if (laneBuffer.getNumSamples() < n)
        laneBuffer.setSize (lanes::numStreamChannels, n, false, false, true);

    takePhoneTransport();
    planBarLines();
    float peaks[lanes::numOutputs];
    stream.play (laneBuffer.getArrayOfWritePointers(), n, mainLanes.load (std::memory_order_relaxed), peaks);
    for (int b = 0; b < lanes::numOutputs; ++b)
        levels[b].store (peaks[b], std::memory_order_relaxed);

    fillOutputBuses (buffer, n);
    takeHostTransport (n);
    sendPhoneNotes (midi, n);
    recordCaptureBlock (n);
}

void BridgeProcessor::fillOutputBuses (juce::AudioBuffer<float>& buffer, int numSamples)
{
    // A bus whose layout has no channels takes no room in the host's buffer.
    const int busCount = std::min (getBusCount (false), lanes::numOutputs);
    int firstChannel = 0;

    for (int b = 0; b < busCount; ++b)
    {
        const int busChannels = getChannelCountOfBus (false, b);
        if (busChannels == 0)
            continue;

        for (int ch = 0; ch < std::min (busChannels, 2); ++ch)
            if (firstChannel + ch < buffer.getNumChannels())
                buffer.copyFrom (firstChannel + ch, 0, laneBuffer, 2 * b + ch, 0, numSamples);

        firstChannel += busChannels;
    }
}

//==============================================================================
void BridgeProcessor::queueHostMidi (juce::MidiBuffer& midi, int numSamples)
{
    // Each message leaves at its place in the block on a clock that follows the callbacks
    // smoothly, one block plus a margin later: the phone hears the spacing the DAW played,
    // whenever within its period the host happened to call.
    const int64_t start = callbackClock.blockStarted (DueThread::now(), numSamples);
    const double nanosPerSample = callbackClock.nanosPerSample();

    // Notes and controllers play the phone; the DAW's other messages mean nothing to it.
    for (const auto event : midi)
    {
        if (event.numBytes < 1)
            continue;

        const auto status = event.data[0];
        const bool wanted = (status >= 0x80 && status <= 0x9F) || (status >= 0xB0 && status <= 0xBF);
        if (! wanted)
            continue;

        const auto offset = static_cast<int64_t> (std::llround (std::max (event.samplePosition, 0) * nanosPerSample));
        dawMidi.push (start + offset + sendDelayNs,
                      { status, event.numBytes > 1 ? event.data[1] : uint8_t (0), event.numBytes > 2 ? event.data[2] : uint8_t (0) });
    }

    // After the messages: a sender that sees this time also sees them.
    nextBlockDue.store (callbackClock.nextBlockStart() + sendDelayNs, std::memory_order_release);

    // What the plug-in sends out is only its own MIDI.
    midi.clear();
}

void BridgeProcessor::takeHostTransport (int numSamples)
{
    auto* head = getPlayHead();
    const auto position = hostPosition.next (head != nullptr ? head->getPosition() : juce::Optional<juce::AudioPlayHead::PositionInfo> {},
                                             numSamples,
                                             hostSampleRate);
    if (! position.has_value())
        return;

    const double tempo = position->tempo;
    const double ppq = position->ppq;
    const bool playing = position->playing;
    // A play head's infinite tempo or NaN position must reach neither the capture nor the phone.
    if (! (tempo > 0.0) || ! std::isfinite (tempo) || ! std::isfinite (ppq))
        return;
    hostTempo.store (tempo, std::memory_order_relaxed);
    hostBeat.store (ppq, std::memory_order_relaxed);
    hostPlaying.store (playing, std::memory_order_relaxed);

    if (! followTransport.load (std::memory_order_relaxed))
        return;

    // The phone hears the DAW's output late by the latency the plug-in reports.
    const double beat = ppq - getLatencySamples() / hostSampleRate * tempo / 60.0;
    if (! std::isfinite (beat))
        return;
    const int beatsPerBar = position->denominator > 0 ? std::clamp (position->numerator * 4 / position->denominator, 1, 32) : 4;

    uint64_t stamp = 0;
    bool stampValid = false;
    if (stream.blockStart >= 0.0)
        if (const auto time = stream.phoneTimeAt (stream.clockPosition (stream.blockStart)))
            stamp = *time, stampValid = true;

    // Odd while writing; a reader that sees the same even count before and after has a whole copy.
    const auto count = static_cast<uint32_t> (transport.sequence.load (std::memory_order_relaxed));
    transport.sequence.store (static_cast<int32_t> (count + 1), std::memory_order_relaxed);
    std::atomic_thread_fence (std::memory_order_release);
    transport.tempo.store (tempo, std::memory_order_relaxed);
    transport.beat.store (beat, std::memory_order_relaxed);
    transport.stamp.store (stamp, std::memory_order_relaxed);
    transport.playing.store (playing, std::memory_order_relaxed);
    transport.stampValid.store (stampValid, std::memory_order_relaxed);
    transport.beatsPerBar.store (beatsPerBar, std::memory_order_relaxed);
    const auto next = count + 2 == 0 ? 2u : count + 2; // 0 stays "never written"
    transport.sequence.store (static_cast<int32_t> (next), std::memory_order_release);
}

void BridgeProcessor::endHeldNotes (juce::MidiBuffer& midi, int keepMask)
{
    for (int channel = 0; channel < 16; ++channel)
    {
        for (int note = 0; note < 128; ++note)
        {
            auto& owner = noteOwner[channel][note];
            if (owner == 0 || (keepMask & (1 << (owner - 1))) != 0)
                continue;

            const uint8_t off[3] { static_cast<uint8_t> (0x80 + channel), static_cast<uint8_t> (note), 0 };
            midi.addEvent (off, 3, 0);
            owner = 0;
        }
    }
}

void BridgeProcessor::sendPhoneNotes (juce::MidiBuffer& midi, int numSamples)
{
    const int mask = midiLanes.load (std::memory_order_relaxed);
    const int session = connection.sessionCount.load (std::memory_order_acquire);

    auto& queue = connection.phoneNotes;

    if (session != midiEpoch)
    {
        // A new connection: nothing of the old one may keep sounding or still arrive. Notes
        // it queued while the host was not processing are dropped unread.
        endHeldNotes (midi, 0);
        midiEpoch = session;
        pendingCount = 0;

        const auto stale = std::min<int64_t> (connection.sessionNotesStart.load (std::memory_order_acquire) - phoneNotesRead,
                                              queue.getNumReady());
        if (stale > 0)
        {
            queue.finishedRead (static_cast<int> (stale));
            phoneNotesRead += stale;
        }
    }
    else if (mask != appliedMidiLanes)
    {
        endHeldNotes (midi, mask);
    }
    appliedMidiLanes = mask;

    const int take = std::min (pendingCapacity - pendingCount, queue.getNumReady());
    if (take > 0)
    {
        phoneNotesRead += take;
        const auto scope = queue.read (take);
        for (int i = 0; i < scope.blockSize1; ++i)
            pendingNotes[static_cast<size_t> (pendingCount++)] = connection.noteSlots[static_cast<size_t> (scope.startIndex1 + i)];
        for (int i = 0; i < scope.blockSize2; ++i)
            pendingNotes[static_cast<size_t> (pendingCount++)] = connection.noteSlots[static_cast<size_t> (scope.startIndex2 + i)];
    }

    // Notes wait while the audio they belong to is not playing.
    if (pendingCount == 0 || stream.blockStart < 0.0 || numSamples <= 0)
        return;

    const double phoneRate = stream.phoneRate.load (std::memory_order_relaxed);
    const double ratio = phoneRate / stream.hostRate;
    const double blockStart = stream.blockStart;
    // A correction inside the block moves what follows it by its size: a note in frames it cut
    // out goes at the cut, a note after it as much earlier or later in the block.
    const bool corrected = stream.cutOffset >= 0;
    const double cutAt = blockStart + stream.cutOffset * ratio;
    const auto cutFrames = static_cast<double> (stream.cutFrames);
    const double blockEnd = blockStart + numSamples * ratio + (corrected ? cutFrames : 0.0);
    const double lag = stream.channels.load (std::memory_order_relaxed) >= StreamBuffer::numChannels
                           ? stream.laneLag.load (std::memory_order_relaxed)
                           : 0.0;
    const bool capturing = recorder.ready.load (std::memory_order_acquire);

    int kept = 0;
    for (int i = 0; i < pendingCount; ++i)
    {
        const auto note = pendingNotes[static_cast<size_t> (i)];
        double frame = 0.0;
        const auto placement = stream.positionOfPhoneTime (note.stamp, frame);

        // Far older than every stamp (the host stopped processing while the phone played
        // on), or nonsense far beyond the newest: a note on is dropped, a note off still ends
        // its note at once.
        if (placement == StreamBuffer::Placement::tooOld || placement == StreamBuffer::Placement::tooFar)
            frame = -std::numeric_limits<double>::infinity();
        else
            frame += lag;

        if (placement == StreamBuffer::Placement::waiting || frame >= blockEnd)
        {
            pendingNotes[static_cast<size_t> (kept++)] = note;
            continue;
        }

        const bool on = isNoteOn (note.status, note.data2);
        if (note.lane >= noteLaneCount || (on && frame < blockStart - phoneRate))
            continue;

        const double played = corrected && frame >= cutAt ? std::max (frame - cutFrames, cutAt) : frame;
        const auto offset = static_cast<int> (std::clamp (std::floor ((played - blockStart) / ratio), 0.0, static_cast<double> (numSamples - 1)));

        if (capturing)
            recorder.recordNote (offset, numSamples, note.lane, note.status, note.data1, note.data2);

        if ((mask & (1 << note.lane)) == 0)
            continue;

        const int channel = note.status & 15;
        const int key = note.data1 & 127;
        auto& owner = noteOwner[channel][key];
        if (! on && owner == 0)
            continue;

        // Whatever ends a note goes out as a plain note off, so no other message can clear
        // the owner entry and leave the DAW's note hanging; data bytes are kept to 7 bits.
        const bool noteStatus = note.status >= 0x80 && note.status <= 0x9F;
        const uint8_t bytes[3] { noteStatus ? note.status : static_cast<uint8_t> (0x80 + channel),
                                 static_cast<uint8_t> (key),
                                 static_cast<uint8_t> (note.data2 & 127) };
        midi.addEvent (bytes, 3, offset);

        owner = on ? static_cast<uint8_t> (note.lane + 1) : uint8_t (0);
        if (on)
            laneNoteMs[note.lane].store (nowMs(), std::memory_order_relaxed);
    }
    pendingCount = kept;
}

void BridgeProcessor::takePhoneTransport()
{
    const auto last = connection.lastTransportMs.load (std::memory_order_relaxed);
    if (last == 0 || juce::Time::getMillisecondCounter() - last > 1000)
    {
        phoneTransportCount = 0;
        return;
    }
    const auto phone = connection.readPhoneTransport();
    if (! phone.has_value())
        return;

    if (phoneTransportCount > 0)
    {
        const auto& newest = phoneTransports[static_cast<size_t> (phoneTransportCount - 1)];
        if (phone->stamp == newest.stamp && phone->beat == newest.beat && phone->tempo == newest.tempo
            && phone->playing == newest.playing && phone->beatsPerBar == newest.beatsPerBar)
            return;
        // A clock that went back (a new session): what came before no longer applies.
        if (phone->stamp < newest.stamp)
            phoneTransportCount = 0;
    }
    if (phoneTransportCount == static_cast<int> (phoneTransports.size()))
    {
        std::move (phoneTransports.begin() + 1, phoneTransports.end(), phoneTransports.begin());
        --phoneTransportCount;
    }
    phoneTransports[static_cast<size_t> (phoneTransportCount++)] = *phone;
}

std::optional<BridgeProcessor::PhoneBeat> BridgeProcessor::phoneBeatAt (double position) const
{
    if (phoneTransportCount == 0)
        return std::nullopt;
    const auto time = stream.phoneTimeAt (stream.clockPosition (position));
    if (! time)
        return std::nullopt;

    // The newest transport from at or before the audio's time, else the oldest kept.
    int chosen = 0;
    for (int i = phoneTransportCount - 1; i > 0; --i)
        if (phoneTransports[static_cast<size_t> (i)].stamp <= *time)
        {
            chosen = i;
            break;
        }
    const auto& phone = phoneTransports[static_cast<size_t> (chosen)];
    if (! phone.playing)
        return std::nullopt;
    const double seconds = static_cast<double> (static_cast<int64_t> (*time - phone.stamp)) / 1.0e9;
    return PhoneBeat { phone.beat + seconds * phone.tempo / 60.0, phone.tempo, phone.beatsPerBar, *time, phone };
}

void BridgeProcessor::planBarLines()
{
    // The playout keeps its corrections clear of the phone's bar lines.
    stream.barFrames = 0.0;
    if (! stream.playing.load (std::memory_order_relaxed))
        return;
    const double position = stream.readPosition.load (std::memory_order_relaxed);
    const auto phone = phoneBeatAt (position);
    if (! phone)
        return;
    const double framesPerBeat = 60.0 / phone->tempo * stream.phoneRate.load (std::memory_order_relaxed);
    const int beatsPerBar = std::max (phone->beatsPerBar, 1);
    stream.barFrames = beatsPerBar * framesPerBeat;
    stream.barLine = position + (std::ceil (phone->beat / beatsPerBar) * beatsPerBar - phone->beat) * framesPerBeat;
}

void BridgeProcessor::recordCaptureBlock (int numSamples)
{
    if (numSamples <= 0 || ! recorder.ready.load (std::memory_order_acquire))
        return;

    double beat = std::numeric_limits<double>::quiet_NaN();
    double tempo = 0.0;
    int beatsPerBar = 4;
    bool phoneClock = false;
    double moved = 0.0; // beats the phone moved its clock by since the last block

    if (stream.blockStart >= 0.0)
    {
        // The phone's own clock is preferred while it is fresh; the DAW's when following.
        if (const auto phone = phoneBeatAt (stream.blockStart))
        {
            beat = phone->beat;
            tempo = phone->tempo;
            beatsPerBar = phone->beatsPerBar;
            phoneClock = true;

            // The phone moved its beat clock (it follows the DAW's bar line, or the user moved
            // it): the audio from the change on is marked on the new clock at once, not smoothed.
            // A small move goes on the beat run as a step, like a playout correction; a large one
            // (a relocation) starts a new run.
            if (captureClock.has_value() && captureClock->stamp != phone->clock.stamp)
            {
                const double seconds = static_cast<double> (static_cast<int64_t> (phone->time - captureClock->stamp)) / 1.0e9;
                const double change = beat - (captureClock->beat + seconds * captureClock->tempo / 60.0);
                if (std::abs (change) > maxClockStepBeats)
                    beatEstimate = std::numeric_limits<double>::quiet_NaN();
                else if (std::abs (change) > clockJumpBeats)
                    moved = change;
            }
            captureClock = phone->clock;
        }
        else if (followTransport.load (std::memory_order_relaxed) && transport.playing.load (std::memory_order_relaxed)
                 && transport.stampValid.load (std::memory_order_relaxed))
        {
            beat = transport.beat.load (std::memory_order_relaxed);
            tempo = transport.tempo.load (std::memory_order_relaxed);
            beatsPerBar = transport.beatsPerBar.load (std::memory_order_relaxed);
        }
    }

    if (! phoneClock)
        captureClock.reset();

    rawBeat = beat;
    const float* const* channels = laneBuffer.getArrayOfReadPointers();
    if (! phoneClock)
    {
        recorder.recordBlock (channels, numSamples, beat, tempo, beatsPerBar, beatEstimate);
        return;
    }

    // The phone's beat runs at its own clock: as many beats per host sample as the playout
    // plays phone frames per host sample.
    const double phoneRate = stream.phoneRate.load (std::memory_order_relaxed);
    const double ratio = stream.playRatio.load (std::memory_order_relaxed);
    const double speed = ratio > 0.0 ? ratio * recorder.sampleRate / phoneRate : 1.0;
    const int cut = stream.cutOffset;
    if (cut < 0)
    {
        recorder.recordBlock (channels, numSamples, beat, tempo, beatsPerBar, beatEstimate, moved, speed);
        return;
    }

    // A correction inside the block: the samples from it on carry the beat it moved to.
    if (cut > 0)
    {
        recorder.recordBlock (channels, cut, beat, tempo, beatsPerBar, beatEstimate, moved, speed);
        moved = 0.0;
    }
    const float* rest[lanes::numStreamChannels];
    for (int ch = 0; ch < lanes::numStreamChannels; ++ch)
        rest[ch] = channels[ch] + cut;
    const double step = static_cast<double> (stream.cutFrames) / phoneRate * tempo / 60.0 + moved;
    const double beatsPerSample = tempo / 60.0 / recorder.sampleRate * speed;
    recorder.recordBlock (rest, numSamples - cut, beat + cut * beatsPerSample + step - moved, tempo, beatsPerBar, beatEstimate, step, speed);
}

//==============================================================================
int64_t BridgeProcessor::sendDue (int64_t now)
{
    return std::min (sendHostMidi (now), sendHostTransport (now));
}

int64_t BridgeProcessor::nextBlockCheck (int64_t now, int64_t expected)
{
    // The next block's messages can be due no earlier than its expected start plus the delay.
    // A callback that hasn't come yet is looked for again shortly; a host that stopped calling
    // is looked at rarely.
    if (expected > now)
        return expected;
    if (expected != 0 && now - expected < 100'000'000)
        return now + 1'000'000;
    return now + 20'000'000;
}

int64_t BridgeProcessor::sendHostTransport (int64_t now)
{
    constexpr int64_t idle = 1'000'000'000;
    const bool following = followTransport.load();
    if (following && ! followSeen)
    {
        // The snapshot stopped with the switch: it may be long out of date. Nothing goes out
        // before a block has written a fresh one.
        staleSequence = transport.sequence.load (std::memory_order_acquire);
        transportDue = 0;
    }
    followSeen = following;

    // Nothing to send until a phone is there (its connecting wakes the sender) or following is
    // switched on (housekeeping wakes it).
    if (! following || connection.state.load() != mvxbridge::Connection::Connected)
        return now + idle;
    if (now < transportDue)
        return transportDue;

    for (int attempt = 0; attempt < 4; ++attempt)
    {
        const auto before = transport.sequence.load (std::memory_order_acquire);
        if ((before & 1) != 0)
            continue;
        // None yet, or none since following was switched on: the next block may write one.
        if (before == 0 || before == staleSequence)
            return nextBlockCheck (now, nextBlockDue.load (std::memory_order_acquire));

        mvxbridge::TransportState copy;
        copy.tempo = transport.tempo.load (std::memory_order_relaxed);
        copy.beat = transport.beat.load (std::memory_order_relaxed);
        copy.stamp = transport.stamp.load (std::memory_order_relaxed);
        copy.playing = transport.playing.load (std::memory_order_relaxed);
        copy.beatsPerBar = transport.beatsPerBar.load (std::memory_order_relaxed);
        const bool stampValid = transport.stampValid.load (std::memory_order_relaxed);
        std::atomic_thread_fence (std::memory_order_acquire);

        if (transport.sequence.load (std::memory_order_relaxed) != before)
            continue;

        transportDue = now + transportStepNs;
        staleSequence = -1;
        connection.sendMessage (mvxbridge::MessageType::DawTransport, mvxbridge::protocol::dawTransportPayload (copy, stampValid));
        return transportDue;
    }

    // The audio thread was writing it each time: it is done within microseconds.
    return now + 1'000'000;
}

int64_t BridgeProcessor::sendHostMidi (int64_t now)
{
    // Read before the queue: a block that queued messages after this read is expected later.
    const auto expected = nextBlockDue.load (std::memory_order_acquire);
    const bool connected = connection.fd.load() >= 0 && connection.state.load() == mvxbridge::Connection::Connected;
    if (! connected)
    {
        // What the DAW plays while no phone listens is dropped; the sender sleeps until a
        // session starts.
        dawMidi.discardBefore();
        midiConnected = false;
        return std::numeric_limits<int64_t>::max();
    }
    if (! midiConnected)
    {
        // Played before the session began.
        dawMidi.discardBefore (now);
        midiConnected = true;
    }

    // One frame for everything due: the header, then the messages back to back.
    std::array<uint8_t, mvxbridge::protocol::headerSize + 3 * MidiSchedule::capacity> frame;
    size_t size = mvxbridge::protocol::headerSize;
    dawMidi.takeDue (now, [&] (const MidiSchedule::Event& event)
                     {
                         const uint8_t status = event.bytes[0];
                         const size_t length = status > 0xF7 ? 1 : (status >= 0xC0 && status <= 0xDF ? 2 : 3);
                         std::copy_n (event.bytes.begin(), length, frame.begin() + static_cast<std::ptrdiff_t> (size));
                         size += length; });

    if (size > mvxbridge::protocol::headerSize)
    {
        std::copy_n (mvxbridge::protocol::magic, 4, frame.begin());
        frame[4] = static_cast<uint8_t> (mvxbridge::MessageType::DawMidi);
        mvxbridge::protocol::writeU32 (frame.data() + 5, static_cast<uint32_t> (size - mvxbridge::protocol::headerSize));
        connection.sendFrame (frame.data(), size);
    }

    if (const auto due = dawMidi.nextDue())
        return *due;
    return nextBlockCheck (now, expected);
}

//==============================================================================
void BridgeProcessor::timerCallback()
{
    mvxbridge::paceWrapperMessageThread();

    // Following switched on (by the editor or a restored state) has transport to send.
    if (const bool following = followTransport.load(); following != followWoken)
    {
        followWoken = following;
        if (following)
            sender.wake();
    }

    if (! recorder.ready.load() && connection.state.load() == mvxbridge::Connection::Connected)
        recorder.prepare (hostSampleRate);

    checkAudioRunning();
    measureLaneLagIfDue();
    pickUpScene();
    learnAddressPhoneName();

    claimPhoneInUse();
    connectAutomatically (discovery.phones());
}

void BridgeProcessor::learnAddressPhoneName()
{
    // A phone reached by address tells its name in its Welcome; remembered, it lets discovery
    // find the same phone again on a network where announcing works.
    if (connection.state.load() != mvxbridge::Connection::Connected)
        return;
    const auto phone = connection.phone();
    if (! phone.byAddress)
        return;
    juce::String name;
    {
        const std::lock_guard<std::mutex> lock (connection.stateLock);
        name = connection.displayName;
    }
    if (name.isNotEmpty() && name != phoneName)
    {
        phoneName = name;
        updateHostDisplay (ChangeDetails().withNonParameterStateChanged (true));
    }
}

mvxbridge::Phone BridgeProcessor::addressPhone (const juce::String& address)
{
    const auto read = mvxbridge::readAddress (address.toStdString());
    mvxbridge::Phone phone;
    if (! read.ok())
        return phone;
    phone.name = read.text();
    phone.host = read.host;
    phone.port = read.port;
    phone.byAddress = true;
    return phone;
}

juce::String BridgeProcessor::connectToAddress (const juce::String& typed)
{
    const auto read = mvxbridge::readAddress (typed.toStdString());
    if (! read.ok())
        return juce::String::fromUTF8 (read.error.c_str());

    phoneAddress = juce::String::fromUTF8 (read.text().c_str());
    phoneName = {};
    connection.connect (addressPhone (phoneAddress));
    reconnectHoldoff = 8;
    updateHostDisplay (ChangeDetails().withNonParameterStateChanged (true));
    return {};
}

void BridgeProcessor::checkAudioRunning()
{
    // Four ticks (a second) without a block: no host calls that far apart while it runs.
    constexpr int32_t idleLimit = 4;
    const auto blocks = blocksProcessed.load (std::memory_order_relaxed);
    if (blocks != blocksSeen)
    {
        blocksSeen = blocks;
        idleTicks = 0;
    }
    else
    {
        idleTicks = std::min (idleTicks + 1, idleLimit);
    }
    audioRunning = idleTicks < idleLimit;
}

void BridgeProcessor::connectAutomatically (const std::vector<mvxbridge::Phone>& phones)
{
    const auto state = connection.state.load();
    if (state == mvxbridge::Connection::Connecting || state == mvxbridge::Connection::Connected
        || state == mvxbridge::Connection::Refused)
    {
        phoneInUse = {};
        return;
    }

    if (reconnectHoldoff > 0)
    {
        --reconnectHoldoff;
        return;
    }

    std::optional<mvxbridge::Phone> chosen;
    if (phoneName.isNotEmpty())
    {
        const auto wanted = phoneName.toStdString();
        for (const auto& phone : phones)
            if (phone.name == wanted)
            {
                chosen = phone;
                break;
            }
    }
    else if (phones.size() == 1 && phoneAddress.isEmpty())
    {
        chosen = phones.front();
    }

    if (! chosen && phoneAddress.isNotEmpty())
    {
        const auto byAddress = addressPhone (phoneAddress);
        if (! byAddress.host.empty())
            chosen = byAddress;
    }

    if (! chosen)
    {
        phoneInUse = {};
        return;
    }

    // Another instance here plays that phone: trying too would only leave this one waiting on
    // a phone that serves one session at a time. It tries again once the phone is free.
    if (phoneclaims::heldByOther (this, *chosen))
    {
        phoneInUse = juce::String::fromUTF8 (chosen->name.c_str());
        return;
    }

    phoneInUse = {};
    connection.connect (*chosen);
    phoneclaims::hold (this, *chosen);
    reconnectHoldoff = 8; // 2 s before the next attempt
}

void BridgeProcessor::claimPhoneInUse()
{
    const auto state = connection.state.load();
    if (state == mvxbridge::Connection::Connecting || state == mvxbridge::Connection::Connected)
        phoneclaims::hold (this, connection.phone());
    else
        phoneclaims::release (this);
}

void BridgeProcessor::pickUpScene()
{
    if (sceneRequest < 0 || connection.sceneVersion.load() == sceneRequest)
        return;

    {
        const std::lock_guard lock (connection.stateLock);
        scene = juce::String::fromUTF8 (connection.sceneText.data(), static_cast<int> (connection.sceneText.size()));
    }
    sceneRequest = -1;
    updateHostDisplay (ChangeDetails().withNonParameterStateChanged (true));
}

//==============================================================================
bool BridgeProcessor::acceptLaneLag (StreamBuffer& stream, const LaneLagMeter::Measurement& measurement)
{
    if (! (measurement.match >= 0.35))
        return false;

    stream.lagHistory[stream.lagCount % 5] = measurement.lag;
    ++stream.lagCount;

    const auto count = static_cast<int> (std::min<int64_t> (stream.lagCount, 5));
    double newest[5];
    for (int i = 0; i < count; ++i)
        newest[i] = stream.lagHistory[(stream.lagCount - 1 - i) % 5];
    std::sort (newest, newest + count);
    stream.laneLag.store (newest[count / 2]);
    return true;
}

void BridgeProcessor::measureLaneLagIfDue()
{
    const int was = lagCountdown;
    lagCountdown = std::max (was - 1, 0);
    if (was > 1)
        return;

    // Every 500 ms until three measurements were accepted, then every 2 s.
    lagCountdown = stream.lagCount < 3 ? 2 : 8;

    // The phone's own report wins for 2 s.
    const auto reported = static_cast<uint32_t> (stream.lagReportMs.load());
    if (reported != 0 && juce::Time::getMillisecondCounter() - reported < 2000)
        return;

    const auto measurement = laneLagMeter.measure (stream);
    if (! measurement)
        return;

    if (debugEnabled())
    {
        const auto now = std::time (nullptr);
        std::tm local {};
        localtime_r (&now, &local);
        char clock[16];
        std::strftime (clock, sizeof (clock), "%H:%M:%S", &local);
        std::fprintf (stderr, "%s lane lag %.0f frames, match %.2f\n", clock, measurement->lag, measurement->match);
    }

    acceptLaneLag (stream, *measurement);
}

//==============================================================================
juce::File BridgeProcessor::layoutLogFile()
{
    const auto stateHome = juce::SystemStats::getEnvironmentVariable ("XDG_STATE_HOME", {});
    const auto folder = juce::File::isAbsolutePath (stateHome)
                            ? juce::File (stateHome)
                            : juce::File::getSpecialLocation (juce::File::userHomeDirectory).getChildFile (".local/state");
    return folder.getChildFile ("Moravex Bridge").getChildFile ("Moravex Bridge.log");
}

void BridgeProcessor::processorLayoutsChanged()
{
    // JUCE's LV2 build step constructs the plug-in only to describe it; that is no host.
    const auto host = juce::File::getSpecialLocation (juce::File::hostApplicationPath);
    if (host.getFileNameWithoutExtension() == "juce_lv2_helper")
        return;

    juce::String line = juce::Time::getCurrentTime().toString (true, true, true, false) + "  "
                        + juce::PluginHostType().getHostDescription() + " "
                        + juce::AudioProcessor::getWrapperTypeDescription (wrapperType) + "  outputs on:";

    for (int b = 0; b < getBusCount (false); ++b)
        line << " " << getBus (false, b)->getName() << "=" << (getChannelCountOfBus (false, b) > 0 ? "on" : "off");
    line << "\n";

    const auto file = layoutLogFile();
    if (! file.getParentDirectory().createDirectory())
        return;

    juce::FileOutputStream out (file, 16384);
    if (out.openedOk())
        out.writeText (line.replace ("\n", "\r\n"), false, false, nullptr);
}

//==============================================================================
void BridgeProcessor::getStateInformation (juce::MemoryBlock& destData)
{
    juce::ValueTree state ("MoravexBridge");
    state.setProperty ("phone", phoneName, nullptr);
    if (phoneAddress.isNotEmpty())
        state.setProperty ("address", phoneAddress, nullptr);
    state.setProperty ("latency", latencyIndex, nullptr);
    state.setProperty ("followTransport", followTransport.load(), nullptr);
    state.setProperty ("scene", scene, nullptr);
    state.setProperty ("mainLanes", mainLanes.load(), nullptr);
    state.setProperty ("laneLag", stream.laneLag.load(), nullptr);
    state.setProperty ("midiLanes", midiLanes.load(), nullptr);

    if (const auto xml = state.createXml())
        copyXmlToBinary (*xml, destData);
}

void BridgeProcessor::setStateInformation (const void* data, int sizeInBytes)
{
    const auto xml = getXmlFromBinary (data, sizeInBytes);
    if (xml == nullptr)
        return;

    const auto state = juce::ValueTree::fromXml (*xml);
    if (! state.isValid())
        return;

    // A new name takes effect at the next automatic connect; the current link stays.
    phoneName = state.getProperty ("phone", juce::String()).toString();
    phoneAddress = state.getProperty ("address", juce::String()).toString();

    latencyIndex = std::clamp (static_cast<int> (state.getProperty ("latency", 1)), 0, 2);
    applyLatency();
    updateHostDisplay (ChangeDetails().withLatencyChanged (true));

    followTransport.store (static_cast<bool> (state.getProperty ("followTransport", true)));
    scene = state.getProperty ("scene", juce::String()).toString();
    mainLanes.store (static_cast<int> (state.getProperty ("mainLanes", lanes::allLanesMask)) & lanes::allLanesMask);

    // A measured lag is better than a saved one.
    const double lag = state.getProperty ("laneLag", 0.0);
    if (lag > 0.0 && lag < 20000.0 && stream.lagCount == 0)
        stream.laneLag.store (lag);

    midiLanes.store (static_cast<int> (state.getProperty ("midiLanes", lanes::allNoteLanesMask)) & lanes::allNoteLanesMask);
}

juce::AudioProcessor* JUCE_CALLTYPE createPluginFilter()
{
    return new BridgeProcessor();
}
