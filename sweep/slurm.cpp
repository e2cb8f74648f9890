/*
 * Runs the missing chunks of a work folder as Slurm job arrays. RunOnSlurm looks for incomplete
 * chunks, writes a task list and a job script, submits them, polls until no task is pending or
 * running, and then looks again. The records in the folder alone decide whether the work is done;
 * task states are only reported. TaskChunks is the other end, called inside an array task to find
 * its chunks in the list. The scheduler's tools are all run through Command.
 */
#include "slurm.h"

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <thread>

#include <fmt/format.h>

extern char** environ;

namespace kvo::sweep {
namespace {

// Largest array Slurm takes by default (MaxArraySize 1001: indices 0..1000).
constexpr std::uint64_t kMaxTasks = 1000;

SweepError SchedulerError(const std::string& message) { return SweepError(SweepError::Kind::kScheduler, message); }

// status stays -1 when the command could not be started or was ended by a signal; otherwise it is
// the exit code.
struct Answer {
    int status = -1;
    std::string output;
};

// Runs a scheduler command and takes its output (standard output and error together).
Answer Command(const std::vector<std::string>& args) {
    int fds[2];
    if (pipe(fds) != 0) throw SchedulerError(std::string("cannot make a pipe: ") + std::strerror(errno));
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDERR_FILENO);
    posix_spawn_file_actions_addclose(&actions, fds[0]);
    std::vector<char*> argv;
    argv.reserve(args.size() + 1);
    // The interface wants non-const pointers but does not change the strings. They point into
    // args, which outlives the call.
    std::transform(args.begin(), args.end(), std::back_inserter(argv), [](const std::string& a) { return const_cast<char*>(a.c_str()); });
    argv.push_back(nullptr);
    pid_t pid = -1;
    const int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // The parent's copy of the write end has to go, or read would never see the end of the output
    // and the loop below would hang.
    close(fds[1]);
    Answer answer;
    if (rc != 0) {
        close(fds[0]);
        answer.output = std::string("cannot run ") + args[0] + ": " + std::strerror(rc);
        return answer;
    }
    char buffer[4096];
    ssize_t n = 0;
    // The output is drained before the wait: a child blocked on a full pipe would never exit.
    while ((n = read(fds[0], buffer, sizeof buffer)) != 0) {
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) break;
        answer.output.append(buffer, static_cast<std::size_t>(n));
    }
    close(fds[0]);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    answer.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return answer;
}

std::string Trim(std::string s) {
    while (!s.empty() && (s.back() == '\n' || s.back() == ' ' || s.back() == '\r')) s.pop_back();
    return s;
}

