// The Linux client's transport: the region is a file on /dev/shm, created
// exclusively with mode 0600 under an unguessable name and removed once the
// server has mapped it; the server's standard input and output are the
// wake-up channel, and the end of its standard input is the client's end.
#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "transport.h"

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

}  // namespace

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

bool Transport::Start(const std::vector<std::string>& command, const std::string& library, std::string& error) {
    RemoveStaleRegions();
    name_ = std::string(kShmFolder) + kRegionPrefix + std::to_string(getpid()) + "-" + RandomHex();
    const int fd = open(name_.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);  // NOLINT(cppcoreguidelines-pro-type-vararg)
    if (fd < 0) {
        error = "cannot create the shared region " + name_ + ": " + SystemText(errno);
        name_.clear();
        return false;
    }
    void* p = MAP_FAILED;
    if (ftruncate(fd, kRegionBytes) == 0) p = mmap(nullptr, kRegionBytes, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    close(fd);
    if (p == MAP_FAILED) {
        error = "cannot map the shared region: " + std::string(SystemText(errno));
        return false;
    }
    region_ = static_cast<Region*>(p);
    region_->magic = kMagic;
    region_->version = kWireVersion;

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
    args.insert(args.end(), {"--region", name_, "--library", library});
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

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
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
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
    pid_t pid = -1;
    const int rc = posix_spawnp(&pid, argv[0], &actions, &attr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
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
    return true;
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
    int status = 0;
    const pid_t r = waitpid(static_cast<pid_t>(process_), &status, WNOHANG);
    if (r == 0) return true;
    ended_ = true;
    if (r < 0) how = "the server process vanished";
    else if (WIFEXITED(status)) how = "the server exited with code " + std::to_string(WEXITSTATUS(status));
    else if (WIFSIGNALED(status)) how = "the server was killed by signal " + std::to_string(WTERMSIG(status));
    else how = "the server ended";
    return false;
}

void Transport::Kill() {
    if (ended_ || process_ < 0) return;
    kill(static_cast<pid_t>(process_), SIGKILL);
    waitpid(static_cast<pid_t>(process_), nullptr, 0);
    ended_ = true;
}

void Transport::LetGoAfterFork() {
    if (toServer_ >= 0) close(Fd(toServer_));
    if (fromServer_ >= 0) close(Fd(fromServer_));
    toServer_ = -1;
    fromServer_ = -1;
    name_.clear();  // the parent's file: only the parent removes it
    process_ = -1;
    ended_ = true;
}

void Transport::EndServer() {
    Forget();
    if (toServer_ >= 0) close(Fd(toServer_));  // the server's end of input: it exits
    toServer_ = -1;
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
}

Transport::~Transport() {
    EndServer();
    if (fromServer_ >= 0) close(Fd(fromServer_));
    if (region_ != nullptr) munmap(region_, kRegionBytes);
}

}  // namespace kvo::bridge
