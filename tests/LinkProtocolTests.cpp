/*
 * Checks the phone-link wire format one parser or builder at a time. Hand-built byte strings from
 * the test peer's helpers go into the protocol functions, and the tests compare the results. Each
 * table-driven test walks cases that sit just inside and just outside a size, range or encoding
 * rule, so a changed limit shows up as one failing case. No sockets or threads are involved: every
 * payload is an in-memory string viewed through the bytes helper.
 */
#include "link/Protocol.h"
#include "tests/LinkTestPeer.h"

#include <gtest/gtest.h>

using namespace mvxbridge;
using namespace linktest;

namespace
{
// Views a string's bytes as unsigned without copying. The pointer is valid only while the string
// lives, so each call here passes a string that outlasts the parse call.
const uint8_t* bytes (const std::string& s) { return reinterpret_cast<const uint8_t*> (s.data()); }
} // namespace

TEST (LinkProtocol, HeaderAcceptsTheMagicAndLengthsUpToTheCap)
{
    struct Case
    {
        const char* magic;
        uint32_t length;
        bool accepted;
    };

    // A header is nine bytes: four of magic, one type byte and a little-endian 32-bit length. The
    // cap is 4194304 (4 MiB). One byte more is refused, as is the all-ones length, and the magic
    // is compared case-sensitively.
    for (const auto& c : { Case { "MVXB", 0, true },
                           Case { "MVXB", 4194304, true },
                           Case { "MVXB", 4194305, false },
                           Case { "MVXB", 0xFFFFFFFF, false },
                           Case { "MVXC", 0, false },
                           Case { "mVXB", 0, false } })
    {
        std::string header (c.magic, 4);
        header += '\x02';
        putU32 (header, c.length);
        const auto parsed = protocol::parseHeader (bytes (header));
        EXPECT_EQ (parsed.has_value(), c.accepted) << c.magic << " " << c.length;
        if (parsed)
        {
            // The type byte appended above is 2, so every accepted header must report it.
            EXPECT_EQ (parsed->type, 2);
            EXPECT_EQ (parsed->length, c.length);
        }
    }
}

TEST (LinkProtocol, FrameIsHeaderThenPayload)
{
    // An empty payload gives just the nine-byte header with a zero length. A three-byte payload
    // gives length 3 followed by the bytes themselves.
    EXPECT_EQ (protocol::buildFrame (MessageType::LibraryRequest, {}), std::string ("MVXB\x0C\x00\x00\x00\x00", 9));
    EXPECT_EQ (protocol::buildFrame (MessageType::SceneLoad, "abc"), std::string ("MVXB\x0F\x03\x00\x00\x00"
                                                                                  "abc",
                                                                                  12));
}

TEST (LinkProtocol, HelloIsCutToFortyEightBytesByWholeCharacters)
{
    struct Case
    {
        juce::String name;
        std::string expected;
    };

    // Sixty ASCII letters: after the six-byte version line, only 42 bytes of name fit under the
    // 48-byte cap.
    const auto sixty = juce::String::repeatedString ("a", 60);
    // "é" is two bytes: 21 of them (42 bytes) fit, never half of one.
    const auto accents = juce::String::repeatedString (juce::String::fromUTF8 ("\xC3\xA9"), 30);
    // A cut that leaves trailing spaces drops them too.
    const auto spaced = juce::String::repeatedString ("b", 40) + "  " + juce::String::repeatedString ("c", 10);

    // An empty name still yields the version and its newline.
    for (const auto& c : { Case { "Studio Mac", "1.0.0\nStudio Mac" },
                           Case { sixty, "1.0.0\n" + std::string (42, 'a') },
                           Case { accents, "1.0.0\n" + juce::String::repeatedString (juce::String::fromUTF8 ("\xC3\xA9"), 21).toStdString() },
                           Case { spaced, "1.0.0\n" + std::string (40, 'b') },
                           Case { "", "1.0.0\n" } })
    {
        const auto payload = protocol::helloPayload (c.name);
        EXPECT_EQ (payload, c.expected);
        EXPECT_LE (payload.size(), 48u);
    }

    // A 4-byte character at the cut: the payload never ends inside a character.
    const auto emoji = juce::String::repeatedString (juce::String::fromUTF8 ("\xF0\x9F\x8E\xB9"), 12);
    // Twelve four-byte characters make 48 bytes, but only ten whole ones (40 bytes) fit after the
    // six-byte prefix.
    const auto payload = protocol::helloPayload (emoji);
    EXPECT_EQ (payload.size(), 6u + 40u);
    EXPECT_TRUE (juce::CharPointer_UTF8::isValidString (payload.data(), static_cast<int> (payload.size())));
}

