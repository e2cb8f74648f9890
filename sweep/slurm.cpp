#include "slurm.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <sstream>
#include <thread>

#include <fmt/format.h>

namespace kvo::sweep {
namespace {

// Largest array Slurm takes by default (MaxArraySize 1001: indices 0..1000).
constexpr std::uint64_t kMaxTasks = 1000;
// Polls in a row that squeue may leave unanswered before the array is given up.
constexpr int kUnansweredPolls = 3;

SweepError SchedulerError(const std::string& message) { return SweepError(SweepError::Kind::kScheduler, message); }

struct Answer {
    int status = -1;
    std::string output;
    bool unanswered = false;  // ended at its time limit or at a stop
};

// What a scheduler command may print: more is cut.
constexpr std::size_t kMaxAnswer = std::size_t{1} << 20;
constexpr auto kEndGrace = std::chrono::seconds(2);

// Ends a command's process group: SIGTERM, SIGKILL after kEndGrace.
void EndCommand(pid_t pid) {
    kill(-pid, SIGTERM);
    const auto killAt = std::chrono::steady_clock::now() + kEndGrace;
    int status = 0;
    while (waitpid(pid, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() >= killAt) {
            kill(-pid, SIGKILL);
            while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
            }
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    kill(-pid, SIGKILL);  // what it left in its group
}

// Runs a scheduler command in a process group of its own and takes its
// output (standard output and error together). It gets `limit`, and ends at
// once when stop() says so; either way its group is ended (unanswered).
// Its end is its exit: a process it left holding the pipe does not hold us.
Answer Command(const std::vector<std::string>& args, std::chrono::milliseconds limit, const std::function<bool()>& stop) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) throw OutputError(std::string("cannot make a pipe: ") + std::strerror(errno));
    std::vector<char*> argv;
    argv.reserve(args.size() + 1);
    std::transform(args.begin(), args.end(), std::back_inserter(argv), [](const std::string& a) { return const_cast<char*>(a.c_str()); });
    argv.push_back(nullptr);
    const pid_t pid = fork();
    if (pid < 0) {
        close(fds[0]);
        close(fds[1]);
        throw OutputError(std::string("cannot run ") + args[0] + ": " + std::strerror(errno));
    }
    if (pid == 0) {
        // Its own group, so that its end takes what it started; gone with the sweep.
        setpgid(0, 0);
        // NOLINTNEXTLINE(cppcoreguidelines-pro-type-vararg): prctl is the system's interface for it
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        dup2(fds[1], STDOUT_FILENO);
        dup2(fds[1], STDERR_FILENO);
        execvp(argv[0], argv.data());
        const std::string text = std::string("cannot run ") + args[0] + ": " + std::strerror(errno) + "\n";
        (void)!write(STDERR_FILENO, text.data(), text.size());
        _exit(127);
    }
    setpgid(pid, pid);
    close(fds[1]);
    // NOLINTNEXTLINE(cppcoreguidelines-pro-type-vararg): fcntl is the system's interface for it
    fcntl(fds[0], F_SETFL, O_NONBLOCK);
    Answer answer;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    const auto drain = [&] {
        char buffer[4096];
        while (true) {
            const ssize_t n = read(fds[0], buffer, sizeof buffer);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return;
            if (answer.output.size() < kMaxAnswer) answer.output.append(buffer, std::min(static_cast<std::size_t>(n), kMaxAnswer - answer.output.size()));
        }
    };
    int status = 0;
    while (true) {
        pollfd fd{fds[0], POLLIN, 0};
        poll(&fd, 1, 50);
        drain();
        siginfo_t info{};
        if (waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid) {
            kill(-pid, SIGKILL);  // what it left in its group
            drain();
            while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
            }
            answer.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
            break;
        }
        if (stop() || std::chrono::steady_clock::now() >= deadline) {
            EndCommand(pid);
            answer.unanswered = true;
            answer.output = fmt::format("{} did not answer within {} s", args[0], std::chrono::duration_cast<std::chrono::seconds>(limit).count());
            break;
        }
    }
    close(fds[0]);
    return answer;
}

