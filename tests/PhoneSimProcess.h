#pragma once

// tools/phone-sim run as a child process on a free loopback port, in a temporary folder of its
// own holding its port file, its log of the frames it received (one JSON line each) and the
// files it served, received and kept (its store).

#include "link/Phone.h"
#include "tests/LinkTestPeer.h"

#include <juce_core/juce_core.h>

#include <csignal>
#include <sched.h>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <vector>

extern char** environ;

namespace linktest
{
class PhoneSimProcess
{
public:
    // A realtimePriority above 0 runs the phone at that SCHED_FIFO priority where allowed,
    // so that the machine's other load can't pass for network jitter.
    explicit PhoneSimProcess (std::vector<std::string> options = {}, int realtimePriority = 0)
    {
        folder.createDirectory();
        store.createDirectory();
        const auto portFile = folder.getChildFile ("port");
        std::vector<std::string> args { MVX_PHONE_SIM, "--port", "0", "--port-file", portFile.getFullPathName().toStdString(), "--log", logFile.getFullPathName().toStdString(), "--store", store.getFullPathName().toStdString(), "--announce", "no" };
        args.insert (args.end(), options.begin(), options.end());
        std::vector<char*> argv;
        for (auto& a : args)
            argv.push_back (a.data());
        argv.push_back (nullptr);

        posix_spawnattr_t attributes;
        posix_spawnattr_init (&attributes);
        if (realtimePriority > 0)
        {
            sched_param priority {};
            priority.sched_priority = realtimePriority;
            posix_spawnattr_setschedpolicy (&attributes, SCHED_FIFO);
            posix_spawnattr_setschedparam (&attributes, &priority);
            posix_spawnattr_setflags (&attributes, POSIX_SPAWN_SETSCHEDULER);
        }
        if (posix_spawn (&pid, MVX_PHONE_SIM, nullptr, &attributes, argv.data(), environ) != 0
            && posix_spawn (&pid, MVX_PHONE_SIM, nullptr, nullptr, argv.data(), environ) != 0)
            pid = -1;
        posix_spawnattr_destroy (&attributes);

        waitFor ([&]
                 { return portFile.existsAsFile(); },
                 10000);
        port = portFile.loadFileAsString().getIntValue();
    }

    ~PhoneSimProcess()
    {
        if (pid > 0)
        {
            ::kill (pid, SIGTERM);
            int status = 0;
            if (! waitFor ([&]
                           { return ::waitpid (pid, &status, WNOHANG) == pid; },
                           2000))
            {
                ::kill (pid, SIGKILL);
                ::waitpid (pid, &status, 0);
            }
        }
        folder.deleteRecursively();
    }

    PhoneSimProcess (const PhoneSimProcess&) = delete;
    PhoneSimProcess& operator= (const PhoneSimProcess&) = delete;

    mvxbridge::Phone phone (const std::string& name = "Desk phone") const { return { name, "127.0.0.1", port, -1 }; }

    juce::StringArray logLines() const
    {
        juce::StringArray lines;
        lines.addLines (logFile.loadFileAsString());
        lines.removeEmptyStrings();
        return lines;
    }

    // The logged frames of one type, parsed.
    std::vector<juce::var> received (const char* typeName) const
    {
        std::vector<juce::var> frames;
        for (const auto& line : logLines())
        {
            const auto parsed = juce::JSON::parse (line);
            if (parsed.getProperty ("name", {}).toString() == typeName)
                frames.push_back (parsed);
        }
        return frames;
    }

    // A file phone-sim served, received or kept, by its name in the store.
    juce::MemoryBlock stored (const juce::String& name) const
    {
        juce::MemoryBlock bytes;
        store.getChildFile (name).loadFileAsData (bytes);
        return bytes;
    }

    juce::File folder { juce::File::getSpecialLocation (juce::File::tempDirectory).getNonexistentChildFile ("mvx-phone-sim", "") };
    juce::File store { folder.getChildFile ("store") };
    juce::File logFile { folder.getChildFile ("log.jsonl") };
    pid_t pid = -1;
    int port = 0;
};
} // namespace linktest
