#include "run_guard.h"

#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/syscall.h>
#include <ucontext.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <csignal>
#include <cstring>

#include "host_error.h"
#include "output.h"

namespace kvo {
namespace {

std::atomic<EmergencyWriter> emergencyWriter{nullptr};
std::atomic<void*> emergencyContext{nullptr};
std::atomic<bool> writing{false};
volatile std::sig_atomic_t stopSignal = 0;
static_assert(std::atomic<const char*>::is_always_lock_free && std::atomic<bool>::is_always_lock_free,
              "the signal handlers read these atomics");

constexpr int kStopSignals[] = {SIGINT, SIGTERM, SIGHUP};
constexpr int kFaultSignals[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT};
struct sigaction previousStop[3];
struct sigaction previousAlarm;

// A stack for the handlers: a library that overflows its own stack still
// gets its rows written.
alignas(16) char handlerStack[64 * 1024];

// Appends text to a fixed buffer, for messages built inside a handler.
class RawText {
public:
    RawText& operator<<(const char* text) noexcept {
        while (text != nullptr && *text != '\0' && size_ + 1 < sizeof buffer_) buffer_[size_++] = *text++;
        buffer_[size_] = '\0';
        return *this;
    }
    void WriteTo(int fd) const noexcept { (void)WriteAllRaw(fd, buffer_, size_); }

private:
    char buffer_[512] = {};
    std::size_t size_ = 0;
};

// The registered leftovers: plain slots a handler can read at any moment.
struct LeftoverSlot {
    std::atomic<bool> used{false};
    bool folder = false;
    pid_t owner = 0;
    char path[4096] = {};
};
LeftoverSlot leftovers[kMaxLeftovers];
// A descriptor kept open so that a folder can be opened for its removal even
// when a library has taken every other one (ulimit -n).
std::atomic<int> spareFd{-1};

void KeepSpareDescriptor() noexcept {
    if (spareFd.load() < 0) spareFd.store(open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
}

void WriteOutResults() noexcept {
    const EmergencyWriter writer = emergencyWriter.load();
    if (writer != nullptr && !writing.load()) writer(emergencyContext.load());
}

// The instruction a fault stopped at, from the signal's context.
const void* FaultAddress(const void* context) noexcept {
#if defined(__x86_64__)
    // NOLINTNEXTLINE(performance-no-int-to-ptr): the saved instruction pointer is an address
    return reinterpret_cast<const void*>(static_cast<const ucontext_t*>(context)->uc_mcontext.gregs[REG_RIP]);
#elif defined(__i386__)
    // NOLINTNEXTLINE(performance-no-int-to-ptr): the saved instruction pointer is an address
    return reinterpret_cast<const void*>(static_cast<const ucontext_t*>(context)->uc_mcontext.gregs[REG_EIP]);
#else
    (void)context;
    return nullptr;
#endif
}

// A fault outside any export is the host's own, unless the code it stopped
// in is a library's: a thread the library started runs on between the
// host's calls, or after the unload took its code away (then the address
// lies in no loaded file at all). dladdr is not async-signal-safe, but the
// process ends either way.
bool InLibraryCode(const void* pc) noexcept {
    if (pc == nullptr) return false;
    Dl_info where{};
    if (dladdr(pc, &where) == 0) return true;  // code no longer mapped: an unloaded library's
    Dl_info host{};
    if (dladdr(reinterpret_cast<const void*>(&InLibraryCode), &host) == 0) return false;
    if (where.dli_fbase == host.dli_fbase) return false;
    // The copies the host loads lie in its private folders; the system's
    // libraries are the host's own.
    return where.dli_fname != nullptr && std::strstr(where.dli_fname, "/gsi-host-") != nullptr;
}

void OnFault(int signal, siginfo_t* /*info*/, void* context) {
    const char* name = CurrentExport();
    RawText message;
    if (name == nullptr && !InLibraryCode(FaultAddress(context))) {
        RemoveLeftovers();
        message << "gsi-host: internal error: " << SignalName(signal) << "\n";
        message.WriteTo(STDERR_FILENO);
        ::signal(signal, SIG_DFL);
        raise(signal);
        return;
    }
    WriteOutResults();
    RemoveLeftovers();
    message << "gsi-host: the library crashed with " << SignalName(signal) << " in ";
    message << (name != nullptr ? name : "a thread of its own, outside any call of the host");
    message << "; the results hold the whole rows written before it\n";
    message.WriteTo(STDERR_FILENO);
    _exit(static_cast<int>(ExitCode::kLibrary));
}

// Ends the run at once: the whole rows so far are written out, and the
// message names the export that was running, if one was.
[[noreturn]] void EndAtStop(int signal) {
    const char* name = CurrentExport();
    WriteOutResults();
    RemoveLeftovers();
    RawText message;
    message << "gsi-host: interrupted by " << SignalName(signal);
    if (name != nullptr) message << " in a call of " << name;
    message << "; the results hold the whole rows written before it\n";
    message.WriteTo(STDERR_FILENO);
    _exit(kSignalBase + signal);
}

// The first stop signal lets the run stop after the row in progress; a
// library call (or a stretch between two rows) that still has not got there
// after kStopGraceSeconds is taken for hung, and the run ends there. A second
// signal ends it at once.
constexpr unsigned kStopGraceSeconds = 2;

void OnStop(int signal) {
    if (stopSignal == 0) {
        stopSignal = signal;
        alarm(kStopGraceSeconds);
        return;
    }
    EndAtStop(signal);
}

void OnStopGraceOver(int /*signal*/) {
    const int signal = stopSignal;
    if (signal != 0) EndAtStop(signal);
}

// A library that calls exit() inside an export ends the host as a crash would:
// its rows are written and the exit is not taken for the host's success.
void OnExitInExport() {
    const char* name = CurrentExport();
    if (name == nullptr) {
        RemoveLeftovers();  // an exit() past the owners' destructors
        return;
    }
    WriteOutResults();
    RemoveLeftovers();
    RawText message;
    message << "gsi-host: the library ended the process in " << name
            << "; the results hold the whole rows written before it\n";
    message.WriteTo(STDERR_FILENO);
    _exit(static_cast<int>(ExitCode::kLibrary));
}

// A stop signal outside a run (while a library is copied or loaded, while
// info queries it): the host ends at once, its files removed.
void OnStopOutsideRun(int signal) { EndAtStop(signal); }

}  // namespace

void RegisterLeftover(const std::string& path, bool folder) noexcept {
    KeepSpareDescriptor();
    if (path.empty() || path.size() >= sizeof leftovers[0].path) return;
    for (LeftoverSlot& slot : leftovers) {
        if (slot.used.load()) continue;
        std::memcpy(slot.path, path.c_str(), path.size() + 1);
        slot.folder = folder;
        slot.owner = getpid();
        slot.used.store(true);
        return;
    }
}

void ForgetLeftover(const std::string& path) noexcept {
    for (LeftoverSlot& slot : leftovers) {
        if (slot.used.load() && path == slot.path) {
            slot.used.store(false);
            return;
        }
    }
}

void RemoveFolder(const char* path) noexcept {
    int fd = open(path, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0 && (errno == EMFILE || errno == ENFILE)) {
        const int spare = spareFd.exchange(-1);
        if (spare >= 0) close(spare);
        fd = open(path, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    }
    if (fd >= 0) {
        // The raw directory entries: readdir may allocate.
        alignas(8) char entries[4096];
        for (;;) {
            const long n = syscall(SYS_getdents64, fd, entries, sizeof entries);
            if (n <= 0) break;
            for (long at = 0; at < n;) {
                struct Entry {
                    std::uint64_t inode;
                    std::int64_t offset;
                    unsigned short length;
                    unsigned char type;  // cppcheck-suppress unusedStructMember ; the kernel's layout
                    char name[1];
                };
                const auto* e = reinterpret_cast<const Entry*>(entries + at);
                const bool dots = e->name[0] == '.' && (e->name[1] == '\0' || (e->name[1] == '.' && e->name[2] == '\0'));
                if (!dots && unlinkat(fd, e->name, 0) != 0 && errno == EISDIR) unlinkat(fd, e->name, AT_REMOVEDIR);
                at += e->length;
            }
        }
        close(fd);
    }
    rmdir(path);
    KeepSpareDescriptor();
}

void RemoveLeftovers() noexcept {
    const pid_t self = getpid();
    for (LeftoverSlot& slot : leftovers) {
        if (!slot.used.load() || slot.owner != self) continue;
        if (slot.folder) RemoveFolder(slot.path);
        else unlink(slot.path);
        slot.used.store(false);
    }
}

void SetEmergencyWriter(EmergencyWriter writer, void* context) noexcept {
    emergencyWriter.store(nullptr);
    emergencyContext.store(context);
    emergencyWriter.store(writer);
}

void ClearEmergencyWriter(const void* context) noexcept {
    if (emergencyContext.load() == context) emergencyWriter.store(nullptr);
}

void SetWriting(bool value) noexcept { writing.store(value); }

void InstallCrashHandlers() {
    stack_t stack{};
    stack.ss_sp = handlerStack;
    stack.ss_size = sizeof handlerStack;
    sigaltstack(&stack, nullptr);
    struct sigaction action{};
    action.sa_sigaction = OnFault;
    action.sa_flags = SA_ONSTACK | SA_NODEFER | SA_SIGINFO;
    sigemptyset(&action.sa_mask);
    for (const int signal : kFaultSignals) sigaction(signal, &action, nullptr);
    std::atexit(OnExitInExport);
    KeepSpareDescriptor();
    struct sigaction stop{};
    stop.sa_handler = OnStopOutsideRun;
    stop.sa_flags = SA_ONSTACK;
    sigemptyset(&stop.sa_mask);
    for (const int signal : kStopSignals) {
        struct sigaction previous{};
        // A signal the host was started to ignore (nohup) stays ignored.
        if (sigaction(signal, nullptr, &previous) == 0 && previous.sa_handler == SIG_IGN) continue;
        sigaction(signal, &stop, nullptr);
    }
}

StopSignalScope::StopSignalScope() {
    stopSignal = 0;
    struct sigaction action{};
    action.sa_handler = OnStop;
    action.sa_flags = SA_ONSTACK;
    sigemptyset(&action.sa_mask);
    for (const int signal : kStopSignals) sigaddset(&action.sa_mask, signal);
    sigaddset(&action.sa_mask, SIGALRM);
    for (std::size_t i = 0; i < 3; ++i) sigaction(kStopSignals[i], &action, &previousStop[i]);
    struct sigaction grace = action;
    grace.sa_handler = OnStopGraceOver;
    sigaction(SIGALRM, &grace, &previousAlarm);
}

StopSignalScope::~StopSignalScope() {
    alarm(0);
    for (std::size_t i = 0; i < 3; ++i) sigaction(kStopSignals[i], &previousStop[i], nullptr);
    sigaction(SIGALRM, &previousAlarm, nullptr);
}

int PendingStopSignal() noexcept { return stopSignal; }

void ThrowIfStopSignal(const std::string& where) {
    const int signal = stopSignal;
    if (signal == 0) return;
    alarm(0);  // the run has reached its stop: no grace period left to watch
    throw HostError(static_cast<ExitCode>(kSignalBase + signal),
                    std::string("interrupted by ") + SignalName(signal) + " " + where);
}

const char* SignalName(int signal) noexcept {
    switch (signal) {
        case SIGSEGV: return "SIGSEGV";
        case SIGBUS: return "SIGBUS";
        case SIGFPE: return "SIGFPE";
        case SIGILL: return "SIGILL";
        case SIGABRT: return "SIGABRT";
        case SIGINT: return "SIGINT";
        case SIGTERM: return "SIGTERM";
        case SIGHUP: return "SIGHUP";
        default: return "a signal";
    }
}

}  // namespace kvo

namespace kvo {
namespace {

int OtherThreads() {
    DIR* tasks = opendir("/proc/self/task");
    if (tasks == nullptr) return 0;
    int count = 0;
    while (const dirent* entry = readdir(tasks)) {
        if (entry->d_name[0] != '.') ++count;
    }
    closedir(tasks);
    return count > 0 ? count - 1 : 0;
}

}  // namespace

int ThreadsLeftRunning() {
    // A thread a library joined or let end may still be on the list for a
    // moment; one still there after this wait runs on.
    constexpr int kLooks = 100;
    int others = OtherThreads();
    for (int look = 0; look < kLooks && others > 0; ++look) {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        others = OtherThreads();
    }
    return others;
}

}  // namespace kvo
