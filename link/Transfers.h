#pragma once

#include "Protocol.h"

#include <juce_core/juce_core.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>

namespace mvxbridge
{
// The library's fetched files on their way from the phone to the disk: which transfers
// were asked for, the ones arriving (held in memory within a cap), the names they are
// saved under and the thread that writes complete files.
class Transfers
{
public:
    // Fetched files: one may be up to 512 MiB, and the transfers held in memory (unfinished,
    // or complete and waiting to be written) together at most 1 GiB; names are cut to 200
    // bytes so that the writer's temporary name beside the file still fits the file
    // system's 255.
    static constexpr int64_t maxFileBytes = 536870912;
    static constexpr int64_t maxIncomingBytes = 1073741824;
    static constexpr int maxFileNameBytes = 200;

    // A fetched file on its way in, kept under the key id + "/" + kind ("wav" or "mid").
    struct Incoming
    {
        std::string fileName; // the name the phone asked for, before it is made safe
        int64_t size = 0;
        // The whole file, zero-filled when the transfer starts. calloc leaves untouched pages
        // to the system, so an announcement costs only what its chunks fill in.
        juce::HeapBlock<uint8_t, true> data;
        int64_t received = 0; // the sum of the chunk lengths copied in
        uint64_t serial = 0; // order of arrival: the oldest transfer gives way first
    };

    // Told of every change of an item's transfer: the path once its file is on disk (when
    // not empty), or else its progress (-1 for none under way). Called on the connection's
    // thread or the writer's.
    using ShowTransfer = std::function<void (const std::string& id, bool midi, const std::string& path, float progress)>;

    explicit Transfers (ShowTransfer showTransfer);
    ~Transfers();

    // Ends the writer: the file being written is finished, files still queued are dropped.
    void stopWriter();

    //==============================================================================
    // Any thread.

    // Records that the user asked for this item: only requested transfers are accepted.
    void request (const std::string& id, bool midi);

    // Where fetched files are written: "Moravex Bridge" in the user's Music folder unless
    // set otherwise. Created when the first file arrives.
    void setFolder (const juce::File& folder);
    juce::File getFolder() const;
    static juce::File defaultFolder();

    // The name a fetched file is saved under: the phone's name with control characters,
    // path separators and characters that file systems reject removed, no leading dots
    // or tildes, cut to maxFileNameBytes keeping the extension; "loop" if nothing is left.
    static juce::String safeFileName (const juce::String& nameFromPhone);

    //==============================================================================
    // Connection thread.

    // A transfer announced by the phone, under the file name it asked for.
    void start (const std::string& id, const std::string& kind, const std::string& fileName, int64_t size);
    void chunk (const protocol::FileChunk& chunk);
    // The session ended: unfinished and unanswered transfers end, their items go back to idle.
    void abandon();

    // The newest failure the user should hear about ("Couldn't save Bass.wav: …"), and a
    // count that goes up with each one, so that a list can tell a new one from the last.
    juce::String lastFailure() const;
    std::atomic<int32_t> failureCount { 0 };

    //==============================================================================
    std::map<std::string, Incoming> incoming; // connection thread only
    int64_t incomingBytes = 0; // the sum of the sizes in `incoming`
    std::atomic<int32_t> writesPending { 0 }; // complete files not yet written

private:
    // Frees the oldest transfers other than `keep` until `needed` more bytes fit the cap;
    // false if they still don't (files waiting for the writer count too).
    bool makeRoomFor (int64_t needed, const std::string& keep);
    void writeFiles();
    // Writes a complete file beside its final name and renames it into place; returns the
    // final path, or nothing with `error` set (the earlier file, if any, is left as it was).
    std::string writeFetchedFile (const std::string& key, const Incoming& transfer, juce::String& error);
    // Claims the file an item is saved under: its own earlier file, else the phone's name, or
    // the name with a number when another item or another file already has it.
    juce::File claimFile (const std::string& key, const juce::File& target, const juce::String& name, bool& claimedNew);
    // Ends a transfer that can't finish: the item goes back to idle (or to its earlier file)
    // and the user is told why.
    void fail (const std::string& id, bool midi, const juce::String& text);

    const ShowTransfer show;

    mutable std::mutex lock;
    std::set<std::string> requested; // under lock: fetched keys no FileStart answered yet
    juce::File folder; // under lock
    juce::String failureText; // under lock
    uint64_t transferSerial = 0;

    // Complete files go to a writer thread, so that the connection thread goes on storing
    // Audio frames while the disk works. Started with the first complete file.
    struct Finished
    {
        std::string key;
        std::string id;
        bool midi = false;
        Incoming transfer;
    };
    std::mutex writeLock;
    std::condition_variable writeWake;
    std::deque<Finished> toWrite; // under writeLock
    bool writerStopping = false; // under writeLock
    std::map<std::string, juce::File> savedFiles; // writer thread only: each item's file, by key
    std::atomic<int64_t> writingBytes { 0 };
    std::thread writer;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (Transfers)
};
} // namespace mvxbridge
