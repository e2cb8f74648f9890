// A study on a Slurm cluster: its chunks as one job array (sbatch), followed
// with squeue and sacct until every array task has ended, the chunks still
// missing runs submitted again (a node that failed, a task that was
// cancelled or ran out of time), a few times at most. The scheduling is
// Slurm's; this side only writes the task list and reads the journals, so
// its memory grows with the number of chunks, never with the runs.
#ifndef KVO_SWEEP_SLURM_H
#define KVO_SWEEP_SLURM_H

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "journal.h"

namespace kvo::sweep {

struct SlurmSettings {
    std::string partition;  // empty: the cluster's default
    long arrayLimit = 0;    // tasks running at once (0: Slurm decides)
    std::string time;       // each task's time limit, as sbatch takes it
    long cpusPerTask = 0;   // cores of each task, its runs at a time (0: Slurm's default, one)
    int attempts = 4;       // submissions of a chunk before the study gives up
    // Time a scheduler command (sbatch, squeue, sacct, scancel) may take;
    // one still going is ended with its process group.
    std::chrono::milliseconds commandLimit{std::chrono::seconds(60)};
    // The command an array task runs, before its task list: the running
    // gsi-host by its own path, "sweep", the study and the results.
    std::vector<std::string> command;
};

// Status lines for the person waiting ("array 1234: 3 running, 5 pending").
using SlurmReport = std::function<void(const std::string& line)>;

// Runs every chunk of the work folder that lacks runs through Slurm; returns
// when all runs have records. Throws SweepError(kScheduler) when sbatch
// refuses the array, SweepError(kOutput) when a scheduler command does not
// answer or chunks still lack runs after the last attempt. Calls stop()
// between polls and while a command runs: true ends the command, cancels the
// array (scancel) and returns false.
bool RunOnSlurm(const WorkFolder& folder, const SlurmSettings& settings, const SlurmReport& report,
                const std::function<bool()>& stop);

// The chunks an array task makes: line SLURM_ARRAY_TASK_ID of the task list.
std::vector<std::uint64_t> TaskChunks(const std::string& taskList);

// The number of runs of the chunk that have records.
std::uint64_t RecordedRuns(const WorkFolder& folder, std::uint64_t chunk);

}  // namespace kvo::sweep

#endif  // KVO_SWEEP_SLURM_H
