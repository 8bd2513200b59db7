/*
 * Stores the stack of each call that the rtcheck observer reports on a watched thread, and later
 * sorts those calls into the plug-in's own code and the code around it. start must run first: it
 * warms up backtrace and installs note as the observer. Each Scope counts one watched call and
 * sets the block-size flag that note copies onto new sites. note keeps distinct stacks in a fixed
 * global table and merges repeats into a count. summarise resolves every stored frame to a
 * function name with addr2line, tells the plug-in's code by those names, and builds totals by kind
 * and counted caller chains.
 */
#include "AudioThreadWatch.h"

#include <dlfcn.h>
#include <execinfo.h>

#include <algorithm>
#include <array>
#include <map>
#include <vector>

namespace audiowatch
{
namespace
{
    // backtrace keeps the innermost frames, so a deeper stack is cut to 32 frames, and two stacks
    // that differ only beyond that depth count as one site.
    constexpr int maxDepth = 32;
    constexpr int maxSites = 4096;

    // A distinct call site: its stack, its kind and how often it was seen. Fixed storage, so
    // noting one never allocates.
    struct Site
    {
        std::array<void*, maxDepth> frames {};
        int depth = 0;
        rtcheck::Kind kind = rtcheck::Kind::allocation;
        bool beyondAnnounced = false;
        long count = 0;
    };

    // The table is allocated statically. Only its first numSites entries are meaningful.
    std::array<Site, maxSites> sites;
    int numSites = 0;
    long unplaced = 0; // seen after every slot was taken
    long watchedCalls = 0;
    bool inBlockBeyondAnnounced = false;

    // Searches the table linearly, so each call costs time in proportion to the number of sites
    // seen. A match needs the same kind, the same flag, the same depth and identical frames.
    void note (rtcheck::Kind kind)
    {
        void* frames[maxDepth];
        const int depth = backtrace (frames, maxDepth);
        for (int i = 0; i < numSites; ++i)
        {
            auto& site = sites[(size_t) i];
            // Depth is compared before std::equal, so std::equal never reads past either stack.
            if (site.kind == kind && site.beyondAnnounced == inBlockBeyondAnnounced && site.depth == depth && std::equal (frames, frames + depth, site.frames.begin()))
            {
                ++site.count;
                return;
            }
        }
        // Once 4096 distinct sites are held, a new stack only increments unplaced. Repeats of
        // sites already stored are still counted.
        if (numSites == maxSites)
        {
            ++unplaced;
            return;
        }
        auto& site = sites[(size_t) numSites++];
        std::copy (frames, frames + depth, site.frames.begin());
        site.depth = depth;
        site.kind = kind;
        site.beyondAnnounced = inBlockBeyondAnnounced;
        site.count = 1;
    }

    struct Place
    {
        juce::String module;
        juce::String function;
    };

    // Function names of the frames, by module: addr2line reads each module's symbol table.
    std::map<void*, Place> placesOf (const std::vector<void*>& frames)
    {
        std::map<void*, Place> places;
        std::map<juce::String, std::vector<std::pair<void*, uintptr_t>>> byModule;
        for (auto* frame : frames)
        {
            Dl_info info {};
            // A return address points after its call: look up the byte before it.
            if (dladdr (static_cast<char*> (frame) - 1, &info) == 0 || info.dli_fname == nullptr)
                continue;
            places[frame].module = info.dli_fname;
            // addr2line is given offsets relative to the module's load base, less one, to match
            // the dladdr lookup. For example, frame 0x7f0000001235 at base 0x7f0000000000 gives
            // 0x1234.
            byModule[info.dli_fname].emplace_back (frame, reinterpret_cast<uintptr_t> (frame) - 1 - reinterpret_cast<uintptr_t> (info.dli_fbase));
        }
        for (const auto& [module, entries] : byModule)
        {
            // -f prints a function name before each file:line and -C demangles it. When the
            // reported module path does not exist, the running executable is searched instead.
            juce::StringArray command { "addr2line", "-f", "-C", "-e", juce::File (module).exists() ? module : juce::File::getSpecialLocation (juce::File::currentExecutableFile).getFullPathName() };
            for (const auto& entry : entries)
                command.add ("0x" + juce::String::toHexString ((juce::int64) entry.second));
            juce::ChildProcess addr2line;
            if (! addr2line.start (command))
                continue;
            auto lines = juce::StringArray::fromLines (addr2line.readAllProcessOutput());
            for (size_t i = 0; i < entries.size() && (int) (2 * i) < lines.size(); ++i)
                places[entries[i].first].function = lines[(int) (2 * i)];
        }
        return places;
    }