TEST (LinkProtocol, WelcomeClampsChannelsAndReadsTheName)
{
    struct Case
    {
        uint8_t channels;
        std::string name;
        int expectedChannels;
        juce::String expectedName;
    };

    // Channel counts below 1 are raised to 1, and counts above 12 are lowered to 12. The name runs
    // to the end of the payload. Per these cases, a leading zero byte yields an empty name, and a
    // character cut short decodes to one replacement character per leftover byte.
    for (const auto& c : { Case { 0, "Pixel", 1, "Pixel" },
                           Case { 40, "Pixel", 12, "Pixel" },
                           Case { 12, "", 12, "" },
                           Case { 2, std::string ("\0Ghost", 6), 2, "" },
                           Case { 2, std::string ("Cut\xE2\x82", 5), 2, juce::String::fromUTF8 ("Cut\xEF\xBF\xBD\xEF\xBF\xBD") } })
    {
        const auto payload = welcomePayload (44100.0, c.channels, c.name);
        const auto w = protocol::parseWelcome (bytes (payload), payload.size());
        ASSERT_TRUE (w.has_value());
        EXPECT_EQ (w->sampleRate, 44100.0);
        EXPECT_EQ (w->channels, c.expectedChannels);
        EXPECT_EQ (w->deviceName, c.expectedName);
    }

    // Ten bytes cannot hold the fixed part that welcomePayload writes: two bytes, an eight-byte
    // rate and a channel byte, eleven in all.
    EXPECT_FALSE (protocol::parseWelcome (bytes (std::string (10, '\0')), 10).has_value());
}

TEST (LinkProtocol, AudioSizeRule)
{
    struct Case
    {
        std::string payload;
        int channels;
        protocol::Audio::Result result;
    };

    // An eight-byte stamp and a four-byte frame count make a 12-byte head. Two frames of two
    // channels add 16 bytes of floats, 28 in all.
    const auto twoFrames = audioPayload (5, 2, { 1, 2, 3, 4 });
    // Fewer than 12 bytes is ignored rather than malformed, and zero frames is accepted at any
    // channel count. Trailing bytes past the samples are tolerated. Three channels would need 2 x
    // 3 x 4 = 24 sample bytes where only 16 exist.
    for (const auto& c : { Case { audioPayload (9, 0, {}), 12, protocol::Audio::Result::accepted },
                           Case { std::string (11, '\0'), 2, protocol::Audio::Result::ignored },
                           Case { twoFrames, 2, protocol::Audio::Result::accepted },
                           Case { twoFrames + "xyz", 2, protocol::Audio::Result::accepted },
                           Case { twoFrames, 3, protocol::Audio::Result::malformed },
                           // 2^30 frames x 12 channels x 4 bytes overflows 32 bits to exactly 0.
                           Case { audioPayload (5, 1u << 30, {}), 4, protocol::Audio::Result::malformed } })
    {
        const auto a = protocol::parseAudio (bytes (c.payload), c.payload.size(), c.channels);
        EXPECT_EQ (a.result, c.result) << c.payload.size() << " bytes, " << c.channels << " channels";
    }
}