// A task index as squeue or sacct print it; none for anything else (a
// number beyond the array's tasks included).
std::optional<std::uint64_t> TaskIndex(const std::string& text, std::uint64_t tasks) {
    std::uint64_t index = 0;
    const char* end = text.data() + text.size();
    const auto [at, error] = std::from_chars(text.data(), end, index);
    if (text.empty() || error != std::errc() || at != end || index >= tasks) return std::nullopt;
    return index;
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
std::map<std::uint64_t, std::string> EndStates(const std::string& job, std::uint64_t tasks, const SlurmSettings& settings,
                                               const std::function<bool()>& stop) {
    std::map<std::uint64_t, std::string> states;
    const Answer a = Command({"sacct", "-n", "-P", "-X", "-j", job, "-o", "JobID,State"}, settings.commandLimit, stop);
    if (a.status != 0) return states;
    std::istringstream lines(a.output);
    std::string line;
    while (std::getline(lines, line)) {
        const auto bar = line.find('|'), under = line.find('_');
        if (bar == std::string::npos || under == std::string::npos || under > bar) continue;
        if (const auto index = TaskIndex(line.substr(under + 1, bar - under - 1), tasks)) states[*index] = Trim(line.substr(bar + 1));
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

bool RunOnSlurm(const WorkFolder& folder, const SlurmSettings& settings, const SlurmReport& report,
                const std::function<bool()>& stop) {
    for (int attempt = 1;; ++attempt) {
        std::vector<std::uint64_t> missing;
        // Only the chunks with journals are read; the others lack all their runs.
        const std::vector<std::uint64_t> journals = folder.ChunksWithJournals();
        for (std::uint64_t chunk = 0; chunk < folder.chunks(); ++chunk) {
            if (!std::binary_search(journals.begin(), journals.end(), chunk) ||
                RecordedRuns(folder, chunk) < folder.ChunkEnd(chunk) - folder.ChunkBegin(chunk)) {
                missing.push_back(chunk);
            }
        }
        if (missing.empty()) return true;
        if (attempt > settings.attempts) {
            std::string list;
            for (std::size_t i = 0; i < missing.size() && i < 10; ++i) list += (i == 0 ? "" : ", ") + std::to_string(missing[i]);
            throw OutputError(fmt::format("{} chunks still lack runs after {} submissions (chunks {}{}); see the task logs in {}",
                                             missing.size(), settings.attempts, list, missing.size() > 10 ? ", ..." : "",
                                             folder.path()));
        }
        // Task i makes chunks i, i + tasks, i + 2 tasks, ...
        const std::uint64_t tasks = std::min<std::uint64_t>(missing.size(), kMaxTasks);
        const std::string taskList = folder.path() + fmt::format("/tasks-{}.txt", attempt);
        {
            std::ofstream out(taskList, std::ios::trunc);
            for (std::uint64_t t = 0; t < tasks; ++t) {
                for (std::uint64_t k = t; k < missing.size(); k += tasks) out << (k == t ? "" : " ") << missing[k];
                out << "\n";
            }
            if (!out.flush()) throw OutputError("cannot write the task list " + taskList);
        }
        const std::string script = folder.path() + fmt::format("/job-{}.sh", attempt);
        {
            std::ofstream out(script, std::ios::trunc);
            out << "#!/bin/sh\n# One array task of a study: the chunks on its line of the task list.\nexec";
            for (const std::string& word : settings.command) out << " " << ShellWord(word);
            out << " --slurm-task " << ShellWord(taskList) << "\n";
            if (!out.flush()) throw OutputError("cannot write the job script " + script);
        }
        std::vector<std::string> sbatch{"sbatch", "--parsable", "--job-name=gsi-sweep",
                                        "--output=" + folder.path() + "/task-%A_%a.log",
                                        fmt::format("--array=0-{}{}", tasks - 1,
                                                    settings.arrayLimit > 0 ? fmt::format("%{}", settings.arrayLimit) : "")};
        if (!settings.partition.empty()) sbatch.push_back("--partition=" + settings.partition);
        if (!settings.time.empty()) sbatch.push_back("--time=" + settings.time);
        if (settings.cpusPerTask > 0) sbatch.push_back(fmt::format("--cpus-per-task={}", settings.cpusPerTask));
        sbatch.push_back(script);
        const Answer submitted = Command(sbatch, settings.commandLimit, stop);
        if (submitted.unanswered && stop()) return false;
        std::string job = Trim(submitted.output);
        if (const auto semicolon = job.find(';'); semicolon != std::string::npos) job.resize(semicolon);  // "id;cluster"
        if (submitted.unanswered) throw OutputError("the study was not submitted: " + submitted.output);
        if (submitted.status != 0 || job.empty() || job.size() > 20 || job.find_first_not_of("0123456789") != std::string::npos) {
            throw SchedulerError("sbatch refused the job array: " + Trim(submitted.output));
        }
        report(fmt::format("submitted {} chunks as job array {} ({} tasks, attempt {})", missing.size(), job, tasks, attempt));

        // Follow the array until none of its tasks is pending or running;
        // squeue shows an ended task's state for a while (MinJobAge), sacct
        // for good where the cluster keeps accounting.
        auto pause = std::chrono::milliseconds(250);
        std::string last;
        std::map<std::uint64_t, std::string> seen;
        const auto cancel = [&] {
            // scancel is not stopped by the stop signal it answers, only bounded.
            Command({"scancel", job}, settings.commandLimit, [] { return false; });
            report("cancelled job array " + job);
        };
        int unanswered = 0;
        while (true) {
            const Answer queue = Command({"squeue", "-h", "-r", "-j", job, "-o", "%K %T"}, settings.commandLimit, stop);
            if (queue.unanswered && stop()) {
                cancel();
                return false;
            }
            long pending = 0, running = 0;
            std::istringstream lines(queue.output);
            std::string index, state;
            while (!queue.unanswered && lines >> index >> state) {
                if (state == "PENDING" || state == "REQUEUED") ++pending;
                else if (state == "RUNNING" || state == "COMPLETING" || state == "CONFIGURING") ++running;
                else if (const auto task = TaskIndex(index, tasks)) seen[*task] = state;
            }
            // A squeue that hangs is asked again a few times; then the array is cancelled.
            unanswered = queue.unanswered ? unanswered + 1 : 0;
            if (unanswered >= kUnansweredPolls) {
                cancel();
                throw OutputError(fmt::format("the job array {} could not be followed: {} ({} times); it was cancelled, "
                                              "the same command again submits what is missing",
                                              job, queue.output, kUnansweredPolls));
            }
            // squeue forgets a finished job (an unknown job id is its answer then).
            if (!queue.unanswered && pending + running == 0) break;
            const std::string line = fmt::format("job array {}: {} tasks running, {} pending", job, running, pending);
            if (line != last) report(line);
            last = line;
            // Short sleeps: a stop signal is answered at once.
            for (auto slept = std::chrono::milliseconds(0); slept < pause; slept += std::chrono::milliseconds(50)) {
                if (stop()) {
                    cancel();
                    return false;
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
            }
            pause = std::min(pause * 2, std::chrono::milliseconds(10000));
        }
        for (const auto& [task, state] : EndStates(job, tasks, settings, stop)) seen[task] = state;
        for (const auto& [task, state] : seen) {
            if (state == "COMPLETED") continue;
            report(fmt::format("task {}_{} ended {}{}", job, task, state,
                               state.rfind("NODE_FAIL", 0) == 0 ? ": its node failed, its chunks are submitted again" : ""));
        }
    }
}

}  // namespace kvo::sweep
