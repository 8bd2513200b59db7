/*
 * Keeps the simulated phone's transport as a list of segments over mix frames and turns it into
 * the frames that follow each Audio packet. framesAfterPacket walks every frame of a packet and
 * emits note records when a beat or bar line is crossed. Note-offs that fall in later packets wait
 * in pendingOffs. It then adds PhoneTransport and LaneLag reports when their frame intervals come
 * due. onFrame reads DawTransport, aligns the DAW's beat to the phone clock and appends a segment
 * at the first unproduced frame when play state, tempo, bar length or phase differ; DawMidi is
 * only rendered for the log. start sets the phone-clock origin that every stamp adds to.
 */
#include "Sync.h"

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>

namespace
{
constexpr uint8_t phoneTransportType = 18, phoneNotesType = 19, laneLagType = 20;
constexpr uint8_t dawMidiType = 11, dawTransportType = 17;

void putU16 (std::string& s, uint16_t v)
{
    s += static_cast<char> (v & 0xFF);
    s += static_cast<char> (v >> 8);
}

void putU64 (std::string& s, uint64_t v)
{
    for (int i = 0; i < 8; ++i)
        s += static_cast<char> (v >> (8 * i));
}

void putF64 (std::string& s, double v)
{
    uint64_t bits;
    std::memcpy (&bits, &v, sizeof (bits));
    putU64 (s, bits);
}

uint64_t readU64 (const uint8_t* p)
{
    uint64_t v = 0;
    for (int i = 0; i < 8; ++i)
        v |= static_cast<uint64_t> (p[i]) << (8 * i);
    return v;
}

double readF64 (const uint8_t* p)
{
    const auto bits = readU64 (p);
    double v;
    std::memcpy (&v, &bits, sizeof (v));
    return v;
}

// Header of nine bytes: the magic, one type byte and the payload length as four little-endian
// bytes, then the payload.
std::string frame (uint8_t type, const std::string& payload)
{
    std::string f = "MVXB";
    f += static_cast<char> (type);
    const auto length = static_cast<uint32_t> (payload.size());
    for (int i = 0; i < 4; ++i)
        f += static_cast<char> (length >> (8 * i));
    return f + payload;
}

// Nanoseconds of the steady clock for log lines, comparable only with other readings in this
// process.
long long monotonicNs()
{
    return std::chrono::duration_cast<std::chrono::nanoseconds> (std::chrono::steady_clock::now().time_since_epoch()).count();
}
} // namespace

const char* syncUsage()
{
    return "  --notes yes|no         send PhoneNotes for what the lanes play (default yes)\n"
           "  --transport-every S    send PhoneTransport every S seconds and on each change (default 0.1; 0: never)\n"
           "  --lag-report S         send a LaneLag report every S seconds (default 0: never)\n"
           "  --follow yes|no        follow the DAW's tempo, bar line, play and stop (default yes)\n";
}

// Any value but "no" turns a yes/no option on; std::stod throws on text that is not a number.
bool parseSyncOption (const std::string& arg, const std::string& value, SyncOptions& options)
{
    if (arg == "--notes")
        options.notes = value != "no";
    else if (arg == "--transport-every")
        options.transportEvery = std::stod (value);
    else if (arg == "--lag-report")
        options.lagReportEvery = std::stod (value);
    else if (arg == "--follow")
        options.follow = value != "no";
    else
        return false;
    return true;
}

PhoneSync::PhoneSync (const SyncOptions& o, double sampleRate, int lag)
    : options (o), rate (sampleRate), laneLag (lag)
{
    // Starting at once leaves segments non-empty, which segmentAt relies on.
    start (0);
}

void PhoneSync::start (uint64_t clockAtFrameZero)
{
    clockStart = clockAtFrameZero;
    // One segment from frame 0: beat 0, 120 bpm, playing, four beats per bar. Both reports are due
    // on the first packet.
    segments.assign (1, Segment { 0, 0.0, 120.0, true, 4 });
    pendingOffs.clear();
    loopsHeld = false;
    nextTransportFrame = 0;
    nextLagFrame = 0;
}

const PhoneSync::Segment& PhoneSync::segmentAt (int64_t frame) const
{
    // Segments are appended with rising frames, so the last one starting at or before `frame` is
    // in effect; frames before the first segment get the first.
    for (auto s = segments.rbegin(); s != segments.rend(); ++s)
        if (s->frame <= frame)
            return *s;
    return segments.front();
}

bool PhoneSync::beatAt (int64_t frame, double& beat, double& tempo, int& beatsPerBar) const
{
    const auto& s = segmentAt (frame);
    tempo = s.tempo;
    beatsPerBar = s.beatsPerBar;
    // Linear from the segment start, e.g. 120 bpm at 48000 Hz: frame 24000 is 0.5 s in, so 1 beat
    // past the segment's beat.
    beat = s.playing ? s.beat + static_cast<double> (frame - s.frame) / rate * s.tempo / 60.0 : s.beat;
    // A negative frame counts as stopped, so the frame before the first packet never reads as
    // playing.
    return s.playing && frame >= 0;
}

