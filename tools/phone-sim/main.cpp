// phone-sim: a stand-in for the Moravex phone app. It listens on loopback, answers a Hello
// with a Welcome and streams a synthesized groove in real time, logging every frame the
// plug-in sends as one JSON line.

#include "Announce.h"
#include "Library.h"
#include "Sync.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fstream>
#include <iterator>
#include <limits>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace
{
using Clock = std::chrono::steady_clock;

constexpr uint8_t welcomeType = 1, audioType = 2, goodbyeType = 3;
// Frames that claim a longer payload end the session (4 MiB).
constexpr uint32_t maxPayload = 4194304;
constexpr int numLanes = 5;

// Set by the signal handler and checked by every wait loop, so the program winds down within one
// poll period.
std::atomic<bool> stopRequested { false };

struct Options
{
    int port = 47801;
    std::string portFile;
    std::string name = "Phone Sim";
    double rate = 48000.0;
    int channels = 12;
    int laneLag = 1500;
    int framesPerPacket = 256;
    double jitterMs = 0.0;
    double driftPpm = 0.0;
    // For every *After option, a negative value means the fault never happens.
    double goodbyeAfter = -1.0;
    int goodbyeCode = 0;
    std::string goodbyeText = "The phone ended the session";
    double closeAfter = -1.0;
    std::string logPath;
    int sessions = 0; // 0: serve sessions until stopped
    // Seeds the Library as given; each session's jitter uses seed plus the session number, so runs
    // repeat while sessions differ.
    unsigned seed = 1;
    bool announce = true;
    // Faults of a real phone and network.
    double stallAfter = -1.0; // stop reading and sending, the socket kept open
    double stallFor = -1.0; // back after that long: the stalled session is dropped, new ones taken
    double deafAfter = -1.0; // stop reading, keep streaming
    bool welcome = true; // false: accept, read, never answer Hello
    bool badSamples = false; // NaN, infinities and huge values in the audio
    std::string extraFrame; // bytes sent once right after Welcome
    int receiveBuffer = 0; // SO_RCVBUF of the listening socket, 0: the system's
    LibraryOptions library;
    SyncOptions sync;
};

void usage()
{
    std::fprintf (stderr,
                  "usage: phone-sim [options]\n"
                  "  --port N               TCP port on 127.0.0.1 (0 picks a free one; default 47801)\n"
                  "  --port-file PATH       write the port number to PATH once listening\n"
                  "  --name TEXT            the phone's name in Welcome (default \"Phone Sim\")\n"
                  "  --rate HZ              sample rate (default 48000)\n"
                  "  --channels 2|12        channels per Audio frame (default 12)\n"
                  "  --lane-lag FRAMES      how far the lanes trail the mix (default 1500)\n"
                  "  --frames N             frames per Audio packet (default 256)\n"
                  "  --jitter MS            bursty delivery, heavy-tailed delays up to MS (default 0: off)\n"
                  "  --drift PPM            the phone's clock runs PPM fast against real time\n"
                  "  --goodbye-after S      send Goodbye S seconds into each session, then close\n"
                  "  --goodbye-code N       Goodbye code (default 0; 1 turns the session down)\n"
                  "  --goodbye-text TEXT    Goodbye text\n"
                  "  --close-after S        close the connection abruptly S seconds into each session\n"
                  "  --log PATH             append one JSON line per received frame to PATH\n"
                  "  --sessions N           exit after N sessions (default: run until stopped)\n"
                  "  --seed N               seed of the jitter generator\n"
                  "  --announce yes|no      announce the service over DNS-SD as _moravex._tcp (default yes)\n"
                  "faults:\n"
                  "  --stall-after S        S seconds into each session stop reading and sending; the socket stays open\n"
                  "  --stall-for S          the stall ends after S seconds: that session is dropped, new ones are taken\n"
                  "                         (default: it never ends)\n"
                  "  --deaf-after S         S seconds into each session stop reading; audio keeps coming\n"
                  "  --welcome yes|no       answer Hello with Welcome (default yes; no: accept and stay mute)\n"
                  "  --bad-samples yes|no   put NaN, infinities and 1e30 among the audio samples\n"
                  "  --send-frame PATH      send the bytes of PATH (any frame, hostile or not) once after Welcome\n"
                  "  --receive-buffer BYTES SO_RCVBUF of the listening socket (a small one fills quickly)\n");
    std::fputs (libraryUsage(), stderr);
    std::fputs (syncUsage(), stderr);
}

bool parseOptions (int argc, char** argv, Options& o)
{
    // Every option takes a value, so an option at the end without one fails the parse; stoi and
    // stod throw on non-numbers.
    for (int i = 1; i < argc; ++i)
    {
        const std::string arg = argv[i];
        if (i + 1 >= argc)
            return false;
        const std::string value = argv[++i];

        if (arg == "--port")
            o.port = std::stoi (value);
        else if (arg == "--port-file")
            o.portFile = value;
        else if (arg == "--name")
            o.name = value;
        else if (arg == "--rate")
            o.rate = std::stod (value);
        else if (arg == "--channels")
            o.channels = std::stoi (value);
        else if (arg == "--lane-lag")
            o.laneLag = std::stoi (value);
        else if (arg == "--frames")
            o.framesPerPacket = std::stoi (value);
        else if (arg == "--jitter")
            o.jitterMs = std::stod (value);
        else if (arg == "--drift")
            o.driftPpm = std::stod (value);
        else if (arg == "--goodbye-after")
            o.goodbyeAfter = std::stod (value);
        else if (arg == "--goodbye-code")
            o.goodbyeCode = std::stoi (value);
        else if (arg == "--goodbye-text")
            o.goodbyeText = value;
        else if (arg == "--close-after")
            o.closeAfter = std::stod (value);
        else if (arg == "--log")
            o.logPath = value;
        else if (arg == "--sessions")
            o.sessions = std::stoi (value);
        else if (arg == "--seed")
            o.seed = static_cast<unsigned> (std::stoul (value));
        else if (arg == "--announce")
            o.announce = value != "no";
        else if (arg == "--stall-after")
            o.stallAfter = std::stod (value);
        else if (arg == "--stall-for")
            o.stallFor = std::stod (value);
        else if (arg == "--deaf-after")
            o.deafAfter = std::stod (value);
        else if (arg == "--welcome")
            o.welcome = value != "no";
        else if (arg == "--bad-samples")
            o.badSamples = value == "yes";
        else if (arg == "--receive-buffer")
            o.receiveBuffer = std::stoi (value);
        else if (arg == "--send-frame")
        {
            std::ifstream in (value, std::ios::binary);
            if (! in)
                return false;
            o.extraFrame.assign (std::istreambuf_iterator<char> (in), std::istreambuf_iterator<char>());
        }
        else if (parseLibraryOption (arg, value, o.library))
            continue;
        else if (parseSyncOption (arg, value, o.sync))
            continue;
        else
            return false;
    }

    // Ranges checked after all options are read: 2 or 12 channels, 8000 to 192000 Hz, 1 to 8192
    // frames per packet, lag not negative and a valid port.
    return (o.channels == 2 || o.channels == 12) && o.rate >= 8000.0 && o.rate <= 192000.0
           && o.framesPerPacket > 0 && o.framesPerPacket <= 8192 && o.laneLag >= 0 && o.port >= 0 && o.port <= 65535;
}

//==============================================================================
void putU32 (std::string& s, uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        s += static_cast<char> (v >> (8 * i));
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

void putF32 (std::string& s, float v)
{
    uint32_t bits;
    std::memcpy (&bits, &v, sizeof (bits));
    putU32 (s, bits);
}

std::string frame (uint8_t type, const std::string& payload)
{
    std::string f = "MVXB";
    f += static_cast<char> (type);
    putU32 (f, static_cast<uint32_t> (payload.size()));
    return f + payload;
}

bool sendAll (int fd, const std::string& bytes)
{
    size_t done = 0;
    while (done < bytes.size())
    {
        // MSG_NOSIGNAL turns a closed peer into an error instead of SIGPIPE. A partial send loops
        // for the rest, an interrupted one retries, and zero bytes counts as failure.
        const auto n = ::send (fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        done += static_cast<size_t> (n);
    }
    return true;
}

//==============================================================================
// The groove: five lanes, each with its own pitch and rhythm, on the phone's transport
// (120 beats per minute until the DAW says otherwise). Lane signals are functions of the
// frame index, so any stretch can be rebuilt exactly.
struct Groove
{
    double rate;
    // Must point at the session's PhoneSync before lane is called.
    const PhoneSync* sync = nullptr;

    static constexpr double laneHz[numLanes] { 100.0, 220.0, 330.0, 550.0, 880.0 };

    void lane (int l, int64_t frame, float& left, float& right) const
    {
        // Frames before the stream are silent; the lagged lane copies read them during the first
        // laneLag frames.
        if (frame < 0)
        {
            left = right = 0.0f;
            return;
        }

        const double t = static_cast<double> (frame) / rate;
        double beat = 0.0, tempo = 120.0;
        int beatsPerBar = 4;
        const bool playing = sync->beatAt (frame, beat, tempo, beatsPerBar);
        const double beatLength = 60.0 / tempo;
        // Stopped: the rhythm lanes are quiet.
        const double sinceBeat = playing ? (beat - std::floor (beat)) * beatLength : 1.0e9;
        const double sinceBar = playing ? std::fmod (beat, static_cast<double> (beatsPerBar)) * beatLength : 1.0e9;
        const double phase = 2.0 * M_PI * laneHz[l] * t;
        double amp = 0.0;

        switch (l)
        {
            case 0:
                amp = 0.5 * std::exp (-8.0 * sinceBeat);
                break; // Drums: a thump each beat
            case 1:
                amp = 0.2;
                break; // Loops A: a steady tone
            case 2:
                amp = 0.15 * (0.6 + 0.4 * std::sin (M_PI * t));
                break; // Loops B: tremolo
            case 3:
                amp = sinceBar < 0.25 ? 0.3 : 0.0;
                break; // One Shots: a blip each bar
            default:
                amp = 0.05 * (0.5 + 0.5 * std::sin (0.5 * M_PI * t));
                break; // FX: a slow swell
        }

        left = static_cast<float> (amp * std::sin (phase));
        // The right channel's phase is shifted by π/4 against the left.
        right = static_cast<float> (amp * std::sin (phase + 0.25 * M_PI));
    }
};

//==============================================================================
std::string hex (const uint8_t* p, size_t n)
{
    static const char* digits = "0123456789abcdef";
    std::string s;
    for (size_t i = 0; i < n; ++i)
    {
        s += digits[p[i] >> 4];
        s += digits[p[i] & 15];
    }
    return s;
}

std::string jsonText (const uint8_t* p, size_t n)
{
    std::string s = "\"";
    for (size_t i = 0; i < n; ++i)
    {
        const auto c = p[i];
        if (c == '"' || c == '\\')
            s += '\\', s += static_cast<char> (c);
        else if (c < 0x20)
        {
            char buf[8];
            std::snprintf (buf, sizeof (buf), "\\u%04x", c);
            s += buf;
        }
        else
            s += static_cast<char> (c);
    }
    return s + "\"";
}

const char* typeName (uint8_t type)
{
    switch (type)
    {
        case 10:
            return "Hello";
        case 11:
            return "DawMidi";
        case 12:
            return "LibraryRequest";
        case 13:
            return "FetchRequest";
        case 14:
            return "SceneRequest";
        case 15:
            return "SceneLoad";
        case 16:
            return "MidiUpload";
        case 17:
            return "DawTransport";
        default:
            return "Unknown";
    }
}

//==============================================================================
class Session
{
public:
    // Each session builds its own transport and groove but shares the Library; clearing its outbox
    // drops answers meant for the previous connection.
    Session (int socket, const Options& options, int number, FILE* log, Library& phoneLibrary)
        : fd (socket), o (options), sessionNumber (number), logFile (log), library (phoneLibrary), groove { options.rate }, random (options.seed + static_cast<unsigned> (number)), sync (options.sync, options.rate, options.laneLag)
    {
        groove.sync = &sync;
        library.startSession();
    }

    void run()
    {
        start = Clock::now();

        while (! stopRequested)
        {
            const auto now = Clock::now();

            // Close, stall and Goodbye are checked before any sending, so once their time comes
            // nothing more goes out.
            if (o.closeAfter >= 0.0 && seconds (now - start) >= o.closeAfter)
                return;

            // Gone from the network without a word: the socket stays open, nothing moves.
            if (o.stallAfter >= 0.0 && seconds (now - start) >= o.stallAfter)
            {
                // The stall is timed from the moment it began. Returning lets main close the
                // socket and accept again.
                while (! stopRequested && (o.stallFor < 0.0 || seconds (Clock::now() - now) < o.stallFor))
                    std::this_thread::sleep_for (std::chrono::milliseconds (50));
                return;
            }

            if (o.goodbyeAfter >= 0.0 && seconds (now - start) >= o.goodbyeAfter)
            {
                std::string payload;
                payload += static_cast<char> (o.goodbyeCode);
                payload += o.goodbyeText;
                sendAll (fd, frame (goodbyeType, payload));
                ::shutdown (fd, SHUT_WR);
                return;
            }

            // Audio goes first; library answers only get the time left before the next packet is
            // due, or 50 ms while not streaming.
            if (streaming && ! deliverDuePackets (now))
                return;

            // Library answers fill the time until the next Audio packet is due.
            if (! library.sendUntil (fd, streaming ? nextDelivery() : Clock::now() + std::chrono::milliseconds (50)))
                return;

            // Deaf: the socket is never read, so the plug-in's data piles up in the receive buffer
            // while audio keeps going.
            if (o.deafAfter >= 0.0 && seconds (Clock::now() - start) >= o.deafAfter)
            {
                std::this_thread::sleep_for (std::chrono::milliseconds (millisecondsToNextEvent()));
                continue;
            }

            pollfd p { fd, POLLIN, 0 };
            if (::poll (&p, 1, millisecondsToNextEvent()) > 0 && ! receive())
                return;
        }
    }

private:
    static double seconds (Clock::duration d) { return std::chrono::duration<double> (d).count(); }

    int millisecondsToNextEvent() const
    {
        // Zero when answers are queued, so the loop comes straight back to send them.
        double wait = library.hasPending() ? 0.0 : 0.05;
        const double elapsed = seconds (Clock::now() - start);
        if (streaming)
            wait = std::min (wait, seconds (nextDelivery() - Clock::now()));
        if (o.closeAfter >= 0.0)
            wait = std::min (wait, o.closeAfter - elapsed);
        if (o.goodbyeAfter >= 0.0)
            wait = std::min (wait, o.goodbyeAfter - elapsed);
        if (o.stallAfter >= 0.0)
            wait = std::min (wait, o.stallAfter - elapsed);
        // Past deadlines clamp to 0, and rounding up avoids waking early: 2.3 ms to the next
        // packet gives 3.
        return std::max (0, static_cast<int> (std::ceil (wait * 1000.0)));
    }

    // Reads what arrived; false when the plug-in closed the connection or sent garbage.
    bool receive()
    {
        uint8_t buf[65536];
        const auto n = ::recv (fd, buf, sizeof (buf), 0);
        if (n <= 0)
            return n < 0 && errno == EINTR;

        inbox.insert (inbox.end(), buf, buf + n);

        // Bytes of an incomplete frame stay in the inbox until the rest arrives. Bad magic or an
        // oversized length ends the session.
        while (inbox.size() >= 9)
        {
            if (std::memcmp (inbox.data(), "MVXB", 4) != 0)
                return false;

            uint32_t length = 0;
            for (int i = 0; i < 4; ++i)
                length |= static_cast<uint32_t> (inbox[5 + static_cast<size_t> (i)]) << (8 * i);
            if (length > maxPayload)
                return false;
            if (inbox.size() < 9 + static_cast<size_t> (length))
                break;

            onFrame (inbox[4], inbox.data(), 9 + static_cast<size_t> (length));
            inbox.erase (inbox.begin(), inbox.begin() + 9 + length);
        }

        return true;
    }

    void onFrame (uint8_t type, const uint8_t* bytes, size_t size)
    {
        // The first mix frame not yet produced is where a DAW transport change takes effect. Sync
        // runs before logging because its fields end the log line.
        const auto syncFields = sync.onFrame (type, bytes + 9, size - 9, nextPacket * o.framesPerPacket);

        if (logFile != nullptr)
        {
            const size_t length = size - 9;
            // The logged payload is cut at 4096 bytes; "length" still gives the full size.
            const size_t shown = std::min<size_t> (length, 4096);
            std::string line = "{\"session\": " + std::to_string (sessionNumber)
                               + ", \"ms\": " + std::to_string (static_cast<long long> (seconds (Clock::now() - start) * 1000.0))
                               + ", \"type\": " + std::to_string (type)
                               + ", \"name\": \"" + typeName (type) + "\""
                               + ", \"length\": " + std::to_string (length)
                               + ", \"header\": \"" + hex (bytes, 9) + "\""
                               + ", \"payload\": \"" + hex (bytes + 9, shown) + "\"";
            // Hello, FetchRequest and SceneLoad also get their payload as text.
            if (type == 10 || type == 13 || type == 15)
                line += ", \"text\": " + jsonText (bytes + 9, shown);
            line += syncFields + "}\n";
            std::fputs (line.c_str(), logFile);
            std::fflush (logFile);
        }

        // A Hello while already streaming goes to the Library, like every other type; with Welcome
        // off, Hello is dropped.
        if (type == 10 && ! streaming && o.welcome)
            welcome();
        else if (type == 10 && ! o.welcome)
            return;
        else
            library.onFrame (type, bytes + 9, size - 9);
    }

    void welcome()
    {
        std::string payload;
        // Welcome payload: two zero bytes, the rate as a double, the channel count, then the name.
        payload += '\0';
        payload += '\0';
        putF64 (payload, o.rate);
        payload += static_cast<char> (o.channels);
        payload += o.name;
        sendAll (fd, frame (welcomeType, payload));

        streaming = true;
        streamStart = Clock::now();
        phoneClockStart = static_cast<uint64_t> (std::chrono::duration_cast<std::chrono::nanoseconds> (streamStart.time_since_epoch()).count()) + 1;
        lastDelivery = streamStart;
        // Audio stamps and note stamps share this origin, so both refer to the same phone clock.
        sync.start (phoneClockStart);

        if (! o.extraFrame.empty())
            sendAll (fd, o.extraFrame);
    }

    // When packet k is produced: the phone's clock runs driftPpm fast against ours.
    Clock::time_point producedAt (int64_t k) const
    {
        // Packet k is ready once its last frame exists. With 256 frames at 48000 Hz and no drift,
        // packet 0 is due at 5.333 ms; +100 ppm makes the rate 48004.8, so packets come slightly
        // sooner.
        const double s = static_cast<double> (k + 1) * o.framesPerPacket / (o.rate * (1.0 + o.driftPpm * 1.0e-6));
        return streamStart + std::chrono::duration_cast<Clock::duration> (std::chrono::duration<double> (s));
    }

    Clock::time_point nextDelivery() const
    {
        // Never before the previous delivery, so a late packet holds back the ones behind it.
        return std::max (lastDelivery, producedAt (nextPacket) + pendingDelay);
    }

    // A Pareto delay, mostly small with a long tail, capped at the jitter maximum. Later
    // packets can't overtake an earlier late one, so a late packet releases a burst.
    Clock::duration drawDelay()
    {
        if (o.jitterMs <= 0.0)
            return {};
        const double scale = o.jitterMs / 10.0;
        const double u = std::uniform_real_distribution<double> (1.0e-9, 1.0) (random);
        // Pareto with shape 1.5 and scale a tenth of the maximum, shifted to start at zero. With
        // 20 ms, u = 1 gives 0 and u = 0.125 gives 2 / 0.25 − 2 = 6 ms.
        const double ms = std::min (o.jitterMs, scale / std::pow (u, 1.0 / 1.5) - scale);
        return std::chrono::duration_cast<Clock::duration> (std::chrono::duration<double, std::milli> (ms));
    }

    bool deliverDuePackets (Clock::time_point now)
    {
        // Sends every packet whose time has come, so after a delay several go back to back, each
        // followed by its sync frames.
        while (nextDelivery() <= now)
        {
            lastDelivery = nextDelivery();
            if (! sendAll (fd, audioPacket (nextPacket)))
                return false;
            const auto syncFrames = sync.framesAfterPacket (nextPacket * o.framesPerPacket, o.framesPerPacket);
            if (! syncFrames.empty() && ! sendAll (fd, syncFrames))
                return false;
            ++nextPacket;
            // The delay applies to the next packet, not the one just sent.
            pendingDelay = drawDelay();
        }
        return true;
    }

    std::string audioPacket (int64_t k)
    {
        const int n = o.framesPerPacket;
        const int64_t first = k * n;
        // The stamp is the phone-clock time of the packet's first frame, as in PhoneSync::clockOf.
        const uint64_t stamp = phoneClockStart + static_cast<uint64_t> (std::llround (static_cast<double> (first) / o.rate * 1.0e9));

        std::string payload;
        // Payload: eight-byte stamp, four-byte frame count, then per frame the mix pair and, with
        // 12 channels, five lane pairs, all as floats.
        payload.reserve (12 + static_cast<size_t> (n * o.channels * 4));
        putU64 (payload, stamp);
        putU32 (payload, static_cast<uint32_t> (n));

        for (int64_t f = first; f < first + n; ++f)
        {
            float mixL = 0.0f, mixR = 0.0f;
            float lanes[2 * numLanes];

            for (int l = 0; l < numLanes; ++l)
            {
                float left, right;
                groove.lane (l, f, left, right);
                mixL += left;
                mixR += right;
                // The lane channels carry the same signals laneLag frames later than the mix.
                groove.lane (l, f - o.laneLag, lanes[2 * l], lanes[2 * l + 1]);
            }

            if (o.badSamples)
            {
                // Every value a broken audio engine could produce, a few frames apart.
                constexpr float poison[] { std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity(), -std::numeric_limits<float>::infinity(), 1.0e30f };
                // The mix's left channel gets every fourth frame and lane 0's left every sixth,
                // cycling the four values; frame 8 gets −infinity.
                if (f % 4 == 0)
                    mixL = poison[(f / 4) % 4];
                if (f % 6 == 0)
                    lanes[0] = poison[(f / 6) % 4];
            }

            putF32 (payload, mixL);
            putF32 (payload, mixR);
            if (o.channels == 12)
                for (float v : lanes)
                    putF32 (payload, v);
        }

        return frame (audioType, payload);
    }

    int fd;
    const Options& o;
    int sessionNumber;
    FILE* logFile;
    Library& library;
    Groove groove;
    std::mt19937 random;
    std::vector<uint8_t> inbox;
    Clock::time_point start, streamStart, lastDelivery;
    uint64_t phoneClockStart = 0;
    bool streaming = false;
    int64_t nextPacket = 0;
    Clock::duration pendingDelay {};
    PhoneSync sync;
};

void onSignal (int)
{
    stopRequested = true;
}
} // namespace

int main (int argc, char** argv)
{
    Options o;
    if (! parseOptions (argc, argv, o))
    {
        usage();
        // Exit code 2 for bad arguments, 1 when listening fails.
        return 2;
    }

    std::signal (SIGINT, onSignal);
    std::signal (SIGTERM, onSignal);
    std::signal (SIGPIPE, SIG_IGN);

    // Loopback only: the simulator never listens on a real network.
    const int listener = ::socket (AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int one = 1;
    ::setsockopt (listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof (one));
    if (o.receiveBuffer > 0)
        ::setsockopt (listener, SOL_SOCKET, SO_RCVBUF, &o.receiveBuffer, sizeof (o.receiveBuffer));
    sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl (INADDR_LOOPBACK);
    address.sin_port = htons (static_cast<uint16_t> (o.port));

    if (::bind (listener, reinterpret_cast<sockaddr*> (&address), sizeof (address)) != 0 || ::listen (listener, 4) != 0)
    {
        std::perror ("phone-sim: listen");
        return 1;
    }

    socklen_t length = sizeof (address);
    ::getsockname (listener, reinterpret_cast<sockaddr*> (&address), &length);
    // With --port 0 the system picks the port, so the actual number is read back.
    const int port = ntohs (address.sin_port);

    if (! o.portFile.empty())
    {
        // Written whole under a temporary name, so a reader never sees half a number.
        const std::string temporary = o.portFile + ".tmp";
        if (FILE* f = std::fopen (temporary.c_str(), "w"))
        {
            std::fprintf (f, "%d\n", port);
            std::fclose (f);
            std::rename (temporary.c_str(), o.portFile.c_str());
        }
    }

    std::printf ("phone-sim listening on 127.0.0.1:%d\n", port);
    std::fflush (stdout);

    std::unique_ptr<Announcement> announcement;
    if (o.announce)
        announcement = std::make_unique<Announcement> (o.name, port);

    FILE* log = o.logPath.empty() ? nullptr : std::fopen (o.logPath.c_str(), "a");
    // One Library for the whole run, so what sessions upload stays for the next.
    Library library (o.library, o.seed);

    for (int number = 1; ! stopRequested && (o.sessions == 0 || number <= o.sessions);)
    {
        pollfd p { listener, POLLIN, 0 };
        // The 200 ms timeout lets the loop see stopRequested even with no connection coming.
        if (::poll (&p, 1, 200) <= 0)
            continue;

        const int fd = ::accept4 (listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0)
            continue;

        ::setsockopt (fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof (one));
        // Sessions run one at a time on this thread; only accepted connections count toward
        // --sessions.
        Session (fd, o, number, log, library).run();
        ::close (fd);
        ++number;
    }

    if (log != nullptr)
        std::fclose (log);
    ::close (listener);
    return 0;
}
