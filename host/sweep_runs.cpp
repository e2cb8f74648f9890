#include "sweep_runs.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstring>
#include <limits>
#include <new>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "event_loop.h"
#include "gsi_session.h"
#include "host_error.h"
#include "input_signals.h"
#include "quantities.h"
#include "results_writer.h"
#include "run_guard.h"
#include "text_format.h"
#include "warm_servers.h"

namespace kvo {
namespace {

using Clock = std::chrono::steady_clock;
using sweep::RunRecord;
using sweep::Study;

// After SIGTERM a child has the host's own grace (2 s) to write its end; then it is killed.
constexpr auto kKillAfter = std::chrono::seconds(4);
// What is kept of a child's standard error: its last words name the fault.
constexpr std::size_t kErrorTail = 8192;

// A run's setup as simulate makes it: the library, the inputs, the parameters.
struct Started {
    // The session must stay declared before the inputs: members are built in this order, and the
    // inputs are sized from the session.
    GsiSession session;
    InputSet inputs;
    Started(const Study& study, const std::vector<double>& values, const LibraryRouteOptions& route)
        : session(study.library, route), inputs(session.numInputs()) {
        for (const std::string& input : study.Inputs(values)) inputs.AddSignal(input);
        session.ApplyParameterOverrides(study.Params(values));
        const int outputs = session.numOutputs();
        // Outputs count from 0, so with 3 outputs y2 is the last and a study that asks for y3 is
        // refused.
        const auto missing = std::find_if(study.outputs.begin(), study.outputs.end(), [outputs](int j) { return j >= outputs; });
        if (missing != study.outputs.end()) {
            throw UsageError(fmt::format("the study's outputs: y{} is no output of a library with {}", *missing, outputs));
        }
    }
};

RunRecord MakeRun(const Study& study, std::uint64_t run, const LibraryRouteOptions& route) {
    RunRecord record;
    record.run = run;
    try {
        Started started(study, study.Values(run), route);
        GsiSession& session = started.session;
        record.series.numInputs = session.numInputs();
        record.series.numStates = session.numStates();
        record.series.numOutputs = session.numOutputs();
        RunSettings settings;
        settings.stopTime = study.stopTime;
        settings.interval = study.interval;
        settings.integrator.rtol = study.rtol;
        settings.integrator.atol = study.atol;
        settings.integrator.maxSteps = study.maxSteps;
        settings.progress = false;
        ResultsWriter writer({});
        writer.KeepRows(&record.series.values);
        const StopSignalScope signals;
        const RunSummary summary = RunSimulation(session, started.inputs, settings, writer);
        session.Terminate();
        if (summary.stopped) {
            record.exitCode = static_cast<int>(ExitCode::kModelStop);
            record.message = summary.stopText;
        }
        record.quantities = sweep::ComputeQuantities(study, record.series,
                                                     summary.stopped ? summary.endTime : std::numeric_limits<double>::quiet_NaN(),
                                                     started.inputs.Breakpoints());
    } catch (const HostError& e) {
        record.exitCode = static_cast<int>(e.code());
        record.message = PrintableText(e.what());
        record.series.values.clear();
    } catch (const std::bad_alloc&) {
        record.exitCode = static_cast<int>(ExitCode::kMemory);
        record.message = "out of memory";
        record.series.values.clear();
    }
    if (!study.keepSeries) record.series.values.clear();
    return record;
}

// A pipe may take only part of the bytes, so the rest is offered again, also after an interrupting
// signal. Other errors end it quietly: the parent then finds no whole record and builds one from
// the exit status.
void WriteAllFd(int fd, const std::string& bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        done += static_cast<std::size_t>(n);
    }
}

// The last line the host's handlers wrote ("gsi-host: the library crashed
// with SIGSEGV in GSI_GetDX; ..."), without the program's name.
std::string LastWords(const std::string& errors) {
    std::string last;
    std::size_t start = 0;
    while (start < errors.size()) {
        std::size_t end = errors.find('\n', start);
        if (end == std::string::npos) end = errors.size();
        const std::string line = errors.substr(start, end - start);
        // Later matches replace earlier ones, so the last message wins, and warnings do not count
        // as the cause. The 10 is the length of the prefix; without the note searched for, the
        // length is huge and the rest of the line is taken.
        if (line.rfind("gsi-host: ", 0) == 0 && line.find("warning:") == std::string::npos) {
            // A sweep keeps no rows of a failed run: simulate's note on them does not apply.
            last = line.substr(10, line.find("; the results hold") - 10);
        }
        start = end + 1;
    }
    return PrintableText(last);
}

struct Child {
    std::uint64_t run = 0;
    pid_t pid = -1;
    int out = -1, err = -1, exited = -1;  // result pipe, standard error, pidfd
    std::string result, errors;
    Clock::time_point deadline, killAt;
    bool stopped = false;  // sent SIGTERM for its timeout
    int server = -1;       // the warm server lent to it, or -1
};

// Starts a child that runs body and sends what it returns, then exits with
// code; with servers, lends it a warm server.
template <typename Body>
Child Spawn(std::uint64_t run, const std::vector<Child>& running, bridge::WarmServers* servers, Body body) {
    const int server = servers != nullptr ? servers->Take() : -1;
    int out[2], err[2];
    if (pipe2(out, O_CLOEXEC) != 0) throw HostError(ExitCode::kInternal, std::string("cannot make a pipe: ") + std::strerror(errno));
    if (pipe2(err, O_CLOEXEC) != 0) {
        close(out[0]);
        close(out[1]);
        throw HostError(ExitCode::kInternal, std::string("cannot make a pipe: ") + std::strerror(errno));
    }
    // A stop signal is held until the child's output goes to the sweep: its
    // last words then never reach the terminal.
    sigset_t stops, before;
    sigemptyset(&stops);
    for (const int s : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&stops, s);
    sigprocmask(SIG_BLOCK, &stops, &before);
    const pid_t pid = fork();
    if (pid < 0) {
        const int error = errno;
        sigprocmask(SIG_SETMASK, &before, nullptr);
        for (const int fd : {out[0], out[1], err[0], err[1]}) close(fd);
        throw HostError(ExitCode::kInternal, std::string("cannot start a run: ") + std::strerror(error));
    }
    if (pid == 0) {
        // The child: its own process group (a terminal's Ctrl-C reaches the
        // sweep, which ends it), gone with the sweep, its output where the
        // sweep reads it.
        setpgid(0, 0);
        // NOLINTNEXTLINE(cppcoreguidelines-pro-type-vararg): prctl is the system's interface for it
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        for (const Child& other : running) {
            close(other.out);
            close(other.err);
            if (other.exited >= 0) close(other.exited);
        }
        close(out[0]);
        close(err[0]);
        dup2(err[1], STDOUT_FILENO);
        dup2(err[1], STDERR_FILENO);
        signal(SIGPIPE, SIG_DFL);
        if (servers != nullptr) servers->Lend(server);
        sigprocmask(SIG_SETMASK, &before, nullptr);
        int code = 0;
        std::string bytes;
        try {
            std::tie(bytes, code) = body();
        } catch (const std::exception& e) {
            bytes.clear();
            code = static_cast<int>(ExitCode::kInternal);
            const std::string text = std::string("gsi-host: internal error: ") + e.what() + "\n";
            WriteAllFd(STDERR_FILENO, text);
        }
        WriteAllFd(out[1], bytes);
        _exit(code);
    }
    sigprocmask(SIG_SETMASK, &before, nullptr);
    setpgid(pid, pid);
    close(out[1]);
    close(err[1]);
    Child c;
    c.run = run;
    c.pid = pid;
    c.server = server;
    c.out = out[0];
    c.err = err[0];
    for (const int fd : {c.out, c.err}) {
        // NOLINTNEXTLINE(cppcoreguidelines-pro-type-vararg): fcntl is the system's interface for it
        fcntl(fd, F_SETFL, O_NONBLOCK);
    }
    // A descriptor that becomes readable when the child ends: no reaping by polling.
    c.exited = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
    return c;
}

// Reads what the pipe holds now, at most `limit` bytes (0: no limit).
void Drain(int& fd, std::string& into, std::size_t keep, std::size_t limit = 0) {
    if (fd < 0) return;
    char buffer[65536];
    std::size_t taken = 0;
    while (limit == 0 || taken < limit) {
        const ssize_t n = read(fd, buffer, sizeof buffer);
        if (n > 0) {
            into.append(buffer, static_cast<std::size_t>(n));
            taken += static_cast<std::size_t>(n);
            if (keep != 0 && into.size() > 2 * keep) into.erase(0, into.size() - keep);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n == 0) {
            close(fd);
            fd = -1;
        }
        return;
    }
}

// When the child has ended (not yet reaped): its end, not the end of its
// pipes, is the end of a run, since a process the library started may hold
// them open long after.
bool HasEnded(const Child& c) {
    siginfo_t info{};
    return waitid(P_PID, static_cast<id_t>(c.pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == c.pid;
}

// A deadline `seconds` from now; one beyond the clock's range never comes.
Clock::time_point DeadlineIn(double seconds) {
    const auto now = Clock::now();
    const double room = std::chrono::duration<double>(Clock::time_point::max() - now).count();
    if (!(seconds < room / 2)) return Clock::time_point::max();
    return now + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
}

// Descriptors the sweep holds per running child: its result pipe, its
// standard error and its pidfd; the two other pipe ends while it starts.
constexpr long kDescriptorsPerChild = 3;
constexpr long kDescriptorsSpare = 24;  // journals, the probe, the plot, the spawn's own

// Runs at a time that the descriptor limit allows: the soft limit is raised
// to the hard one first, and what is open already counts.
int JobsWithinDescriptors(int jobs) {
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return jobs;
    if (limit.rlim_cur < limit.rlim_max) {
        rlimit raised = limit;
        raised.rlim_cur = limit.rlim_max;
        if (setrlimit(RLIMIT_NOFILE, &raised) == 0) limit = raised;
    }
    if (limit.rlim_cur == RLIM_INFINITY) return jobs;
    long open = 0;
    if (DIR* fds = opendir("/proc/self/fd")) {
        while (readdir(fds) != nullptr) ++open;
        closedir(fds);
    }
    const long room = (static_cast<long>(std::min<rlim_t>(limit.rlim_cur, 1L << 20)) - open - kDescriptorsSpare) / kDescriptorsPerChild;
    if (room < 1) {
        throw HostError(ExitCode::kUsage, fmt::format("too few file descriptors for even one run at a time (ulimit -n is {}, {} in use): "
                                                      "raise it", limit.rlim_cur, open));
    }
    return static_cast<int>(std::min<long>(jobs, room));
}

// Runs children one batch at a time: starts them with start(), reads them,
// enforces their deadlines and hands each ended one to finish().
class Supervisor {
public:
    Supervisor(int jobs, double timeout, bridge::WarmServers* servers)
        : jobs_(JobsWithinDescriptors(std::max(1, jobs))), timeout_(timeout), servers_(servers) {}
    Supervisor(const Supervisor&) = delete;
    Supervisor& operator=(const Supervisor&) = delete;
    Supervisor(Supervisor&&) = delete;
    Supervisor& operator=(Supervisor&&) = delete;
    // An error on the way out (a journal that cannot be written) ends the runs still going.
    ~Supervisor() { EndAll(); }

    template <typename Start, typename Finish>
    bool Run(const std::function<bool(std::uint64_t&)>& next, Start start, Finish finish) {
        bool more = true;
        while (true) {
            if (PendingStopSignal() != 0) {
                EndAll();
                return false;
            }
            while (more && static_cast<int>(running_.size()) < jobs_) {
                std::uint64_t run = 0;
                more = next(run);
                if (!more) break;
                Child c = start(run, running_);
                c.deadline = DeadlineIn(timeout_);
                running_.push_back(std::move(c));
            }
            if (running_.empty()) return true;
            Wait();
            for (std::size_t i = 0; i < running_.size();) {
                Child& c = running_[i];
                Drain(c.out, c.result, 0);
                Drain(c.err, c.errors, kErrorTail);
                if (HasEnded(c)) {
                    // What the run left in its process group goes with it; what it
                    // wrote before its end is in the pipes (at most their capacity).
                    kill(-c.pid, SIGKILL);
                    Drain(c.out, c.result, 0, kPipeRest);
                    Drain(c.err, c.errors, kErrorTail, kPipeRest);
                    int status = 0;
                    Close(c);
                    while (waitpid(c.pid, &status, 0) < 0 && errno == EINTR) {
                    }
                    GiveBack(c);
                    finish(c, status);
                    running_.erase(running_.begin() + static_cast<std::ptrdiff_t>(i));
                    continue;
                }
                Enforce(c);
                ++i;
            }
        }
    }

private:
    // More than a pipe can hold: all a child wrote before it ended.
    static constexpr std::size_t kPipeRest = std::size_t{4} << 20;

    void Wait() {
        std::vector<pollfd> fds;
        bool allPidfds = true;
        auto soonest = Clock::time_point::max();
        for (const Child& c : running_) {
            if (c.out >= 0) fds.push_back(pollfd{c.out, POLLIN, 0});
            if (c.err >= 0) fds.push_back(pollfd{c.err, POLLIN, 0});
            if (c.exited >= 0) fds.push_back(pollfd{c.exited, POLLIN, 0});
            else allPidfds = false;
            soonest = std::min(soonest, c.stopped ? c.killAt : c.deadline);
        }
        const auto now = Clock::now();
        const long left = soonest == Clock::time_point::max()
                              ? 200
                              : static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(soonest - now).count()) + 1;
        const long wait = std::clamp<long>(left, 0, allPidfds ? 200 : 10);
        poll(fds.data(), fds.size(), static_cast<int>(wait));
    }

    // Asks first and forces later. With a timeout of 60 s, SIGTERM goes out at 60 s and SIGKILL
    // four seconds after that.
    void Enforce(Child& c) const {
        const auto now = Clock::now();
        if (!c.stopped && now >= c.deadline) {
            kill(-c.pid, SIGTERM);
            c.stopped = true;
            c.killAt = now + kKillAfter;
        } else if (c.stopped && now >= c.killAt) {
            kill(-c.pid, SIGKILL);
            // Moves the next step out of reach, so the kill is sent once and this child no longer
            // shortens the wait.
            c.killAt = Clock::time_point::max();
        }
    }

    // Ends every run still going, none recorded. Each gets two stop
    // signals: whichever part of its run it is in (loading, the run, the
    // unload), it then ends within its own grace and removes its private
    // folder (its copy of the library), which SIGKILL would leave behind.
    // SIGKILL comes only to a run still there after kKillAfter.
    void EndAll() {
        if (running_.empty()) return;
        // The sweep is not hung: its own grace after a stop signal would end it
        // (and, through their parent-death signal, the runs) before they have
        // cleaned up. The wait below is bounded instead.
        alarm(0);
        for (const Child& c : running_) {
            kill(-c.pid, SIGTERM);
            kill(-c.pid, SIGINT);
        }
        const auto killAt = Clock::now() + kKillAfter;
        while (!running_.empty()) {
            for (std::size_t i = 0; i < running_.size();) {
                Child& c = running_[i];
                Drain(c.out, c.result, kErrorTail);
                Drain(c.err, c.errors, kErrorTail);
                if (HasEnded(c) || Clock::now() >= killAt) {
                    kill(-c.pid, SIGKILL);
                    Close(c);
                    while (waitpid(c.pid, nullptr, 0) < 0 && errno == EINTR) {
                    }
                    GiveBack(c);
                    running_.erase(running_.begin() + static_cast<std::ptrdiff_t>(i));
                    continue;
                }
                ++i;
            }
            if (!running_.empty()) Wait();
        }
    }

    void GiveBack(Child& c) {
        if (servers_ != nullptr) servers_->GiveBack(std::exchange(c.server, -1));
    }

    static void Close(Child& c) {
        for (int* fd : {&c.out, &c.err, &c.exited}) {
            if (*fd >= 0) close(*fd);
            *fd = -1;
        }
    }

    int jobs_;
    double timeout_;
    bridge::WarmServers* servers_;
    std::vector<Child> running_;
};

// The code a child's end gives: its exit code, or 128 + the signal that ended it.
int ExitOf(int status) { return WIFEXITED(status) ? WEXITSTATUS(status) : kSignalBase + WTERMSIG(status); }

// Empty for a child that exited by itself. The system's short name lacks the prefix, so SEGV
// becomes SIGSEGV; a signal without a name is given by number.
std::string SignalOf(int status) {
    if (!WIFSIGNALED(status)) return {};
    const char* name = sigabbrev_np(WTERMSIG(status));
    return name != nullptr ? std::string("SIG") + name : "signal " + std::to_string(WTERMSIG(status));
}

}  // namespace

sweep::Layout ProbeStudy(const Study& study, const LibraryRouteOptions& route, bridge::WarmServers* servers) {
    Supervisor supervisor(1, std::max(study.timeout, 120.0), servers);
    bool given = false;
    std::string answer, errors;
    int code = 0;
    const std::function<bool(std::uint64_t&)> once = [&given](std::uint64_t& run) {
        run = 0;
        return !std::exchange(given, true);
    };
    const bool completed = supervisor.Run(
        once,
        [&](std::uint64_t, const std::vector<Child>& running) {
            return Spawn(0, running, servers, [&]() -> std::pair<std::string, int> {
                try {
                    Started started(study, study.Values(0), route);
                    const nlohmann::json layout{{"inputs", started.session.numInputs()},
                                                {"states", started.session.numStates()},
                                                {"outputs", started.session.numOutputs()},
                                                {"parameters", started.session.parameterNames()}};
                    return {"0\n" + layout.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace), 0};
                } catch (const HostError& e) {
                    return {std::to_string(static_cast<int>(e.code())) + "\n" + e.what(), static_cast<int>(e.code())};
                }
            });
        },
        [&](const Child& c, int status) {
            answer = c.result;
            errors = c.errors;
            code = ExitOf(status);
        });
    if (!completed) ThrowIfStopSignal("while the library was loaded for a first look");
    const auto newline = answer.find('\n');
    if (newline == std::string::npos) {
        const std::string words = LastWords(errors);
        throw HostError(ExitCode::kLibrary, "the library failed when first loaded" + (words.empty() ? fmt::format(" (exit {})", code) : ": " + words));
    }
    const auto status = static_cast<int>(std::strtol(answer.c_str(), nullptr, 10));
    if (status != 0) throw HostError(static_cast<ExitCode>(status), answer.substr(newline + 1));
    const auto layout = nlohmann::json::parse(answer.substr(newline + 1));
    return sweep::Layout{layout["inputs"].get<int>(), layout["states"].get<int>(), layout["outputs"].get<int>(),
                         layout["parameters"].get<std::vector<std::string>>()};
}