uint64_t PhoneSync::clockOf (int64_t frame) const
{
    // Frame 48000 at 48000 Hz is clockStart + 1000000000 ns.
    return clockStart + static_cast<uint64_t> (std::llround (static_cast<double> (frame) / rate * 1.0e9));
}

void PhoneSync::note (std::string& records, int& count, int64_t at, uint8_t lane, uint8_t status, uint8_t data1, uint8_t data2) const
{
    // Stamped with the phone-clock time at which the mix plays it.
    putU64 (records, clockOf (at));
    // Each record is twelve bytes: eight of clock, then lane, status and two data bytes; count
    // lets the caller write the header.
    records += static_cast<char> (lane);
    records += static_cast<char> (status);
    records += static_cast<char> (data1);
    records += static_cast<char> (data2);
    ++count;
}

std::string PhoneSync::framesAfterPacket (int64_t first, int count)
{
    std::string out;
    std::string records;
    int notes = 0;

    if (options.notes)
    {
        double previous = 0.0, tempo = 0.0;
        int beatsPerBar = 4;
        // Seeded from the frame before the packet so that a crossing on its first frame is caught
        // across packet boundaries.
        bool wasPlaying = beatAt (first - 1, previous, tempo, beatsPerBar);

        for (int64_t f = first; f < first + count; ++f)
        {
            // Offs queued by earlier packets go out before any note-on of the same frame.
            for (auto off = pendingOffs.begin(); off != pendingOffs.end();)
            {
                if (off->frame == f)
                {
                    note (records, notes, f, off->lane, off->status, off->data1, 0);
                    off = pendingOffs.erase (off);
                }
                else
                    ++off;
            }

            double beat = 0.0;
            const bool playing = beatAt (f, beat, tempo, beatsPerBar);
            // When the transport stops, the held loop notes are released at once.
            if (! playing && loopsHeld)
            {
                note (records, notes, f, 1, 0x80, 57, 0);
                note (records, notes, f, 2, 0x82, 64, 0);
                loopsHeld = false;
            }

            // Just after a start, a crossing counts only when the beat sits on a whole number;
            // otherwise it counts when the whole part grows. At 120 bpm and 48000 Hz, frame 24000
            // gives beat 1.0 after 0.99998, so the kick fires there.
            const bool crossed = playing && (! wasPlaying ? std::abs (beat - std::round (beat)) < 1.0e-9 : std::floor (beat) > std::floor (previous));
            if (crossed)
            {
                // The small offset keeps a beat computed just under a whole number from flooring
                // one too low.
                const auto whole = static_cast<int64_t> (std::floor (beat + 1.0e-9));
                // Drums: a kick on every beat, as the drum lane's thump.
                note (records, notes, f, 0, 0x99, 36, 100);
                // The off is 0.1 s later, 4800 frames at 48000 Hz, often in a later packet; that
                // is why pendingOffs lives across calls.
                pendingOffs.push_back ({ f + static_cast<int64_t> (0.1 * rate), 0, 0x89, 36 });

                if (whole % beatsPerBar == 0)
                {
                    // One Shots: the blip at each bar line; the loop lanes restart their notes.
                    note (records, notes, f, 3, 0x94, 72, 110);
                    pendingOffs.push_back ({ f + static_cast<int64_t> (0.25 * rate), 3, 0x84, 72 });
                    // Offs before the new ons, so a lane never has the same note on twice.
                    if (loopsHeld)
                    {
                        note (records, notes, f, 1, 0x80, 57, 0);
                        note (records, notes, f, 2, 0x82, 64, 0);
                    }
                    note (records, notes, f, 1, 0x90, 57, 90);
                    note (records, notes, f, 2, 0x92, 64, 80);
                    loopsHeld = true;
                }
            }
            previous = beat;
            wasPlaying = playing;
        }
    }

    if (notes > 0)
    {
        std::string payload;
        // The count is the first two bytes of the PhoneNotes payload, ahead of the records.
        putU16 (payload, static_cast<uint16_t> (notes));
        out += frame (phoneNotesType, payload + records);
    }

    if (options.transportEvery > 0.0 && first >= nextTransportFrame)
    {
        // At 0.1 s, 48000 Hz and 256-frame packets, this is due every 4800 frames, so it goes with
        // the packet starting at 0, then 4864, then 9728.
        nextTransportFrame = first + static_cast<int64_t> (options.transportEvery * rate);
        double beat = 0.0, tempo = 0.0;
        int beatsPerBar = 4;
        // Playing state, beat and clock are all those of the packet's first frame.
        const bool playing = beatAt (first, beat, tempo, beatsPerBar);
        std::string payload;
        payload += static_cast<char> (playing ? 1 : 0);
        payload += static_cast<char> (beatsPerBar);
        putF64 (payload, tempo);
        putF64 (payload, beat);
        putU64 (payload, clockOf (first));
        out += frame (phoneTransportType, payload);
    }

    if (options.lagReportEvery > 0.0 && first >= nextLagFrame)
    {
        nextLagFrame = first + static_cast<int64_t> (options.lagReportEvery * rate);
        std::string payload;
        // The configured lag in frames, sent as a double.
        putF64 (payload, static_cast<double> (laneLag));
        out += frame (laneLagType, payload);
    }

    return out;
}

