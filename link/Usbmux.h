#pragma once

#include <cstdint>
#include <string>
#include <vector>

// A small client for the USB multiplexing daemon (usbmuxd): lists the devices on the cable and
// opens TCP tunnels to ports on them. Every exchange with the daemon waits at most 2 s for its
// reply and gives up sooner when the calling juce::Thread is asked to stop.
namespace mvxbridge::usbmux
{
// The port the phone app listens on, on the device.
constexpr int phoneAppPort = 47801;

// The daemon's socket: the UNIX: path of USBMUXD_SOCKET_ADDRESS when that is set, else /var/run/usbmuxd.
std::string daemonPath();

// A blocking stream socket connected to the daemon, or -1. Fails at once when the daemon does
// not accept connections.
int openDaemon();

// A connected descriptor that carries a TCP stream to `port` on the device, or -1. The caller
// owns and closes it.
int connect (int device, int port);

// Writes the 16-byte header and the property list built around `body`; true only when both
// sends wrote everything.
bool sendPlist (int socket, const std::string& body, uint32_t tag);

// Reads one reply (header and payload); true only when the whole reply arrived within the wait.
bool receivePlist (int socket, std::string& reply);

// The integers that follow each occurrence of <key>key</key> in a property-list text.
std::vector<int> integersAfter (const std::string& text, const std::string& key);

// The device ids of a ListDevices reply that are attached by USB, each once, in order of first appearance.
std::vector<int> usbDevices (const std::string& reply);

std::string listDevicesBody();
std::string connectBody (int device, int port);
} // namespace mvxbridge::usbmux
