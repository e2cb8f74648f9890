#include "isolated.h"

#include <fcntl.h>
#include <poll.h>
#include <csignal>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <exception>
#include <filesystem>
#include <new>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "fp_environment.h"
#include "process_table.h"

#if defined(KVO_CHECK_HAVE_BRIDGE)
#include "warm_servers.h"
#endif

namespace kvo::check {
namespace {

// The signals that ask a run to stop. Caught while the check processes run,
// so that they are ended and the run's folder removed before the checker
// ends as the signal asks.
constexpr int kStopSignals[] = {SIGTERM, SIGINT, SIGHUP, SIGQUIT};
volatile std::sig_atomic_t g_stopSignal = 0;
extern "C" void NoteStopSignal(int sig) { g_stopSignal = sig; }

// The stop signals caught for the life of the object; the handlers that were
// there before put back after it.
class StopSignals {
public:
    StopSignals() {
        g_stopSignal = 0;
        struct sigaction note {};
        note.sa_handler = NoteStopSignal;  // no SA_RESTART: poll returns at once
        sigemptyset(&note.sa_mask);
        for (std::size_t i = 0; i < std::size(kStopSignals); ++i) {
            sigaction(kStopSignals[i], &note, &before_[i]);
            // A signal ignored before (nohup's SIGHUP) stays ignored.
            if (before_[i].sa_handler == SIG_IGN) sigaction(kStopSignals[i], &before_[i], nullptr);
        }
    }
    ~StopSignals() {
        for (std::size_t i = 0; i < std::size(kStopSignals); ++i) sigaction(kStopSignals[i], &before_[i], nullptr);
    }
    StopSignals(const StopSignals&) = delete;
    StopSignals& operator=(const StopSignals&) = delete;
    StopSignals(StopSignals&&) = delete;
    StopSignals& operator=(StopSignals&&) = delete;

private:
    struct sigaction before_[std::size(kStopSignals)] {};
};

std::int64_t Now() { return MonotonicNs(); }

// Lines cross the pipe tab-separated: no tab or newline inside a field.
std::string Clean(std::string s) {
    std::replace_if(s.begin(), s.end(), [](char c) { return c == '\t' || c == '\n' || c == '\r'; }, ' ');
    return s;
}

void WriteAll(int fd, const std::string& s) {
    std::size_t done = 0;
    while (done < s.size()) {
        const ssize_t n = write(fd, s.data() + done, s.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        done += static_cast<std::size_t>(n);
    }
}

std::vector<std::string> Split(const std::string& line) {
    std::vector<std::string> parts;
    std::size_t start = 0;
    while (true) {
        const std::size_t tab = line.find('\t', start);
        parts.push_back(line.substr(start, tab == std::string::npos ? std::string::npos : tab - start));
        if (tab == std::string::npos) break;
        start = tab + 1;
    }
    return parts;
}

// Copies text into a fixed field of the marker, cut to fit.
template <std::size_t N>
void SetText(char (&field)[N], const char* text) {
    const std::size_t n = std::min(std::strlen(text), N - 1);
    std::memcpy(field, text, n);
    field[n] = '\0';
}

// Formats into [out, end), cut to fit; returns the new end of the text.
template <class... A>
char* Put(char* out, const char* end, fmt::format_string<A...> format, A&&... args) {
    return fmt::format_to_n(out, static_cast<std::size_t>(end - out), format, std::forward<A>(args)...).out;
}

// The warning for a group whose checks were not made.
Finding NotRun(const Group& group, const std::string& why) {
    return Finding{group.category + ".unfinished" + (group.name == group.category ? "" : "_" + group.name), group.category, Verdict::kWarn,
                   "not judged: the " + group.name + " checks were not made: " + why};
}

Verdict ParseVerdict(const std::string& s) {
    if (s == "pass") return Verdict::kPass;
    if (s == "warn") return Verdict::kWarn;
    return Verdict::kFail;
}

[[noreturn]] void RunChild(const Group& group, const LibraryOpener& open, CallMarker& marker, int fd, int errFd) {
    // A fault inside the library ends this process with its signal, whatever
    // handlers the host installed; and the child ends with the parent.
    struct sigaction fallback {};
    fallback.sa_handler = SIG_DFL;
    for (const int sig : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT, SIGTRAP, SIGSYS}) sigaction(sig, &fallback, nullptr);
    // The run's stop signals end a child as they would without the run's handlers.
    for (const int sig : kStopSignals) sigaction(sig, &fallback, nullptr);
    // NOLINTNEXTLINE(cppcoreguidelines-pro-type-vararg): prctl is the system's interface for it
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    for (const auto& [name, value] : group.environment) setenv(name.c_str(), value.c_str(), 1);  // NOLINT(concurrency-mt-unsafe): the child has one thread
    std::unique_ptr<GsiLibrary> lib;
    // What the load changes in this process (a library through the bridge
    // loads in its server: the client's process is not the library's).
    const bool watchLoad = errFd < 0;
    const HostState hostBeforeLoad = watchLoad ? ReadHostState() : HostState{};
    const FpEnvironment beforeLoad = ReadFpEnvironment();
    try {
        lib = open();
    } catch (const std::exception& e) {
        WriteAll(fd, "E\t" + Clean(e.what()) + "\n");
        _exit(3);
    }
    if (watchLoad) {
        for (const HostChange& c : CompareHostState(hostBeforeLoad, ReadHostState()))
            WriteAll(fd, "R\t" + Clean("host " + c.aspect + " loading the library: " + c.what) + "\n");
    }
    if (errFd >= 0) {
        std::string errors;
        char buf[4096];
        ssize_t n = 0;
        while ((n = read(errFd, buf, sizeof buf)) > 0) errors.append(buf, static_cast<std::size_t>(n));
        if (const std::string fault = TakeBridgeFault(errors); !fault.empty()) {
            WriteAll(fd, "E\t" + Clean(fault) + "\n");
            _exit(3);
        }
    }
    if (const FpEnvironment now = ReadFpEnvironment(); !(now == beforeLoad)) {
        WriteAll(fd, "R\t" + Clean("fpenv loading the library changed it: " + beforeLoad.Text() + " before, " + now.Text() + " after") + "\n");
        WriteFpEnvironment(beforeLoad);
    }
    marker.loadedAt = Now();
    marker.loaded = 1;
    ChildSession session(*lib, marker, fd, errFd);
    session.SetCategory(group.category.c_str());
    try {
        group.body(session);
    } catch (const std::exception& e) {
        session.Add(group.category + "." + group.name, Verdict::kFail, std::string("checker error: ") + e.what());
    }
    SetText(marker.call, "unloading the library");
    marker.callStart = Now();
    marker.inCall = 1;
    lib.reset();
    marker.inCall = 0;
    WriteAll(fd, "D\n");
    _exit(0);
}

struct Child {
    std::size_t group = 0;
    pid_t pid = -1;
    int fd = -1;
    CallMarker* marker = nullptr;
    std::string buffer;
    std::int64_t started = 0;
    std::string killedFor;  // set when the parent ended it
    bool eof = false;
    int errFd = -1;           // the child's standard error
    std::string errBuffer;
    std::string bridgeFault;  // what the bridge reported there, if anything
    std::string lastWords;    // the last line the child wrote there
    int server = -1;          // the warm server lent to it, or -1
};

// The bridge client reports a fault of its server (a crash, an exit, no
// answer) once on standard error, as "gsi_bridge: <cause>", and answers
// status 1 from then on: the child is ended and the cause filed.
constexpr std::string_view kBridgeFault = "gsi_bridge: ";
// Its guard mode reports what the library wrote where the host cannot see it.
bool IsGuardLine(const std::string& line) {
    return line.rfind(gsi::kGuardTextPrefix, 0) == 0 || line.rfind(gsi::kGuardRecordPrefix, 0) == 0;
}

// How the server's crash report ends for a fault on one of its guard pages.
constexpr std::string_view kGuardPageFault = " (a guard page)";

bool IsBridgeFault(const std::string& line) { return line.rfind(kBridgeFault, 0) == 0 && !IsGuardLine(line); }

std::string SignalText(int sig) {
    const char* name = sigabbrev_np(sig);
    return name != nullptr ? std::string("SIG") + name : "signal " + std::to_string(sig);
}

void TakeLines(Child& c, GroupOutcome& out) {
    std::size_t nl = 0;
    while ((nl = c.buffer.find('\n')) != std::string::npos) {
        const std::string line = c.buffer.substr(0, nl);
        c.buffer.erase(0, nl + 1);
        const std::vector<std::string> f = Split(line);
        if (f[0] == "F" && f.size() >= 4) {
            out.findings.push_back(Finding{f[1], CategoryOf(f[1]), ParseVerdict(f[2]), f[3]});
        } else if (f[0] == "R" && f.size() >= 2) {
            out.records.push_back(f[1]);
        } else if (f[0] == "E" && f.size() >= 2) {
            out.loadError = f[1];
        } else if (f[0] == "B" && f.size() >= 2) {
            c.bridgeFault = f[1];
        } else if (f[0] == "D") {
            out.completed = true;
        }
    }
}

// How a child ended for the whole check's load limit: the one load finding
// (loadFinding), or only its group's checks unfinished.
constexpr std::string_view kLoadKilled = "load: ";

void Finish(Child& c, const Group& group, GroupOutcome& out, int status) {
    out.calls = c.marker->calls.load();
    const std::string call = c.marker->call[0] != '\0' ? c.marker->call : "the load";
    std::string category = c.marker->category[0] != '\0' ? c.marker->category : group.category;
    if (c.killedFor.rfind(kLoadKilled, 0) == 0) {
        if (c.killedFor.size() > kLoadKilled.size()) out.findings.push_back(Finding{"hang.load", "hang", Verdict::kFail, c.killedFor.substr(kLoadKilled.size())});
        out.findings.push_back(NotRun(group, "the library did not load within the check's load limit (see hang.load)"));
        out.completed = false;
        return;
    }
    if (!c.killedFor.empty()) {
        out.findings.push_back(Finding{"hang." + group.name, "hang", Verdict::kFail, c.killedFor});
        out.findings.push_back(Finding{category + ".unfinished" + (group.name == category ? "" : "_" + group.name), category, Verdict::kWarn,
                                       "not judged: the " + group.name + " checks did not finish (see hang." + group.name + ")"});
        out.completed = false;
        return;
    }
    if (!c.bridgeFault.empty()) {
        if (c.marker->loaded.load() == 0) {
            out.loadError = c.bridgeFault;
        } else if (c.bridgeFault.find(kGuardPageFault) != std::string::npos) {
            // The server's guard page: an access past an array, named by the server.
            out.findings.push_back(Finding{category + ".reads", category, Verdict::kFail,
                                           call + ": " + c.bridgeFault.substr(0, c.bridgeFault.find(kGuardPageFault)) + " (a guard page in the bridge's server)"});
        } else {
            out.findings.push_back(Finding{category + ".crash", category, Verdict::kFail,
                                           "the library failed in the bridge's server: " + c.bridgeFault + " (call " + call + ")"});
        }
        out.completed = false;
        return;
    }
    if (!out.loadError.empty()) return;
    const bool inCall = c.marker->inCall.load() != 0;
    std::string where = inCall ? "in " + call : "after " + call + " returned";
    if (!c.lastWords.empty()) where += " (its last line on standard error: " + c.lastWords + ")";
    if (WIFSIGNALED(status)) {
        out.findings.push_back(Finding{category + ".crash", category, Verdict::kFail,
                                       "the library crashed with " + SignalText(WTERMSIG(status)) + " " + where});
        out.completed = false;
    } else if (WIFEXITED(status) && !out.completed) {
        out.findings.push_back(Finding{category + ".exit", category, Verdict::kFail,
                                       "the library ended the process with exit code " + std::to_string(WEXITSTATUS(status)) + " " + where});
    }
}

}  // namespace

std::int64_t MonotonicNs() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<std::int64_t>(ts.tv_sec) * 1000000000LL + ts.tv_nsec;
}

