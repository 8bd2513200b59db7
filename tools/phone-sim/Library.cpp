/*
 * Simulates the phone's library over a framed protocol, in which each frame is "MVXB", a type
 * byte, a little-endian 32-bit payload length and the payload. The constructor synthesizes loops
 * (WAV, some with MIDI) and MIDI clips. onFrame turns each incoming request into replies queued in
 * `outbox`, and sendUntil drains that queue onto a socket until a deadline. A file fetch queues a
 * start frame, then an Outgoing whose shuffled pieces nextFrame turns into one chunk frame per
 * call. If a store directory is set, served files, the last scene and each upload are also written
 * to disk.
 */
#include "Library.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>

#include <sys/socket.h>

namespace
{
// Types of frames this code sends.
constexpr uint8_t loopsListType = 4, fileChunkType = 5, fileStartType = 6, sceneDataType = 7, midiListType = 8;
// Types of frames onFrame accepts; any other type is ignored.
constexpr uint8_t libraryRequestType = 12, fetchRequestType = 13, sceneRequestType = 14, sceneLoadType = 15, midiUploadType = 16;

// Little-endian, low byte first: 0x1234 gives 34 12.
void putU16 (std::string& s, uint16_t v)
{
    s += static_cast<char> (v & 0xFF);
    s += static_cast<char> (v >> 8);
}

void putU32 (std::string& s, uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        s += static_cast<char> ((v >> (8 * i)) & 0xFF);
}

// Big-endian with a chosen width, as Standard MIDI File fields require: 500000 with 3 bytes gives
// 07 A1 20.
void putBE (std::string& s, uint32_t v, int bytes)
{
    for (int i = bytes - 1; i >= 0; --i)
        s += static_cast<char> ((v >> (8 * i)) & 0xFF);
}

// The header is 9 bytes, so a 3-byte payload yields a 12-byte frame with length bytes 03 00 00 00.
std::string frameOf (uint8_t type, const std::string& payload)
{
    std::string f = "MVXB";
    f += static_cast<char> (type);
    putU32 (f, static_cast<uint32_t> (payload.size()));
    return f + payload;
}

//==============================================================================
// Files: a stereo 16-bit WAV of plucked notes, and a Standard MIDI File of the same notes.
struct Note
{
    int pitch;
    int startTick; // 480 ticks per quarter note
    int lengthTicks;
};

// Eight notes per bar, an eighth note (240 ticks) apart. Pitch offsets cycle through `steps`
// starting at index `seed`, and every third note is 120 ticks long instead of 200. With one bar
// and seed 0, starts run 0, 240, … 1680. Since wavFile reads notes.back(), `bars` must be at least
// 1 for it.
std::vector<Note> pattern (int rootPitch, int bars, int seed)
{
    static const int steps[] { 0, 3, 7, 10, 12, 7, 5, 3 };
    std::vector<Note> notes;
    for (int i = 0; i < bars * 8; ++i)
        notes.push_back ({ rootPitch + steps[(i + seed) % 8], i * 240, i % 3 == 2 ? 120 : 200 });
    return notes;
}

std::string wavFile (const std::vector<Note>& notes, double bpm, size_t fileBytes)
{
    constexpr uint32_t rate = 48000;
    // The data size is the space after the 44-byte header, rounded down to whole 4-byte stereo
    // frames: 1003 bytes gives 956. `fileBytes` must be at least 44.
    const auto dataBytes = static_cast<uint32_t> ((fileBytes - 44) / 4 * 4);

    std::string f = "RIFF";
    // The RIFF size counts everything after its own 8 bytes: 36 more header bytes plus the data.
    putU32 (f, 36 + dataBytes);
    f += "WAVEfmt ";
    putU32 (f, 16);
    putU16 (f, 1); // PCM
    // These fields are 2 channels, the byte rate (2 channels × 2 bytes per sample), a 4-byte block
    // and 16 bits per sample.
    putU16 (f, 2);
    putU32 (f, rate);
    putU32 (f, rate * 4);
    putU16 (f, 4);
    putU16 (f, 16);
    f += "data";
    putU32 (f, dataBytes);
    f.reserve (f.size() + dataBytes);

    // At 120 BPM this is 48000 × 60 / 120 / 480 = 50 samples per tick.
    const double samplesPerTick = rate * 60.0 / bpm / 480.0;
    const uint32_t frames = dataBytes / 4;
    // One pass of the pattern lasts from tick 0 to a quarter note after the last start. For one
    // bar at 120 BPM that is (1680 + 480) × 50 = 108000 frames.
    const double patternFrames = (notes.back().startTick + 480) * samplesPerTick;

    for (uint32_t i = 0; i < frames; ++i)
    {
        // The pattern repeats to fill whatever length was asked for.
        const double t = std::fmod (static_cast<double> (i), patternFrames);
        double left = 0.0, right = 0.0;
        for (const auto& n : notes)
        {
            const double since = t - n.startTick * samplesPerTick;
            // A note sounds for twice its written length after its start and is silent otherwise.
            if (since < 0.0 || since > 2.0 * n.lengthTicks * samplesPerTick)
                continue;
            // Equal temperament from A = 440 Hz at MIDI pitch 69.
            const double hz = 440.0 * std::pow (2.0, (n.pitch - 69) / 12.0);
            // A sine with peak 0.3 decays exponentially, with a time constant of 0.3 of the note's
            // length.
            const double v = 0.3 * std::exp (-since / (0.3 * n.lengthTicks * samplesPerTick)) * std::sin (2.0 * M_PI * hz * since / rate);
            left += v;
            // The right channel is at 0.8 of the left.
            right += v * 0.8;
        }
        // The mix is clamped to [-1, 1], scaled to int16 and written as its two's-complement bit
        // pattern, low byte first.
        putU16 (f, static_cast<uint16_t> (static_cast<int16_t> (std::lround (std::clamp (left, -1.0, 1.0) * 32767.0))));
        putU16 (f, static_cast<uint16_t> (static_cast<int16_t> (std::lround (std::clamp (right, -1.0, 1.0) * 32767.0))));
    }

    return f;
}

// Builds a format-0 file with one track at 480 ticks per quarter: a tempo meta event, then a
// note-on and a note-off for each note.
std::string midiFile (const std::vector<Note>& notes, double bpm)
{
    struct Event
    {
        int tick;
        uint8_t status, data1, data2;
    };
    std::vector<Event> events;
    for (const auto& n : notes)
    {
        // Channel 1 note-on at velocity 100. The matching note-off follows at the note's end.
        events.push_back ({ n.startTick, 0x90, static_cast<uint8_t> (n.pitch), 100 });
        events.push_back ({ n.startTick + n.lengthTicks, 0x80, static_cast<uint8_t> (n.pitch), 0 });
    }
    // At equal ticks 0x80 sorts before 0x90, so a note-off ends the previous note before a
    // same-tick note-on starts the next. The other order could end a repeated pitch right after it
    // starts.
    std::stable_sort (events.begin(), events.end(), [] (const Event& a, const Event& b)
                      { return a.tick < b.tick || (a.tick == b.tick && a.status < b.status); });

    // Variable-length quantity: 7 bits per byte, most significant group first, with 0x80 set on
    // all but the last byte. For example 240 = 1 × 128 + 112 becomes 81 70.
    auto putVarLength = [] (std::string& s, uint32_t v)
    {
        std::string bytes (1, static_cast<char> (v & 0x7F));
        while ((v >>= 7) != 0)
            bytes.insert (bytes.begin(), static_cast<char> ((v & 0x7F) | 0x80));
        s += bytes;
    };

    std::string track;
    // Delta time 0 before the tempo event. A NUL is appended as a char because operator+= on a C
    // string would stop at it.
    track += '\0';
    track += "\xFF\x51\x03";
    // Microseconds per quarter note: 120 BPM gives 500000.
    putBE (track, static_cast<uint32_t> (std::lround (60000000.0 / bpm)), 3);
    int now = 0;
    for (const auto& e : events)
    {
        // Deltas are relative to the previous event, and the sort keeps them non-negative.
        putVarLength (track, static_cast<uint32_t> (e.tick - now));
        now = e.tick;
        track += static_cast<char> (e.status);
        track += static_cast<char> (e.data1);
        track += static_cast<char> (e.data2);
    }
    // End-of-track meta event FF 2F 00 at delta 0. Both NULs are added separately for the same
    // reason as above.
    track += '\0';
    track += "\xFF\x2F";
    track += '\0';

    // Header chunk: length 6, one track, 480 ticks per quarter note.
    std::string f = "MThd";
    putBE (f, 6, 4);
    putBE (f, 0, 2); // format 0
    putBE (f, 1, 2);
    putBE (f, 480, 2);
    f += "MTrk";
    putBE (f, static_cast<uint32_t> (track.size()), 4);
    return f + track;
}

//==============================================================================
std::string jsonString (const std::string& s)
{
    std::string out = "\"";
    for (const char ch : s)
    {
        const auto c = static_cast<unsigned char> (ch);
        if (c == '"' || c == '\\')
            out += '\\', out += ch;
        else if (c < 0x20)
        {
            char buf[8];
            std::snprintf (buf, sizeof (buf), "\\u%04x", c);
            out += buf;
        }
        else
            out += ch;
    }
    return out + "\"";
}

// Encodes one code point in 1 to 4 bytes, chosen by its range. U+00E9 becomes C3 A9.
void appendUtf8 (std::string& s, uint32_t c)
{
    if (c < 0x80)
        s += static_cast<char> (c);
    else if (c < 0x800)
        s += static_cast<char> (0xC0 | (c >> 6)), s += static_cast<char> (0x80 | (c & 0x3F));
    else if (c < 0x10000)
        s += static_cast<char> (0xE0 | (c >> 12)), s += static_cast<char> (0x80 | ((c >> 6) & 0x3F)), s += static_cast<char> (0x80 | (c & 0x3F));
    else
        s += static_cast<char> (0xF0 | (c >> 18)), s += static_cast<char> (0x80 | ((c >> 12) & 0x3F)),
            s += static_cast<char> (0x80 | ((c >> 6) & 0x3F)), s += static_cast<char> (0x80 | (c & 0x3F));
}

// The string member `key` of a flat JSON object such as {"id": "a1", "kind": "wav"}.
std::string jsonMember (const std::string& json, const std::string& key)
{
    // The first occurrence of the quoted key anywhere in the text is taken, even if it sits inside
    // a value. A missing key gives an empty string.
    const auto at = json.find ("\"" + key + "\"");
    if (at == std::string::npos)
        return {};
    // Skips whitespace and the colon after the key's closing quote. `at + key.size() + 2` is the
    // first character past it. A value that isn't a string yields an empty result.
    auto i = json.find_first_not_of (" \t\r\n:", at + key.size() + 2);
    if (i == std::string::npos || json[i] != '"')
        return {};

    std::string value;
    // Reading stops at the first unescaped quote. An unterminated string returns what was read.
    for (++i; i < json.size() && json[i] != '"'; ++i)
    {
        // A backslash as the last character is kept as it is.
        if (json[i] != '\\' || i + 1 >= json.size())
        {
            value += json[i];
            continue;
        }

        const char e = json[++i];
        if (e == 'u' && i + 4 < json.size())
        {
            auto c = static_cast<uint32_t> (std::stoul (json.substr (i + 1, 4), nullptr, 16));
            i += 4;
            if (c >= 0xD800 && c < 0xDC00 && i + 6 < json.size() && json[i + 1] == '\\' && json[i + 2] == 'u')
            {
                const auto low = static_cast<uint32_t> (std::stoul (json.substr (i + 3, 4), nullptr, 16));
                c = 0x10000 + ((c - 0xD800) << 10) + (low - 0xDC00);
                i += 6;
            }
            appendUtf8 (value, c);
        }
        else
        {
            value += e == 'n' ? '\n' : e == 't' ? '\t'
                                   : e == 'r'   ? '\r'
                                   : e == 'b'   ? '\b'
                                   : e == 'f'   ? '\f'
                                                : e;
        }
    }
    return value;
}

// The phone's set: its own text format, opaque to the plug-in. Lines, tabs, quotes,
// markup characters and non-ASCII text all have to survive the trip through a project.
const char* const defaultScene =
    "{\"set\": \"Late Session · Phone Sim\", \"tempo\": 120, \"swing\": 0.12,\n"
    "\t\"lanes\": [\"Drums\", \"Loops A\", \"Loops B\", \"One Shots\", \"FX\"],\n"
    "\t\"notes\": \"<keep> & \\\"quote\\\" 'single' — naïve café ✓ 🎹\",\n"
    "\t\"pads\": [0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15]}\n";
} // namespace

