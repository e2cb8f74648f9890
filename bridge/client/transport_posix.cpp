// The Linux client's transport: the region is a file on /dev/shm, created
// exclusively with mode 0600 under an unguessable name and removed once the
// server has mapped it; the server's standard input and output are the
// wake-up channel, and the end of its standard input is the client's end.
#include <dirent.h>
#include <linux/futex.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <new>

#include "transport.h"
#include "warm.h"

extern char** environ;  // NOLINT(readability-redundant-declaration): POSIX declares it nowhere

namespace kvo::bridge {
namespace {

std::string RandomHex() {
    unsigned char bytes[16] = {};
    std::size_t got = 0;
    while (got < sizeof bytes) {
        const ssize_t n = getrandom(bytes + got, sizeof bytes - got, 0);
        if (n > 0) got += static_cast<std::size_t>(n);
        else if (errno != EINTR) break;
    }
    static const char digits[] = "0123456789abcdef";
    std::string hex;
    for (const unsigned char b : bytes) {
        hex += digits[b >> 4U];
        hex += digits[b & 15U];
    }
    return hex;
}

int Fd(std::intptr_t v) { return static_cast<int>(v); }

constexpr char kShmFolder[] = "/dev/shm/";
constexpr char kRegionPrefix[] = "kvo-bridge-";

// The owner's process id of a region file's name "kvo-bridge-<pid>-<32 hex
// digits>", or 0 when the name is not of that form.
pid_t RegionOwner(const char* name) {
    if (std::strncmp(name, kRegionPrefix, sizeof kRegionPrefix - 1) != 0) return 0;
    const char* p = name + sizeof kRegionPrefix - 1;
    long pid = 0;
    for (; *p >= '0' && *p <= '9' && pid < 1L << 30U; ++p) pid = pid * 10 + (*p - '0');
    if (*p != '-' || pid <= 0) return 0;
    std::size_t digits = 0;
    for (++p; (*p >= '0' && *p <= '9') || (*p >= 'a' && *p <= 'f'); ++p) ++digits;
    return *p == '\0' && digits == 32 ? static_cast<pid_t>(pid) : 0;
}

// A host killed while its Wine server was starting (before the server had
// mapped the region) leaves the region's file behind. Such files of this
// user whose owner has gone are removed when a client starts a server.
void RemoveStaleRegions() {
    DIR* dir = opendir(kShmFolder);
    if (dir == nullptr) return;
    while (const dirent* entry = readdir(dir)) {  // NOLINT(concurrency-mt-unsafe): a stream of its own
        const pid_t owner = RegionOwner(entry->d_name);
        if (owner == 0 || owner == getpid()) continue;
        struct stat st{};
        if (fstatat(dirfd(dir), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
        if (!S_ISREG(st.st_mode) || st.st_uid != geteuid()) continue;
        if (kill(owner, 0) == 0 || errno != ESRCH) continue;  // alive, or not ours to judge
        unlinkat(dirfd(dir), entry->d_name, 0);
    }
    closedir(dir);
}

// Where the server runs. A child inherits its parent's CPU mask: a host
// pinned to one CPU (taskset, a batch scheduler's binding) would put the
// server on that CPU too, and two processes that spin for each other on one
// CPU make every call wait for the scheduler's time slice. So the server
// gets the CPUs the system lets this process use beyond the host thread's
// own (the kernel keeps a cpuset's bounds: asked for CPUs outside it only,
// it refuses). When there are none, both share what there is, and neither
// spins if that is a single CPU.
class Placement {
public:
    Placement() {
        CPU_ZERO(&host_);
        if (sched_getaffinity(0, sizeof host_, &host_) != 0) return;
        cpu_set_t others;
        CPU_ZERO(&others);
        const long cpus = std::min<long>(sysconf(_SC_NPROCESSORS_CONF), CPU_SETSIZE);
        for (long i = 0; i < cpus; ++i) {
            if (!CPU_ISSET(i, &host_)) CPU_SET(i, &others);
        }
        if (CPU_COUNT(&others) != 0 && sched_setaffinity(0, sizeof others, &others) == 0) {
            moved_ = true;  // the calling thread, until the server has been started
            return;
        }
        shared_ = CPU_COUNT(&host_) == 1;
    }
    Placement(const Placement&) = delete;
    Placement& operator=(const Placement&) = delete;
    Placement(Placement&&) = delete;
    Placement& operator=(Placement&&) = delete;
    ~Placement() {
        if (moved_) sched_setaffinity(0, sizeof host_, &host_);
    }
    // The server can only run on the host's one CPU.
    [[nodiscard]] bool Shared() const { return shared_; }

private:
    cpu_set_t host_{};
    bool moved_ = false;
    bool shared_ = false;
};

// Ends the server and whatever it started in its process group (a script
// that runs the server without exec, say).
void EndGroup(pid_t pid) {
    kill(-pid, SIGKILL);
    kill(pid, SIGKILL);
}

// A file for the server's standard error: an anonymous one (memfd), its
// writing end appending, and a reading end of its own (with its own offset)
// into reader. The writing end, or -1 when there is none (then the server
// shares the host's standard error).
int OpenServerErrors(std::intptr_t& reader) {
    const int fd = memfd_create("gsi-bridge-server-errors", MFD_CLOEXEC);
    if (fd < 0) return -1;
    const std::string self = "/proc/self/fd/" + std::to_string(fd);
    const int in = open(self.c_str(), O_RDWR | O_CLOEXEC);  // NOLINT(cppcoreguidelines-pro-type-vararg)
    if (in < 0) {
        close(fd);
        return -1;
    }
    fcntl(fd, F_SETFL, O_APPEND);  // NOLINT(cppcoreguidelines-pro-type-vararg)
    reader = in;
    return fd;
}

}  // namespace

// A futex word: 0 free, 1 taken, 2 taken with a thread waiting (which the
// one giving the turn back then wakes). Taking a free turn and giving it
// back are one atomic operation each; a thread that finds it taken sleeps
// in the kernel.
namespace {
std::atomic<std::uint32_t>& TurnWord(unsigned char* storage) {
    return *std::launder(reinterpret_cast<std::atomic<std::uint32_t>*>(storage));  // NOLINT(cppcoreguidelines-pro-type-reinterpret-cast)
}
// Sleeps while the word is 2, until woken or the relative time runs out; false at the time out.
bool FutexWait(std::atomic<std::uint32_t>& word, const timespec* within) {
    // The word's address as the kernel's 32-bit futex (an atomic of 32 bits is one).
    // NOLINTNEXTLINE(cppcoreguidelines-pro-type-vararg): the system call's interface
    const long rc = syscall(SYS_futex, &word, FUTEX_WAIT_PRIVATE, 2U, within, nullptr, 0);
    return rc == 0 || errno != ETIMEDOUT;
}
void FutexWake(std::atomic<std::uint32_t>& word) {
    // NOLINTNEXTLINE(cppcoreguidelines-pro-type-vararg): the system call's interface
    syscall(SYS_futex, &word, FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
}
}  // namespace

static_assert(std::atomic<std::uint32_t>::is_always_lock_free);
TurnLock::TurnLock() { new (storage_) std::atomic<std::uint32_t>(0); }
void TurnLock::Lock() {
    std::atomic<std::uint32_t>& word = TurnWord(storage_);
    std::uint32_t was = 0;
    if (word.compare_exchange_strong(was, 1, std::memory_order_acquire)) return;
    if (was != 2) was = word.exchange(2, std::memory_order_acquire);
    while (was != 0) {
        FutexWait(word, nullptr);
        was = word.exchange(2, std::memory_order_acquire);
    }
}
void TurnLock::Unlock() {
    std::atomic<std::uint32_t>& word = TurnWord(storage_);
    if (word.exchange(0, std::memory_order_release) == 2) FutexWake(word);
}
bool TurnLock::LockWithin(std::uint64_t micros) {
    std::atomic<std::uint32_t>& word = TurnWord(storage_);
    std::uint32_t was = 0;
    if (word.compare_exchange_strong(was, 1, std::memory_order_acquire)) return true;
    const std::uint64_t until = MonotonicMicros() + micros;
    if (was != 2) was = word.exchange(2, std::memory_order_acquire);
    while (was != 0) {
        const std::uint64_t now = MonotonicMicros();
        if (now >= until) return false;
        const std::uint64_t left = until - now;
        const timespec within{static_cast<time_t>(left / 1000000U), static_cast<long>(left % 1000000U) * 1000L};
        FutexWait(word, &within);
        was = word.exchange(2, std::memory_order_acquire);
    }
    return true;
}
void TurnLock::ResetAfterFork() { new (storage_) std::atomic<std::uint32_t>(0); }

std::string SystemText(int error) {
    char buffer[256];
    // The GNU strerror_r: returns the text, in buffer or static.
    return strerror_r(error, buffer, sizeof buffer);
}

namespace {

}  // namespace

void CopyTolerant(void* to, const void* from, std::size_t bytes) {
    // Read through the kernel, which answers a missing page with a short
    // count instead of a signal.
    iovec local{to, bytes};
    iovec remote{const_cast<void*>(from), bytes};  // NOLINT(cppcoreguidelines-pro-type-const-cast): only read
    const ssize_t got = process_vm_readv(getpid(), &local, 1, &remote, 1, 0);
    if (got < 0 && errno != EFAULT) {
        std::memcpy(to, from, bytes);  // no such call here (a sandbox): the plain copy
        return;
    }
    const auto done = got > 0 ? static_cast<std::size_t>(got) : std::size_t{0};
    std::memset(static_cast<unsigned char*>(to) + done, 0, bytes - done);
}

std::string ClientModulePath() {
    Dl_info info{};
    void* self = reinterpret_cast<void*>(&ClientModulePath);  // NOLINT(cppcoreguidelines-pro-type-reinterpret-cast)
    if (dladdr(self, &info) == 0 || info.dli_fname == nullptr) return {};
    return info.dli_fname;
}

bool Transport::Start(const std::vector<std::string>& command, const std::string& library, bool /*unix*/, std::string& error) {
    RemoveStaleRegions();
    name_ = std::string(kShmFolder) + kRegionPrefix + std::to_string(getpid()) + "-" + RandomHex();
    const int fd = open(name_.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);  // NOLINT(cppcoreguidelines-pro-type-vararg)
    if (fd < 0) {
        error = "cannot create the shared region " + name_ + ": " + SystemText(errno);
        name_.clear();
        return false;
    }
    // The region's pages are taken now: a /dev/shm that fills up later would
    // otherwise end the host (or the server) with SIGBUS at the first touch
    // of a page the system cannot give.
    const int reserved = posix_fallocate(fd, 0, kRegionBytes);
    if (reserved != 0) {
        close(fd);
        unlink(name_.c_str());
        error = "cannot reserve the bridge's shared region of " + std::to_string(kRegionBytes >> 20U) + " MiB in " + kShmFolder +
                ": " + SystemText(reserved);
        name_.clear();
        return false;
    }
    void* p = mmap(nullptr, kRegionBytes, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    const bool warm = library.empty();
    if (warm && p != MAP_FAILED) regionFd_ = fd;  // for the client that takes the server over
    else close(fd);
    if (p == MAP_FAILED) {
        error = "cannot map the shared region: " + std::string(SystemText(errno));
        return false;
    }
    region_ = static_cast<Region*>(p);
    region_->magic = kMagic;
    region_->version = kWireVersion;
    region_->fingerprint = kTableFingerprint;
    // The one who starts a warm server does not wait in a call: it is woken
    // when the server is ready.
    if (warm) region_->clientWaiting = 1;

    int in[2];
    int out[2];
    if (pipe2(in, O_CLOEXEC) != 0) {
        error = "cannot make a pipe: " + std::string(SystemText(errno));
        return false;
    }
    if (pipe2(out, O_CLOEXEC) != 0) {
        error = "cannot make a pipe: " + std::string(SystemText(errno));
        close(in[0]);
        close(in[1]);
        return false;
    }
    std::vector<std::string> args = command;
    if (warm) args.insert(args.end(), {"--region", name_, "--warm"});
    else args.insert(args.end(), {"--region", name_, "--library", library});
    std::vector<char*> argv(args.size() + 1, nullptr);
    std::transform(args.begin(), args.end(), argv.begin(), [](std::string& a) { return a.data(); });
    // Wine's own diagnostics stay quiet unless the user asked for them.
    std::vector<char*> envp;
    bool hasWineDebug = false;
    for (char** e = environ; *e != nullptr; ++e) {
        hasWineDebug = hasWineDebug || std::strncmp(*e, "WINEDEBUG=", 10) == 0;
        envp.push_back(*e);
    }
    if (!hasWineDebug) {
        static char quiet[] = "WINEDEBUG=-all";
        envp.push_back(quiet);
    }
    envp.push_back(nullptr);

    // The server's standard error is a file of its own, not the host's: the
    // first Wine program of a prefix starts Wine's services, which inherit
    // its descriptors and outlive it, and a pipe of the host's (a tool's
    // reader waiting for its end, say) would stay open as long as they run.
    // An anonymous file has no reader to wait; the client copies what it
    // holds to its own standard error when the server ends.
    const int errors = OpenServerErrors(errors_);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    if (errors >= 0) posix_spawn_file_actions_adddup2(&actions, errors, STDERR_FILENO);
    // Nothing else of the host's: its descriptors left open across exec
    // (a tool's pipes, an importer's files) stay out of the server and of
    // whatever Wine starts beside it.
    posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    sigaddset(&defaults, SIGCHLD);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&attr, &none);
    // A process group of its own, so that a fault's end takes along what the
    // server started.
    posix_spawnattr_setpgroup(&attr, 0);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETPGROUP);
    pid_t pid = -1;
    int rc = 0;
    {
        const Placement placement;
        clientSpinMicros_ = placement.Shared() ? 0 : kClientSpinMicros;
        region_->serverSpinMicros = placement.Shared() ? 0 : kServerSpinMicros;
        rc = posix_spawnp(&pid, argv[0], &actions, &attr, argv.data(), envp.data());
    }
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    if (errors >= 0) close(errors);
    close(in[0]);
    close(out[1]);
    toServer_ = in[1];
    fromServer_ = out[0];
    fcntl(in[1], F_SETFL, O_NONBLOCK);   // NOLINT(cppcoreguidelines-pro-type-vararg)
    fcntl(out[0], F_SETFL, O_NONBLOCK);  // NOLINT(cppcoreguidelines-pro-type-vararg)
    if (rc != 0) {
        error = "cannot run " + command[0] + ": " + SystemText(rc);
        ended_ = true;
        return false;
    }
    process_ = pid;
    // NOLINTNEXTLINE(cppcoreguidelines-pro-type-vararg): the system call's interface
    if (warm) pidfd_ = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
    return true;
}

WarmHandles Transport::Handles() const {
    return WarmHandles{regionFd_, Fd(toServer_), Fd(fromServer_), Fd(errors_), pidfd_, static_cast<long>(process_)};
}

bool Transport::Adopt(const WarmHandles& handles, std::string& error) {
    void* p = mmap(nullptr, kRegionBytes, PROT_READ | PROT_WRITE, MAP_SHARED, handles.region, 0);
    if (p == MAP_FAILED) {
        error = "cannot map the warm server's region: " + SystemText(errno);
        return false;
    }
    auto* mapped = static_cast<Region*>(p);
    if (mapped->magic != kMagic || mapped->version != kWireVersion || mapped->fingerprint != kTableFingerprint ||
        Load(mapped->state) != kIdle) {
        munmap(p, kRegionBytes);
        error = "the descriptors handed over are no idle warm server's";
        return false;
    }
    region_ = mapped;
    toServer_ = handles.toServer;
    fromServer_ = handles.fromServer;
    errors_ = handles.errors;
    pidfd_ = handles.pidfd;
    process_ = handles.pid;
    adopted_ = true;
    close(handles.region);
    return true;
}

void Transport::ClearForNextUse() {
    char bytes[256];
    while (read(Fd(fromServer_), bytes, sizeof bytes) > 0) {
    }
    if (errors_ >= 0 && ftruncate(Fd(errors_), 0) == 0) lseek(Fd(errors_), 0, SEEK_SET);
    hangup_ = false;
}

void Transport::Forget() {
    if (!name_.empty()) unlink(name_.c_str());
    name_.clear();
}

void Transport::WakeServer() const {
    // A server that has gone must not end the host with SIGPIPE: the signal
    // is held back for this write and taken back if it came.
    sigset_t pipe;
    sigset_t old;
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe, &old);
    const char byte = 'w';
    const ssize_t n = write(Fd(toServer_), &byte, 1);
    if (n < 0 && errno == EPIPE) {
        const timespec zero{};
        sigtimedwait(&pipe, nullptr, &zero);
    }
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
}

void Transport::Block(int millis) {
    if (hangup_) {  // the server's output has closed: only its end is left to see
        const timespec pause{0, static_cast<long>(millis) * 1000000L};
        nanosleep(&pause, nullptr);
        return;
    }
    pollfd p{Fd(fromServer_), POLLIN, 0};
    if (poll(&p, 1, millis) <= 0) return;
    char bytes[64];
    const ssize_t n = read(Fd(fromServer_), bytes, sizeof bytes);
    if (n == 0) hangup_ = true;
}

bool Transport::Alive(std::string& how) {
    if (ended_) {
        how = "the server was ended";
        return false;
    }
    if (adopted_) {  // another process's child: its pidfd becomes readable at its end
        pollfd p{pidfd_, POLLIN, 0};
        if (pidfd_ >= 0 ? poll(&p, 1, 0) <= 0 : kill(static_cast<pid_t>(process_), 0) == 0) return true;
        ended_ = true;
        RelayErrors();
        how = "the server ended";
        return false;
    }
    int status = 0;
    siginfo_t info{};
    // Looked at before it is reaped: while it is not, its group's number is
    // still its own, and what it started is ended with it.
    const int looked = waitid(P_PID, static_cast<id_t>(process_), &info, WEXITED | WNOHANG | WNOWAIT);
    if ((looked == 0 && info.si_pid == 0) || (looked != 0 && errno == EINTR)) return true;
    kill(-static_cast<pid_t>(process_), SIGKILL);
    const pid_t r = waitpid(static_cast<pid_t>(process_), &status, 0);
    ended_ = true;
    RelayErrors();
    if (r < 0) how = "the server process vanished";
    else if (WIFEXITED(status)) how = "the server exited with code " + std::to_string(WEXITSTATUS(status));
    else if (WIFSIGNALED(status)) how = "the server was killed by signal " + std::to_string(WTERMSIG(status));
    else how = "the server ended";
    return false;
}

void Transport::Kill() {
    if (ended_ || process_ < 0) return;
    EndGroup(static_cast<pid_t>(process_));
    if (!adopted_) waitpid(static_cast<pid_t>(process_), nullptr, 0);  // an adopted one's parent reaps it
    ended_ = true;
    RelayErrors();
}

void Transport::RelayErrors() const {
    if (errors_ < 0) return;
    char bytes[4096];
    for (;;) {
        const ssize_t n = read(Fd(errors_), bytes, sizeof bytes);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        for (ssize_t done = 0; done < n;) {
            const ssize_t w = write(STDERR_FILENO, bytes + done, static_cast<std::size_t>(n - done));
            if (w < 0 && errno == EINTR) continue;
            if (w <= 0) return;
            done += w;
        }
    }
}

void Transport::LetGoAfterFork() {
    for (std::intptr_t* fd : {&toServer_, &fromServer_, &errors_}) {
        if (*fd >= 0) close(Fd(*fd));
        *fd = -1;
    }
    for (int* fd : {&regionFd_, &pidfd_}) {
        if (*fd >= 0) close(*fd);
        *fd = -1;
    }
    name_.clear();  // the parent's file: only the parent removes it
    process_ = -1;
    ended_ = true;
}

void Transport::EndServer() {
    Forget();
    if (toServer_ >= 0) close(Fd(toServer_));  // the server's end of input: it exits
    toServer_ = -1;
    if (adopted_) {  // the one that started it keeps it: only this use ends
        ended_ = true;
        RelayErrors();
        return;
    }
    if (!ended_ && process_ > 0) {
        // A moment for it to go by itself, then it is made to.
        const std::uint64_t until = MonotonicMicros() + 500000U;
        while (waitpid(static_cast<pid_t>(process_), nullptr, WNOHANG) == 0) {
            if (MonotonicMicros() >= until) {
                Kill();
                break;
            }
            const timespec pause{0, 1000000L};
            nanosleep(&pause, nullptr);
        }
    }
    ended_ = true;
    RelayErrors();
}

void Transport::Discard() {
    EndServer();
    for (std::intptr_t* fd : {&fromServer_, &errors_}) {
        if (*fd >= 0) close(Fd(*fd));
        *fd = -1;
    }
    for (int* fd : {&regionFd_, &pidfd_}) {
        if (*fd >= 0) close(*fd);
        *fd = -1;
    }
    if (region_ != nullptr) munmap(region_, kRegionBytes);
    region_ = nullptr;
    process_ = -1;
    hangup_ = false;
    ended_ = false;
    adopted_ = false;
}

Transport::~Transport() {
    EndServer();
    if (fromServer_ >= 0) close(Fd(fromServer_));
    if (errors_ >= 0) close(Fd(errors_));
    if (regionFd_ >= 0) close(regionFd_);
    if (pidfd_ >= 0) close(pidfd_);
    if (region_ != nullptr) munmap(region_, kRegionBytes);
}

}  // namespace kvo::bridge
