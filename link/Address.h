#pragma once

#include <string>

namespace mvxbridge
{
// The port the phone app listens on; a typed address without a port means this one.
constexpr int phonePort = 47801;

// What the user typed as a phone's address, read: the host to connect to and its port, or why
// the text can't be connected to (then host is empty and the message says what to fix).
struct TypedAddress
{
    std::string host; // an IPv4 or IPv6 address without brackets, or a host name
    int port = phonePort;
    std::string error; // empty when the text is an address

    bool ok() const { return error.empty(); }

    // How the address is shown: "host:port", IPv6 in brackets.
    std::string text() const;
};

// Reads "host", "host:port", "[IPv6]", "[IPv6]:port" or a bare IPv6 address. Surrounding
// blanks are ignored; anything else that isn't an IP address or a valid host name is refused.
TypedAddress readAddress (const std::string& typed);
} // namespace mvxbridge
