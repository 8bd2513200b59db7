#pragma once

// Small fixtures for the discovery and USB tests: child processes (usbmuxd-sim, announcers),
// loopback listeners standing in for the phone app, and bounded polling.

#include <arpa/inet.h>
#include <chrono>
#include <csignal>
#include <functional>
#include <netinet/in.h>
#include <poll.h>
#include <spawn.h>
#include <string>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace testing_support
{
using Clock = std::chrono::steady_clock;

inline double secondsSince (Clock::time_point start)
{
    return std::chrono::duration<double> (Clock::now() - start).count();
}

// Polls until the condition holds or the time is up; returns whether it held.
inline bool eventually (const std::function<bool()>& condition, double seconds)
{
    const auto start = Clock::now();
    for (;;)
    {
        if (condition())
            return true;
        if (secondsSince (start) > seconds)
            return false;
        std::this_thread::sleep_for (std::chrono::milliseconds (50));
    }
}

// A child process, ended with SIGTERM when the object goes.
class ChildProcess
{
public:
    explicit ChildProcess (const std::vector<std::string>& args)
    {
        std::vector<char*> argv;
        for (const auto& a : args)
            argv.push_back (const_cast<char*> (a.c_str()));
        argv.push_back (nullptr);
        if (posix_spawnp (&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0)
            pid = -1;
    }

    ~ChildProcess() { stop(); }

    bool running() const { return pid > 0; }

    void stop()
    {
        if (pid <= 0)
            return;
        ::kill (pid, SIGTERM);
        ::waitpid (pid, nullptr, 0);
        pid = -1;
    }

    ChildProcess (const ChildProcess&) = delete;
    ChildProcess& operator= (const ChildProcess&) = delete;

private:
    pid_t pid = -1;
};

inline bool unixSocketAccepts (const std::string& path)
{
    const int fd = ::socket (AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address {};
    address.sun_family = AF_UNIX;
    path.copy (address.sun_path, sizeof (address.sun_path) - 1);
    const bool ok = ::connect (fd, reinterpret_cast<sockaddr*> (&address), sizeof (address)) == 0;
    ::close (fd);
    return ok;
}

// A TCP listener on 127.0.0.1 at a free port: the phone app, as far as a trial connect can tell.
class LoopbackListener
{
public:
    LoopbackListener()
    {
        fd = ::socket (AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address {};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl (INADDR_LOOPBACK);
        socklen_t size = sizeof (address);
        ::bind (fd, reinterpret_cast<sockaddr*> (&address), sizeof (address));
        ::listen (fd, 16);
        ::getsockname (fd, reinterpret_cast<sockaddr*> (&address), &size);
        port = ntohs (address.sin_port);
    }

    ~LoopbackListener()
    {
        if (fd >= 0)
            ::close (fd);
    }

    // Accepts one connection within the time, or -1.
    int acceptOne (int timeoutMs)
    {
        pollfd p { fd, POLLIN, 0 };
        return ::poll (&p, 1, timeoutMs) > 0 ? ::accept (fd, nullptr, nullptr) : -1;
    }

    int fd = -1;
    int port = 0;
};

// A free loopback port with nothing listening on it.
inline int closedLoopbackPort()
{
    LoopbackListener l;
    return l.port;
}
} // namespace testing_support