TEST (LinkProtocol, PhoneTransportAcceptanceAndClamps)
{
    const double nan = std::nan ("");
    struct Case
    {
        uint8_t flags, beatsPerBar;
        double tempo, beat;
        std::optional<int> expectedBeatsPerBar; // empty: ignored
    };

    // Tempo must be above zero and finite, and the beat must not be NaN, or the frame is ignored.
    // Beats per bar is clamped into 1..32, so 0 becomes 1 and 200 becomes 32.
    for (const auto& c : { Case { 1, 4, 120.0, 8.5, 4 },
                           Case { 1, 4, 0.0, 0.0, {} },
                           Case { 1, 4, -90.0, 0.0, {} },
                           Case { 1, 4, INFINITY, 0.0, {} },
                           Case { 1, 4, 120.0, nan, {} },
                           Case { 0, 0, 120.0, 0.0, 1 },
                           Case { 0, 200, 120.0, 0.0, 32 } })
    {
        // Bytes after the fixed 26 (flags, beats per bar, two doubles and the stamp) are ignored,
        // which the appended text checks.
        const auto payload = transportPayload (c.flags, c.beatsPerBar, c.tempo, c.beat, 123456789) + "extra";
        const auto t = protocol::parsePhoneTransport (bytes (payload), payload.size());
        ASSERT_EQ (t.has_value(), c.expectedBeatsPerBar.has_value()) << c.tempo << " " << c.beat;
        if (t)
        {
            EXPECT_EQ (t->beatsPerBar, *c.expectedBeatsPerBar);
            // Playing is expected to follow bit 0 of the flags byte alone.
            EXPECT_EQ (t->playing, (c.flags & 1) != 0);
            EXPECT_EQ (t->tempo, c.tempo);
            EXPECT_EQ (t->stamp, 123456789u);
        }
    }

    // A payload one byte short of the 26-byte fixed part is rejected.
    const auto shortPayload = transportPayload (1, 4, 120.0, 0.0, 1).substr (0, 25);
    EXPECT_FALSE (protocol::parsePhoneTransport (bytes (shortPayload), shortPayload.size()).has_value());
}

TEST (LinkProtocol, PhoneNotesTakeOnlyWholeRecords)
{
    // A two-byte count is followed by 12-byte records, each an eight-byte stamp then lane, status
    // and two data bytes.
    std::string payload;
    putU16 (payload, 5);
    putU64 (payload, 1000);
    payload += "\x01\x90\x3C\x64";
    putU64 (payload, 2000);
    payload += std::string ("\x02\x80\x3C\x00", 4);
    ASSERT_EQ (payload.size(), 26u);

    // The count claims five, but only two whole records fit in 26 - 2 = 24 bytes, so the smaller
    // figure wins.
    EXPECT_EQ (protocol::phoneNoteCount (bytes (payload), payload.size()), 2u);
    // One byte cannot even hold the count, which gives zero.
    EXPECT_EQ (protocol::phoneNoteCount (bytes (payload), 1), 0u);

    std::string fewer;
    putU16 (fewer, 1);
    // When the declared count is below what fits, the declared count wins.
    EXPECT_EQ (protocol::phoneNoteCount (bytes (fewer + payload.substr (2)), 26), 1u);

    // Index 1 reads the record that starts at byte 2 + 12 = 14.
    const auto second = protocol::phoneNoteAt (bytes (payload), 1);
    EXPECT_EQ (second.stamp, 2000u);
    EXPECT_EQ (second.lane, 2);
    EXPECT_EQ (second.status, 0x80);
    EXPECT_EQ (second.data1, 0x3C);
    EXPECT_EQ (second.data2, 0);
}

TEST (LinkProtocol, LaneLagWithinPlusMinusTheRate)
{
    // The lag is an eight-byte double that must lie within plus or minus the sample rate,
    // inclusive. The next double above 48000, anything below -48000, and NaN are all refused.
    for (const auto& [value, accepted] : { std::pair { 48000.0, true },
                                           std::pair { -48000.0, true },
                                           std::pair { 0.0, true },
                                           std::pair { std::nextafter (48000.0, 1e9), false },
                                           std::pair { -48000.5, false },
                                           std::pair { std::nan (""), false } })
    {
        const auto payload = laneLagPayload (value);
        EXPECT_EQ (protocol::parseLaneLag (bytes (payload), payload.size(), 48000.0).has_value(), accepted) << value;
    }

    // Seven bytes cannot hold the double.
    EXPECT_FALSE (protocol::parseLaneLag (bytes (laneLagPayload (10.0)), 7, 48000.0).has_value());
}

