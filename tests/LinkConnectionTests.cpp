/*
 * Tests a Connection reading framed messages from a scripted phone over loopback TCP. Each
 * LinkSession holds a StreamBuffer, a Connection that writes into it, and a ScriptedPhone that
 * accepts the connection and sends raw bytes. A test opens a session (Hello read, Welcome
 * optionally answered) and sends frames. It then calls settle, whose marker Audio frame shows that
 * everything sent earlier has been handled, and checks the stream's samples, stamps and counters
 * and the connection's state and status text. Table tests build a fresh session per case, fixture
 * tests reopen one session to see what carries over, and the last tests feed handleFrame directly
 * without a socket.
 */
#include "link/Connection.h"
#include "tests/LinkTestPeer.h"

#include <gtest/gtest.h>

#include <netinet/tcp.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <random>
#include <regex>

using namespace mvxbridge;
using namespace linktest;

namespace
{
// The pointer points into the string's own storage, so it is valid only while that string lives
// unchanged; callers pass it with payload.size().
const uint8_t* bytes (const std::string& s) { return reinterpret_cast<const uint8_t*> (s.data()); }

// Stamp of the zero-frame Audio that settle sends; when lastStamp returns it, every earlier byte
// has been read.
constexpr uint64_t sentinelStamp = 0x5E571E1;

// stampTimes is read as a ring of numStamps slots holding the count-th stamp at (count - 1) %
// numStamps, so with count 5 the newest sits in slot 4 modulo the size; 0 means nothing recorded.
uint64_t lastStamp (const StreamBuffer& stream)
{
    const auto count = stream.stampCount.load();
    return count == 0 ? 0 : stream.stampTimes[(count - 1) % StreamBuffer::numStamps].load();
}

// Copies the text while holding stateLock, so a concurrent update of statusText cannot be read
// half-written.
juce::String statusOf (const Connection& c)
{
    const std::lock_guard lock (c.stateLock);
    return c.statusText;
}

juce::String displayNameOf (const Connection& c)
{
    const std::lock_guard lock (c.stateLock);
    return c.displayName;
}

// A connection to a scripted phone on loopback.
struct LinkSession
{
    // Declared before connection, which takes its address: members are built in this order and
    // destroyed in reverse, so the connection never outlives the stream.
    StreamBuffer stream;
    Connection connection { &stream };
    ScriptedPhone phone;

    // "Desk phone" is the display name until a Welcome supplies one, as
    // BytesLeftUnreadWhenASessionEndsNeverReachTheNext expects.
    Phone target() const { return Phone { "Desk phone", "127.0.0.1", phone.port(), -1 }; }

    // Connects, accepts and reads the Hello; optionally answers it with a 12-channel Welcome.
    void open (bool welcome = true)
    {
        connection.connect (target());
        ASSERT_TRUE (phone.accept());
        // The first frame from the connection must be the Hello, type 10; a missing or other frame
        // ends open with a failed assertion.
        const auto hello = phone.readFrame();
        ASSERT_TRUE (hello.has_value());
        ASSERT_EQ (hello->type, 10);
        if (welcome)
        {
            // Welcome is type 1: 48 kHz, 12 channels, name "Pixel"; waiting for Connected keeps
            // later frames from racing the state change.
            phone.send (frame (1, welcomePayload (48000.0, 12, "Pixel")));
            ASSERT_TRUE (waitFor ([this]
                                  { return connection.state.load() == Connection::Connected; }));
        }
    }

    // Sends a zero-frame Audio with the sentinel stamp and waits until it was read or the
    // session ended: everything sent before it has then been acted on.
    void settle()
    {
        // A zero-frame Audio still records its stamp (see the FrameRules case for stamp 77), which
        // makes it a marker. Failed also ends the wait, so cases that end the session do not time
        // out, and 5000 ms covers floods of large frames.
        phone.send (frame (2, audioPayload (sentinelStamp, 0, {})));
        ASSERT_TRUE (waitFor ([this]
                              { return connection.state.load() == Connection::Failed || lastStamp (stream) == sentinelStamp; },
                              5000));
    }
};

struct LinkFixture : ::testing::Test, LinkSession
{
};
} // namespace

