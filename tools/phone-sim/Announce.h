#pragma once

#include <atomic>
#include <string>
#include <thread>

// Announces phone-sim over DNS-SD as the phone app does: service type "_moravex._tcp" under the
// phone's name, at the port it listens on. The announcement lasts as long as the object.
class Announcement
{
public:
    Announcement (const std::string& name, int port);
    ~Announcement();

    Announcement (const Announcement&) = delete;
    Announcement& operator= (const Announcement&) = delete;

private:
    void* ref = nullptr;
    std::atomic<bool> stopping { false };
    std::thread events;
};
