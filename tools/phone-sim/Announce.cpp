/*
 * Registers a DNS-SD service of type "_moravex._tcp" for the given name and port, then runs a
 * background thread that waits on the service's socket so the library can report the
 * registration's outcome to a callback. The destructor stops and joins that thread before
 * releasing the service reference, because the thread uses the reference until it exits.
 */
#include "Announce.h"

#include <dns_sd.h>

#include <arpa/inet.h>
#include <cstdio>
#include <poll.h>

namespace
{
// Result callback for DNSServiceRegister. It prints the registered name on success and the error
// code on failure, then flushes stdout so the message shows at once when output is piped.
void DNSSD_API registered (DNSServiceRef, DNSServiceFlags, DNSServiceErrorType errorCode, const char* name, const char*, const char*, void*)
{
    if (errorCode == kDNSServiceErr_NoError)
        std::printf ("phone-sim announced as \"%s\"\n", name);
    else
        std::fprintf (stderr, "phone-sim: the DNS-SD announcement failed (%d)\n", static_cast<int> (errorCode));
    std::fflush (stdout);
}
} // namespace

Announcement::Announcement (const std::string& name, int port)
{
    DNSServiceRef service = nullptr;
    // DNS-SD expects the port in network byte order, hence htons. Interface 0 registers on all
    // interfaces.
    const auto error = DNSServiceRegister (&service, 0, 0, name.c_str(), "_moravex._tcp", nullptr, nullptr, htons (static_cast<uint16_t> (port)), 0, nullptr, registered, nullptr);
    if (error != kDNSServiceErr_NoError)
    {
        // No DNS-SD daemon: the phone can still be reached by its port.
        std::fprintf (stderr, "phone-sim: not announced over DNS-SD (error %d)\n", static_cast<int> (error));
        return;
    }

    ref = service;

    // The library reports the registration's outcome only while its events are handled.
    events = std::thread ([this, service]
                          {
        const int fd = DNSServiceRefSockFD (service);
        while (! stopping)
        {
            pollfd p { fd, POLLIN, 0 };
            // The 200 ms poll timeout means `stopping` is checked at least that often. The loop
            // ends if the library fails to process a result.
            if (::poll (&p, 1, 200) > 0 && DNSServiceProcessResult (service) != kDNSServiceErr_NoError)
                break;
        } });
}

Announcement::~Announcement()
{
    // `stopping` is set and the thread is joined before the reference is deallocated. If the order
    // were reversed, the thread could still be polling or processing a freed service.
    stopping = true;
    if (events.joinable())
        events.join();
    if (ref != nullptr)
        DNSServiceRefDeallocate (static_cast<DNSServiceRef> (ref));
}