//==============================================================================
TEST (LinkConnection, FrameRules)
{
    // welcomeFirst decides whether open answers the Hello; endsSession selects the state and
    // status checks; check runs after settle.
    struct Case
    {
        const char* what;
        std::string bytes;
        bool welcomeFirst;
        bool endsSession;
        std::function<void (LinkSession&)> check;
    };

    const auto none = [] (LinkSession&) {};
    // The count field says 5 but only two 12-byte notes follow (8-byte stamp, then lane, status,
    // data1, data2), so 2 + 24 = 26 bytes; the case expects exactly the 2 notes that fit.
    std::string notes;
    putU16 (notes, 5);
    for (int i = 0; i < 2; ++i)
    {
        putU64 (notes, 1000 + static_cast<uint64_t> (i));
        notes += std::string ("\x01\x90\x3C\x64", 4);
    }

    // Limits as the cases expect them: channels are held to 1..12, beatsPerBar 200 becomes 32, a
    // 10-byte Welcome or 11-byte Audio is ignored while an 11-byte Welcome connects, a stamp of 0
    // is not recorded, and Audio claiming 2 frames of 12 channels (24 samples) but carrying 23
    // ends the session. The hand-built 9-byte header has a length above the 4194304 cap of the
    // case before and no payload. A LaneLag just above the rate yields 1500, not the reported
    // value.
    const Case cases[] = {
        { "wrong fourth magic byte", frame (9, "", "MVXC"), true, true, none },
        { "length at the cap is read", frame (9, std::string (4194304, 'x')), true, false, none },
        { "length above the cap", std::string ("MVXB\x09\x01\x00\x40\x00", 9), true, true, none },
        { "unknown and to-phone types are skipped", frame (0, "zz") + frame (12, "") + frame (255, "abc"), true, false, none },
        { "Welcome channels 0", frame (1, welcomePayload (48000.0, 0, "Pixel")), false, false, [] (LinkSession& f)
          { EXPECT_EQ (f.stream.channels.load(), 1); } },
        { "Welcome channels 40", frame (1, welcomePayload (44100.0, 40, "Pixel")), false, false, [] (LinkSession& f)
          {
              EXPECT_EQ (f.stream.channels.load(), 12);
              EXPECT_EQ (f.stream.phoneRate.load(), 44100.0);
              EXPECT_EQ (f.connection.state.load(), Connection::Connected);
              EXPECT_EQ (displayNameOf (f.connection), "Pixel");
          } },
        { "11-byte Welcome", frame (1, welcomePayload (48000.0, 2, "")), false, false, [] (LinkSession& f)
          {
              EXPECT_EQ (f.connection.state.load(), Connection::Connected);
              EXPECT_EQ (displayNameOf (f.connection), "");
          } },
        { "Welcome with a NaN rate keeps the rate", frame (1, welcomePayload (std::nan (""), 2, "Pixel")), false, false, [] (LinkSession& f)
          { EXPECT_EQ (f.stream.phoneRate.load(), 48000.0); } },
        { "10-byte Welcome is ignored", frame (1, std::string (10, '\0')), false, false, [] (LinkSession& f)
          { EXPECT_EQ (f.connection.state.load(), Connection::Connecting); } },
        { "Audio of 0 frames records its stamp", frame (2, audioPayload (77, 0, {})), true, false, [] (LinkSession& f)
          {
              EXPECT_EQ (f.stream.written.load(), 0);
              ASSERT_EQ (f.stream.stampCount.load(), 2);
              EXPECT_EQ (f.stream.stampTimes[0].load(), 77u);
              EXPECT_EQ (f.stream.stampFrames[0].load(), 0);
          } },
        { "11-byte Audio is ignored", frame (2, std::string (11, '\x01')), true, false, [] (LinkSession& f)
          {
              EXPECT_EQ (f.stream.written.load(), 0);
              EXPECT_EQ (f.stream.stampCount.load(), 1);
          } },
        { "Audio with more samples than bytes", frame (2, audioPayload (5, 2, std::vector<float> (23, 0.5f))), true, true, [] (LinkSession& f)
          { EXPECT_EQ (f.stream.written.load(), 0); } },
        { "Audio frames land in the ring", frame (2, audioPayload (0, 2, std::vector<float> (24, 0.25f))), true, false, [] (LinkSession& f)
          {
              EXPECT_EQ (f.stream.written.load(), 2);
              EXPECT_EQ (f.stream.samples[23], 0.25f);
              EXPECT_EQ (f.stream.stampCount.load(), 1); // stamp 0: none recorded
          } },
        { "PhoneTransport with tempo 0 is ignored", frame (18, transportPayload (1, 4, 0.0, 1.0, 9)), true, false, [] (LinkSession& f)
          {
              EXPECT_EQ (f.connection.lastTransportMs.load(), 0u);
              EXPECT_EQ (f.connection.transportSeq.load(), 0);
          } },
        { "PhoneTransport with a NaN beat is ignored", frame (18, transportPayload (1, 4, 120.0, std::nan (""), 9)), true, false, [] (LinkSession& f)
          { EXPECT_EQ (f.connection.lastTransportMs.load(), 0u); } },
        { "PhoneTransport beatsPerBar 200", frame (18, transportPayload (3, 200, 96.0, 2.5, 9)), true, false, [] (LinkSession& f)
          {
              const auto t = f.connection.readPhoneTransport();
              ASSERT_TRUE (t.has_value());
              EXPECT_EQ (t->beatsPerBar, 32);
              EXPECT_TRUE (t->playing);
              EXPECT_EQ (t->tempo, 96.0);
              EXPECT_EQ (t->beat, 2.5);
              EXPECT_EQ (t->stamp, 9u);
              EXPECT_NE (f.connection.lastTransportMs.load(), 0u);
              EXPECT_EQ (f.connection.transportSeq.load(), 2);
          } },
        { "PhoneNotes count 5 in 26 bytes", frame (19, notes), true, false, [] (LinkSession& f)
          {
              std::vector<PhoneNote> got;
              f.connection.readPhoneNotes ([&] (const PhoneNote& n)
                                           { got.push_back (n); });
              ASSERT_EQ (got.size(), 2u);
              EXPECT_EQ (got[1].stamp, 1001u);
              EXPECT_EQ (got[1].lane, 1);
              EXPECT_EQ (got[1].status, 0x90);
              EXPECT_EQ (got[1].data1, 0x3C);
              EXPECT_EQ (got[1].data2, 0x64);
          } },
        { "LaneLag equal to the rate", frame (20, laneLagPayload (48000.0)), true, false, [] (LinkSession& f)
          { EXPECT_EQ (f.stream.laneLag.load(), 48000.0); } },
        { "LaneLag above the rate", frame (20, laneLagPayload (48000.001)), true, false, [] (LinkSession& f)
          { EXPECT_EQ (f.stream.laneLag.load(), 1500.0); } },
        { "empty Goodbye is ignored", frame (3, ""), true, false, [] (LinkSession& f)
          { EXPECT_EQ (f.connection.state.load(), Connection::Connected); } },
    };

    // Each case builds its own LinkSession, so nothing one case leaves behind reaches the next;
    // SCOPED_TRACE labels any failure with the case.
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        LinkSession f;
        f.open (c.welcomeFirst);
        f.phone.send (c.bytes);
        f.settle();

        if (c.endsSession)
        {
            // A session that ends on bad input reports itself lost, naming the phone from the
            // Welcome ("Pixel").
            EXPECT_EQ (f.connection.state.load(), Connection::Failed);
            EXPECT_EQ (statusOf (f.connection), "Lost the connection to Pixel");
        }
        else
        {
            EXPECT_NE (f.connection.state.load(), Connection::Failed);
            EXPECT_EQ (statusOf (f.connection), "");
        }

        c.check (f);
    }
}

