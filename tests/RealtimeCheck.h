#pragma once

// Counts what the current thread does that an audio thread must not: heap allocation and
// release (operator new/delete and the malloc family), mutex and lock waits, sleeps and file
// or socket I/O. The counting is done by interposers linked into the test program
// (RealtimeCheck.cpp), so it sees calls made deep inside JUCE or the standard library too.
//
// Usage: { rtcheck::ScopedAudioThread audio; processor.processBlock (...); audio.counts(); }
namespace rtcheck
{
struct Counts
{
    long allocations = 0; // new, malloc, calloc, realloc, aligned allocations, free, delete
    long locks = 0; // mutex, rwlock, condition and semaphore waits
    long systemCalls = 0; // sleeps, read, write, send, recv, open

    long total() const { return allocations + locks + systemCalls; }

    Counts& operator+= (const Counts& other)
    {
        allocations += other.allocations;
        locks += other.locks;
        systemCalls += other.systemCalls;
        return *this;
    }
};

enum class Kind
{
    allocation,
    lock,
    systemCall
};

// Called on a watched thread for each call counted there, with the counting paused, so what
// the observer does is not counted; for tools that want to know where such calls come from.
// Null (the default) for none; set it before any thread is watched.
using Observer = void (*) (Kind kind);
void setObserver (Observer observer);

class ScopedAudioThread
{
public:
    ScopedAudioThread();
    ~ScopedAudioThread();
    ScopedAudioThread (const ScopedAudioThread&) = delete;
    ScopedAudioThread& operator= (const ScopedAudioThread&) = delete;

    Counts counts() const;

private:
    bool wasActive;
};
} // namespace rtcheck