//==============================================================================
bool parseLibraryOption (const std::string& arg, const std::string& value, LibraryOptions& options)
{
    // Returns false for options it doesn't own, so the caller can offer them elsewhere. std::stoi
    // throws on a non-numeric value, and the size is clamped to 0..512 MiB.
    if (arg == "--big-loop")
        options.bigLoopMiB = std::clamp (std::stoi (value), 0, 512);
    else if (arg == "--store")
        options.storeDir = value;
    else
        return false;
    return true;
}

const char* libraryUsage()
{
    return "  --big-loop MIB         add a loop \"Long Take\" whose WAV file is MIB MiB long\n"
           "  --store DIR            write the served files (DIR/served-ID.wav|mid), the last SceneLoad (DIR/scene)\n"
           "                         and each MidiUpload (DIR/upload-N.mid) there\n";
}

Library::Library (const LibraryOptions& o, unsigned seed)
    : options (o)
    , random (seed)
    , scene (defaultScene)
{
    auto loop = [this] (std::string id, std::string title, int root, int bars, double bpm, bool withMidi)
    {
        // The seed is the loop's index, so each loop starts its step cycle at a different place.
        const auto notes = pattern (root, bars, static_cast<int> (loops.size()));
        // Header plus bars × 4 beats of audio at 48000 frames per second and 4 bytes per frame. L1
        // has 2 bars at 120 BPM, so 4 s gives 768044 bytes.
        const auto bytes = 44 + static_cast<size_t> (bars * 4 * 60.0 / bpm * 48000.0) * 4;
        // Files are held as shared const strings, so a queued transfer can keep its file while the
        // lists change.
        Item item { std::move (id), title, {}, title, std::make_shared<const std::string> (wavFile (notes, bpm, bytes)), nullptr };
        if (withMidi)
            item.mid = std::make_shared<const std::string> (midiFile (notes, bpm));
        loops.push_back (std::move (item));
    };

    loop ("L1", "Night Drive", 45, 2, 120.0, true);
    loop ("L2", "Dust Keys", 57, 1, 92.0, true);
    loop ("L3", "Vinyl Air", 64, 1, 120.0, false);

    if (options.bigLoopMiB > 0)
    {
        const auto notes = pattern (50, 4, 3);
        // This loop's file is sized from the option alone, as MiB × 2^20 bytes rounded down to
        // whole frames. The pattern repeats to fill it.
        loops.push_back ({ "L9", "Long Take", {}, "Long Take", std::make_shared<const std::string> (wavFile (notes, 120.0, static_cast<size_t> (options.bigLoopMiB) << 20)), nullptr });
    }

    // Clips carry only MIDI; fetching their WAV finds nothing.
    clips.push_back ({ "M1", "Bass Walk", "4 bars · 92 BPM", "Bass Walk", nullptr, std::make_shared<const std::string> (midiFile (pattern (36, 4, 1), 92.0)) });
    clips.push_back ({ "M2", "Chord Stabs", "2 bars · 120 BPM", "Chord Stabs", nullptr, std::make_shared<const std::string> (midiFile (pattern (60, 2, 5), 120.0)) });

    // The files as served, for whoever checks what arrived.
    for (const auto* list : { &loops, &clips })
        for (const auto& item : *list)
            for (const auto* file : { &item.wav, &item.mid })
                if (*file != nullptr)
                    store ("served-" + item.id + (file == &item.wav ? ".wav" : ".mid"), reinterpret_cast<const uint8_t*> ((*file)->data()), (*file)->size());
}

