#include "Connection.h"

#include "link/Usbmux.h"

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

namespace mvxbridge
{
namespace
{
    // A peer that closes the socket must not kill the host with SIGPIPE.
#ifdef MSG_NOSIGNAL
    constexpr int sendFlags = MSG_NOSIGNAL;
#else
    constexpr int sendFlags = 0;
#endif

    // Sends what the socket takes without waiting; the count sent, or -1 when the stream is broken.
    ssize_t sendSome (int descriptor, const uint8_t* data, size_t size)
    {
        size_t done = 0;
        while (done < size)
        {
            const auto sent = ::send (descriptor, data + done, size - done, sendFlags | MSG_DONTWAIT);
            if (sent < 0 && errno == EINTR)
                continue;
            if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
                break;
            if (sent <= 0)
                return -1;
            done += static_cast<size_t> (sent);
        }
        return static_cast<ssize_t> (done);
    }

    uint32_t millisecondsNow()
    {
        // 0 means "never" in the connection's time stamps.
        const auto now = juce::Time::getMillisecondCounter();
        return now == 0 ? 1 : now;
    }

    void writeLaneLagLine (double reported, double used)
    {
        const std::time_t now = std::time (nullptr);
        std::tm local {};
        localtime_r (&now, &local);
        std::fprintf (stderr, "%d:%02d:%02d lane lag from the phone %.0f frames (using %.0f)\n", local.tm_hour, local.tm_min, local.tm_sec, reported, used);
    }

    // JUCE's JSON parser recurses once per level of nesting: a payload of a few million
    // brackets would overflow the thread's stack. Real lists and announcements nest two
    // levels deep.
    constexpr int maxJsonDepth = 32;

    // The parser also adds up a number's whole part in a 64-bit integer, which more than 18
    // digits overflow, and its exponent in an int, which more than 9 digits overflow. Real
    // lists and announcements hold sizes and counts far shorter.
    constexpr int maxJsonWholeDigits = 18;
    constexpr int maxJsonExponentDigits = 9;

    // The deepest nesting the parser would reach in `text`, or -1 past maxJsonDepth or for a
    // number with more digits than the parser can add up. It reads the very
    // characters the parser reads and takes strings as the parser does: opened by either
    // quote, closed only by the same quote, a backslash taking the next character with it.
    // Whatever the parser would reject is cut short by its error before it nests further, so
    // counting beyond that point only errs on the safe side.
    int jsonDepth (const juce::String& text)
    {
        int depth = 0, deepest = 0, digits = 0, digitLimit = 0;
        juce::juce_wchar quote = 0, previous = 0, beforePrevious = 0;
        for (auto p = text.getCharPointer(); ! p.isEmpty();)
        {
            const auto c = p.getAndAdvance();
            if (quote == 0 && c >= '0' && c <= '9')
            {
                // A fraction's digits are read into a double, never added up.
                if (! (previous >= '0' && previous <= '9'))
                {
                    const bool exponentSign = (previous == '+' || previous == '-') && (beforePrevious == 'e' || beforePrevious == 'E');
                    if (previous == '.')
                        digitLimit = 0;
                    else if (previous == 'e' || previous == 'E' || exponentSign)
                        digitLimit = maxJsonExponentDigits;
                    else
                        digitLimit = maxJsonWholeDigits;
                    digits = 0;
                }
                if (digitLimit > 0 && ++digits > digitLimit)
                    return -1;
            }
            beforePrevious = previous;
            previous = c;
            if (quote != 0)
            {
                if (c == '\\')
                {
                    if (p.isEmpty())
                        break;
                    p.getAndAdvance();
                }
                else if (c == quote)
                    quote = 0;
            }
            else if (c == '"' || c == '\'')
                quote = c;
            else if (c == '[' || c == '{')
            {
                if (++depth > maxJsonDepth)
                    return -1;
                deepest = std::max (deepest, depth);
            }
            else if ((c == ']' || c == '}') && --depth < 0)
                return -1;
        }
        return deepest;
    }

    juce::var parseJson (const uint8_t* payload, size_t size)
    {
        const auto text = protocol::textFromBytes (payload, size);
        if (jsonDepth (text) < 0)
            return {};
        return juce::JSON::parse (text);
    }

