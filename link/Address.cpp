#include "Address.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cctype>

namespace mvxbridge
{
namespace
{
    bool isIPv4 (const std::string& s)
    {
        in_addr a {};
        return ::inet_pton (AF_INET, s.c_str(), &a) == 1;
    }

    bool isIPv6 (const std::string& s)
    {
        in6_addr a {};
        return ::inet_pton (AF_INET6, s.c_str(), &a) == 1;
    }

    // A host name as DNS takes it: dot-separated labels of letters, digits and hyphens, none empty,
    // none longer than 63 characters or starting or ending with a hyphen; 253 characters at most.
    // Names made only of digits and dots are numbers that failed as IPv4 addresses, not names.
    bool isHostName (std::string s)
    {
        if (! s.empty() && s.back() == '.')
            s.pop_back();
        if (s.empty() || s.size() > 253)
            return false;

        bool onlyDigits = true;
        size_t labelStart = 0;
        for (size_t i = 0; i <= s.size(); ++i)
        {
            if (i == s.size() || s[i] == '.')
            {
                const size_t length = i - labelStart;
                if (length == 0 || length > 63 || s[labelStart] == '-' || s[i - 1] == '-')
                    return false;
                labelStart = i + 1;
                continue;
            }
            const auto c = static_cast<unsigned char> (s[i]);
            if (! std::isalnum (c) && c != '-')
                return false;
            onlyDigits = onlyDigits && std::isdigit (c);
        }
        return ! onlyDigits;
    }

    std::string trimmed (const std::string& s)
    {
        const auto first = s.find_first_not_of (" \t\r\n");
        if (first == std::string::npos)
            return {};
        return s.substr (first, s.find_last_not_of (" \t\r\n") - first + 1);
    }

    TypedAddress refused (const char* why)
    {
        TypedAddress a;
        a.error = why;
        return a;
    }

    const char* const notAnAddress = "That isn't an address or a name. Type it like 192.168.1.20, 192.168.1.20:47801, [fe80::1]:47801 or my-phone.local.";
    const char* const badPort = "The port must be a number from 1 to 65535.";
} // namespace

std::string TypedAddress::text() const
{
    const bool v6 = host.find (':') != std::string::npos;
    return (v6 ? "[" + host + "]" : host) + ":" + std::to_string (port);
}

TypedAddress readAddress (const std::string& typed)
{
    const auto s = trimmed (typed);
    if (s.empty())
        return refused ("Type the phone's address: its IP address or name, and a port if it isn't 47801.");

    // A pasted link ("http://…") or a path is no address, whatever follows its colon.
    if (s.find ('/') != std::string::npos)
        return refused (notAnAddress);

    std::string host = s, portText;
    bool hasPort = false;
    if (s.front() == '[')
    {
        const auto close = s.find (']');
        if (close == std::string::npos)
            return refused (notAnAddress);
        host = s.substr (1, close - 1);
        const auto rest = s.substr (close + 1);
        if (! rest.empty())
        {
            if (rest.front() != ':')
                return refused (notAnAddress);
            portText = rest.substr (1);
            hasPort = true;
        }
        if (! isIPv6 (host))
            return refused (notAnAddress);
    }
    else if (std::count (s.begin(), s.end(), ':') > 1)
    {
        // More than one colon without brackets: only a whole IPv6 address, no port.
        if (! isIPv6 (s))
            return refused (notAnAddress);
    }
    else if (const auto colon = s.find (':'); colon != std::string::npos)
    {
        host = s.substr (0, colon);
        portText = s.substr (colon + 1);
        hasPort = true;
    }

    if (host.find (':') == std::string::npos && ! isIPv4 (host) && ! isHostName (host))
        return refused (notAnAddress);

    TypedAddress a;
    a.host = host;
    if (hasPort)
    {
        if (portText.empty() || portText.size() > 5 || ! std::all_of (portText.begin(), portText.end(), [] (char c)
                                                                      { return std::isdigit (static_cast<unsigned char> (c)); }))
            return refused (badPort);
        const int port = std::stoi (portText);
        if (port < 1 || port > 65535)
            return refused (badPort);
        a.port = port;
    }
    return a;
}
} // namespace mvxbridge
