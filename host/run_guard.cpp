#include "run_guard.h"

#include <signal.h>
#include <unistd.h>

#include <atomic>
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

void WriteOutResults() noexcept {
    const EmergencyWriter writer = emergencyWriter.load();
    if (writer != nullptr && !writing.load()) writer(emergencyContext.load());
}

void OnFault(int signal) {
    const char* name = CurrentExport();
    RawText message;
    if (name == nullptr) {
        message << "gsi-host: internal error: " << SignalName(signal) << "\n";
        message.WriteTo(STDERR_FILENO);
        ::signal(signal, SIG_DFL);
        raise(signal);
        return;
    }
    WriteOutResults();
    message << "gsi-host: the library crashed with " << SignalName(signal) << " in " << name
            << "; the results hold the whole rows written before it\n";
    message.WriteTo(STDERR_FILENO);
    _exit(static_cast<int>(ExitCode::kLibrary));
}

// Ends the run at once: the whole rows so far are written out, and the
// message names the export that was running, if one was.
[[noreturn]] void EndAtStop(int signal) {
    const char* name = CurrentExport();
    WriteOutResults();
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
    if (name == nullptr) return;
    WriteOutResults();
    RawText message;
    message << "gsi-host: the library ended the process in " << name
            << "; the results hold the whole rows written before it\n";
    message.WriteTo(STDERR_FILENO);
    _exit(static_cast<int>(ExitCode::kLibrary));
}

}  // namespace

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
    action.sa_handler = OnFault;
    action.sa_flags = SA_ONSTACK | SA_NODEFER;
    sigemptyset(&action.sa_mask);
    for (const int signal : kFaultSignals) sigaction(signal, &action, nullptr);
    std::atexit(OnExitInExport);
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