void ChildSession::Send(const std::string& line) const { WriteAll(fd_, line); }

std::string TakeBridgeFault(std::string& text, std::vector<gsi::GuardRecord>* guards) {
    std::size_t nl = 0;
    while ((nl = text.find('\n')) != std::string::npos) {
        const std::string line = text.substr(0, nl);
        text.erase(0, nl + 1);
        if (IsGuardLine(line)) {
            gsi::GuardRecord record;
            if (guards != nullptr && line.rfind(gsi::kGuardRecordPrefix, 0) == 0 &&
                gsi::ParseGuardRecord(std::string_view(line).substr(gsi::kGuardRecordPrefix.size()), record)) {
                guards->push_back(record);
            }
        } else if (line.rfind(kBridgeFault, 0) == 0) {
            return line.substr(kBridgeFault.size());
        }
    }
    if (text.size() > 65536) text.clear();
    return {};
}

void ChildSession::Call(gsi::ExportId id, gsi::ArgValue* values) {
    const gsi::ExportInfo& entry = gsi::ExportOf(id);
    // The call as the parent will name it: scalars with their values.
    char* out = marker_.call;
    const char* const end = marker_.call + sizeof marker_.call - 1;
    out = Put(out, end, "{}", entry.name);
    for (int i = 0; i < entry.argCount; ++i) {
        const gsi::ArgKind k = entry.args[i].kind;
        const char* open = i == 0 ? "(" : ", ";
        if (k == gsi::ArgKind::Real) out = Put(out, end, "{}{}={}", open, entry.args[i].name, values[i].real);
        else if (k == gsi::ArgKind::Int) out = Put(out, end, "{}{}={}", open, entry.args[i].name, values[i].integer);
        else if (k == gsi::ArgKind::Char) out = Put(out, end, "{}{}='{}'", open, entry.args[i].name, static_cast<char>(values[i].integer));
        else out = Put(out, end, "{}{}", open, entry.args[i].name);
    }
    out = Put(out, end, ")");
    *out = '\0';
    guardReports_.clear();  // only the last call's are kept
    marker_.callStart = Now();
    const FpEnvironment before = ReadFpEnvironment();
    if (observer_) observer_(id, values, false);
    marker_.inCall = 1;
    gsi::Invoke(*lib_, id, values);
    marker_.inCall = 0;
    if (observer_) observer_(id, values, true);
    // Registers left on the x87 stack overflow a host's own x87 arithmetic.
    if (const int depth = X87StackDepth(); depth != 0) {
        if (!x87StackSeen_) Record(fmt::format("fpenv {} left {} of the 8 x87 registers in use (the stack must be empty at a return)", marker_.call, depth));
        x87StackSeen_ = true;
        EmptyX87Stack();
    }
    if (const FpEnvironment after = ReadFpEnvironment(); !(after == before)) {
        if (!fpChangeSeen_) Record(std::string("fpenv ") + marker_.call + " changed it: " + before.Text() + " before, " + after.Text() + " after");
        fpChangeSeen_ = true;
        WriteFpEnvironment(before);
    }
    if (watchHost_) {
        HostState now = ReadHostState();
        for (const HostChange& c : CompareHostState(host_, now)) {
            if (hostSeen_.insert(c.aspect).second) Record("host " + c.aspect + " " + marker_.call + ": " + c.what);
        }
        host_ = std::move(now);
    }
    marker_.calls.fetch_add(1, std::memory_order_relaxed);
    if (errFd_ < 0) return;
    char buf[4096];
    ssize_t n = 0;
    while ((n = read(errFd_, buf, sizeof buf)) > 0) errors_.append(buf, static_cast<std::size_t>(n));
    if (const std::string fault = TakeBridgeFault(errors_, &guardReports_); !fault.empty()) {
        Send("B\t" + Clean(fault) + "\n");
        _exit(4);
    }
}

