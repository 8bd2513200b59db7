#pragma once

#include "link/Phone.h"

#include <juce_core/juce_core.h>

#include <memory>
#include <vector>

namespace mvxbridge
{
// Keeps the list of phones the plug-in could connect to: phones that announce the phone app's
// DNS-SD service on the network, and phones on the USB cable on which the app listens. The
// browse starts at construction; the thread handles its events, browses again after the
// daemon failed (its network phones leave the list meanwhile) and checks USB every 3 s; in
// between it sleeps on the browse's socket.
class Discovery : public juce::Thread
{
public:
    Discovery();
    ~Discovery() override;

    // Every phone found, network and USB, ordered by key (service name, or "usb:" + device id).
    std::vector<Phone> phones() const;

    void run() override;

    struct Impl;

private:
    void checkUSB();
    void startBrowse();
    void endFailedBrowse();

    std::unique_ptr<Impl> impl;

    JUCE_DECLARE_NON_COPYABLE (Discovery)
};
} // namespace mvxbridge
