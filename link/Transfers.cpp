#include "Transfers.h"

#include <cstring>

namespace mvxbridge
{
namespace
{
    std::string transferKey (const std::string& id, bool midi)
    {
        return id + (midi ? "/mid" : "/wav");
    }
} // namespace

Transfers::Transfers (ShowTransfer showTransfer)
    : show (std::move (showTransfer))
    , folder (defaultFolder())
{
}

Transfers::~Transfers()
{
    stopWriter();
}

void Transfers::stopWriter()
{
    {
        const std::lock_guard guard (writeLock);
        writerStopping = true;
    }
    writeWake.notify_all();
    if (writer.joinable())
        writer.join();
}

//==============================================================================
void Transfers::request (const std::string& id, bool midi)
{
    // Only a transfer that was asked for is accepted: see start().
    const std::lock_guard guard (lock);
    requested.insert (transferKey (id, midi));
}

void Transfers::setFolder (const juce::File& newFolder)
{
    const std::lock_guard guard (lock);
    folder = newFolder;
}

juce::File Transfers::getFolder() const
{
    const std::lock_guard guard (lock);
    return folder;
}

juce::File Transfers::defaultFolder()
{
    return juce::File::getSpecialLocation (juce::File::userMusicDirectory).getChildFile ("Moravex Bridge");
}

juce::String Transfers::safeFileName (const juce::String& nameFromPhone)
{
    juce::String kept;
    for (auto p = nameFromPhone.getCharPointer(); ! p.isEmpty();)
    {
        const auto c = p.getAndAdvance();
        const bool control = c < 0x20 || (c >= 0x7f && c < 0xa0) || c == 0x2028 || c == 0x2029;
        if (! control)
            kept += c;
    }

    // Separators and the characters some file systems reject go; then nothing may start
    // with "." (".", "..", hidden files) or "~" (the framework reads that as a home folder).
    auto name = juce::File::createLegalFileName (kept).trim();
    while (name.startsWithChar ('.') || name.startsWithChar ('~') || name.startsWithChar (' '))
        name = name.substring (1);
    name = name.trimEnd();

    if (name.getNumBytesAsUTF8() > static_cast<size_t> (maxFileNameBytes))
    {
        const int dot = name.lastIndexOfChar ('.');
        const bool shortExtension = dot > 0 && name.length() - dot <= 12;
        const auto extension = shortExtension ? name.substring (dot) : juce::String();
        auto stem = shortExtension ? name.substring (0, dot) : name;
        while (stem.isNotEmpty() && stem.getNumBytesAsUTF8() + extension.getNumBytesAsUTF8() > static_cast<size_t> (maxFileNameBytes))
            stem = stem.dropLastCharacters (1);
        name = stem.trimEnd() + extension;
    }

    return name.isEmpty() ? juce::String ("loop") : name;
}

//==============================================================================
void Transfers::start (const std::string& id, const std::string& kind, const std::string& fileName, int64_t length)
{
    if (length < 1 || length > maxFileBytes)
        return;

    const auto key = id + "/" + kind;

    // Only an answer to a fetch, or a restart of a transfer under way, may claim memory:
    // a device can't make the plug-in hold files nobody asked for.
    const bool restart = incoming.count (key) > 0;
    {
        const std::lock_guard guard (lock);
        if (requested.erase (key) == 0 && ! restart)
            return;
    }

    if (const auto old = incoming.find (key); old != incoming.end())
    {
        incomingBytes -= old->second.size;
        incoming.erase (old);
    }
    if (! makeRoomFor (length, key))
        return;

    Incoming transfer;
    transfer.fileName = fileName;
    transfer.size = length;
    transfer.serial = ++transferSerial;

    try
    {
        transfer.data.calloc (static_cast<size_t> (length));
    }
    catch (const std::bad_alloc&)
    {
        // Without the memory the transfer can't be taken; its chunks are then ignored.
        return;
    }

    incomingBytes += length;
    incoming[key] = std::move (transfer);
}

bool Transfers::makeRoomFor (int64_t needed, const std::string& keep)
{
    while (incomingBytes + writingBytes.load() + needed > maxIncomingBytes)
    {
        auto oldest = incoming.end();
        for (auto i = incoming.begin(); i != incoming.end(); ++i)
            if (i->first != keep && (oldest == incoming.end() || i->second.serial < oldest->second.serial))
                oldest = i;

        if (oldest == incoming.end())
            return false;

        // The dropped transfer's item goes back to idle, so it doesn't show a stuck bar.
        const auto& key = oldest->first;
        const auto slash = key.find_last_of ('/');
        show (key.substr (0, slash), key.compare (slash + 1, std::string::npos, "mid") == 0, {}, -1.0f);

        incomingBytes -= oldest->second.size;
        incoming.erase (oldest);
    }
    return true;
}

void Transfers::chunk (const protocol::FileChunk& chunk)
{
    const auto key = transferKey (chunk.id, chunk.midi);
    const auto found = incoming.find (key);
    if (found == incoming.end())
        return;

    auto& transfer = found->second;
    const auto offset = static_cast<int64_t> (chunk.offset);
    const auto length = static_cast<int64_t> (chunk.size);
    if (offset + length > transfer.size)
        return;

    if (length > 0)
        std::memcpy (transfer.data.get() + offset, chunk.data, chunk.size);
    transfer.received += length;

    const float progress = static_cast<float> (static_cast<double> (transfer.received) / static_cast<double> (transfer.size));
    show (chunk.id, chunk.midi, {}, progress);

    if (transfer.received < transfer.size)
        return;

    // Complete: the writer records the path once the file is on disk.
    writingBytes += transfer.size;
    incomingBytes -= transfer.size;
    ++writesPending;
    {
        const std::lock_guard guard (writeLock);
        toWrite.push_back ({ chunk.id, chunk.midi, std::move (transfer) });
        if (! writer.joinable())
            writer = std::thread ([this]
                                  { writeFiles(); });
    }
    incoming.erase (found);
    writeWake.notify_one();
}

void Transfers::writeFiles()
{
    std::unique_lock guard (writeLock);
    for (;;)
    {
        writeWake.wait (guard, [this]
                        { return writerStopping || ! toWrite.empty(); });
        if (writerStopping)
            return;

        auto next = std::move (toWrite.front());
        toWrite.pop_front();
        guard.unlock();

        // Without a path the item keeps showing its full bar: the file is complete but
        // could not be written.
        const auto path = writeFetchedFile (next.transfer);
        if (! path.empty())
            show (next.id, next.midi, path, -1.0f);

        writingBytes -= next.transfer.size;
        next.transfer.data.free();
        --writesPending;
        guard.lock();
    }
}

std::string Transfers::writeFetchedFile (const Incoming& transfer) const
{
    const auto target = getFolder();
    if (! target.isDirectory() && ! target.createDirectory().wasOk())
        return {};

    // The name is the phone's: it must never point anywhere but into the folder, nor
    // replace the folder's own subfolders (the captures).
    const auto file = target.getChildFile (safeFileName (juce::String::fromUTF8 (transfer.fileName.data(), static_cast<int> (transfer.fileName.size()))));
    if (file.getParentDirectory() != target || file.isDirectory())
        return {};

    if (! file.replaceWithData (transfer.data.get(), static_cast<size_t> (transfer.size)))
        return {};

    return file.getFullPathName().toStdString();
}
} // namespace mvxbridge