void ChildSession::WatchHost(bool on) {
    watchHost_ = on;
    if (on) host_ = ReadHostState();
}

void ChildSession::Abandon() {
    marker_.inCall = 0;
    marker_.calls.fetch_add(1, std::memory_order_relaxed);
}

gsi::Sizes ChildSession::QuerySizes() {
    gsi::Sizes s;
    for (const gsi::ExportInfo& entry : gsi::kExports) {
        if (entry.reports == gsi::Extent::None) continue;
        int_T n = 0;
        int_T status = 0;
        gsi::ArgValue v[2];
        gsi::PackArgs(v, &n, &status);
        Call(entry.id, v);
        *gsi::SizeField(s, entry.reports) = std::min(gsi::AnsweredSize(n, status), kMaxElements);
    }
    return s;
}

void ChildSession::SetCategory(const char* category) {
    SetText(marker_.category, category);
}

std::vector<gsi::GuardRecord> ChildSession::TakeGuardReports() { return std::exchange(guardReports_, {}); }

void ChildSession::Add(const std::string& id, Verdict verdict, const std::string& detail) {
    Send("F\t" + Clean(id) + "\t" + VerdictName(verdict) + "\t" + Clean(detail) + "\n");
}

void ChildSession::Record(const std::string& text) { Send("R\t" + Clean(text) + "\n"); }

