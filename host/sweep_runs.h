// The runs of a study, each in a child process of its own on a fresh load of
// the library, a number of them at a time. A child runs what `gsi-host
// simulate` runs, with the host's own handling of a library's faults
// (run_guard.h): a crash, an exit() or a failed status ends that child with
// the exit code and message simulate would give, and becomes that run's
// record. A run that outlasts the study's timeout is stopped (SIGTERM, then
// SIGKILL) and recorded as such; the other runs go on.
#ifndef KVO_HOST_SWEEP_RUNS_H
#define KVO_HOST_SWEEP_RUNS_H

#include <cstdint>
#include <functional>

#include "journal.h"
#include "library_route.h"
#include "study.h"

namespace kvo {
namespace bridge {
class WarmServers;
}

// Loads the library in a child and reads its sizes and parameter names, and
// checks run 0's inputs and parameters against them. Throws HostError as
// simulate would (a library that cannot be loaded: exit 3; a variable that
// is no parameter: exit 2).
// With servers, a child that runs the library through the bridge takes a
// warm server (bridge/warm_servers.h) and gives it back at its end.
sweep::Layout ProbeStudy(const sweep::Study& study, const LibraryRouteOptions& route, bridge::WarmServers* servers = nullptr);

struct PoolSettings {
    int jobs = 1;
    LibraryRouteOptions route;
    bridge::WarmServers* servers = nullptr;  // warm servers for the runs, or none
};

// Makes the runs next() hands out (false: no more), at most settings.jobs at a
// time, and hands each finished record to done() in the order they finish.
// Returns false when a stop signal (SIGINT, SIGTERM, SIGHUP) ended it early:
// the runs in progress are then ended and not recorded.
bool MakeRuns(const sweep::Study& study, const sweep::Layout& layout, const PoolSettings& settings,
              const std::function<bool(std::uint64_t&)>& next,
              const std::function<void(sweep::RunRecord&&)>& done);

}  // namespace kvo

#endif  // KVO_HOST_SWEEP_RUNS_H