TEST_F (LinkFixture, SecondSessionRestartsTheStreamBeforeItsFirstAudio)
{
    open();
    phone.send (frame (2, audioPayload (111, 3, std::vector<float> (36, 1.0f))));
    ASSERT_TRUE (waitFor ([this]
                          { return stream.written.load() == 3; }));
    // Captured before the reopen so the next checks can prove the stream restarted once and the
    // session count grew by one.
    const auto firstEpoch = stream.epoch.load();
    const auto firstSessionCount = connection.sessionCount.load();

    // The second session: Hello read, nothing sent yet.
    open (false);
    // The epoch moving is what shows the stream was reset; written and stampCount must already be
    // 0 before any Audio of the new session.
    ASSERT_TRUE (waitFor ([&]
                          { return stream.epoch.load() == firstEpoch + 1; }));
    EXPECT_EQ (stream.written.load(), 0);
    EXPECT_EQ (stream.stampCount.load(), 0);
    EXPECT_EQ (connection.sessionCount.load(), firstSessionCount + 1);
    // The format of the earlier Welcome carries over.
    EXPECT_EQ (stream.channels.load(), 12);

    phone.send (frame (2, audioPayload (222, 2, std::vector<float> (24, 0.5f))));
    ASSERT_TRUE (waitFor ([this]
                          { return stream.written.load() == 2; }));
    // Stamps of the new session start again at slot 0 and frame 0 of the ring.
    EXPECT_EQ (stream.stampTimes[0].load(), 222u);
    EXPECT_EQ (stream.stampFrames[0].load(), 0);
}