    // One name lookup on a thread of its own, which a stop can walk away from. start() gives a
    // lookup that the caller ends with exactly one take() (once finished) or abandon().
#if defined(__SANITIZE_THREAD__)
#define MVX_LOOKUP_ON_OWN_THREAD 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define MVX_LOOKUP_ON_OWN_THREAD 1
#endif
#endif

#ifndef MVX_LOOKUP_ON_OWN_THREAD
    // The C library's asynchronous lookup: an abandoned one goes on in the library's own
    // thread, which runs none of this plug-in's code, so the plug-in may even be unloaded
    // while it ends.
    class NameLookup
    {
    public:
        static NameLookup* start (const std::string& host, int port)
        {
            reapAbandoned();
            auto lookup = std::unique_ptr<NameLookup> (new NameLookup (host, port));
            gaicb* list[] { &lookup->request };
            if (::getaddrinfo_a (GAI_NOWAIT, list, 1, nullptr) != 0)
                return nullptr;
            return lookup.release();
        }

        bool finished() { return ::gai_error (&request) != EAI_INPROGRESS; }

        addrinfo* take()
        {
            auto* result = ::gai_error (&request) == 0 ? request.ar_result : nullptr;
            delete this;
            return result;
        }

        void abandon()
        {
            const int cancelled = ::gai_cancel (&request);
            if (cancelled == EAI_ALLDONE)
            {
                if (auto* result = take())
                    ::freeaddrinfo (result);
                return;
            }
            // A lookup under way can't be cancelled and still writes into its request when it
            // ends: that small record is kept until it has, and freed by a later lookup.
            if (cancelled != EAI_NOTCANCELED)
            {
                delete this;
                return;
            }
            const std::lock_guard lock (abandonedLock());
            abandonedList().push_back (this);
        }

    private:
        // Never destroyed: a plug-in unloaded while a lookup runs must not free its record.
        static std::mutex& abandonedLock()
        {
            static auto* lock = new std::mutex();
            return *lock;
        }

        static std::vector<NameLookup*>& abandonedList()
        {
            static auto* list = new std::vector<NameLookup*>();
            return *list;
        }

        static void reapAbandoned()
        {
            const std::lock_guard lock (abandonedLock());
            auto& list = abandonedList();
            for (auto it = list.begin(); it != list.end();)
            {
                if ((*it)->finished())
                {
                    if (auto* result = (*it)->request.ar_result; result != nullptr && ::gai_error (&(*it)->request) == 0)
                        ::freeaddrinfo (result);
                    delete *it;
                    it = list.erase (it);
                }
                else
                {
                    ++it;
                }
            }
        }

        NameLookup (const std::string& h, int port)
            : host (h), service (std::to_string (port))
        {
            hints.ai_family = AF_UNSPEC;
            hints.ai_socktype = SOCK_STREAM;
            request.ar_name = host.c_str();
            request.ar_service = service.c_str();
            request.ar_request = &hints;
        }

        std::string host, service;
        addrinfo hints {};
        gaicb request {};
    };
#else
    // ThreadSanitizer can't follow the C library's own lookup threads (their allocations
    // crash it), so its builds look names up on a detached thread of ours instead.
    class NameLookup
    {
    public:
        static NameLookup* start (const std::string& host, int port)
        {
            auto* lookup = new NameLookup();
            std::thread ([lookup, host, service = std::to_string (port)]
                         {
                             juce::Thread::setCurrentThreadName ("Moravex lookup");
                             addrinfo hints {};
                             hints.ai_family = AF_UNSPEC;
                             hints.ai_socktype = SOCK_STREAM;
                             addrinfo* found = nullptr;
                             if (::getaddrinfo (host.c_str(), service.c_str(), &hints, &found) != 0)
                                 found = nullptr;
                             lookup->finish (found); })
                .detach();
            return lookup;
        }

        bool finished()
        {
            const std::lock_guard lock (mutex);
            return done;
        }

        addrinfo* take()
        {
            auto* found = result;
            delete this;
            return found;
        }

        void abandon()
        {
            {
                const std::lock_guard lock (mutex);
                if (! done)
                {
                    abandoned = true; // the lookup's thread frees everything when it ends
                    return;
                }
            }
            if (result != nullptr)
                ::freeaddrinfo (result);
            delete this;
        }

    private:
        void finish (addrinfo* found)
        {
            {
                const std::lock_guard lock (mutex);
                result = found;
                done = true;
                if (! abandoned)
                    return;
            }
            if (found != nullptr)
                ::freeaddrinfo (found);
            delete this;
        }

        std::mutex mutex;
        bool done = false, abandoned = false;
        addrinfo* result = nullptr;
    };
#endif