// A text as one word of a POSIX shell script.
std::string ShellWord(const std::string& text) {
    std::string out = "'";
    for (const char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

// The states of the array's tasks that have ended, by task index (sacct);
// empty when the cluster keeps no accounting.
std::map<std::uint64_t, std::string> EndStates(const std::string& job) {
    std::map<std::uint64_t, std::string> states;
    const Answer a = Command({"sacct", "-n", "-P", "-X", "-j", job, "-o", "JobID,State"});
    if (a.status != 0) return states;
    std::istringstream lines(a.output);
    std::string line;
    while (std::getline(lines, line)) {
        // A line such as "123_7|COMPLETED" gives index 7. The underscore must come before the bar,
        // because states like NODE_FAIL contain one too.
        const auto bar = line.find('|'), under = line.find('_');
        if (bar == std::string::npos || under == std::string::npos || under > bar) continue;
        const std::string index = line.substr(under + 1, bar - under - 1);
        // Tasks not yet started can appear as a range in brackets, which is no single index and is
        // passed over.
        if (index.empty() || index.find_first_not_of("0123456789") != std::string::npos) continue;
        states[std::stoull(index)] = Trim(line.substr(bar + 1));
    }
    return states;
}

}  // namespace

// Counts the places with a size other than 0, the same test by which WriteResults recognises a
// missing run.
std::uint64_t RecordedRuns(const WorkFolder& folder, std::uint64_t chunk) {
    const std::vector<RecordPlace> places = folder.ChunkRecords(chunk);
    return static_cast<std::uint64_t>(std::count_if(places.begin(), places.end(), [](const RecordPlace& p) { return p.size != 0; }));
}

// Lines are numbered from 0 like the array's tasks, matching the order in which RunOnSlurm writes
// them. The line "2 1002 2002" gives those three chunks.
std::vector<std::uint64_t> TaskChunks(const std::string& taskList) {
    const char* id = std::getenv("SLURM_ARRAY_TASK_ID");
    if (id == nullptr || *id == '\0') throw SchedulerError("--slurm-task: SLURM_ARRAY_TASK_ID is not set (this runs inside a Slurm array task)");
    const unsigned long long task = std::strtoull(id, nullptr, 10);
    std::ifstream in(taskList);
    if (!in) throw SchedulerError("cannot read the task list " + taskList);
    std::string line;
    for (unsigned long long i = 0; std::getline(in, line); ++i) {
        if (i != task) continue;
        std::vector<std::uint64_t> chunks;
        std::istringstream words(line);
        std::uint64_t chunk = 0;
        while (words >> chunk) chunks.push_back(chunk);
        return chunks;
    }
    throw SchedulerError(fmt::format("the task list {} has no line for task {}", taskList, task));
}

// Returns true once no chunk lacks runs, false when stop asked for an end, and throws when the
// attempts are used up. A folder that is already complete submits nothing.
bool RunOnSlurm(const WorkFolder& folder, const SlurmSettings& settings, const SlurmReport& report,
                const std::function<bool()>& stop) {
    for (int attempt = 1;; ++attempt) {
        std::vector<std::uint64_t> missing;
        for (std::uint64_t chunk = 0; chunk < folder.chunks(); ++chunk) {
            // One missing run is enough to put the whole chunk on the list again.
            if (RecordedRuns(folder, chunk) < folder.ChunkEnd(chunk) - folder.ChunkBegin(chunk)) missing.push_back(chunk);
        }
        if (missing.empty()) return true;
        // The count of missing chunks comes first, so the last submission is still judged by its
        // records: with 3 attempts the error comes on the fourth pass.
        if (attempt > settings.attempts) {
            std::string list;
            for (std::size_t i = 0; i < missing.size() && i < 10; ++i) list += (i == 0 ? "" : ", ") + std::to_string(missing[i]);
            throw SchedulerError(fmt::format("{} chunks still lack runs after {} submissions (chunks {}{}); see the task logs in {}",
                                             missing.size(), settings.attempts, list, missing.size() > 10 ? ", ..." : "",
                                             folder.path()));
        }
        // Task i makes chunks i, i + tasks, i + 2 tasks, ...
        const std::uint64_t tasks = std::min<std::uint64_t>(missing.size(), kMaxTasks);
        // The attempt's number is in the name, so a new submission does not overwrite the list of
        // an earlier one.
        const std::string taskList = folder.path() + fmt::format("/tasks-{}.txt", attempt);
        {
            std::ofstream out(taskList, std::ios::trunc);
            for (std::uint64_t t = 0; t < tasks; ++t) {
                // The step runs over positions in missing, not over chunk numbers. With 2500
                // missing chunks and 1000 tasks, task 0 gets the entries 0, 1000 and 2000, and
                // task 600 the entries 600 and 1600.
                for (std::uint64_t k = t; k < missing.size(); k += tasks) out << (k == t ? "" : " ") << missing[k];
                out << "\n";
            }
            // Streams do not throw by themselves; without this check a full disk would lead to
            // tasks with a cut-off list.
            if (!out.flush()) throw OutputError("cannot write the task list " + taskList);
        }
        const std::string script = folder.path() + fmt::format("/job-{}.sh", attempt);
        {
            std::ofstream out(script, std::ios::trunc);
            // exec replaces the shell by the command, so the task's signals and exit status are
            // the command's own.
            out << "#!/bin/sh\n# One array task of a study: the chunks on its line of the task list.\nexec";
            for (const std::string& word : settings.command) out << " " << ShellWord(word);
            out << " --slurm-task " << ShellWord(taskList) << "\n";
            if (!out.flush()) throw OutputError("cannot write the job script " + script);
        }
        // Slurm fills in %A with the array's job id and %a with the task index, giving each task
        // its own log. A limit of 10 on 100 tasks gives "--array=0-99%10", at most ten running at
        // once.
        std::vector<std::string> sbatch{"sbatch", "--parsable", "--job-name=gsi-sweep",
                                        "--output=" + folder.path() + "/task-%A_%a.log",
                                        fmt::format("--array=0-{}{}", tasks - 1,
                                                    settings.arrayLimit > 0 ? fmt::format("%{}", settings.arrayLimit) : "")};
        if (!settings.partition.empty()) sbatch.push_back("--partition=" + settings.partition);
        if (!settings.time.empty()) sbatch.push_back("--time=" + settings.time);
        if (settings.cpusPerTask > 0) sbatch.push_back(fmt::format("--cpus-per-task={}", settings.cpusPerTask));
        // The script comes last, since sbatch passes whatever follows it on to the script.
        // Settings left empty or 0 are omitted and fall to the cluster's defaults.
        sbatch.push_back(script);
        const Answer submitted = Command(sbatch);
        std::string job = Trim(submitted.output);
        if (const auto semicolon = job.find(';'); semicolon != std::string::npos) job.resize(semicolon);  // "id;cluster"
        if (submitted.status != 0 || job.empty() || job.find_first_not_of("0123456789") != std::string::npos) {
            throw SchedulerError("sbatch failed: " + Trim(submitted.output));
        }
        report(fmt::format("submitted {} chunks as job array {} ({} tasks, attempt {})", missing.size(), job, tasks, attempt));

        // Follow the array until none of its tasks is pending or running;
        // squeue shows an ended task's state for a while (MinJobAge), sacct
        // for good where the cluster keeps accounting.
        auto pause = std::chrono::milliseconds(250);
        std::string last;
        // The last ended state known for each task, gathered over the polls because squeue drops
        // finished tasks after a while.
        std::map<std::uint64_t, std::string> seen;
        while (true) {
            // With -r each task has a line of its own; otherwise the waiting ones would be folded
            // into one range and counted as one.
            const Answer queue = Command({"squeue", "-h", "-r", "-j", job, "-o", "%K %T"});
            long pending = 0, running = 0;
            std::istringstream lines(queue.output);
            std::string index, state;
            // Error text is read as word pairs too, but it matches no state and its first words
            // are not numbers, so it counts for nothing.
            while (lines >> index >> state) {
                if (state == "PENDING" || state == "REQUEUED") ++pending;
                else if (state == "RUNNING" || state == "COMPLETING" || state == "CONFIGURING") ++running;
                else if (index.find_first_not_of("0123456789") == std::string::npos) seen[std::stoull(index)] = state;
            }
            // squeue forgets a finished job (an unknown job id is its answer then).
            if (pending + running == 0) break;
            const std::string line = fmt::format("job array {}: {} tasks running, {} pending", job, running, pending);
            // Reported only when the numbers change, so a long wait does not repeat the same line.
            if (line != last) report(line);
            last = line;
            // Short sleeps: a stop signal is answered at once.
            for (auto slept = std::chrono::milliseconds(0); slept < pause; slept += std::chrono::milliseconds(50)) {
                if (stop()) {
                    Command({"scancel", job});
                    report("cancelled job array " + job);
                    return false;
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
            }
            // Polling slows down from 250 ms by doubling to at most 10 s, which spares the
            // scheduler during long jobs.
            pause = std::min(pause * 2, std::chrono::milliseconds(10000));
        }
        // Where sacct knows a task, its state replaces the one squeue showed last.
        for (const auto& [task, state] : EndStates(job)) seen[task] = state;
        for (const auto& [task, state] : seen) {
            // Even a completed task may have left runs out; the next pass finds them by their
            // missing records.
            if (state == "COMPLETED") continue;
            report(fmt::format("task {}_{} ended {}{}", job, task, state,
                               state.rfind("NODE_FAIL", 0) == 0 ? ": its node failed, its chunks are submitted again" : ""));
        }
    }
}

}  // namespace kvo::sweep
