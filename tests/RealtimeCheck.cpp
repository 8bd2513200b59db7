/*
 * Counts, per thread, the allocations, lock waits and blocking system calls made while a
 * ScopedAudioThread is alive, by replacing the malloc family, operator new and delete, pthread
 * lock and wait calls, sleeps and fd I/O for the whole process. Each wrapper first calls a count
 * helper. That helper does nothing unless the thread-local flag is set, and otherwise bumps the
 * thread's Counts and hands the event to the optional observer. The wrapper then forwards to
 * glibc's __libc_* allocator or to the library function found through dlsym(RTLD_NEXT). Those
 * function pointers are resolved during static initialisation, before any thread turns counting
 * on.
 */
#include "RealtimeCheck.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <pthread.h>
#include <semaphore.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <cstdarg>
#include <cstddef>
#include <cstdlib>
#include <new>

// glibc's own allocator entry points, for forwarding from the interposed malloc family.
extern "C"
{
    // Allocations forward straight to these named entry points, so no pointer has to be looked up
    // first; malloc can be called before static initialisation has built Real.
    void* __libc_malloc (size_t);
    void* __libc_calloc (size_t, size_t);
    void* __libc_realloc (void*, size_t);
    void* __libc_memalign (size_t, size_t);
    void __libc_free (void*);
}

namespace
{
// Plain thread-locals in the executable live in static TLS: reading them never allocates.
thread_local bool active = false;
// Zeroed by each ScopedAudioThread constructor and read back through counts().
thread_local rtcheck::Counts seen;

// One process-wide pointer, shared by every thread; while it is null, events are only counted.
rtcheck::Observer observer = nullptr;

inline void notify (rtcheck::Kind kind)
{
    if (observer == nullptr)
        return;
    // The flag is cleared while the observer runs, so whatever it allocates, locks or writes is
    // not counted and cannot re-enter notify. It is then set back to true, the only value it can
    // have had here.
    active = false;
    observer (kind);
    active = true;
}

inline void countAllocation()
{
    // Threads outside an audio scope leave at once, so every wrapper costs them one thread-local
    // read.
    if (! active)
        return;
    ++seen.allocations;
    notify (rtcheck::Kind::allocation);
}

inline void countLock()
{
    if (! active)
        return;
    ++seen.locks;
    notify (rtcheck::Kind::lock);
}

inline void countSystemCall()
{
    if (! active)
        return;
    ++seen.systemCalls;
    notify (rtcheck::Kind::systemCall);
}

template <typename Function>
Function next (const char* name)
{
    // RTLD_NEXT skips this executable's own definitions and finds the library's. Calling the plain
    // name from a wrapper would land back in the wrapper.
    return reinterpret_cast<Function> (dlsym (RTLD_NEXT, name));
}

// Resolved once at start-up, before any thread is marked as an audio thread.
struct Real
{
    int (*mutexLock) (pthread_mutex_t*) = next<int (*) (pthread_mutex_t*)> ("pthread_mutex_lock");
    int (*mutexTryLock) (pthread_mutex_t*) = next<int (*) (pthread_mutex_t*)> ("pthread_mutex_trylock");
    int (*rwRead) (pthread_rwlock_t*) = next<int (*) (pthread_rwlock_t*)> ("pthread_rwlock_rdlock");
    int (*rwWrite) (pthread_rwlock_t*) = next<int (*) (pthread_rwlock_t*)> ("pthread_rwlock_wrlock");
    int (*condWait) (pthread_cond_t*, pthread_mutex_t*) = next<int (*) (pthread_cond_t*, pthread_mutex_t*)> ("pthread_cond_wait");
    int (*condTimedWait) (pthread_cond_t*, pthread_mutex_t*, const timespec*) = next<int (*) (pthread_cond_t*, pthread_mutex_t*, const timespec*)> ("pthread_cond_timedwait");
    int (*semWait) (sem_t*) = next<int (*) (sem_t*)> ("sem_wait");
    int (*sleepFor) (const timespec*, timespec*) = next<int (*) (const timespec*, timespec*)> ("nanosleep");
    int (*clockSleep) (clockid_t, int, const timespec*, timespec*) = next<int (*) (clockid_t, int, const timespec*, timespec*)> ("clock_nanosleep");
    int (*microSleep) (useconds_t) = next<int (*) (useconds_t)> ("usleep");
    ssize_t (*readFd) (int, void*, size_t) = next<ssize_t (*) (int, void*, size_t)> ("read");
    ssize_t (*writeFd) (int, const void*, size_t) = next<ssize_t (*) (int, const void*, size_t)> ("write");
    ssize_t (*sendTo) (int, const void*, size_t, int) = next<ssize_t (*) (int, const void*, size_t, int)> ("send");
    ssize_t (*receive) (int, void*, size_t, int) = next<ssize_t (*) (int, void*, size_t, int)> ("recv");
    int (*openFile) (const char*, int, ...) = next<int (*) (const char*, int, ...)> ("open");
};

const Real& real()
{
    // A function-local static, built once on first call; C++ makes that first construction
    // thread-safe.
    static const Real functions;
    return functions;
}

// Forces real() during static initialisation, so every dlsym lookup runs while no thread is
// counting and no wrapper pays for resolution later.
[[maybe_unused]] const Real& resolvedAtStartUp = real();
} // namespace

namespace rtcheck
{
void setObserver (Observer o) { observer = o; }

// wasActive lets a nested scope restore the outer flag on exit. Counts are reset on every
// construction, though, so an inner scope discards what the outer one had seen.
ScopedAudioThread::ScopedAudioThread()
    : wasActive (active)
{
    seen = {};
    active = true;
}

ScopedAudioThread::~ScopedAudioThread() { active = wasActive; }

// seen is thread-local, so this reports the calling thread's counts, meant to be the thread that
// made the scope.
Counts ScopedAudioThread::counts() const { return seen; }
} // namespace rtcheck