    std::string textOf (const juce::var& value)
    {
        return value.toString().toStdString();
    }

    // A JSON number outside int64's range must not reach the framework's integer cast.
    int64_t sizeOf (const juce::var& value)
    {
        if (value.isDouble())
        {
            const double d = value;
            return std::isfinite (d) && std::abs (d) < 9.0e18 ? static_cast<int64_t> (d) : 0;
        }
        return static_cast<juce::int64> (value);
    }
} // namespace

//==============================================================================
Connection::Connection (StreamBuffer* streamToFeed)
    : juce::Thread ("Moravex link")
    , stream (streamToFeed)
    , received (new uint8_t[receiveCapacity])
{
    jassert (stream != nullptr);
    wakeFd = ::eventfd (0, EFD_NONBLOCK | EFD_CLOEXEC);
}

Connection::~Connection()
{
    disconnect();
    transfers.stopWriter();
    if (wakeFd >= 0)
        ::close (wakeFd);
}

void Connection::connect (const Phone& phoneToConnect)
{
    disconnect();

    {
        const std::lock_guard lock (stateLock);
        target = phoneToConnect;
        displayName = juce::String::fromUTF8 (phoneToConnect.name.c_str());
        statusText = {};
    }

    state.store (Connecting);
    startThread (juce::Thread::Priority::high);
}

void Connection::disconnect()
{
    signalThreadShouldExit();
    wake();

    // Shutting the stream down wakes a blocked read at once; the thread sees the stop
    // request before it could write a failure text.
    const int old = fd.exchange (-1);
    if (old >= 0)
        ::shutdown (old, SHUT_RDWR);

    // Every wait of the session polls the wake-up above too (the name lookup, the connect,
    // reads, the USB daemon's replies in 100 ms steps) and no send ever blocks, so the thread
    // ends within milliseconds. It is never killed: a killed thread would leave the locks
    // and the stream ring in an unknown state.
    if (! waitForThreadToExit (stopWaitMs))
        waitForThreadToExit (-1);

    // A session that opened its stream after the exchange above published it only now.
    const int late = fd.exchange (-1);
    if (ownsFd)
    {
        if (old >= 0)
            closeDescriptor (old);
        if (late >= 0)
            closeDescriptor (late);
    }

    ownsFd = false;
    {
        const std::lock_guard lock (sendLock);
        outgoing.clear();
        outgoingOffset = 0;
        outgoingBytes = 0;
    }
    state.store (Idle);
}

void Connection::closeDescriptor (int descriptor)
{
    // Senders load `fd` under sendLock: once we hold it, nobody still sends on this
    // descriptor, so its number can't be reused under a sender's feet.
    const std::lock_guard lock (sendLock);
    ::close (descriptor);
}

void Connection::wake()
{
    const uint64_t one = 1;
    if (wakeFd >= 0)
        [[maybe_unused]]
        const auto written = ::write (wakeFd, &one, sizeof (one));
}

short Connection::waitFor (int descriptor, short events, int timeoutMs)
{
    pollfd p[2] { { wakeFd, POLLIN, 0 }, { descriptor, events, 0 } };
    const int r = ::poll (p, descriptor >= 0 ? 2 : 1, timeoutMs);
    if (r > 0 && (p[0].revents & POLLIN) != 0)
    {
        uint64_t count = 0;
        [[maybe_unused]] const auto got = ::read (wakeFd, &count, sizeof (count));
    }
    return r > 0 && descriptor >= 0 ? p[1].revents : 0;
}

Phone Connection::phone() const
{
    const std::lock_guard lock (stateLock);
    return target;
}

//==============================================================================
void Connection::fetch (const std::string& id, bool midi)
{
    if (state.load() != Connected)
        return;

    {
        const std::lock_guard lock (stateLock);
        for (auto* list : { &myLoops, &myMidi })
            for (auto& item : *list)
                if (item.id == id)
                    (midi ? item.midProgress : item.wavProgress) = 0.0f;
    }
    transfers.request (id, midi);

    sendMessage (MessageType::FetchRequest, protocol::fetchRequestPayload (juce::String::fromUTF8 (id.data(), static_cast<int> (id.size())), midi));
}

void Connection::setFetchFolder (const juce::File& folder)
{
    transfers.setFolder (folder);
}

juce::File Connection::getFetchFolder() const
{
    return transfers.getFolder();
}

juce::File Connection::defaultFetchFolder()
{
    return Transfers::defaultFolder();
}

//==============================================================================
bool Connection::sendMessage (uint8_t type, std::string_view payload)
{
    if (fd.load() < 0)
        return false;

    const auto frame = protocol::buildFrame (type, payload);
    return enqueue (reinterpret_cast<const uint8_t*> (frame.data()), frame.size(), type == static_cast<uint8_t> (MessageType::DawTransport));
}

bool Connection::sendMessage (MessageType type, std::string_view payload)
{
    return sendMessage (static_cast<uint8_t> (type), payload);
}

bool Connection::sendFrame (const void* frame, size_t size)
{
    return enqueue (static_cast<const uint8_t*> (frame), size, false);
}

bool Connection::enqueue (const uint8_t* data, size_t size, bool replaceable)
{
    // A session that has ended takes nothing more, even before disconnect() closes it.
    if (state.load() == Failed || state.load() == Refused)
        return false;

    const std::lock_guard lock (sendLock);
    const int descriptor = fd.load();
    if (descriptor < 0)
        return false;

    // Nothing waiting: the socket takes the frame now, or what it can of it.
    size_t done = 0;
    if (outgoing.empty())
    {
        const auto sent = sendSome (descriptor, data, size);
        if (sent < 0)
            return false; // a broken stream: the reader ends the session
        done = static_cast<size_t> (sent);
        if (done == size)
            return true;
        sendProgressMs = millisecondsNow();
    }
    else if (replaceable)
    {
        // The newest transport replaces one that hasn't started to go out.
        for (auto i = outgoing.rbegin(); i != outgoing.rend(); ++i)
            if (i->replaceable && ! (i == std::prev (outgoing.rend()) && outgoingOffset > 0))
            {
                outgoingBytes = outgoingBytes - i->bytes.size() + size;
                i->bytes.assign (reinterpret_cast<const char*> (data), size);
                return true;
            }
    }

    const size_t rest = size - done;
    if (done == 0 && outgoingBytes + rest > maxQueuedBytes)
        return false;

    // A frame begun on the wire must be finished, whatever the cap: anything else would
    // split it.
    outgoing.push_back ({ std::string (reinterpret_cast<const char*> (data) + done, rest), replaceable && done == 0 });
    outgoingBytes += rest;
    wake();
    return true;
}

bool Connection::flushQueue()
{
    const std::lock_guard lock (sendLock);
    const int descriptor = fd.load();
    if (descriptor < 0 || outgoing.empty())
        return true;

    while (! outgoing.empty())
    {
        auto& front = outgoing.front();
        const auto sent = sendSome (descriptor, reinterpret_cast<const uint8_t*> (front.bytes.data()) + outgoingOffset, front.bytes.size() - outgoingOffset);
        if (sent < 0)
            return true; // the reader sees the broken stream
        if (sent > 0)
            sendProgressMs = millisecondsNow();

        outgoingOffset += static_cast<size_t> (sent);
        outgoingBytes -= static_cast<size_t> (sent);
        if (outgoingOffset < front.bytes.size())
            break;
        outgoing.pop_front();
        outgoingOffset = 0;
    }

    return outgoing.empty() || millisecondsNow() - sendProgressMs < static_cast<uint32_t> (stalledSendMs);
}

//==============================================================================
std::optional<TransportState> Connection::readPhoneTransport() const
{
    for (int attempt = 0; attempt < 4; ++attempt)
    {
        const auto before = transportSeq.load (std::memory_order_acquire);
        if ((before & 1) != 0)
            continue;

        TransportState t;
        t.playing = phoneTransport.playing.load (std::memory_order_relaxed);
        t.beatsPerBar = phoneTransport.beatsPerBar.load (std::memory_order_relaxed);
        t.tempo = phoneTransport.tempo.load (std::memory_order_relaxed);
        t.beat = phoneTransport.beat.load (std::memory_order_relaxed);
        t.stamp = phoneTransport.stamp.load (std::memory_order_relaxed);

        std::atomic_thread_fence (std::memory_order_acquire);
        if (transportSeq.load (std::memory_order_relaxed) == before)
            return t;
    }

    return std::nullopt;
}

//==============================================================================
void Connection::run()
{
    // However the session ends, transfers it left unfinished end too: no chip waits for
    // chunks that can't come any more. Bytes it read but never took as frames are dropped,
    // never taken for the start of the next session's stream.
    struct EndSession
    {
        Connection& connection;
        ~EndSession()
        {
            connection.transfers.abandon();
            connection.dropReceived();
        }
    } endSession { *this };

    bool mustClose = false;
    const int descriptor = openStream (mustClose);

    if (descriptor < 0)
    {
        if (! threadShouldExit())
        {
            const std::lock_guard lock (stateLock);
            statusText = "Couldn't reach " + juce::String::fromUTF8 (target.name.c_str());
            state.store (Failed);
        }
        return;
    }

    ownsFd = mustClose;
    fd.store (descriptor);

    startSession();
    sendMessage (MessageType::Hello, protocol::helloPayload (juce::SystemStats::getComputerName()));

    while (! threadShouldExit())
        if (! receiveFrame())
            return;

    // The loop only falls through when asked to stop: no text then.
}

int Connection::openStream (bool& mustClose)
{
    // Every session's stream is opened here. A network phone gets a TCP socket; a USB
    // phone (usbDevice >= 0) needs its tunnel through the USB multiplexing daemon.
    Phone phoneToOpen;
    {
        const std::lock_guard lock (stateLock);
        phoneToOpen = target;
    }

    if (phoneToOpen.usbDevice >= 0)
    {
        const int tunnel = usbmux::connect (phoneToOpen.usbDevice, phoneToOpen.port);
        mustClose = tunnel >= 0;
        return tunnel;
    }

    mustClose = true;
    return openNetworkSocket (phoneToOpen.host, phoneToOpen.port);
}

int Connection::openNetworkSocket (const std::string& host, int port)
{
    if (port <= 0 || port > 65535 || host.empty())
        return -1;

    addrinfo* found = resolve (host, port);
    if (found == nullptr)
        return -1;

    const auto deadline = juce::Time::getMillisecondCounter() + static_cast<uint32_t> (connectTimeoutMs);
    int connected = -1;

    for (auto* a = found; a != nullptr && connected < 0 && ! threadShouldExit(); a = a->ai_next)
    {
        const int s = ::socket (a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
        if (s < 0)
            continue;

        // Connect without blocking so that a stop request ends the wait within one step.
        const int flags = ::fcntl (s, F_GETFL, 0);
        ::fcntl (s, F_SETFL, flags | O_NONBLOCK);

        bool ok = ::connect (s, a->ai_addr, a->ai_addrlen) == 0;

        if (! ok && errno == EINPROGRESS)
        {
            while (! threadShouldExit())
            {
                const auto now = juce::Time::getMillisecondCounter();
                const auto left = static_cast<int32_t> (deadline - now);
                if (left <= 0)
                    break;

                const auto events = waitFor (s, POLLOUT, std::min<int> (left, readWaitMs));
                if (events != 0)
                {
                    int error = 0;
                    socklen_t length = sizeof (error);
                    ok = ::getsockopt (s, SOL_SOCKET, SO_ERROR, &error, &length) == 0 && error == 0;
                    break;
                }
            }
        }

        if (ok && ! threadShouldExit())
        {
            ::fcntl (s, F_SETFL, flags);
            const int one = 1;
            ::setsockopt (s, IPPROTO_TCP, TCP_NODELAY, &one, sizeof (one));
            connected = s;
        }
        else
        {
            ::close (s);
        }
    }

    ::freeaddrinfo (found);
    return connected;
}

addrinfo* Connection::resolve (const std::string& host, int port)
{
    // A .local name whose phone has gone can keep the resolver busy for seconds. The lookup
    // runs on a thread of its own while this one keeps watching for a stop.
    auto* lookup = NameLookup::start (host, port);
    if (lookup == nullptr)
        return nullptr;

    const auto deadline = juce::Time::getMillisecondCounter() + static_cast<uint32_t> (connectTimeoutMs);
    while (! lookup->finished())
    {
        if (threadShouldExit() || static_cast<int32_t> (deadline - juce::Time::getMillisecondCounter()) <= 0)
        {
            lookup->abandon();
            return nullptr;
        }
        waitFor (-1, 0, 20);
    }

    return lookup->take();
}

void Connection::startSession()
{
    stream->startSession();
    sessionNotesStart.store (notesQueued, std::memory_order_relaxed);
    sessionCount.fetch_add (1);
    lastTransportMs.store (0);
    sessionStartMs = lastHeardMs = millisecondsNow();
    dropReceived();
}

void Connection::dropReceived()
{
    receivedStart = receivedEnd = 0;
}

bool Connection::receiveFrame()
{
    if (! fill (protocol::headerSize))
        return lostUnlessStopping();

    const auto parsed = protocol::parseHeader (received.get() + receivedStart);
    if (! parsed)
        return lostUnlessStopping();
    receivedStart += protocol::headerSize;

    const size_t length = parsed->length;
    const uint8_t* payload = nullptr;
    if (length <= receiveCapacity)
    {
        if (! fill (length))
            return lostUnlessStopping();
        payload = received.get() + receivedStart;
        receivedStart += length;
    }
    else
    {
        // Too large for the receive buffer: what it holds is the payload's start, and the
        // rest is read straight into the payload's own buffer.
        if (length > payloadCapacity)
        {
            payloadBuffer.reset (new uint8_t[length]);
            payloadCapacity = length;
        }

        const size_t early = receivedEnd - receivedStart;
        std::memcpy (payloadBuffer.get(), received.get() + receivedStart, early);
        dropReceived();
        if (! readExactly (payloadBuffer.get() + early, length - early))
            return lostUnlessStopping();
        payload = payloadBuffer.get();
    }

    if (! handleFrame (parsed->type, payload, length))
    {
        // Goodbye has already set its own state and text.
        if (state.load() != Refused && state.load() != Failed)
            return lostUnlessStopping();
        return false;
    }

    return true;
}

bool Connection::fill (size_t count)
{
    const size_t buffered = receivedEnd - receivedStart;
    if (buffered >= count)
        return true;

    // The part of a frame already here moves to the front, so that one read can bring in
    // as much as the buffer holds.
    std::memmove (received.get(), received.get() + receivedStart, buffered);
    receivedStart = 0;
    receivedEnd = buffered;

    size_t got = 0;
    const bool complete = readAtLeast (received.get() + receivedEnd, count - buffered, receiveCapacity - receivedEnd, got);
    receivedEnd += got;
    return complete;
}

bool Connection::lostUnlessStopping()
{
    // A session that already failed (the phone said goodbye, or never welcomed us) keeps its text.
    if (state.load() == Refused || state.load() == Failed)
        return false;

    juce::String name;
    {
        const std::lock_guard lock (stateLock);
        name = displayName;
    }
    return failUnlessStopping ("Lost the connection to " + name);
}

bool Connection::failUnlessStopping (const juce::String& text)
{
    const std::lock_guard lock (stateLock);
    if (! threadShouldExit())
    {
        statusText = text;
        state.store (Failed);
    }
    return false;
}

bool Connection::readExactly (uint8_t* buffer, size_t count)
{
    size_t total = 0;
    return readAtLeast (buffer, count, count, total);
}

bool Connection::readAtLeast (uint8_t* buffer, size_t minimum, size_t room, size_t& total)
{
    total = 0;

    while (! threadShouldExit())
    {
        const int descriptor = fd.load();
        if (descriptor < 0)
            return false;

        if (! flushQueue())
            return lostUnlessStopping();

        const auto now = millisecondsNow();
        if (state.load() == Connecting && now - sessionStartMs > static_cast<uint32_t> (welcomeWaitMs))
            return failUnlessStopping ("Couldn't reach " + juce::String::fromUTF8 (phone().name.c_str()));
        if (state.load() == Connected && now - lastHeardMs > static_cast<uint32_t> (silentPhoneMs))
            return lostUnlessStopping();

        bool waiting = false;
        {
            const std::lock_guard lock (sendLock);
            waiting = ! outgoing.empty();
        }

        const auto events = waitFor (descriptor, static_cast<short> (POLLIN | (waiting ? POLLOUT : 0)), readWaitMs);
        if ((events & (POLLIN | POLLHUP | POLLERR)) == 0)
            continue;

        const auto got = ::recv (descriptor, buffer + total, room - total, MSG_DONTWAIT);
        if (got < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK))
            continue;
        if (got <= 0)
            return false;

        lastHeardMs = millisecondsNow();
        total += static_cast<size_t> (got);
        if (total >= minimum)
            return true;
    }

    return false;
}

//==============================================================================
bool Connection::handleFrame (uint8_t type, const uint8_t* payload, size_t size)
{
    switch (static_cast<MessageType> (type))
    {
        case MessageType::Welcome:
            handleWelcome (payload, size);
            return true;
        case MessageType::Audio:
            return handleAudio (payload, size);
        case MessageType::Goodbye:
            return ! handleGoodbye (payload, size);
        case MessageType::PhoneTransport:
            handlePhoneTransport (payload, size);
            return true;
        case MessageType::PhoneNotes:
            handlePhoneNotes (payload, size);
            return true;
        case MessageType::LaneLag:
            handleLaneLag (payload, size);
            return true;
        case MessageType::LoopsList:
            handleList (payload, size, false);
            return true;
        case MessageType::MidiList:
            handleList (payload, size, true);
            return true;
        case MessageType::FileStart:
            handleFileStart (payload, size);
            return true;
        case MessageType::FileChunk:
            handleFileChunk (payload, size);
            return true;
        case MessageType::SceneData:
            handleSceneData (payload, size);
            return true;
        default:
            // Unknown types and the messages that only go to the phone are read and skipped.
            return true;
    }
}

void Connection::handleWelcome (const uint8_t* payload, size_t size)
{
    const auto welcome = protocol::parseWelcome (payload, size);
    if (! welcome)
        return;

    // A rate the ring can't be played at (0, negative, NaN, huge) keeps the previous one.
    const double rate = protocol::isUsableSampleRate (welcome->sampleRate) ? welcome->sampleRate
                                                                           : stream->phoneRate.load();
    stream->setFormat (rate, welcome->channels);

    {
        const std::lock_guard lock (stateLock);
        displayName = welcome->deviceName + (target.usbDevice >= 0 ? " (USB)" : "");
    }
    lastHeardMs = millisecondsNow();
    state.store (Connected);
    if (onConnected)
        onConnected();
    sendMessage (MessageType::LibraryRequest, {});
}

bool Connection::handleAudio (const uint8_t* payload, size_t size)
{
    const int channels = stream->channels.load (std::memory_order_relaxed);
    const auto audio = protocol::parseAudio (payload, size, channels);

    if (audio.result == protocol::Audio::Result::ignored)
        return true;
    if (audio.result == protocol::Audio::Result::malformed)
        return false;

    const size_t count = static_cast<size_t> (audio.frames) * static_cast<size_t> (channels);
    if (count > scratchCapacity)
    {
        scratch.reset (new float[count]);
        scratchCapacity = count;
    }

    if constexpr (std::endian::native == std::endian::little)
    {
        // A frame of 0 samples may come before the scratch buffer exists.
        if (count > 0)
            std::memcpy (scratch.get(), audio.samples, count * sizeof (float));
    }
    else
    {
        for (size_t i = 0; i < count; ++i)
        {
            const uint32_t bits = protocol::readU32 (audio.samples + 4 * i);
            std::memcpy (scratch.get() + i, &bits, sizeof (float));
        }
    }

    // NaN, infinities or wild values would poison every plug-in after ours and the master
    // bus: a non-finite sample (all exponent bits set) becomes silence, the rest is clamped.
    // Written without branches, so that the compiler turns it into vector code.
    auto* samples = scratch.get();
    for (size_t i = 0; i < count; ++i)
    {
        uint32_t bits;
        std::memcpy (&bits, samples + i, sizeof (bits));
        bits = (bits & 0x7f800000u) == 0x7f800000u ? 0u : bits;
        float v;
        std::memcpy (&v, &bits, sizeof (v));
        v = v < -maxSampleMagnitude ? -maxSampleMagnitude : v;
        v = v > maxSampleMagnitude ? maxSampleMagnitude : v;
        samples[i] = v;
    }

    stream->append (scratch.get(), static_cast<int> (audio.frames), audio.stamp);
    return true;
}

bool Connection::handleGoodbye (const uint8_t* payload, size_t size)
{
    const auto goodbye = protocol::parseGoodbye (payload, size);
    if (! goodbye)
        return false;

    // A goodbye that crosses our own disconnect leaves no text behind.
    const std::lock_guard lock (stateLock);
    if (threadShouldExit())
        return true;
    statusText = goodbye->text;
    state.store (goodbye->code == 1 ? Refused : Failed);
    return true;
}

void Connection::handlePhoneTransport (const uint8_t* payload, size_t size)
{
    const auto t = protocol::parsePhoneTransport (payload, size);
    if (! t)
        return;

    const auto seq = transportSeq.load (std::memory_order_relaxed);
    transportSeq.store (seq + 1, std::memory_order_relaxed);
    std::atomic_thread_fence (std::memory_order_release);

    phoneTransport.playing.store (t->playing, std::memory_order_relaxed);
    phoneTransport.beatsPerBar.store (t->beatsPerBar, std::memory_order_relaxed);
    phoneTransport.tempo.store (t->tempo, std::memory_order_relaxed);
    phoneTransport.beat.store (t->beat, std::memory_order_relaxed);
    phoneTransport.stamp.store (t->stamp, std::memory_order_relaxed);

    transportSeq.store (seq + 2, std::memory_order_release);
    lastTransportMs.store (millisecondsNow());
}

void Connection::handlePhoneNotes (const uint8_t* payload, size_t size)
{
    const auto wanted = static_cast<int> (protocol::phoneNoteCount (payload, size));
    if (wanted == 0)
        return;

    // The queue never blocks: notes that don't fit are dropped.
    const auto scope = phoneNotes.write (wanted);
    size_t index = 0;
    for (int i = 0; i < scope.blockSize1; ++i)
        noteSlots[static_cast<size_t> (scope.startIndex1 + i)] = protocol::phoneNoteAt (payload, index++);
    for (int i = 0; i < scope.blockSize2; ++i)
        noteSlots[static_cast<size_t> (scope.startIndex2 + i)] = protocol::phoneNoteAt (payload, index++);
    notesQueued += scope.blockSize1 + scope.blockSize2;
}

void Connection::handleLaneLag (const uint8_t* payload, size_t size)
{
    const auto reported = protocol::parseLaneLag (payload, size, stream->phoneRate.load());
    if (! reported)
        return;

    const uint32_t now = juce::Time::getMillisecondCounter();
    const auto last = static_cast<uint32_t> (stream->lagReportMs.load());
    double lag = stream->laneLag.load();

    // Two reports within 2 s are averaged; a report after a longer silence stands alone.
    if (last != 0 && now - last < 2000)
        lag += (*reported - lag) * 0.5;
    else
        lag = *reported;

    stream->laneLag.store (lag);
    stream->lagReportMs.store (static_cast<int32_t> (now == 0 ? 1 : now));

    if (std::getenv ("MVX_BRIDGE_DEBUG") != nullptr)
        writeLaneLagLine (*reported, lag);
}

//==============================================================================
void Connection::handleList (const uint8_t* payload, size_t size, bool midiList)
{
    const auto parsed = parseJson (payload, size);
    std::vector<Loop> list;

    if (const auto* elements = parsed.getArray())
    {
        list.reserve (static_cast<size_t> (elements->size()));
        for (const auto& element : *elements)
        {
            Loop item;
            item.id = textOf (element["id"]);
            item.title = textOf (element["title"]);
            if (midiList)
            {
                item.details = textOf (element["details"]);
                item.midi = true;
            }
            else
            {
                item.midi = static_cast<bool> (element["midi"]);
            }
            list.push_back (std::move (item));
        }
    }

    const std::lock_guard lock (stateLock);
    auto& current = midiList ? myMidi : myLoops;

    // Files already fetched stay known; progress starts idle again.
    for (auto& item : list)
        for (const auto& old : current)
            if (old.id == item.id)
            {
                if (! midiList)
                    item.wavPath = old.wavPath;
                item.midPath = old.midPath;
            }

    current = std::move (list);
}

void Connection::handleFileStart (const uint8_t* payload, size_t size)
{
    const auto announced = parseJson (payload, size);
    transfers.start (textOf (announced["id"]), textOf (announced["kind"]), announced.hasProperty ("name") ? textOf (announced["name"]) : std::string ("loop"), sizeOf (announced["size"]));
}

void Connection::handleFileChunk (const uint8_t* payload, size_t size)
{
    if (const auto chunk = protocol::parseFileChunk (payload, size))
        transfers.chunk (*chunk);
}

void Connection::showTransfer (const std::string& id, bool midi, const std::string& path, float progress)
{
    const std::lock_guard lock (stateLock);
    for (auto* list : { &myLoops, &myMidi })
        for (auto& item : *list)
            if (item.id == id)
            {
                if (path.empty())
                {
                    (midi ? item.midProgress : item.wavProgress) = progress;
                }
                else
                {
                    (midi ? item.midProgress : item.wavProgress) = -1.0f;
                    (midi ? item.midPath : item.wavPath) = path;
                }
            }
}

void Connection::handleSceneData (const uint8_t* payload, size_t size)
{
    {
        const std::lock_guard lock (stateLock);
        if (size > 0)
            sceneText.assign (reinterpret_cast<const char*> (payload), size);
        else
            sceneText.clear();
    }
    sceneVersion.fetch_add (1);
}
} // namespace mvxbridge