// Replies are only queued here; sendUntil puts them on the wire.
void Library::onFrame (uint8_t type, const uint8_t* payload, size_t size)
{
    const std::string text (reinterpret_cast<const char*> (payload), size);

    if (type == libraryRequestType)
        sendLists();
    else if (type == fetchRequestType)
        fetch (jsonMember (text, "id"), jsonMember (text, "kind"));
    else if (type == sceneRequestType)
        outbox.push_back ({ frameOf (sceneDataType, scene) });
    else if (type == sceneLoadType)
    {
        // Any bytes are kept verbatim and echoed by later SceneRequests.
        scene = text;
        store ("scene", payload, size);
    }
    else if (type == midiUploadType && size >= 1 && size >= 1u + payload[0])
    {
        // An uploaded clip joins My MIDI under its file name, without the extension.
        const std::string fileName (reinterpret_cast<const char*> (payload + 1), payload[0]);
        const auto dot = fileName.rfind ('.');
        // "groove.take.mid" gives "groove.take". A name starting with its only dot, such as
        // ".mid", is kept whole.
        const std::string title = dot == std::string::npos || dot == 0 ? fileName : fileName.substr (0, dot);
        const auto file = std::make_shared<const std::string> (text.substr (1u + payload[0]));

        // Uploads are numbered from 1, giving ids U1, U2 and so on, which are never reused.
        ++uploads;
        clips.push_back ({ "U" + std::to_string (uploads), title, "Uploaded · " + std::to_string (file->size()) + " bytes", title, nullptr, file });
        store ("upload-" + std::to_string (uploads) + ".mid", reinterpret_cast<const uint8_t*> (file->data()), file->size());
    }
}

