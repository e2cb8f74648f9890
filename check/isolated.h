// Runs groups of dynamic checks each in a child process of its own, on a
// fresh load of the library: a crash, an abort, an exit or a hang inside the
// library becomes a finding naming the call, and the checker goes on.
#ifndef KVO_CHECK_ISOLATED_H
#define KVO_CHECK_ISOLATED_H

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "gsi_calls.h"
#include "host_state.h"
#include "guard_record.h"
#include "gsi_library.h"
#include "report.h"

namespace kvo::check {

// Shared between a child and the parent: the call in progress.
struct CallMarker {
    std::atomic<int> loaded{0};
    std::atomic<int> inCall{0};
    std::atomic<std::int64_t> callStart{0};  // CLOCK_MONOTONIC, ns
    std::atomic<std::int64_t> loadedAt{0};
    std::atomic<std::uint64_t> calls{0};
    char call[192] = {};      // the call in progress or the last one
    char category[24] = {};   // the category of the check in progress
};

// Sizes beyond this are taken as a broken library's: arrays are made no
// larger, and the startup check reports them.
inline constexpr int_T kMaxElements = 1 << 16;

// The child's side: the loaded library, calls that keep the marker up to
// date, and the findings and records it sends to the parent.
class ChildSession {
public:
    // errFd: the read end of the child's own standard error, watched after
    // every call for the bridge's report of a fault (-1: not watched).
    ChildSession(GsiLibrary& lib, CallMarker& marker, int fd, int errFd = -1) : lib_(&lib), marker_(marker), fd_(fd), errFd_(errFd) {}

    // Calls export id with values, naming it (and t, if it has one) in the
    // marker. A change of the floating-point environment in the call is
    // recorded ("fpenv ...", once a process) and undone.
    void Call(gsi::ExportId id, gsi::ArgValue* values);
    // The call in progress was left by a jump out of it (a guard page's fault).
    void Abandon();
    // The sizes the library reports now, asked through Call (each at most kMaxElements).
    gsi::Sizes QuerySizes();
    void SetCategory(const char* category);
    // The bridge's guard records of the last call, in their order; taken once.
    std::vector<gsi::GuardRecord> TakeGuardReports();

    void Add(const std::string& id, Verdict verdict, const std::string& detail);
    void Record(const std::string& text);
    [[nodiscard]] GsiLibrary& library() { return *lib_; }
    // The calls from here on go to lib (another load in this process).
    void UseLibrary(GsiLibrary& lib) { lib_ = &lib; }
    // From here on every call is watched for what it changes in the process
    // (host_state.h): the first change of each aspect is recorded
    // ("host <aspect>\t<call>: <what>"), and the watch goes on from the new state.
    void WatchHost(bool on);
    // Called before (after false) and after every call with its arguments
    // (a recorder); empty: none.
    using Observer = std::function<void(gsi::ExportId, gsi::ArgValue*, bool after)>;
    void Observe(Observer observer) { observer_ = std::move(observer); }

private:
    void Send(const std::string& line) const;
    GsiLibrary* lib_;
    CallMarker& marker_;
    int fd_;
    int errFd_;
    std::string errors_;
    std::vector<gsi::GuardRecord> guardReports_;
    bool fpChangeSeen_ = false;
    bool x87StackSeen_ = false;
    bool watchHost_ = false;
    Observer observer_;
    HostState host_;
    std::set<std::string> hostSeen_;
};

// The bridge client's report of a fault of its server in what a child wrote
// on standard error ("gsi_bridge: <cause>"), taken out of text; empty if none.
// Its guard findings are no fault: its records go to guards, when given (its
// sentences, meant for a reader, are passed over).
std::string TakeBridgeFault(std::string& text, std::vector<gsi::GuardRecord>* guards = nullptr);

using GroupBody = std::function<void(ChildSession&)>;

struct Group {
    std::string name;      // e.g. "events"
    std::string category;  // where a crash is filed when the body has not said
    GroupBody body;
    // Set in the child's environment before the load (a bridge server's
    // probes, which the server reads at its start).
    std::vector<std::pair<std::string, std::string>> environment = {};
    // Measures the processes its child started (a bridge server's heap): the
    // child starts its server itself, never takes a warm one.
    bool ownServer = false;
};

struct GroupOutcome {
    std::string name;
    std::vector<Finding> findings;
    std::vector<std::string> records;
    bool completed = false;
    std::string loadError;  // the library could not be loaded
    std::uint64_t calls = 0;
};

}  // namespace kvo::check
namespace kvo::bridge {
class WarmServers;
}
namespace kvo::check {

struct Limits {
    double callSeconds = 2.0;   // one call
    double groupSeconds = 25.0; // one group after the load
    // The load, once for the whole check: when one load takes longer, the
    // loads still waiting are ended with it and no further group starts.
    double loadSeconds = 20.0;
    // Every group of the whole check, from startedAt: what still runs then is
    // ended, and what has not started is not run.
    double checkSeconds = 28.0;
    std::int64_t startedAt = 0;  // CLOCK_MONOTONIC ns; 0: when RunGroups starts
    int parallel = 4;
    // The library runs through the bridge: each child watches its standard
    // error after every call and stops at the first fault reported there,
    // before a later call (answered with status 1) can mislead a check.
    bool watchErrors = false;
    // Warm servers for the children (bridge/warm_servers.h), or none: a
    // group that asks its server for probes (its environment) starts its own.
    bridge::WarmServers* servers = nullptr;
};

using LibraryOpener = std::function<std::unique_ptr<GsiLibrary>()>;

// CLOCK_MONOTONIC in ns, the clock of Limits::startedAt.
std::int64_t MonotonicNs();

// Runs every group in a child of its own, a few at a time, and files
// crashes under the group's category and hangs under "hang".
std::vector<GroupOutcome> RunGroups(const std::vector<Group>& groups, const LibraryOpener& open, const Limits& limits);

}  // namespace kvo::check

#endif  // KVO_CHECK_ISOLATED_H
