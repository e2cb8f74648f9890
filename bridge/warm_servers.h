// Servers kept warm by a tool that runs a library through the bridge in many
// child processes of its own (a study's runs, a check's groups).
//
// The tool starts a few servers of the library's kind ahead of need (each a
// server started with no library: warm.h), takes an idle one before it
// starts a child (Take), hands it to the child after the fork (Lend: the
// next bridge client the child loads takes it over instead of starting a
// server, and has it load the library afresh), and gives it back once the
// child has ended (GiveBack). The child's client, when it is unloaded, has
// the server unload the library and look at what it left; a server is
// idle again only when that look found nothing and the child left no call
// half made. A server that saw anything else (a crash or an exit of the
// library, a call with no answer, a guard finding, a fault of any kind, a
// library left loaded, threads left running, the floating-point control
// words or the current folder changed, a child that ended in a call) is
// ended and never handed out again.
#ifndef KVO_BRIDGE_WARM_SERVERS_H
#define KVO_BRIDGE_WARM_SERVERS_H

#include <poll.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace kvo::bridge {

struct WarmOptions {
    // Servers started ahead of need (a study's jobs, a check's parallel groups).
    int keep = 1;
    // The library runs in a server even when it is native (gsi-host --isolate).
    bool isolate = false;
    // No warm servers: each child starts its own, as before.
    bool cold = false;
};

// Whether warm servers are wanted: yes unless GSI_BRIDGE_WARM is 0.
bool WarmServersWanted();

class WarmServers {
public:
    // Servers for target's kind: a 32-bit or 64-bit DLL, or a native library
    // with isolate. None (Enabled() false) for a library that runs
    // in-process, with cold, with GSI_BRIDGE_WARM=0, or when the server is a
    // script (which may not know the warm start).
    WarmServers(const std::string& target, const WarmOptions& options);
    // Ends every server.
    ~WarmServers();
    WarmServers(const WarmServers&) = delete;
    WarmServers& operator=(const WarmServers&) = delete;
    WarmServers(WarmServers&&) = delete;
    WarmServers& operator=(WarmServers&&) = delete;

    [[nodiscard]] bool Enabled() const { return kind_ >= 0; }
    // In the tool, before the fork: the number of an idle server, waiting for
    // one that is starting; -1 when none could be had (the child then starts
    // a server of its own).
    int Take();
    // In the child, after the fork: lends server (from Take; -1 for none) to
    // the next bridge client this process loads, and closes the descriptors
    // of every other server.
    void Lend(int server) const;
    // In the tool, once the child has ended: the server is idle again if it
    // is clean, else it is ended.
    void GiveBack(int server);
    // Why servers were not used again (each cause once, in order).
    [[nodiscard]] const std::vector<std::string>& Refusals() const { return refusals_; }

private:
    struct Server;
    void StartOne();
    // A starting server: false when it failed (and is gone).
    bool Settled(std::size_t server);
    // An idle server: true when it is lent now; false when it has gone.
    bool Lendable(std::size_t server);
    // Looks at every server: the number of one lent now, or -1, with the
    // servers still starting (their wake-up channels) and those lent or
    // starting counted in live.
    int LookAtAll(std::vector<pollfd>& starting, int& live);
    void Drop(std::size_t server, const std::string& why);
    void Note(const std::string& why);

    int kind_ = -1;  // the client's server kind (warm.h), -1: none kept
    int keep_ = 1;
    int failedStarts_ = 0;
    std::vector<std::string> command_;
    std::vector<std::unique_ptr<Server>> servers_;
    std::vector<std::string> refusals_;
};

}  // namespace kvo::bridge

#endif  // KVO_BRIDGE_WARM_SERVERS_H