namespace {

// Starts the children, reads their pipes, enforces the limits and reaps them.
class Supervisor {
public:
    Supervisor(const std::vector<Group>& groups, const LibraryOpener& open, const Limits& limits)
        : groups_(groups), open_(open), limits_(limits), outcomes_(groups.size()) {}

    std::vector<GroupOutcome> Run() {
        (void)std::fflush(nullptr);  // nothing buffered is written twice by a child
        // A stop signal (a terminal's interrupt, a job's end, the library
        // itself signalling the checker) ends the run in order: the check
        // processes ended, the folder removed, then the signal taken as the
        // program took it before the run.
        int stoppedBy = 0;
        {
            const StopSignals signals;
            // What a child leaves in the temporary folder (its private copy of
            // the library, the library's own files) goes into a folder of the
            // run's, removed at the end whatever the children did.
            const PrivateTemp temp;
            tempDir_ = temp.path;
            keeper_ = temp.keeper;
            // A process the library starts and leaves behind, even one that left
            // its process group, becomes this process's child and is ended with
            // the run (a bridged library's processes are Wine's: left to it).
            const Adopter adopter(!limits_.watchErrors, temp.watcher);
            deadline_ = (limits_.startedAt != 0 ? limits_.startedAt : Now()) + Ns(limits_.checkSeconds);
            while ((next_ < groups_.size() || !running_.empty()) && g_stopSignal == 0) {
                while (next_ < groups_.size() && static_cast<int>(running_.size()) < limits_.parallel && stopped_.empty() &&
                       g_stopSignal == 0) {
                    Start(next_++);
                }
                // Once the load limit or the check's limit is reached, nothing more starts.
                while (next_ < groups_.size() && !stopped_.empty()) {
                    outcomes_[next_].name = groups_[next_].name;
                    outcomes_[next_].findings.push_back(NotRun(groups_[next_], stopped_));
                    ++next_;
                }
                Poll();
                Reap();
            }
            stoppedBy = g_stopSignal;
            if (stoppedBy != 0) EndAll();
        }
        if (stoppedBy != 0) {
            (void)raise(stoppedBy);
            // A handler of the program's own took it and returned.
            throw std::runtime_error(std::string("the checks were stopped by ") + SignalText(stoppedBy));
        }
        return std::move(outcomes_);
    }

