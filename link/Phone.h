#pragma once

#include <cstdint>
#include <string>

namespace mvxbridge
{
// A phone that can be connected to, found on the network or on the USB cable.
// usbDevice >= 0 is what makes a phone a USB phone everywhere in the plug-in.
struct Phone
{
    std::string name; // UTF-8: the DNS-SD service name, or "iPhone on USB"
    std::string host; // UTF-8: the resolved host name; empty for a USB phone
    int32_t port = 0; // TCP port in host byte order
    int32_t usbDevice = -1; // the USB daemon's device id; -1 for a network phone
    bool byAddress = false; // typed in by the user rather than discovered; name is the address

    bool operator== (const Phone&) const = default;
};
} // namespace mvxbridge
