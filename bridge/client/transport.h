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
    // the transport adds those that name the region). False with the cause
    // when the server cannot be started.
    bool Start(const std::vector<std::string>& command, const std::string& library, std::string& error);
    // The region has been mapped by the server (or the start has ended): a
    // file that names it can go.
    void Forget();
    [[nodiscard]] Region* region() const { return region_; }

    void WakeServer() const;
    // Blocks until a wake-up from the server, or for at most millis.
    void Block(int millis);
    // False once the server process has ended, with how it ended.
    bool Alive(std::string& how);
    // Ends the server at once.
    void Kill();
    // In a child of the host made by fork(): lets go of the parent's server
    // (its pipes closed in the child, no process to wait for or end) without
    // touching it; the region stays mapped but is never written again.
    void LetGoAfterFork();

private:
    Region* region_ = nullptr;
    std::string name_;
    std::intptr_t process_ = -1;  // pid, or the process handle
    std::intptr_t toServer_ = -1;
    std::intptr_t fromServer_ = -1;
    [[maybe_unused]] std::intptr_t replyEvent_ = -1;  // Windows: the server's wake-up event (unused on Linux)
    bool hangup_ = false;
    bool ended_ = false;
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