bool MakeRuns(const Study& study, const sweep::Layout& layout, const PoolSettings& settings,
              const std::function<bool(std::uint64_t&)>& next, const std::function<void(RunRecord&&)>& done) {
    (void)layout;
    (void)std::fflush(nullptr);  // nothing buffered is written twice by a child
    Supervisor supervisor(settings.jobs, study.timeout, settings.servers);
    return supervisor.Run(
        next,
        [&](std::uint64_t run, const std::vector<Child>& running) {
            return Spawn(run, running, settings.servers, [&study, run, &settings]() -> std::pair<std::string, int> {
                const RunRecord record = MakeRun(study, run, settings.route);
                return {sweep::EncodeRecord(record), record.exitCode};
            });
        },
        [&](Child& c, int status) {
            RunRecord record;
            if (!sweep::DecodeRecord(c.result.data(), c.result.size(), record) || record.run != c.run) {
                // The child ended before it could send its record: a crash, an
                // exit() or a kill. Its exit code and its last words are the record.
                record = RunRecord{};
                record.run = c.run;
                record.exitCode = ExitOf(status);
                std::string words = LastWords(c.errors);
                if (words.empty()) words = WIFSIGNALED(status) ? "the run ended with " + SignalOf(status) : fmt::format("the run ended with exit code {}", record.exitCode);
                record.message = words;
            }
            if (c.stopped) {
                record.message = fmt::format("the run did not finish within {} s (timeout): {}", study.timeout, record.message);
                record.quantities.clear();
                record.series.values.clear();
            }
            done(std::move(record));
        });
}

}  // namespace kvo