TEST_F (LinkFixture, HostilePeersNeverBreakTheConnection)
{
    // Random bytes: the session ends as lost, never worse.
    std::mt19937 random (7);
    // Fixed seed 7 gives the same noise on every run; each round reopens the same connection after
    // it has failed.
    for (int round = 0; round < 5; ++round)
    {
        open();
        std::string noise (4096, '\0');
        for (auto& b : noise)
            b = static_cast<char> (random());
        phone.send (noise);
        ASSERT_TRUE (waitFor ([this]
                              { return connection.state.load() == Connection::Failed; }));
    }

    // A frame cut short by the peer's close.
    open();
    // Audio of 100 frames needs 9 + 12 + 4800 bytes; only 700 arrive before the close, so none of
    // its samples may reach the stream.
    phone.send (frame (2, audioPayload (1, 100, std::vector<float> (1200, 0.1f))).substr (0, 700));
    phone.closeConnection();
    ASSERT_TRUE (waitFor ([this]
                          { return connection.state.load() == Connection::Failed; }));
    EXPECT_EQ (stream.written.load(), 0);
    EXPECT_EQ (statusOf (connection), "Lost the connection to Pixel");

    // A peer that stops mid-frame keeps the session waiting; disconnect still ends it at once.
    open();
    // Here the peer keeps the socket open, so the reader waits mid-frame; disconnect must still
    // return within 500 ms and leave Idle with no status text.
    phone.send (frame (2, audioPayload (1, 100, std::vector<float> (1200, 0.1f))).substr (0, 700));
    const auto before = juce::Time::getMillisecondCounter();
    connection.disconnect();
    EXPECT_LT (juce::Time::getMillisecondCounter() - before, 500u);
    EXPECT_EQ (connection.state.load(), Connection::Idle);
    EXPECT_EQ (statusOf (connection), "");

    // A flood of the largest frames: read, skipped, and the session goes on.
    open();
    // 24 type-7 frames at the 4194304-byte cap, roughly 100 MB; every send must succeed, so the
    // reader keeps draining them.
    const auto big = frame (7, std::string (4194304, 's'));
    for (int i = 0; i < 24; ++i)
        ASSERT_TRUE (phone.send (big));
    settle();
    EXPECT_EQ (connection.state.load(), Connection::Connected);
    EXPECT_EQ (lastStamp (stream), sentinelStamp);
}

//==============================================================================
// The stream as the reader sees it: bytes that come in pieces of any size, several frames in
// one read or one frame in many, payloads larger than the receive buffer among small frames.
namespace
{
// Audio frames whose samples run on from frame to frame, and whose stamps lie 10 s apart so
// that the ring records every one: a byte lost, repeated or moved shows in both.
struct AudioScript
{
    std::string bytes;
    // Running total of Audio frames sent; it also sets the first sample index and stampFrames
    // entry of the next audio call.
    int64_t frames = 0;
    std::vector<uint64_t> stamps;
    std::vector<int64_t> stampFrames;