// Queues two frames: the loops list, then the MIDI clips list, each as a JSON array.
void Library::sendLists()
{
    std::string list = "[";
    for (const auto& item : loops)
        list += (list.size() > 1 ? ", " : "") + std::string ("{\"id\": ") + jsonString (item.id) + ", \"title\": " + jsonString (item.title)
                + ", \"midi\": " + (item.mid != nullptr ? "true" : "false") + ", \"bpm\": 120}";
    outbox.push_back ({ frameOf (loopsListType, list + "]") });

    list = "[";
    for (const auto& item : clips)
        list += (list.size() > 1 ? ", " : "") + std::string ("{\"id\": ") + jsonString (item.id) + ", \"title\": " + jsonString (item.title)
                + ", \"details\": " + jsonString (item.details) + "}";
    outbox.push_back ({ frameOf (midiListType, list + "]") });
}

// A kind of "mid" selects the MIDI file; any other kind selects the WAV. Only the first item with
// that id and that file is served. If none matches, nothing is queued.
void Library::fetch (const std::string& id, const std::string& kind)
{
    const bool midi = kind == "mid";
    for (const auto* list : { &loops, &clips })
        for (const auto& item : *list)
        {
            const auto& file = midi ? item.mid : item.wav;
            if (item.id != id || file == nullptr)
                continue;

            outbox.push_back ({ frameOf (fileStartType, "{\"id\": " + jsonString (id) + ", \"kind\": " + jsonString (kind) + ", \"name\": " + jsonString (item.name + (midi ? ".mid" : ".wav")) + ", \"size\": " + std::to_string (file->size()) + "}") });

            // Pieces of varied length, from single bytes up to a sixteenth of the file
            // (at most 256 KiB), sent in shuffled order.
            Outgoing chunks;
            chunks.file = file;
            chunks.id = id;
            chunks.midi = midi;
            // The longest piece is a sixteenth of the file, clamped to 16..262144 bytes. A
            // 768044-byte file gives 48002, and a 100-byte file gives 16.
            const auto longest = static_cast<uint32_t> (std::clamp<size_t> (file->size() / 16, 16, 262144));
            for (uint32_t offset = 0; offset < file->size();)
            {
                // The random length is cut at the end of the file, so the pieces cover every byte
                // exactly once.
                const auto length = std::min (std::uniform_int_distribution<uint32_t> (1, longest) (random), static_cast<uint32_t> (file->size() - offset));
                chunks.pieces.emplace_back (offset, length);
                offset += length;
            }
            std::shuffle (chunks.pieces.begin(), chunks.pieces.end(), random);
            // An empty file queues only the start frame. nextFrame cannot handle an Outgoing that
            // has a file but no pieces.
            if (! chunks.pieces.empty())
                outbox.push_back (std::move (chunks));
            return;
        }
}