//==============================================================================
extern "C"
{
    void* malloc (size_t size)
    {
        countAllocation();
        return __libc_malloc (size);
    }

    void* calloc (size_t count, size_t size)
    {
        countAllocation();
        return __libc_calloc (count, size);
    }

    void* realloc (void* p, size_t size)
    {
        countAllocation();
        return __libc_realloc (p, size);
    }

    void free (void* p)
    {
        // A null pointer is not counted, since freeing it does nothing.
        if (p != nullptr)
            countAllocation();
        __libc_free (p);
    }

    void* memalign (size_t alignment, size_t size)
    {
        countAllocation();
        return __libc_memalign (alignment, size);
    }

    void* aligned_alloc (size_t alignment, size_t size)
    {
        countAllocation();
        // Served by memalign, which takes the same alignment and size arguments.
        return __libc_memalign (alignment, size);
    }

    int posix_memalign (void** result, size_t alignment, size_t size)
    {
        countAllocation();
        void* p = __libc_memalign (alignment, size);
        // On failure *result is left untouched and the error comes back as the return value, as
        // posix_memalign reports it.
        if (p == nullptr)
            return 12; // ENOMEM
        *result = p;
        return 0;
    }

    int pthread_mutex_lock (pthread_mutex_t* m)
    {
        // Counted before the call, so an uncontended lock or a try-lock that would not block still
        // counts.
        countLock();
        return real().mutexLock (m);
    }

    int pthread_mutex_trylock (pthread_mutex_t* m)
    {
        countLock();
        return real().mutexTryLock (m);
    }

    int pthread_rwlock_rdlock (pthread_rwlock_t* l)
    {
        countLock();
        return real().rwRead (l);
    }

    int pthread_rwlock_wrlock (pthread_rwlock_t* l)
    {
        countLock();
        return real().rwWrite (l);
    }

    int pthread_cond_wait (pthread_cond_t* c, pthread_mutex_t* m)
    {
        // Waits on a condition or a semaphore are counted as locks, since they can block the
        // thread just the same.
        countLock();
        return real().condWait (c, m);
    }

    int pthread_cond_timedwait (pthread_cond_t* c, pthread_mutex_t* m, const timespec* t)
    {
        countLock();
        return real().condTimedWait (c, m, t);
    }

    int sem_wait (sem_t* s)
    {
        countLock();
        return real().semWait (s);
    }

    int nanosleep (const timespec* t, timespec* remaining)
    {
        countSystemCall();
        return real().sleepFor (t, remaining);
    }

    int clock_nanosleep (clockid_t clock, int flags, const timespec* t, timespec* remaining)
    {
        countSystemCall();
        return real().clockSleep (clock, flags, t, remaining);
    }

    int usleep (useconds_t microseconds)
    {
        countSystemCall();
        return real().microSleep (microseconds);
    }

    ssize_t read (int fd, void* data, size_t size)
    {
        countSystemCall();
        return real().readFd (fd, data, size);
    }

    ssize_t write (int fd, const void* data, size_t size)
    {
        countSystemCall();
        return real().writeFd (fd, data, size);
    }

    ssize_t send (int fd, const void* data, size_t size, int flags)
    {
        countSystemCall();
        return real().sendTo (fd, data, size, flags);
    }

    ssize_t recv (int fd, void* data, size_t size, int flags)
    {
        countSystemCall();
        return real().receive (fd, data, size, flags);
    }

    int open (const char* path, int flags, ...)
    {
        countSystemCall();
        mode_t mode = 0;
        // The mode argument exists only with O_CREAT; without it 0 is passed and the variadic list
        // is never read.
        if ((flags & O_CREAT) != 0)
        {
            va_list args;
            va_start (args, flags);
            mode = static_cast<mode_t> (va_arg (args, int));
            va_end (args);
        }
        return real().openFile (path, flags, mode);
    }
}

//==============================================================================
void* operator new (size_t size)
{
    countAllocation();
    // A zero-byte request becomes one byte, so new still returns a distinct non-null pointer.
    if (void* p = __libc_malloc (size == 0 ? 1 : size))
        return p;
    throw std::bad_alloc();
}

// The array forms delegate to the scalar ones, so each array allocation is counted once.
void* operator new[] (size_t size) { return operator new (size); }

void* operator new (size_t size, const std::nothrow_t&) noexcept
{
    countAllocation();
    return __libc_malloc (size == 0 ? 1 : size);
}

void* operator new[] (size_t size, const std::nothrow_t& tag) noexcept { return operator new (size, tag); }

void* operator new (size_t size, std::align_val_t alignment)
{
    countAllocation();
    if (void* p = __libc_memalign (static_cast<size_t> (alignment), size == 0 ? 1 : size))
        return p;
    throw std::bad_alloc();
}

void* operator new[] (size_t size, std::align_val_t alignment) { return operator new (size, alignment); }

// Every delete form goes through the free wrapper above, so releases are counted there. Size and
// alignment are dropped because the blocks all came from __libc_malloc or __libc_memalign, which
// __libc_free releases alike.
void operator delete (void* p) noexcept { free (p); }
void operator delete[] (void* p) noexcept { free (p); }
void operator delete (void* p, size_t) noexcept { free (p); }
void operator delete[] (void* p, size_t) noexcept { free (p); }
void operator delete (void* p, std::align_val_t) noexcept { free (p); }
void operator delete[] (void* p, std::align_val_t) noexcept { free (p); }
void operator delete (void* p, size_t, std::align_val_t) noexcept { free (p); }
void operator delete[] (void* p, size_t, std::align_val_t) noexcept { free (p); }