    // The value depends only on the sample's position in the whole script: index 5 gives 5/4096
    // and index 4093 wraps to 0, so a shifted byte changes the samples after it.
    static float sampleAt (int64_t index) { return static_cast<float> (index % 4093) / 4096.0f; }

    AudioScript& audio (uint32_t count)
    {
        // 12 interleaved samples per frame, numbered on from frames * 12 so each frame continues
        // where the last one ended.
        std::vector<float> samples (count * 12u);
        for (size_t i = 0; i < samples.size(); ++i)
            samples[i] = sampleAt (frames * 12 + static_cast<int64_t> (i));
        // The first stamp is 10'000'000'000 and the second 20'000'000'000; each is paired with the
        // frame count before it.
        const uint64_t stamp = (stamps.size() + 1) * 10'000'000'000ull;
        bytes += frame (2, audioPayload (stamp, count, samples));
        stamps.push_back (stamp);
        stampFrames.push_back (frames);
        frames += count;
        return *this;
    }

    // A frame the reader reads and skips.
    AudioScript& skipped (size_t payloadBytes)
    {
        // Type 7 frames carry no Audio, so they change neither frames nor stamps.
        bytes += frame (7, std::string (payloadBytes, 's'));
        return *this;
    }
};

// The last piece holds the remainder: 10 bytes cut every 4 gives pieces of 4, 4 and 2.
std::vector<std::string> cutEvery (const std::string& s, size_t size)
{
    std::vector<std::string> pieces;
    for (size_t at = 0; at < s.size(); at += size)
        pieces.push_back (s.substr (at, size));
    return pieces;
}
} // namespace

TEST (LinkConnection, FramesAreReadHoweverTheStreamCutsThem)
{
    constexpr size_t buffer = Connection::receiveCapacity;
    // Audio of this many frames has a payload just larger than the receive buffer.
    constexpr uint32_t largeFrames = static_cast<uint32_t> ((buffer - 12) / 48 + 1);
    static_assert (12 + 48 * largeFrames > buffer);

    struct Case
    {
        const char* what;
        AudioScript script;
        std::function<std::vector<std::string> (const std::string&)> cut;
        int pauseMs; // between pieces
    };

    const auto whole = [] (const std::string& s)
    { return std::vector<std::string> { s }; };
    // The first 4 bytes, then 12 more (the rest of the 9-byte header and 7 payload bytes), then
    // everything else.
    const auto headerApart = [] (const std::string& s)
    { return std::vector<std::string> { s.substr (0, 4), s.substr (4, 12), s.substr (16) }; };

    // The cut 9 + 12 + 48 + 9 is the whole one-frame Audio plus the 9-byte header of the large
    // frame, so the first piece ends right after that header.
    const Case cases[] = {
        { "two frames in one piece", AudioScript().audio (2).audio (3), whole, 0 },
        { "frames spread over pieces of one byte", AudioScript().audio (1).audio (2), [] (const std::string& s)
          { return cutEvery (s, 1); },
          1 },
        { "a header cut in two, then its payload, after long pauses", AudioScript().audio (2).audio (1), headerApart, 300 },
        { "frames lying across the buffer's end", AudioScript().audio (256).audio (256).audio (256).audio (256).audio (256).audio (256).audio (256), whole, 0 },
        { "a payload larger than the buffer between small frames in one piece", AudioScript().audio (1).audio (largeFrames).audio (2), whole, 0 },
        { "a payload larger than the buffer whose header ends a piece", AudioScript().audio (1).audio (largeFrames).audio (1), [] (const std::string& s)
          { return std::vector<std::string> { s.substr (0, 9 + 12 + 48 + 9), s.substr (9 + 12 + 48 + 9) }; },
          50 },
        { "payloads of exactly the buffer and one byte more", AudioScript().audio (1).skipped (buffer).audio (1).skipped (buffer + 1).audio (1), whole, 0 },
        { "large payloads in pieces of 1000 bytes", AudioScript().skipped (buffer * 2).audio (largeFrames).audio (3), [] (const std::string& s)
          { return cutEvery (s, 1000); },
          0 },
    };

    // A failed assertion ends one case, not the table.
    const auto check = [] (const Case& c)
    {
        LinkSession f;
        f.open();
        // TCP_NODELAY on the phone's socket stops small pieces being merged before sending, so the
        // reader really sees them apart.
        const int one = 1;
        ::setsockopt (f.phone.peer, IPPROTO_TCP, TCP_NODELAY, &one, sizeof (one));

        const auto pieces = c.cut (c.script.bytes);
        for (size_t i = 0; i < pieces.size(); ++i)
        {
            if (i > 0 && c.pauseMs > 0)
                std::this_thread::sleep_for (std::chrono::milliseconds (c.pauseMs));
            ASSERT_TRUE (f.phone.send (pieces[i]));
        }
        f.settle();

        EXPECT_EQ (f.connection.state.load(), Connection::Connected);
        // ASSERT, not EXPECT, so the sample loop below never reads past what was written.
        ASSERT_EQ (f.stream.written.load(), c.script.frames);
        int64_t wrong = 0;
        for (int64_t i = 0; i < c.script.frames * 12; ++i)
            wrong += f.stream.samples[static_cast<size_t> (i)] != AudioScript::sampleAt (i) ? 1 : 0;
        EXPECT_EQ (wrong, 0);

        // Every frame's stamp, in order, then the one that settled the session.
        ASSERT_EQ (f.stream.stampCount.load(), static_cast<int64_t> (c.script.stamps.size()) + 1);
        for (size_t i = 0; i < c.script.stamps.size(); ++i)
        {
            EXPECT_EQ (f.stream.stampTimes[i].load(), c.script.stamps[i]) << "frame " << i;
            EXPECT_EQ (f.stream.stampFrames[i].load(), c.script.stampFrames[i]) << "frame " << i;
        }
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        check (c);
    }
}