// Failures are silently ignored. The rename replaces any earlier file of the same name.
void Library::store (const std::string& name, const uint8_t* data, size_t size) const
{
    if (options.storeDir.empty())
        return;

    // Written whole under a temporary name, so a reader never sees half a file.
    const std::string path = options.storeDir + "/" + name;
    if (FILE* f = std::fopen ((path + ".tmp").c_str(), "wb"))
    {
        const bool ok = std::fwrite (data, 1, size, f) == size;
        std::fclose (f);
        if (ok)
            std::rename ((path + ".tmp").c_str(), path.c_str());
    }
}

// An Outgoing without a file holds one ready frame, and setting `next` to 1 marks it spent.
// Otherwise each call emits the piece at `next` and advances. A chunk payload is the id length
// byte, the id, the MIDI flag byte, the little-endian offset, then the bytes.
std::string Library::nextFrame (Outgoing& out)
{
    if (out.file == nullptr)
    {
        out.next = 1;
        return std::move (out.frame);
    }

    const auto [offset, length] = out.pieces[out.next++];
    std::string payload;
    // 6 covers the length byte, the flag byte and the 4 offset bytes.
    payload.reserve (6 + out.id.size() + length);
    payload += static_cast<char> (out.id.size());
    payload += out.id;
    payload += static_cast<char> (out.midi ? 1 : 0);
    putU32 (payload, offset);
    payload.append (*out.file, offset, length);
    return frameOf (fileChunkType, payload);
}

// Returns false if send fails or the peer closes (0 bytes). Returns true once the outbox is empty
// or the deadline has passed. The deadline is checked only between frames, so one large frame can
// run past it. MSG_NOSIGNAL keeps a closed socket from raising SIGPIPE.
bool Library::sendUntil (int fd, std::chrono::steady_clock::time_point deadline)
{
    while (! outbox.empty() && std::chrono::steady_clock::now() < deadline)
    {
        auto& head = outbox.front();
        const std::string bytes = nextFrame (head);
        // A plain frame has no pieces, so the max with 1 retires it after one call. The head is
        // removed before its bytes go out, so a failed send loses that frame.
        if (head.next >= std::max<size_t> (1, head.pieces.size()))
            outbox.pop_front();

        for (size_t done = 0; done < bytes.size();)
        {
            const auto n = ::send (fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                return false;
            done += static_cast<size_t> (n);
        }
    }
    return true;
}
