#include "link/Discovery.h"

#include "link/Usbmux.h"

#include <dns_sd.h>

#include <algorithm>
#include <arpa/inet.h>
#include <chrono>
#include <map>
#include <mutex>
#include <poll.h>
#include <string>
#include <sys/eventfd.h>
#include <unistd.h>

namespace mvxbridge
{
struct Discovery::Impl
{
    DNSServiceRef browseRef = nullptr;
    bool browseFailed = false; // discovery thread only, set by the browse callback

    // Written once by the destructor: ends any wait of the thread at once.
    int stopFd = ::eventfd (0, EFD_NONBLOCK | EFD_CLOEXEC);

    mutable std::mutex lock;
    std::map<std::string, Phone> found; // std::string orders its keys byte by byte
};

namespace
{
    constexpr const char* serviceType = "_moravex._tcp";
    constexpr auto resolveWait = std::chrono::seconds (3);
    constexpr auto usbInterval = std::chrono::seconds (3);
    constexpr auto browseRetryInterval = std::chrono::seconds (1);

    struct ResolveContext
    {
        Discovery::Impl* impl;
        std::string serviceName;
        bool done = false;
    };

    using Clock = std::chrono::steady_clock;

    // Without the stop descriptor (the system refused one) no wait may outlast a stop by much.
    constexpr int waitWithoutStopFdMs = 200;

    enum class Woken
    {
        timeout,
        readable,
        stop
    };

    // Sleeps until fd (when >= 0) has something to read or report, a stop is signalled, or the
    // deadline passes; nothing wakes the thread in between.
    Woken waitUntil (int fd, int stopFd, Clock::time_point deadline)
    {
        const auto left = std::chrono::ceil<std::chrono::milliseconds> (deadline - Clock::now()).count();
        auto timeoutMs = static_cast<int> (std::clamp<long long> (left, 0, 60000));
        if (stopFd < 0)
            timeoutMs = std::min (timeoutMs, waitWithoutStopFdMs);

        pollfd p[2] { { stopFd, POLLIN, 0 }, { fd, POLLIN, 0 } };
        if (::poll (p, 2, timeoutMs) <= 0)
            return Woken::timeout;
        if (p[0].revents != 0 || juce::Thread::currentThreadShouldExit())
            return Woken::stop;
        return p[1].revents != 0 ? Woken::readable : Woken::timeout;
    }

    void DNSSD_API resolved (DNSServiceRef,
                             DNSServiceFlags,
                             uint32_t,
                             DNSServiceErrorType errorCode,
                             const char*,
                             const char* hostTarget,
                             uint16_t port,
                             uint16_t,
                             const unsigned char*,
                             void* context)
    {
        auto& resolve = *static_cast<ResolveContext*> (context);
        resolve.done = true;

        if (errorCode != kDNSServiceErr_NoError || hostTarget == nullptr)
            return;

        Phone phone { resolve.serviceName, hostTarget, ntohs (port), -1 };
        const std::lock_guard<std::mutex> guard (resolve.impl->lock);
        resolve.impl->found[resolve.serviceName] = std::move (phone);
    }

