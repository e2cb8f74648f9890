// The server on Linux: serves a native library to a Linux client (--isolate).
#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <sched.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <climits>
#include <cstring>
#include <thread>

#include "server_platform.h"
#include "server_probes.h"

namespace kvo::bridge {
namespace {

// Bumped by the watcher for every wake-up that arrives on standard input.
std::atomic<std::uint32_t> g_wakeups{0};

[[noreturn]] void WatchStandardInput() {
    char bytes[64];
    for (;;) {
        const ssize_t n = read(STDIN_FILENO, bytes, sizeof bytes);
        if (n > 0) {
            g_wakeups.fetch_add(1, std::memory_order_seq_cst);
            g_wakeups.notify_one();
        } else if (n == 0 || errno != EINTR) {
            _exit(0);  // the client has gone: end at once, whatever the library is doing
        }
    }
}

// A polling server's watcher: the client has gone when the server's parent
// has changed (the client is the process that started it) or the client
// said so.
[[noreturn]] void WatchParent() {
    const pid_t parent = getppid();
    for (;;) {
        const timespec pause{0, 20000000L};
        nanosleep(&pause, nullptr);
        const Region* region = ServedRegion();
        if (getppid() != parent || (region != nullptr && std::atomic_ref<const std::uint32_t>(region->clientGone).load() != 0)) _exit(0);
    }
}

bool g_poll = false;

// Async-signal-safe: appends text to buf.
void Append(char* buf, std::size_t size, std::size_t& used, const char* text) {
    while (*text != '\0' && used + 1 < size) buf[used++] = *text++;
    buf[used] = '\0';
}

void OnFault(int signal) {
    char text[200];
    std::size_t used = 0;
    Append(text, sizeof text, used, "the library crashed in ");
    Append(text, sizeof text, used, CurrentExportName());
    Append(text, sizeof text, used, " (");
    Append(text, sizeof text, used, sigabbrev_np(signal) != nullptr ? sigabbrev_np(signal) : "signal");
    Append(text, sizeof text, used, ")");
    ReportCrash(text);
    _exit(3);
}

}  // namespace

std::size_t PageBytes() { return static_cast<std::size_t>(sysconf(_SC_PAGESIZE)); }

GuardedBlock AllocateGuarded(std::size_t bytes) {
    const std::size_t page = PageBytes();
    const std::size_t room = (bytes + page - 1) / page * page;
    GuardedBlock b;
    void* base = mmap(nullptr, room + page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (base == MAP_FAILED) return b;
    b.base = static_cast<unsigned char*>(base);
    b.length = room + page;
    b.guard = b.base + room;
    mprotect(b.guard, page, PROT_NONE);
    return b;
}

void FreeGuarded(GuardedBlock& block) {
    if (block.base != nullptr) munmap(block.base, block.length);
    block = GuardedBlock{};
}

Region* MapRegion(const ServerOptions& options, std::string& error) {
    if (options.region.empty()) {
        error = "a native server serves a Linux client only (--region)";
        return nullptr;
    }
    const int fd = open(options.region.c_str(), O_RDWR | O_CLOEXEC);  // NOLINT(cppcoreguidelines-pro-type-vararg)
    if (fd < 0) {
        error = "cannot open the region " + options.region + ": " + std::strerror(errno);  // NOLINT(concurrency-mt-unsafe): one thread
        return nullptr;
    }
    void* p = mmap(nullptr, kRegionBytes, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    close(fd);
    // Mapped, the file can go: at once, so that not even a client killed
    // during the start leaves it behind (the client removes it too).
    unlink(options.region.c_str());
    if (p == MAP_FAILED) {
        error = "cannot map the region: " + std::string(std::strerror(errno));  // NOLINT(concurrency-mt-unsafe): one thread
        return nullptr;
    }
    return static_cast<Region*>(p);
}

std::string PlatformPath(const std::string& path) { return path; }

ProcessMarks ReadProcessMarks() {
    ProcessMarks marks;
    if (DIR* tasks = opendir("/proc/self/task")) {
        while (const dirent* entry = readdir(tasks)) {  // NOLINT(concurrency-mt-unsafe): a stream of its own
            if (entry->d_name[0] != '.') ++marks.threads;
        }
        closedir(tasks);
    }
    char folder[PATH_MAX];
    if (getcwd(folder, sizeof folder) != nullptr) marks.folder = folder;
    return marks;
}

void PauseMillis(int millis) {
    const timespec pause{0, static_cast<long>(millis) * 1000000L};
    nanosleep(&pause, nullptr);
}

bool StillLoaded(const std::string& path) {
    void* handle = dlopen(path.c_str(), RTLD_LAZY | RTLD_NOLOAD);
    if (handle == nullptr) return false;
    dlclose(handle);
    return true;
}

std::uint32_t CurrentProcessId() { return static_cast<std::uint32_t>(getpid()); }

void InstallCrashHandler() {
    // Its own stack, so that a stack overflow in the library is reported too.
    static char stack[64 * 1024];
    stack_t ss{};
    ss.ss_sp = stack;
    ss.ss_size = sizeof stack;
    sigaltstack(&ss, nullptr);
    struct sigaction action{};
    action.sa_handler = OnFault;
    action.sa_flags = static_cast<int>(SA_ONSTACK | SA_RESETHAND);
    sigemptyset(&action.sa_mask);
    for (const int s : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT, SIGTRAP}) sigaction(s, &action, nullptr);
    struct sigaction ignore{};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    sigaction(SIGPIPE, &ignore, nullptr);
}

ServerChannel::ServerChannel(const ServerOptions& options) {
    g_poll = options.poll;
    if (options.poll) std::thread(WatchParent).detach();
    else std::thread(WatchStandardInput).detach();
}

// NOLINTBEGIN(readability-convert-member-functions-to-static): the Windows channel keeps handles
std::uint32_t ServerChannel::PrepareWait() { return g_wakeups.load(std::memory_order_seq_cst); }

void ServerChannel::Wait(std::uint32_t ticket) {
    if (g_poll) {  // looked at again after a pause
        const timespec pause{0, 500000L};
        nanosleep(&pause, nullptr);
        return;
    }
    g_wakeups.wait(ticket, std::memory_order_seq_cst);
}

void ServerChannel::WakeClient() {
    if (g_poll) return;
    const char byte = 'r';
    while (write(STDOUT_FILENO, &byte, 1) < 0 && errno == EINTR) {
    }
}

// NOLINTEND(readability-convert-member-functions-to-static)

}  // namespace kvo::bridge