TEST_F (LinkFixture, BytesLeftUnreadWhenASessionEndsNeverReachTheNext)
{
    open();

    // The goodbye comes with more behind it in the same piece: a Welcome, Audio and the start
    // of another frame, which this session never takes.
    const auto stale = frame (1, welcomePayload (44100.0, 2, "Stale")) + frame (2, audioPayload (5, 1, { 0.5f, 0.5f }));
    // The literal is split so "\x02" stays one byte; written as one literal, the B of "Bye" would
    // be read as a further hex digit.
    phone.send (frame (3, "\x02"
                          "Bye")
                + stale + stale.substr (0, 5));
    ASSERT_TRUE (waitFor ([this]
                          { return connection.state.load() == Connection::Failed; }));
    // The Goodbye's text becomes the status instead of the generic lost message.
    EXPECT_EQ (statusOf (connection), "Bye");

    // The next phone has said nothing yet when everything it sent was read.
    open (false);
    settle();
    // The stale Welcome and Audio left in the earlier session's bytes must not apply here: still
    // Connecting, default name, only the marker stamp.
    EXPECT_EQ (connection.state.load(), Connection::Connecting);
    EXPECT_EQ (displayNameOf (connection), "Desk phone");
    EXPECT_EQ (stream.written.load(), 0);
    EXPECT_EQ (stream.stampCount.load(), 1);

    phone.send (frame (1, welcomePayload (48000.0, 12, "Pixel")));
    phone.send (frame (2, audioPayload (0, 1, std::vector<float> (12, 0.25f))));
    ASSERT_TRUE (waitFor ([this]
                          { return stream.written.load() == 1; }));
    EXPECT_EQ (connection.state.load(), Connection::Connected);
    EXPECT_EQ (displayNameOf (connection), "Pixel");
    EXPECT_EQ (stream.written.load(), 1);
    EXPECT_EQ (stream.samples[11], 0.25f);
}