std::string PhoneSync::onFrame (uint8_t type, const uint8_t* payload, size_t size, int64_t nextFrame)
{
    char text[256];

    if (type == dawMidiType)
    {
        // Messages back to back, their lengths from the status byte.
        std::string list = ", \"midi\": [";
        for (size_t i = 0; i < size;)
        {
            const uint8_t status = payload[i];
            // Length by status: above 0xF7 one byte, 0xC0 to 0xDF two bytes, everything else
            // three. A message cut off by the end of the payload is logged as far as it goes.
            const size_t length = status > 0xF7 ? 1 : (status >= 0xC0 && status <= 0xDF ? 2 : 3);
            list += i == 0 ? "[" : ", [";
            for (size_t k = 0; k < length && i + k < size; ++k)
                list += (k == 0 ? "" : ", ") + std::to_string (payload[i + k]);
            list += "]";
            i += length;
        }
        return list + "], \"mono_ns\": " + std::to_string (monotonicNs());
    }

    // 26 bytes: flags, bar length, tempo, beat and stamp (1 + 1 + 8 + 8 + 8).
    if (type != dawTransportType || size < 26)
        return {};

    const bool playing = (payload[0] & 1) != 0;
    const bool stampValid = (payload[0] & 2) != 0;
    // The bar length is clamped to 1 through 32.
    const int beatsPerBar = std::max (1, std::min (32, static_cast<int> (payload[1])));
    const double tempo = readF64 (payload + 2);
    const double dawBeat = readF64 (payload + 10);
    const uint64_t stamp = readU64 (payload + 18);
    if (! std::isfinite (tempo) || tempo <= 0.0 || ! std::isfinite (dawBeat))
        return {};

    std::string change = "none";
    if (options.follow)
    {
        double beat = 0.0, currentTempo = 0.0;
        int currentBar = 4;
        const bool wasPlaying = beatAt (nextFrame, beat, currentTempo, currentBar);

        // Where the DAW says the phone's next frame is: its beat at the stamp, carried on to
        // the phone-clock time of that frame.
        double aligned = dawBeat;
        if (stampValid)
            aligned += static_cast<double> (static_cast<int64_t> (clockOf (nextFrame) - stamp)) / 1.0e9 * tempo / 60.0;

        const bool tempoChanged = std::abs (tempo - currentTempo) > 1.0e-9;
        // Only a gap over 0.02 beats while the DAW plays with a valid stamp counts as the bar line
        // drifting.
        const bool drifted = playing && stampValid && std::abs (aligned - beat) > 0.02;

        if (playing != wasPlaying || tempoChanged || drifted || beatsPerBar != currentBar)
        {
            // The label names the first reason found, in the order play/stop, tempo, bar line, bar
            // length.
            change = playing != wasPlaying ? (playing ? "play" : "stop") : (tempoChanged ? "tempo" : (drifted ? "bar line" : "bar length"));
            // A running transport without a stamp keeps the phone's own beat, so its phase stays
            // continuous across a tempo or bar-length change.
            const double startBeat = playing && (stampValid || ! wasPlaying) ? aligned : beat;
            // A second change before the next packet replaces the first, so segment frames stay
            // strictly rising.
            if (segments.back().frame == nextFrame)
                segments.pop_back();
            segments.push_back ({ nextFrame, startBeat, tempo, playing, beatsPerBar });
            // The phone has a new transport: it goes out with the first packet it applies to,
            // stamped where it takes effect, not at the next regular report.
            nextTransportFrame = nextFrame;
        }
    }

    // The log shows the DAW's beat as received, not the aligned one.
    std::snprintf (text,
                   sizeof (text),
                   ", \"playing\": %s, \"stampValid\": %s, \"beatsPerBar\": %d, \"tempo\": %.6f, \"beat\": %.6f, \"change\": \"%s\", \"mono_ns\": %lld",
                   playing ? "true" : "false",
                   stampValid ? "true" : "false",
                   beatsPerBar,
                   tempo,
                   dawBeat,
                   change.c_str(),
                   monotonicNs());
    return text;
}
