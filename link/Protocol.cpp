#include "Protocol.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace mvxbridge::protocol
{
uint16_t readU16 (const uint8_t* p)
{
    return static_cast<uint16_t> (p[0] | (p[1] << 8));
}

uint32_t readU32 (const uint8_t* p)
{
    return static_cast<uint32_t> (p[0]) | (static_cast<uint32_t> (p[1]) << 8)
           | (static_cast<uint32_t> (p[2]) << 16) | (static_cast<uint32_t> (p[3]) << 24);
}

uint64_t readU64 (const uint8_t* p)
{
    return static_cast<uint64_t> (readU32 (p)) | (static_cast<uint64_t> (readU32 (p + 4)) << 32);
}

double readF64 (const uint8_t* p)
{
    const uint64_t bits = readU64 (p);
    double v;
    std::memcpy (&v, &bits, sizeof (v));
    return v;
}

void writeU32 (uint8_t* p, uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        p[i] = static_cast<uint8_t> (v >> (8 * i));
}

void writeU64 (uint8_t* p, uint64_t v)
{
    for (int i = 0; i < 8; ++i)
        p[i] = static_cast<uint8_t> (v >> (8 * i));
}

void writeF64 (uint8_t* p, double v)
{
    uint64_t bits;
    std::memcpy (&bits, &v, sizeof (bits));
    writeU64 (p, bits);
}

//==============================================================================
// Length of the well-formed UTF-8 character at p (at most `left` bytes), or 0 if malformed.
static size_t utf8CharLength (const uint8_t* p, size_t left)
{
    const uint8_t b = p[0];
    size_t n;
    uint32_t cp;

    if (b < 0x80)
        return 1;
    if (b >= 0xC2 && b <= 0xDF)
    {
        n = 2;
        cp = b & 0x1Fu;
    }
    else if (b >= 0xE0 && b <= 0xEF)
    {
        n = 3;
        cp = b & 0x0Fu;
    }
    else if (b >= 0xF0 && b <= 0xF4)
    {
        n = 4;
        cp = b & 0x07u;
    }
    else
    {
        return 0;
    }

    if (n > left)
        return 0;

    for (size_t i = 1; i < n; ++i)
    {
        if ((p[i] & 0xC0) != 0x80)
            return 0;
        cp = (cp << 6) | (p[i] & 0x3Fu);
    }

    // Overlong forms, surrogates and code points above U+10FFFF are malformed.
    if ((n == 3 && cp < 0x800) || (n == 4 && (cp < 0x10000 || cp > 0x10FFFF)) || (cp >= 0xD800 && cp <= 0xDFFF))
        return 0;

    return n;
}

juce::String textFromBytes (const uint8_t* data, size_t size)
{
    // JUCE's UTF-8 reader trusts lead bytes and would read past the end of a cut character.
    std::string clean;
    clean.reserve (size);

    for (size_t i = 0; i < size && data[i] != 0;)
    {
        const size_t n = utf8CharLength (data + i, size - i);
        if (n == 0)
        {
            clean += "\xEF\xBF\xBD";
            ++i;
        }
        else
        {
            clean.append (reinterpret_cast<const char*> (data + i), n);
            i += n;
        }
    }

    return juce::String::fromUTF8 (clean.data(), static_cast<int> (clean.size()));
}

//==============================================================================
std::optional<FrameHeader> parseHeader (const uint8_t* header)
{
    if (std::memcmp (header, magic, sizeof (magic)) != 0)
        return std::nullopt;

    FrameHeader h;
    h.type = header[4];
    h.length = readU32 (header + 5);

    if (h.length > maxPayload)
        return std::nullopt;

    return h;
}

std::string buildFrame (uint8_t type, std::string_view payload)
{
    std::string frame (headerSize + payload.size(), '\0');
    auto* p = reinterpret_cast<uint8_t*> (frame.data());
    std::memcpy (p, magic, sizeof (magic));
    p[4] = type;
    writeU32 (p + 5, static_cast<uint32_t> (payload.size()));
    if (! payload.empty())
        std::memcpy (p + headerSize, payload.data(), payload.size());
    return frame;
}

std::string buildFrame (MessageType type, std::string_view payload)
{
    return buildFrame (static_cast<uint8_t> (type), payload);
}

//==============================================================================
std::optional<Welcome> parseWelcome (const uint8_t* payload, size_t size)
{
    if (size < 11)
        return std::nullopt;

    Welcome w;
    w.sampleRate = readF64 (payload + 2);
    w.channels = std::clamp<int> (payload[10], 1, maxChannels);
    w.deviceName = textFromBytes (payload + 11, size - 11);
    return w;
}

bool isUsableSampleRate (double rate)
{
    return std::isfinite (rate) && rate >= 8000.0 && rate <= 192000.0;
}

Audio parseAudio (const uint8_t* payload, size_t size, int channels)
{
    Audio a;
    if (size < 12)
        return a;

    a.stamp = readU64 (payload);
    a.frames = readU32 (payload + 8);

    // 64-bit arithmetic: frames x channels x 4 overflows 32 bits for hostile frame counts.
    const uint64_t needed = 12 + static_cast<uint64_t> (a.frames) * static_cast<uint64_t> (channels) * 4;
    if (needed > size)
    {
        a.result = Audio::Result::malformed;
        return a;
    }

    a.result = Audio::Result::accepted;
    a.samples = payload + 12;
    return a;
}

std::optional<Goodbye> parseGoodbye (const uint8_t* payload, size_t size)
{
    if (size < 1)
        return std::nullopt;

    return Goodbye { payload[0], textFromBytes (payload + 1, size - 1) };
}

std::optional<TransportState> parsePhoneTransport (const uint8_t* payload, size_t size)
{
    if (size < transportRecordSize)
        return std::nullopt;

    TransportState t;
    t.playing = (payload[0] & 1) != 0;
    t.beatsPerBar = std::clamp<int32_t> (payload[1], 1, 32);
    t.tempo = readF64 (payload + 2);
    t.beat = readF64 (payload + 10);
    t.stamp = readU64 (payload + 18);

    if (! std::isfinite (t.tempo) || t.tempo <= 0.0 || ! std::isfinite (t.beat))
        return std::nullopt;

    return t;
}

size_t phoneNoteCount (const uint8_t* payload, size_t size)
{
    if (size < 2)
        return 0;
    return std::min<size_t> (readU16 (payload), (size - 2) / noteRecordSize);
}

PhoneNote phoneNoteAt (const uint8_t* payload, size_t index)
{
    const uint8_t* r = payload + 2 + index * noteRecordSize;
    return PhoneNote { readU64 (r), r[8], r[9], r[10], r[11] };
}

std::optional<double> parseLaneLag (const uint8_t* payload, size_t size, double phoneRate)
{
    if (size < 8)
        return std::nullopt;

    const double v = readF64 (payload);
    if (! std::isfinite (v) || v < -phoneRate || v > phoneRate)
        return std::nullopt;
    return v;
}

std::optional<FileChunk> parseFileChunk (const uint8_t* payload, size_t size)
{
    if (size < 6)
        return std::nullopt;

    const size_t n = payload[0];
    if (n + 6 > size)
        return std::nullopt;

    FileChunk c;
    c.id.assign (reinterpret_cast<const char*> (payload + 1), n);
    c.midi = payload[1 + n] == 1;
    c.offset = readU32 (payload + 2 + n);
    c.data = payload + 6 + n;
    c.size = size - 6 - n;
    return c;
}

//==============================================================================
std::string helloPayload (const juce::String& computerName)
{
    constexpr std::string_view prefix = "1.0.0\n";
    juce::String name = computerName;
    std::string payload = std::string (prefix) + name.toStdString();

    while (payload.size() > maxHelloBytes && name.isNotEmpty())
    {
        // juce::String drops whole characters, never a part of one.
        name = name.dropLastCharacters (1).trimEnd();
        payload = std::string (prefix) + name.toStdString();
    }

    return payload;
}

std::string fetchRequestPayload (const juce::String& id, bool midi)
{
    auto* object = new juce::DynamicObject();
    object->setProperty ("id", id);
    object->setProperty ("kind", midi ? "mid" : "wav");
    return juce::JSON::toString (juce::var (object), true).toStdString();
}

std::optional<std::string> midiUploadPayload (const juce::String& fileName, std::string_view midiFile)
{
    if (midiFile.size() < minMidiFileBytes || midiFile.size() > maxPayload || midiFile.substr (0, 4) != "MThd")
        return std::nullopt;

    juce::String name = fileName;
    while (name.getNumBytesAsUTF8() > 255)
        name = name.dropLastCharacters (1);

    const std::string nameBytes = name.toStdString();
    std::string payload;
    payload.reserve (1 + nameBytes.size() + midiFile.size());
    payload += static_cast<char> (nameBytes.size());
    payload += nameBytes;
    payload.append (midiFile.data(), midiFile.size());
    return payload;
}

std::string dawTransportPayload (const TransportState& transport, bool stampValid)
{
    std::string payload (transportRecordSize, '\0');
    auto* p = reinterpret_cast<uint8_t*> (payload.data());
    p[0] = static_cast<uint8_t> ((transport.playing ? 1 : 0) | (stampValid ? 2 : 0));
    p[1] = static_cast<uint8_t> (std::clamp<int32_t> (transport.beatsPerBar, 1, 32));
    writeF64 (p + 2, transport.tempo);
    writeF64 (p + 10, transport.beat);
    writeU64 (p + 18, transport.stamp);
    return payload;
}
} // namespace mvxbridge::protocol