//==============================================================================
// The dispatcher on its own, without a socket.
TEST_F (LinkFixture, NoteQueueHoldsAtMost8191WaitingNotes)
{
    // 1000 notes of 12 bytes after the 2-byte count, 12002 bytes; nine frames queue 9000 notes
    // against room for 8191.
    std::string payload;
    putU16 (payload, 1000);
    for (int i = 0; i < 1000; ++i)
    {
        putU64 (payload, static_cast<uint64_t> (i));
        payload += std::string ("\x00\x90\x24\x7F", 4);
    }

    // handleFrame reports success even when the queue is full and notes are dropped.
    for (int i = 0; i < 9; ++i)
        EXPECT_TRUE (connection.handleFrame (19, bytes (payload), payload.size()));

    uint64_t expected = 0;
    int order = 0;
    const int read = connection.readPhoneNotes ([&] (const PhoneNote& n)
                                                {
                                                    // Stamps cycle 0..999 in each frame, so expected %
                                                    // 1000 matches each kept note only if the oldest are
                                                    // kept in arrival order.
                                                    order += n.stamp == expected % 1000 ? 1 : 0;
                                                    ++expected; });
    EXPECT_EQ (read, 8191);
    EXPECT_EQ (order, 8191); // the oldest kept, in arrival order
}

TEST_F (LinkFixture, LaneLagReportsAreSmoothedWithinTwoSeconds)
{
    struct Case
    {
        int32_t apartMs;
        double expected;
    };

    // Reports less than 2000 ms apart are averaged (1000 and 2000 give 1500); at 2000 ms or more
    // the new report replaces the old.
    for (const auto& c : { Case { 1000, 1500.0 }, Case { 3000, 2000.0 }, Case { 1999, 1500.0 }, Case { 2000, 2000.0 } })
    {
        // With lagReportMs at 0 the first report is taken whole, as the next check expects.
        stream.lagReportMs.store (0);
        const auto first = laneLagPayload (1000.0);
        const auto second = laneLagPayload (2000.0);
        connection.handleFrame (20, bytes (first), first.size());
        EXPECT_EQ (stream.laneLag.load(), 1000.0);

        // As if the first report had come that much earlier.
        stream.lagReportMs.store (stream.lagReportMs.load() - c.apartMs);
        connection.handleFrame (20, bytes (second), second.size());
        EXPECT_EQ (stream.laneLag.load(), c.expected) << c.apartMs << " ms apart";
    }
}

TEST_F (LinkFixture, LaneLagDebugLineOnlyWhenAskedFor)
{
    const auto captureStderr = [this] (bool debug)
    {
        // Only the variable's presence matters; it is set to an empty value.
        if (debug)
            ::setenv ("MVX_BRIDGE_DEBUG", "", 1);
        else
            ::unsetenv ("MVX_BRIDGE_DEBUG");

        // Flushing before and after swapping descriptor 2 keeps earlier buffered output out of the
        // capture and pushes the new line into the file before stderr is restored.
        std::fflush (stderr);
        FILE* file = std::tmpfile();
        // The saved descriptor restores the real stderr after the capture.
        const int saved = ::dup (2);
        ::dup2 (::fileno (file), 2);

        stream.lagReportMs.store (0);
        stream.laneLag.store (0.0);
        const auto payload = laneLagPayload (1234.4);
        connection.handleFrame (20, bytes (payload), payload.size());

        std::fflush (stderr);
        ::dup2 (saved, 2);
        ::close (saved);
        ::unsetenv ("MVX_BRIDGE_DEBUG");

        // Reads at most 256 bytes; the debug line is far shorter.
        std::string text (256, '\0');
        std::rewind (file);
        text.resize (std::fread (text.data(), 1, text.size(), file));
        std::fclose (file);
        return text;
    };

    EXPECT_EQ (captureStderr (false), "");
    const auto line = captureStderr (true);
    // An H:MM:SS time with hours 0 to 23, then the report, with 1234.4 shown as 1234 both as
    // received and as used.
    EXPECT_TRUE (std::regex_match (line, std::regex ("([1-9]|1[0-9]|2[0-3]|0):[0-5][0-9]:[0-5][0-9] lane lag from the phone 1234 frames \\(using 1234\\)\n"))) << line;
}
