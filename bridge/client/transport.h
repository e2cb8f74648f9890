// What a bridge client needs from its platform: a region shared with a
// server process it starts, wake-ups both ways, and the server's end.
// transport_posix.cpp (the Linux client) and transport_win.cpp (the 64-bit
// Windows client) implement it.
#ifndef KVO_BRIDGE_TRANSPORT_H
#define KVO_BRIDGE_TRANSPORT_H

#include <cstdint>
#include <string>
#include <vector>

#include "clock.h"
#include "wire.h"

namespace kvo::bridge {

// How long each side spins for the other before it blocks (a wake-up costs
// some microseconds; a bridged call's round trip is well under one).
inline constexpr std::uint64_t kClientSpinMicros = 50;
inline constexpr std::uint32_t kServerSpinMicros = 200;

// The turn a host's thread takes for a call: a thread that finds it taken
// blocks (no spinning), and the uncontended case is a single atomic
// operation (no system call).
class TurnLock {
public:
    TurnLock();
    TurnLock(const TurnLock&) = delete;
    TurnLock& operator=(const TurnLock&) = delete;
    TurnLock(TurnLock&&) = delete;
    TurnLock& operator=(TurnLock&&) = delete;
    ~TurnLock() = default;
    void Lock();
    void Unlock();
    // False when the turn did not come within micros.
    bool LockWithin(std::uint64_t micros);
    // In a child made by fork(): a turn another thread of the parent held is free.
    void ResetAfterFork();

    class Held {
    public:
        explicit Held(TurnLock& lock) : lock_(lock) { lock_.Lock(); }
        Held(const Held&) = delete;
        Held& operator=(const Held&) = delete;
        Held(Held&&) = delete;
        Held& operator=(Held&&) = delete;
        ~Held() { lock_.Unlock(); }

    private:
        TurnLock& lock_;
    };

private:
    alignas(16) unsigned char storage_[64] = {};
};

// A warm server's descriptors in this process and its process id (warm.h):
// what a tool that keeps servers hands to the client that takes one over.
struct WarmHandles {
    int region = -1;
    int toServer = -1;
    int fromServer = -1;
    int errors = -1;
    int pidfd = -1;
    long pid = -1;
};

class Transport {
public:
    Transport() = default;
    Transport(const Transport&) = delete;
    Transport& operator=(const Transport&) = delete;
    Transport(Transport&&) = delete;
    Transport& operator=(Transport&&) = delete;
    // Ends the server (unloading the client ends its server).
    ~Transport();
    // Ends the server: its end of the channel is closed, then it is made to
    // end if it has not gone by itself within half a second. Once only.
    void EndServer();
    // Leaves the region mapped and the channel open for good: a call that
    // never gave its turn back may still be reading them.
    void Abandon() { region_ = nullptr; fromServer_ = -1; }

    // Creates the region and starts command (the program and its arguments;
    // the transport adds those that name the region). unix: command is the
    // native server (for a Windows client: under Wine). An empty library
    // starts a warm server (warm.h), whose descriptors Handles() gives. False
    // with the cause when the server cannot be started.
    bool Start(const std::vector<std::string>& command, const std::string& library, bool unix, std::string& error);
    // Linux: the descriptors of a server started warm, for a client to take over.
    [[nodiscard]] WarmHandles Handles() const;
    // Linux: takes over a warm server another part of this process (or its
    // parent, before a fork) started: maps its region, and from then on
    // looks at its end through its pidfd. Ending it (EndServer) only lets go
    // of its descriptors; Kill ends it. False with the cause when the
    // descriptors are no warm server's.
    bool Adopt(const WarmHandles& handles, std::string& error);
    // A warm server kept for the next client: the wake-ups and the standard
    // error of the last one's use are dropped.
    void ClearForNextUse();
    // The region has been mapped by the server (or the start has ended): a
    // file that names it can go.
    void Forget();
    [[nodiscard]] Region* region() const { return region_; }
    // How long the client spins for a reply before it blocks: 0 when the
    // server could only be placed on the one CPU the host runs on.
    [[nodiscard]] std::uint64_t SpinMicros() const { return clientSpinMicros_; }

    void WakeServer() const;
    // Blocks until a wake-up from the server, or for at most millis.
    void Block(int millis);
    // False once the server process has ended, with how it ended.
    bool Alive(std::string& how);
    // Ends the server at once.
    void Kill();
    // Linux: lets go of a server that has ended, its descriptors closed and
    // the region unmapped, so that Start can be called again.
    void Discard();
    // In a child of the host made by fork(): lets go of the parent's server
    // (its pipes closed in the child, no process to wait for or end) without
    // touching it; the region stays mapped but is never written again.
    void LetGoAfterFork();
    // What the server wrote on its standard error since the last time, copied
    // to this process's: the server's is a file of its own (so that no
    // process Wine starts beside it can hold a pipe of the host's open), read
    // when the server ends or is ended.
    void RelayErrors() const;

private:
    Region* region_ = nullptr;
    std::string name_;
    std::intptr_t process_ = -1;  // pid, or the process handle
    std::intptr_t toServer_ = -1;
    std::intptr_t fromServer_ = -1;
    [[maybe_unused]] std::intptr_t errors_ = -1;  // Linux: the server's standard error, read from here
    [[maybe_unused]] std::intptr_t replyEvent_ = -1;  // Windows: the server's wake-up event (unused on Linux)
    // A Windows client under Wine with the native server: the region is a
    // file on /dev/shm, the wake-ups and the end go through its standard
    // input and output, as for a Linux client (unused on Linux).
    [[maybe_unused]] bool unixServer_ = false;
    [[maybe_unused]] bool StartUnixServer(const std::vector<std::string>& command, const std::string& library, std::string& error);
    bool hangup_ = false;
    bool ended_ = false;
    [[maybe_unused]] int regionFd_ = -1;  // a warm server's region, kept for the client that takes it
    [[maybe_unused]] int pidfd_ = -1;     // a warm server's end, for a client that is not its parent
    [[maybe_unused]] bool adopted_ = false;
    std::uint64_t clientSpinMicros_ = kClientSpinMicros;
};

// The file this client was loaded from.
std::string ClientModulePath();
// The system's text for an errno value (thread-safe).
std::string SystemText(int error);
// Copies bytes of this process that may lie on a missing page: those come as
// zeros instead of a fault.
void CopyTolerant(void* to, const void* from, std::size_t bytes);

}  // namespace kvo::bridge

#endif  // KVO_BRIDGE_TRANSPORT_H