    // Every check process ended (with what it started in its group) and reaped.
    void EndAll() {
        for (Child& c : running_) {
            kill(-c.pid, SIGKILL);
            while (waitpid(c.pid, nullptr, 0) < 0 && errno == EINTR) {
            }
            close(c.fd);
            close(c.errFd);
            c.marker->~CallMarker();
            munmap(c.marker, sizeof(CallMarker));
        }
        running_.clear();
    }

private:
    static std::int64_t Ns(double seconds) { return static_cast<std::int64_t>(seconds * 1e9); }

    void Start(std::size_t group) {
        Child c;
        c.group = group;
        outcomes_[group].name = groups_[group].name;
        void* shared = mmap(nullptr, sizeof(CallMarker), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
        int fds[2] = {-1, -1};
        int errFds[2] = {-1, -1};
        if (shared == MAP_FAILED || pipe2(fds, O_CLOEXEC) != 0 || pipe2(errFds, O_CLOEXEC) != 0) throw std::runtime_error(std::string("cannot start a check process: ") + std::strerror(errno));
        // Read ends that never block, in the parent and in a watching child alike.
        for (const int fd : {fds[0], errFds[0]}) {
            // NOLINTNEXTLINE(cppcoreguidelines-pro-type-vararg): fcntl is the system's interface for it
            fcntl(fd, F_SETFL, O_NONBLOCK);
        }
        c.marker = new (shared) CallMarker();
        c.server = TakeServer(groups_[group]);
        c.started = Now();
        // Each child a temporary folder of its own inside the run's, and for a
        // library loaded here a working folder of its own too: what the
        // library writes there is seen by that child's watch alone.
        const std::string own = tempDir_.empty() ? std::string() : tempDir_ + "/" + groups_[group].name;
        const bool ownFolders = !own.empty() && mkdir((own + ".tmp").c_str(), 0700) == 0 && mkdir((own + ".cwd").c_str(), 0700) == 0;
        c.pid = fork();
        if (c.pid < 0) throw std::runtime_error(std::string("cannot fork a check process: ") + std::strerror(errno));
        if (c.pid == 0) {
            setpgid(0, 0);  // the child and whatever it starts (a bridge server) end together
            if (keeper_ >= 0) close(keeper_);  // only the checker's end closes the watcher's pipe
            if (!tempDir_.empty()) setenv("TMPDIR", ownFolders ? (own + ".tmp").c_str() : tempDir_.c_str(), 1);  // NOLINT(concurrency-mt-unsafe): the child has one thread
            if (ownFolders && !limits_.watchErrors && chdir((own + ".cwd").c_str()) != 0) _exit(3);
            close(fds[0]);
            if (!limits_.watchErrors) close(errFds[0]);
            // What the library prints goes to the parent's reader, never into the
            // report on standard output. dup2 clears close-on-exec: a server
            // started from here writes there too.
            dup2(errFds[1], STDOUT_FILENO);
            dup2(errFds[1], STDERR_FILENO);
            close(errFds[1]);
            for (const Child& other : running_) {
                close(other.fd);
                close(other.errFd);
            }
            LendServer(c.server);
            RunChild(groups_[group], open_, *c.marker, fds[1], limits_.watchErrors ? errFds[0] : -1);
        }
        setpgid(c.pid, c.pid);
        close(fds[1]);
        close(errFds[1]);
        c.fd = fds[0];
        c.errFd = errFds[0];
        running_.push_back(std::move(c));
    }

    // Reads what the children sent and kills those over a limit.
    void Poll() {
        std::vector<pollfd> polls;
        polls.reserve(running_.size() * 2);
        for (const Child& c : running_) {
            polls.push_back(pollfd{c.fd, POLLIN, 0});
            polls.push_back(pollfd{c.errFd, POLLIN, 0});
        }
        poll(polls.data(), polls.size(), 20);
        for (std::size_t i = 0; i < running_.size(); ++i) {
            Child& c = running_[i];
            if ((polls[2 * i].revents & (POLLIN | POLLHUP | POLLERR)) != 0) Read(c);
            // A watching child reads its standard error itself while it runs.
            if (!limits_.watchErrors && (polls[2 * i + 1].revents & (POLLIN | POLLHUP | POLLERR)) != 0) ReadErrors(c);
            if (!c.bridgeFault.empty() && c.killedFor.empty()) kill(-c.pid, SIGKILL);
            if (c.killedFor.empty() && !outcomes_[c.group].completed) {
                c.killedFor = OverLimit(c);
                if (!c.killedFor.empty()) kill(-c.pid, SIGKILL);
            }
        }
        // One load limit for the whole check: the loads still waiting end
        // with the first that went over it.
        if (loadHung_) {
            for (Child& c : running_) {
                if (!c.killedFor.empty() || c.marker->loaded.load() != 0) continue;
                c.killedFor = std::string(kLoadKilled);
                kill(-c.pid, SIGKILL);
            }
        }
    }

    void Read(Child& c) {
        char buf[4096];
        ssize_t n = 0;
        while (!c.eof && (n = read(c.fd, buf, sizeof buf)) > 0) c.buffer.append(buf, static_cast<std::size_t>(n));
        if (n == 0) c.eof = true;
        TakeLines(c, outcomes_[c.group]);
    }

    // Standard error: kept only for the bridge's report of a fault.
    static void ReadErrors(Child& c) {
        char buf[4096];
        ssize_t n = 0;
        while ((n = read(c.errFd, buf, sizeof buf)) > 0) c.errBuffer.append(buf, static_cast<std::size_t>(n));
        std::size_t nl = 0;
        while ((nl = c.errBuffer.find('\n')) != std::string::npos) {
            const std::string line = c.errBuffer.substr(0, nl);
            c.errBuffer.erase(0, nl + 1);
            if (c.bridgeFault.empty() && IsBridgeFault(line)) c.bridgeFault = line.substr(kBridgeFault.size());
            if (line.find_first_not_of(" \t=-") != std::string::npos) c.lastWords = line.substr(0, 200);
        }
        if (c.errBuffer.size() > 65536) c.errBuffer.clear();
    }

    // Why the child is to be killed, or empty.
    [[nodiscard]] std::string OverLimit(const Child& c) {
        const CallMarker& m = *c.marker;
        const std::int64_t now = Now();
        if (now > deadline_) {
            if (stopped_.empty()) stopped_ = fmt::format("the check's {:.0f} s for the whole library were spent", limits_.checkSeconds);
            if (m.loaded.load() == 0) return std::string(kLoadKilled) + fmt::format("the library had not loaded when the check's {:.0f} s were spent", limits_.checkSeconds);
            return fmt::format("the {} checks did not finish within the check's {:.0f} s for the whole library (last call {})", groups_[c.group].name,
                               limits_.checkSeconds, m.call);
        }
        if (m.loaded.load() == 0) {
            if (now - c.started <= Ns(limits_.loadSeconds)) return {};
            loadHung_ = true;
            stopped_ = "the library did not load within the check's load limit (see hang.load)";
            return std::string(kLoadKilled) + fmt::format("loading the library took more than {:.0f} s (once for the whole check: no further load was tried)", limits_.loadSeconds);
        }
        if (m.inCall.load() != 0 && now - m.callStart.load() > Ns(limits_.callSeconds))
            return fmt::format("{} did not return within {:.1f} s", m.call, limits_.callSeconds);
        if (now - m.loadedAt.load() > Ns(limits_.groupSeconds))
            return fmt::format("the {} checks did not finish within {:.0f} s (last call {})", groups_[c.group].name, limits_.groupSeconds, m.call);
        return {};
    }

    void Reap() {
        for (std::size_t i = 0; i < running_.size();) {
            Child& c = running_[i];
            int status = 0;
            if (waitpid(c.pid, &status, WNOHANG) != c.pid) {
                ++i;
                continue;
            }
            kill(-c.pid, SIGKILL);  // what it started and left running in its group
            Read(c);
            ReadErrors(c);
            Finish(c, groups_[c.group], outcomes_[c.group], status);
            GiveBackServer(c.server);
            close(c.fd);
            close(c.errFd);
            c.marker->~CallMarker();
            munmap(c.marker, sizeof(CallMarker));
            running_.erase(running_.begin() + static_cast<std::ptrdiff_t>(i));
        }
    }

    // A warm server for a child whose group asks its server for nothing of
    // its own, or -1.
    [[nodiscard]] int TakeServer(const Group& group) const {
#if defined(KVO_CHECK_HAVE_BRIDGE)
        if (limits_.servers != nullptr && group.environment.empty() && !group.ownServer) return limits_.servers->Take();
#endif
        (void)group;
        return -1;
    }
    void LendServer(int server) const {
#if defined(KVO_CHECK_HAVE_BRIDGE)
        if (limits_.servers != nullptr) limits_.servers->Lend(server);
#endif
        (void)server;
    }
    void GiveBackServer(int server) const {
#if defined(KVO_CHECK_HAVE_BRIDGE)
        if (limits_.servers != nullptr) limits_.servers->GiveBack(server);
#endif
        (void)server;
    }

    // A folder of the run's own in the temporary folder, removed with all it holds.
    // Should this process end without its destructors (SIGKILL, a crash of
    // its own), a small process of the run's removes the folder: it waits
    // on a pipe whose writing end only this process holds, and the end of
    // this process, however it comes, closes it.
    struct PrivateTemp {
        std::string path;
        int keeper = -1;      // the pipe's writing end, held for the run
        pid_t watcher = -1;   // the process that removes the folder if this one cannot
        PrivateTemp() {
            std::error_code ec;
            std::string pattern = (std::filesystem::temp_directory_path(ec) / "gsi-check-XXXXXX").string();
            if (ec) pattern = "/tmp/gsi-check-XXXXXX";
            if (mkdtemp(pattern.data()) == nullptr) return;
            path = pattern;
            int fds[2] = {-1, -1};
            if (pipe2(fds, O_CLOEXEC) != 0) return;
            watcher = fork();
            if (watcher == 0) Watch(fds);
            close(fds[0]);
            if (watcher < 0) {
                close(fds[1]);
                return;
            }
            keeper = fds[1];
        }
        ~PrivateTemp() {
            std::error_code ec;
            if (!path.empty()) std::filesystem::remove_all(path, ec);
            if (keeper >= 0) close(keeper);
            if (watcher > 0) {
                kill(watcher, SIGKILL);  // its work is done
                while (waitpid(watcher, nullptr, 0) < 0 && errno == EINTR) {
                }
            }
        }
        [[noreturn]] void Watch(const int (&fds)[2]) const {
            // Nothing of the checker's kept open (a pipe a caller reads to its
            // end would wait for the watcher too), but its own end of the pipe.
            const int in = fds[0];
            if (in > 0) close_range(0, static_cast<unsigned>(in) - 1, 0);
            close_range(static_cast<unsigned>(in) + 1, ~0U, 0);
            // A terminal's Ctrl-C reaches the whole process group: the
            // watcher outlives it to do its work.
            for (const int sig : kStopSignals) (void)std::signal(sig, SIG_IGN);
            char byte = 0;
            while (read(in, &byte, 1) < 0 && errno == EINTR) {
            }
            std::error_code ec;
            std::filesystem::remove_all(path, ec);
            _exit(0);
        }
        PrivateTemp(const PrivateTemp&) = delete;
        PrivateTemp& operator=(const PrivateTemp&) = delete;
        PrivateTemp(PrivateTemp&&) = delete;
        PrivateTemp& operator=(PrivateTemp&&) = delete;
    };

    // Makes this process the reaper of its descendants' orphans for the
    // run, and ends and reaps the orphans at its end.
    struct Adopter {
        bool on = false;
        int before = 0;
        pid_t spared = -1;  // the folder's watcher, a child of this process but no orphan
        Adopter(bool enable, pid_t watcher) : on(enable), spared(watcher) {
            // NOLINTNEXTLINE(cppcoreguidelines-pro-type-vararg): prctl is the system's interface for it
            if (on) on = prctl(PR_GET_CHILD_SUBREAPER, &before) == 0 && prctl(PR_SET_CHILD_SUBREAPER, 1) == 0;
        }
        ~Adopter() {
            if (!on) return;
            EndAdopted(spared);
            // NOLINTNEXTLINE(cppcoreguidelines-pro-type-vararg): prctl is the system's interface for it
            prctl(PR_SET_CHILD_SUBREAPER, before);
        }
        Adopter(const Adopter&) = delete;
        Adopter& operator=(const Adopter&) = delete;
        Adopter(Adopter&&) = delete;
        Adopter& operator=(Adopter&&) = delete;
    };

    // Every process whose parent this one is now: by the end of the run,
    // only orphans of the check processes.
    static void EndAdopted(pid_t spared) {
        const pid_t self = getpid();
        for (int round = 0; round < 50; ++round) {
            std::vector<pid_t> adopted = ChildrenOf(self);
            adopted.erase(std::remove(adopted.begin(), adopted.end(), spared), adopted.end());
            if (adopted.empty()) return;
            for (const pid_t pid : adopted) kill(pid, SIGKILL);
            for (const pid_t pid : adopted) waitpid(pid, nullptr, 0);
        }
    }

    const std::vector<Group>& groups_;
    const LibraryOpener& open_;
    const Limits& limits_;
    std::string tempDir_;
    int keeper_ = -1;  // the folder watcher's pipe: closed in every check process
    std::vector<GroupOutcome> outcomes_;
    std::vector<Child> running_;
    std::size_t next_ = 0;
    std::int64_t deadline_ = 0;
    bool loadHung_ = false;
    std::string stopped_;  // why no further group starts, once one of the limits is reached
};

}  // namespace

std::vector<GroupOutcome> RunGroups(const std::vector<Group>& groups, const LibraryOpener& open, const Limits& limits) {
    return Supervisor(groups, open, limits).Run();
}

}  // namespace kvo::check
