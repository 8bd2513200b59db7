#include "Transfers.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace mvxbridge
{
namespace
{
    std::string transferKey (const std::string& id, bool midi)
    {
        return id + (midi ? "/mid" : "/wav");
    }

    juce::String displayName (const std::string& fileName)
    {
        return Transfers::safeFileName (juce::String::fromUTF8 (fileName.data(), static_cast<int> (fileName.size())));
    }

    // Names the fetch folder keeps for its own subfolders: a fetched file under one of them
    // would stop the captures from being saved.
    bool isReservedName (const juce::String& name)
    {
        return name.equalsIgnoreCase ("Captures");
    }

    juce::String errnoText (int error)
    {
        return juce::String (std::strerror (error)).toLowerCase();
    }

    // Writes all bytes, or returns the error number of the write that failed (a full disk,
    // the file size limit, an I/O error).
    int writeAll (int descriptor, const uint8_t* data, int64_t size)
    {
        while (size > 0)
        {
            const auto step = static_cast<size_t> (std::min<int64_t> (size, 1 << 20));
            const auto written = ::write (descriptor, data, step);
            if (written < 0 && errno == EINTR)
                continue;
            if (written <= 0)
                return written < 0 ? errno : ENOSPC;
            data += written;
            size -= written;
        }
        return 0;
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
    const auto key = id + "/" + kind;
    const bool midi = kind == "mid";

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

    const auto name = displayName (fileName);
    if (length < 1)
        return fail (id, midi, "Couldn't fetch " + name + ": the phone sent an empty file");
    if (length > maxFileBytes)
        return fail (id, midi, "Couldn't fetch " + name + ": it is larger than 512 MB");
    if (! makeRoomFor (length, key))
        return fail (id, midi, "Couldn't fetch " + name + ": too many fetches under way, try again when they are done");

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
        return fail (id, midi, "Couldn't fetch " + name + ": not enough memory");
    }

    incomingBytes += length;
    incoming[key] = std::move (transfer);
}

void Transfers::abandon()
{
    std::set<std::string> unanswered;
    {
        const std::lock_guard guard (lock);
        unanswered.swap (requested);
    }

    for (const auto& key : unanswered)
    {
        const auto slash = key.find_last_of ('/');
        show (key.substr (0, slash), key.compare (slash + 1, std::string::npos, "mid") == 0, {}, -1.0f);
    }

    for (const auto& [key, transfer] : incoming)
    {
        const auto slash = key.find_last_of ('/');
        fail (key.substr (0, slash), key.compare (slash + 1, std::string::npos, "mid") == 0, "Couldn't fetch " + displayName (transfer.fileName) + ": the connection ended");
    }

    incoming.clear();
    incomingBytes = 0;
}

void Transfers::fail (const std::string& id, bool midi, const juce::String& text)
{
    show (id, midi, {}, -1.0f);
    {
        const std::lock_guard guard (lock);
        failureText = text;
    }
    failureCount.fetch_add (1);
}

juce::String Transfers::lastFailure() const
{
    const std::lock_guard guard (lock);
    return failureText;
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
        fail (key.substr (0, slash), key.compare (slash + 1, std::string::npos, "mid") == 0, "Stopped fetching " + displayName (oldest->second.fileName) + " to make room: fetch it again");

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
        toWrite.push_back ({ key, chunk.id, chunk.midi, std::move (transfer) });
        if (! writer.joinable())
            writer = std::thread ([this]
                                  { writeFiles(); });
    }
    incoming.erase (found);
    writeWake.notify_one();
}

void Transfers::writeFiles()
{
    juce::Thread::setCurrentThreadName ("Moravex files");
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

        juce::String error;
        const auto path = writeFetchedFile (next.key, next.transfer, error);
        if (path.empty())
            fail (next.id, next.midi, error);
        else
            show (next.id, next.midi, path, -1.0f);

        writingBytes -= next.transfer.size;
        next.transfer.data.free();
        --writesPending;
        guard.lock();
    }
}

juce::File Transfers::claimFile (const std::string& key, const juce::File& target, const juce::String& name, bool& claimedNew)
{
    claimedNew = false;

    // Fetching an item again replaces its own file, and only that.
    if (const auto own = savedFiles.find (key); own != savedFiles.end())
        if (own->second.getParentDirectory() == target && own->second.existsAsFile())
            return own->second;

    const bool hasExtension = name.lastIndexOfChar ('.') > 0;
    const auto base = hasExtension ? name.upToLastOccurrenceOf (".", false, false) : name;
    const auto extension = hasExtension ? name.fromLastOccurrenceOf (".", true, false) : juce::String();

    for (int number = 1; number < 10000; ++number)
    {
        const auto candidateName = number == 1 ? name : base + " " + juce::String (number) + extension;
        if (isReservedName (candidateName) || candidateName.getNumBytesAsUTF8() > static_cast<size_t> (maxFileNameBytes) + 6)
            continue;

        const auto candidate = target.getChildFile (candidateName);
        if (candidate.getParentDirectory() != target)
            continue;

        // Created only if nobody has the name: another plug-in fetching into the same folder
        // at the same moment gets the next number.
        const int descriptor = ::open (candidate.getFullPathName().toRawUTF8(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
        if (descriptor < 0)
        {
            if (errno == EEXIST)
                continue;
            return {};
        }
        ::close (descriptor);
        claimedNew = true;
        savedFiles[key] = candidate;
        return candidate;
    }

    return {};
}

std::string Transfers::writeFetchedFile (const std::string& key, const Incoming& transfer, juce::String& error)
{
    const auto name = displayName (transfer.fileName);
    const auto target = getFolder();
    if (! target.isDirectory() && ! target.createDirectory().wasOk())
    {
        error = "Couldn't save " + name + ": can't create " + target.getFullPathName();
        return {};
    }

    // The name is the phone's: it must never point anywhere but into the folder, nor
    // replace the folder's own subfolders (the captures) or another item's file.
    bool claimedNew = false;
    const auto file = claimFile (key, target, name, claimedNew);
    if (file == juce::File())
    {
        error = "Couldn't save " + name + " in " + target.getFullPathName() + ": " + errnoText (errno);
        return {};
    }

    const auto forget = [&]
    {
        if (claimedNew)
        {
            file.deleteFile();
            savedFiles.erase (key);
        }
    };

    // The bytes go to a temporary file beside the final one, and replace it only when all
    // of them are on the disk: a full disk leaves the earlier file as it was.
    auto temporary = (target.getFullPathName() + "/." + file.getFileName() + ".XXXXXX").toStdString();
    const int descriptor = ::mkostemp (temporary.data(), O_CLOEXEC);
    if (descriptor < 0)
    {
        error = "Couldn't save " + file.getFileName() + ": " + errnoText (errno);
        forget();
        return {};
    }

    int result = writeAll (descriptor, transfer.data.get(), transfer.size);
    if (result == 0 && ::fsync (descriptor) != 0)
        result = errno;
    struct stat written
    {
    };
    if (result == 0 && (::fstat (descriptor, &written) != 0 || written.st_size != transfer.size))
        result = EIO;
    if (::close (descriptor) != 0 && result == 0)
        result = errno;
    if (result == 0 && ::rename (temporary.c_str(), file.getFullPathName().toRawUTF8()) != 0)
        result = errno;

    if (result != 0)
    {
        ::unlink (temporary.c_str());
        error = "Couldn't save " + file.getFileName() + ": " + errnoText (result);
        forget();
        return {};
    }

    return file.getFullPathName().toStdString();
}
} // namespace mvxbridge
