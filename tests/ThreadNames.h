#pragma once

// What `top -H` shows of this process's threads: their names and how often they wake.

#include <dirent.h>
#include <fstream>
#include <map>
#include <string>
#include <utility>

namespace testing_support
{
// The threads of this process with the given name (as `top -H` shows it), by thread id, each with
// the number of times it has gone to sleep so far (voluntary switches: one per wake-up, while
// preemption by a busy machine doesn't count). Threads a named thread starts (the C library's
// lookups, the DNS-SD library's) inherit its name.
inline std::map<std::string, long> switchesOfThreadsNamed (const std::string& name)
{
    std::map<std::string, long> found;
    if (auto* dir = ::opendir ("/proc/self/task"))
    {
        while (auto* entry = ::readdir (dir))
        {
            const std::string task = std::string ("/proc/self/task/") + entry->d_name;
            std::string comm;
            if (entry->d_name[0] == '.' || ! std::getline (std::ifstream (task + "/comm"), comm) || comm != name)
                continue;

            long switches = 0;
            std::ifstream status (task + "/status");
            for (std::string line; std::getline (status, line);)
                if (line.rfind ("voluntary_ctxt_switches:", 0) == 0)
                    switches = std::stol (line.substr (line.find (':') + 1));
            found[entry->d_name] = switches;
        }
        ::closedir (dir);
    }
    return found;
}

// How often the threads of that name that are not in `earlier` went to sleep between the two
// readings, and how many there are.
inline std::pair<long, size_t> newThreadSwitches (const std::map<std::string, long>& earlier,
                                                  const std::map<std::string, long>& before,
                                                  const std::map<std::string, long>& after)
{
    long switches = 0;
    size_t threads = 0;
    for (const auto& [tid, count] : after)
    {
        if (earlier.count (tid) != 0)
            continue;
        const auto old = before.find (tid);
        switches += count - (old != before.end() ? old->second : 0);
        ++threads;
    }
    return { switches, threads };
}
} // namespace testing_support
