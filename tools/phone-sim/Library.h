#pragma once

// The phone's library as phone-sim keeps it: My Loops (some also as MIDI), My MIDI, the set,
// and what the plug-in uploads. Files are generated as real WAV and Standard MIDI files.
// Answers go out through an outbox that the session drains between Audio packets, so a
// long transfer doesn't hold up the stream.

#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <random>
#include <string>
#include <vector>

struct LibraryOptions
{
    int bigLoopMiB = 0; // > 0: one more loop, "Long Take", a WAV file of this many MiB
    std::string storeDir; // where the served files, the last SceneLoad and every MidiUpload are written
};

// Handles the library's options; false when `arg` is not one of them.
bool parseLibraryOption (const std::string& arg, const std::string& value, LibraryOptions& options);
const char* libraryUsage();

class Library
{
public:
    Library (const LibraryOptions& options, unsigned seed);

    // A frame the plug-in sent: LibraryRequest, FetchRequest, SceneRequest, SceneLoad and
    // MidiUpload are acted on, everything else is left alone.
    void onFrame (uint8_t type, const uint8_t* payload, size_t size);

    bool hasPending() const { return ! outbox.empty(); }

    // Sends queued frames until the outbox is empty or `deadline` passes; false when the
    // connection broke. A session starts with an empty outbox.
    bool sendUntil (int fd, std::chrono::steady_clock::time_point deadline);
    void startSession() { outbox.clear(); }

private:
    struct Item
    {
        std::string id, title, details;
        std::string name; // file name without extension
        std::shared_ptr<const std::string> wav, mid; // null when not offered in that kind
    };

    // A frame ready to go, or a file still being cut into chunks.
    struct Outgoing
    {
        std::string frame;
        std::shared_ptr<const std::string> file;
        std::string id;
        bool midi = false;
        std::vector<std::pair<uint32_t, uint32_t>> pieces; // offset, length; in sending order
        size_t next = 0;
    };

    void sendLists();
    void fetch (const std::string& id, const std::string& kind);
    void store (const std::string& name, const uint8_t* data, size_t size) const;
    std::string nextFrame (Outgoing& out);

    LibraryOptions options;
    std::mt19937 random;
    std::vector<Item> loops, clips;
    std::string scene;
    int uploads = 0;
    std::deque<Outgoing> outbox;
};