    // The plug-in's own code: the functions of its classes and namespaces.
    bool isOurs (const juce::String& function)
    {
        // Matches substrings of the demangled name, so a function whose qualified name contains
        // any of these prefixes counts as the plug-in's.
        for (const auto* name : { "BridgeProcessor::", "StreamBuffer::", "ClockTracker::", "HostPosition::", "mvxbridge::", "lanes::", "bridgeui::", "phoneclaims::" })
            if (function.contains (name))
                return true;
        return false;
    }
    bool isWatchFrame (const juce::String& function)
    {
        // Names to skip at the innermost end of a stack. These include the interposed entry
        // points, unresolved "?" frames and any name containing these words.
        static const juce::StringArray entryPoints { "malloc", "calloc", "realloc", "free", "memalign", "aligned_alloc", "posix_memalign", "pthread_mutex_lock", "pthread_mutex_trylock", "pthread_rwlock_rdlock", "pthread_rwlock_wrlock", "pthread_cond_wait", "pthread_cond_timedwait", "sem_wait", "nanosleep", "clock_nanosleep", "usleep", "read", "write", "send", "recv", "open" };
        return entryPoints.contains (function) || function.startsWith ("operator new") || function.startsWith ("operator delete")
               || function.contains ("audiowatch") || function.contains ("notify") || function.contains ("count") || function == "?";
    }
} // namespace

void start()
{
    // glibc's backtrace loads the unwinder on its first use: not on a watched thread.
    void* frames[4];
    backtrace (frames, 4);
    rtcheck::setObserver (note);
}

// The flag is not cleared when the scope ends. The next Scope overwrites it.
Scope::Scope (bool beyondAnnounced)
{
    ++watchedCalls;
    inBlockBeyondAnnounced = beyondAnnounced;
}

Summary summarise()
{
    Summary summary;
    summary.calls = watchedCalls;
    // Frames of all sites go into one list, repeats included, so that addr2line runs once per
    // module rather than once per site.
    std::vector<void*> frames;
    for (int i = 0; i < numSites; ++i)
        frames.insert (frames.end(), sites[(size_t) i].frames.begin(), sites[(size_t) i].frames.begin() + sites[(size_t) i].depth);
    const auto places = placesOf (frames);
    std::map<juce::String, long> oursByPlace, oursBeyondByPlace, aroundByPlace;

    for (int i = 0; i < numSites; ++i)
    {
        const auto& site = sites[(size_t) i];
        // Indexes the three per-kind arrays of Summary.
        const auto kind = static_cast<size_t> (site.kind);
        juce::StringArray stack;
        bool ours = false;
        // The call is the plug-in's own when any function on its stack is: the host and the
        // wrapper call processBlock, never the other way round.
        for (int f = 0; f < site.depth; ++f)
        {
            const auto found = places.find (site.frames[(size_t) f]);
            const auto function = found != places.end() ? found->second.function : juce::String ("?");
            ours = ours || isOurs (function);
            // Keeps only the text before the first "(", so overloads of one function print alike.
            stack.add (function.upToFirstOccurrenceOf ("(", false, false));
        }
        // The short forms start at the caller of the counted call: past the watch's own frames
        // and the interposed entry point.
        int first = 0;
        // For a stack that begins "malloc < operator new < f", both watch frames are skipped and
        // the short form starts at f.
        while (first < stack.size() && isWatchFrame (stack[first]))
            ++first;
        const auto kindName = juce::String (site.kind == rtcheck::Kind::allocation ? "allocation" : (site.kind == rtcheck::Kind::lock ? "lock" : "system call"));
        if (ours)
        {
            (site.beyondAnnounced ? summary.oursBeyond : summary.ours)[kind] += site.count;
            juce::StringArray callers;
            // Sites whose first six callers match share one map key and add their counts together.
            // Around sites use three callers.
            for (int f = first; f < std::min (stack.size(), first + 6); ++f)
                callers.add (stack[f]);
            (site.beyondAnnounced ? oursBeyondByPlace : oursByPlace)[kindName + ": " + callers.joinIntoString (" < ")] += site.count;
        }
        else
        {
            summary.around[kind] += site.count;
            juce::StringArray callers;
            for (int f = first; f < std::min (stack.size(), first + 3); ++f)
                callers.add (stack[f]);
            aroundByPlace[kindName + " in " + callers.joinIntoString (" < ")] += site.count;
        }
    }
    // std::map orders the lines alphabetically by place. Each line is prefixed with its count, as
    // in "3 x allocation: f < g".
    for (const auto& [where, count] : oursByPlace)
        summary.oursWhere.add (juce::String (count) + " x " + where);
    for (const auto& [where, count] : oursBeyondByPlace)
        summary.oursBeyondWhere.add (juce::String (count) + " x " + where);
    for (const auto& [where, count] : aroundByPlace)
        summary.aroundWhere.add (juce::String (count) + " x " + where);
    // These calls kept no stack and so cannot be sorted. They are listed with the plug-in's own
    // calls.
    if (unplaced > 0)
        summary.oursWhere.add (juce::String (unplaced) + " calls from call sites beyond the " + juce::String (maxSites) + " noted");
    return summary;
}
} // namespace audiowatch
