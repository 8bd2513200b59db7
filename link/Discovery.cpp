#include "link/Discovery.h"

#include "link/Usbmux.h"

#include <dns_sd.h>

#include <arpa/inet.h>
#include <chrono>
#include <map>
#include <mutex>
#include <poll.h>
#include <string>
#include <unistd.h>

namespace mvxbridge
{
struct Discovery::Impl
{
    DNSServiceRef browseRef = nullptr;
    bool browseFailed = false; // discovery thread only, set by the browse callback
    mutable std::mutex lock;
    std::map<std::string, Phone> found; // std::string orders its keys byte by byte
};

namespace
{
    constexpr const char* serviceType = "_moravex._tcp";
    constexpr int loopWaitMs = 200;
    constexpr int resolveWaitMs = 100;
    constexpr int resolveWaits = 30;
    constexpr auto usbInterval = std::chrono::seconds (3);
    constexpr auto browseRetryInterval = std::chrono::seconds (1);

    struct ResolveContext
    {
        Discovery::Impl* impl;
        std::string serviceName;
        bool done = false;
    };

    bool waitReadable (int fd, int timeoutMs)
    {
        pollfd p { fd, POLLIN, 0 };
        return ::poll (&p, 1, timeoutMs) > 0;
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

        // At most about 3 s, and given up early when the thread is asked to stop.
        const int fd = DNSServiceRefSockFD (resolveRef);
        for (int i = 0; i < resolveWaits && ! resolve.done && ! juce::Thread::currentThreadShouldExit(); ++i)
            if (fd >= 0 && waitReadable (fd, resolveWaitMs))
                if (DNSServiceProcessResult (resolveRef) != kDNSServiceErr_NoError)
                    break;

        DNSServiceRefDeallocate (resolveRef);
    }
} // namespace

Discovery::Discovery()
    : juce::Thread ("Moravex Bridge discovery"), impl (std::make_unique<Impl>())
{
    startBrowse();
    startThread (juce::Thread::Priority::normal);
}

Discovery::~Discovery()
{
    // Every wait on the thread is short and gives up when asked to stop, so it normally ends
    // within a few hundred milliseconds. Only a DNS-SD library call that is itself stuck can
    // take longer; the thread still uses the Impl then, so keep waiting rather than free it
    // under the thread or kill the thread.
    signalThreadShouldExit();
    notify();
    if (! waitForThreadToExit (1000))
        waitForThreadToExit (-1);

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
    using Clock = std::chrono::steady_clock;

    auto lastUsbCheck = Clock::now() - std::chrono::seconds (10);
    auto lastBrowse = Clock::now();

    while (! threadShouldExit())
    {
        if (Clock::now() - lastUsbCheck > usbInterval)
        {
            checkUSB();
            lastUsbCheck = Clock::now();
        }

        // Without a working browse (no daemon yet, or it restarted), try again every second.
        if (impl->browseRef == nullptr && Clock::now() - lastBrowse >= browseRetryInterval)
        {
            startBrowse();
            lastBrowse = Clock::now();
        }

        const int fd = impl->browseRef != nullptr ? DNSServiceRefSockFD (impl->browseRef) : -1;
        if (impl->browseRef != nullptr && fd < 0)
        {
            endFailedBrowse();
        }
        else if (fd < 0)
        {
            wait (loopWaitMs);
        }
        else if (waitReadable (fd, loopWaitMs))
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