TEST (LinkProtocol, GoodbyeAndFileChunkLayouts)
{
    // A goodbye is one code byte followed by its text. An empty payload has no code and is
    // refused.
    const std::string bye ("\x01Not now", 8);
    const auto g = protocol::parseGoodbye (bytes (bye), bye.size());
    ASSERT_TRUE (g.has_value());
    EXPECT_EQ (g->code, 1);
    EXPECT_EQ (g->text, "Not now");
    EXPECT_FALSE (protocol::parseGoodbye (nullptr, 0).has_value());

    // Chunk layout: an id length byte (here 2), the id, a kind byte (1 means MIDI), a
    // little-endian 32-bit offset, then the data to the end.
    std::string chunk ("\x02"
                       "a1\x01",
                       4);
    putU32 (chunk, 4096);
    chunk += "DATA";
    const auto c = protocol::parseFileChunk (bytes (chunk), chunk.size());
    ASSERT_TRUE (c.has_value());
    EXPECT_EQ (c->id, "a1");
    EXPECT_TRUE (c->midi);
    EXPECT_EQ (c->offset, 4096u);
    EXPECT_EQ (std::string (reinterpret_cast<const char*> (c->data), c->size), "DATA");

    chunk[3] = 7; // any kind but 1 is audio
    EXPECT_FALSE (protocol::parseFileChunk (bytes (chunk), chunk.size())->midi);

    // An id length that runs past the payload.
    const std::string overlong ("\x09"
                                "abc\x00\x00\x00\x00\x00",
                                9);
    // The id length of 9 claims nine id bytes, but only eight follow it.
    EXPECT_FALSE (protocol::parseFileChunk (bytes (overlong), overlong.size()).has_value());
}

TEST (LinkProtocol, RequestsToThePhone)
{
    // The id is embedded as a JSON string with any quote escaped, and the boolean chooses mid over
    // wav.
    EXPECT_EQ (protocol::fetchRequestPayload ("a1", false), R"({"id": "a1", "kind": "wav"})");
    EXPECT_EQ (protocol::fetchRequestPayload ("x\"y", true), R"({"id": "x\"y", "kind": "mid"})");

    const std::string midi = std::string ("MThd\0\0\0\x06\0\0\0\x01\0\x60", 14);
    // The upload is a one-byte name length, the name, then the file bytes unchanged. Groove.mid is
    // ten bytes, hence the leading 0x0A.
    const auto upload = protocol::midiUploadPayload ("Groove.mid", midi);
    ASSERT_TRUE (upload.has_value());
    EXPECT_EQ (*upload, std::string ("\x0AGroove.mid") + midi);

    // 200 two-byte characters: cut to 127 of them (254 bytes), under 256.
    const auto longName = juce::String::repeatedString (juce::String::fromUTF8 ("\xC3\xBC"), 200) + ".mid";
    // The cut also drops the .mid ending, which lies beyond the 254th byte.
    const auto cut = protocol::midiUploadPayload (longName, midi);
    ASSERT_TRUE (cut.has_value());
    EXPECT_EQ (static_cast<uint8_t> ((*cut)[0]), 254);
    EXPECT_EQ (cut->substr (1 + 254), midi);

    // File bytes shorter than this 14-byte header, or not starting with MThd, give no payload.
    EXPECT_FALSE (protocol::midiUploadPayload ("a.mid", midi.substr (0, 13)).has_value());
    EXPECT_FALSE (protocol::midiUploadPayload ("a.mid", "RIFF" + midi.substr (4)).has_value());

    TransportState t;
    t.playing = true;
    t.beatsPerBar = 99;
    t.tempo = 128.0;
    t.beat = 3.25;
    t.stamp = 42;
    // Playing plus the true argument give flags 3, and 99 beats per bar is clamped to 32. With
    // both off and 0 beats per bar, the flags are 0 and the count rises to 1.
    EXPECT_EQ (protocol::dawTransportPayload (t, true), transportPayload (3, 32, 128.0, 3.25, 42));
    t.beatsPerBar = 0;
    t.playing = false;
    EXPECT_EQ (protocol::dawTransportPayload (t, false), transportPayload (0, 1, 128.0, 3.25, 42));
}

TEST (LinkProtocol, MalformedTextNeverReadsPastItsBytes)
{
    // Lead bytes that promise more continuation bytes than remain, overlong forms and
    // surrogates each become one replacement character.
    for (const auto& [input, expected] : { std::pair<std::string, std::string> { "ok\xF0\x9F", "ok\xEF\xBF\xBD\xEF\xBF\xBD" },
                                           std::pair<std::string, std::string> { "\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD" },
                                           std::pair<std::string, std::string> { "\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD" },
                                           std::pair<std::string, std::string> { "\xE2\x82\xAC", "\xE2\x82\xAC" } })
    {
        // Decoding is bounded by the given length, so the truncated four-byte lead at the end of
        // the first input is never followed past the string.
        EXPECT_EQ (protocol::textFromBytes (bytes (input), input.size()).toStdString(), expected);
    }
}