    void DNSSD_API browsed (DNSServiceRef,
                            DNSServiceFlags flags,
                            uint32_t interfaceIndex,
                            DNSServiceErrorType errorCode,
                            const char* serviceName,
                            const char* regtype,
                            const char* replyDomain,
                            void* context)
    {
        auto* impl = static_cast<Discovery::Impl*> (context);

        // The daemon went away (restarted, or stopped): this browse will report nothing more.
        if (errorCode != kDNSServiceErr_NoError)
        {
            impl->browseFailed = true;
            return;
        }

        if (serviceName == nullptr)
            return;

        if ((flags & kDNSServiceFlagsAdd) == 0)
        {
            const std::lock_guard<std::mutex> guard (impl->lock);
            impl->found.erase (serviceName);
            return;
        }

        ResolveContext resolve { impl, serviceName };
        DNSServiceRef resolveRef = nullptr;
        if (DNSServiceResolve (&resolveRef, 0, interfaceIndex, serviceName, regtype, replyDomain, resolved, &resolve) != kDNSServiceErr_NoError)
            return;

        // At most about 3 s, and given up at once when the thread is asked to stop.
        const int fd = DNSServiceRefSockFD (resolveRef);
        const auto deadline = Clock::now() + resolveWait;
        while (fd >= 0 && ! resolve.done && ! juce::Thread::currentThreadShouldExit())
        {
            const auto woken = waitUntil (fd, impl->stopFd, deadline);
            if (woken == Woken::stop || (woken == Woken::timeout && Clock::now() >= deadline))
                break;
            if (woken == Woken::readable && DNSServiceProcessResult (resolveRef) != kDNSServiceErr_NoError)
                break;
        }

        DNSServiceRefDeallocate (resolveRef);
    }
} // namespace

Discovery::Discovery()
    : juce::Thread ("Moravex discov"), impl (std::make_unique<Impl>())
{
    startBrowse();
    startThread (juce::Thread::Priority::normal);
}

Discovery::~Discovery()
{
    // Every wait on the thread watches the stop descriptor, and a USB exchange looks for a stop
    // every 100 ms, so the thread normally ends within milliseconds. Only a DNS-SD library call
    // that is itself stuck can take longer; the thread still uses the Impl then, so keep waiting
    // rather than free it under the thread or kill the thread.
    signalThreadShouldExit();
    if (impl->stopFd >= 0)
    {
        const uint64_t one = 1;
        [[maybe_unused]] const auto written = ::write (impl->stopFd, &one, sizeof (one));
    }
    if (! waitForThreadToExit (1000))
        waitForThreadToExit (-1);

    if (impl->stopFd >= 0)
        ::close (impl->stopFd);

    if (impl->browseRef != nullptr)
        DNSServiceRefDeallocate (impl->browseRef);
    impl.reset();
}

std::vector<Phone> Discovery::phones() const
{
    const std::lock_guard<std::mutex> guard (impl->lock);

    std::vector<Phone> list;
    list.reserve (impl->found.size());
    for (const auto& entry : impl->found)
        list.push_back (entry.second);
    return list;
}

void Discovery::startBrowse()
{
    impl->browseFailed = false;
    if (DNSServiceBrowse (&impl->browseRef, 0, 0, serviceType, nullptr, browsed, impl.get()) != kDNSServiceErr_NoError)
        impl->browseRef = nullptr;
}

void Discovery::endFailedBrowse()
{
    DNSServiceRefDeallocate (impl->browseRef);
    impl->browseRef = nullptr;

    // Whatever the daemon announced is unknown now: a phone still there is found again by the
    // next browse, one that went meanwhile must not stay listed.
    const std::lock_guard<std::mutex> guard (impl->lock);
    for (auto it = impl->found.begin(); it != impl->found.end();)
        it = it->second.usbDevice < 0 ? impl->found.erase (it) : std::next (it);
}

void Discovery::run()
{
    // The thread sleeps until the browse has news, the next USB check or browse attempt is due,
    // or it is asked to stop: with nothing happening it wakes once per USB check.
    auto nextUsbCheck = Clock::now();
    auto nextBrowse = Clock::now() + browseRetryInterval;

    while (! threadShouldExit())
    {
        if (Clock::now() >= nextUsbCheck)
        {
            checkUSB();
            nextUsbCheck = Clock::now() + usbInterval;
        }

        // Without a working browse (no daemon yet, or it restarted), try again every second.
        if (impl->browseRef == nullptr && Clock::now() >= nextBrowse)
        {
            startBrowse();
            nextBrowse = Clock::now() + browseRetryInterval;
        }

        const int fd = impl->browseRef != nullptr ? DNSServiceRefSockFD (impl->browseRef) : -1;
        if (impl->browseRef != nullptr && fd < 0)
        {
            endFailedBrowse();
            continue;
        }

        const auto deadline = impl->browseRef == nullptr ? std::min (nextUsbCheck, nextBrowse) : nextUsbCheck;
        if (waitUntil (fd, impl->stopFd, deadline) == Woken::readable)
        {
            // A browse whose daemon went away fails here or reports an error to its callback;
            // either way it is replaced rather than polled (its descriptor may stay readable).
            if (DNSServiceProcessResult (impl->browseRef) != kDNSServiceErr_NoError || impl->browseFailed)
                endFailedBrowse();
        }
    }
}

void Discovery::checkUSB()
{
    std::vector<int> candidates;

    if (const int daemon = usbmux::openDaemon(); daemon >= 0)
    {
        std::string reply;
        if (usbmux::sendPlist (daemon, usbmux::listDevicesBody(), 1) && usbmux::receivePlist (daemon, reply) && reply.size() >= 19)
            candidates = usbmux::usbDevices (reply);
        ::close (daemon);
    }

    std::map<std::string, Phone> usbPhones;
    for (const int device : candidates)
    {
        if (threadShouldExit())
            return;

        // A trial tunnel: only devices on which the phone app answers are listed.
        if (const int tunnel = usbmux::connect (device, usbmux::phoneAppPort); tunnel >= 0)
        {
            ::close (tunnel);
            usbPhones["usb:" + std::to_string (device)] = Phone { "iPhone on USB", {}, usbmux::phoneAppPort, device };
        }
    }

    const std::lock_guard<std::mutex> guard (impl->lock);
    for (auto it = impl->found.begin(); it != impl->found.end();)
        it = it->second.usbDevice >= 0 ? impl->found.erase (it) : std::next (it);
    for (auto& entry : usbPhones)
        impl->found[entry.first] = std::move (entry.second);
}
} // namespace mvxbridge
