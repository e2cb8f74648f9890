// The trace proxy on Linux.
#include <dlfcn.h>
#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#if defined(__x86_64__) || defined(__i386__)
#  include <x86intrin.h>
#endif

#include "proxy_platform.h"

namespace kvo::trace {
namespace {

// Implements the proxy's platform calls on POSIX: one lock, one clock, and the handling of trace
// files and library copies. SetUpClock picks the clock and its rate, which Now and TicksPerSecond
// then share, so it has to run before the first stamp is taken. A regular trace file passes from
// CreateTraceFile through WriteAll to PlaceTraceFile, which gives it its final name. The mutex is
// initialized statically, so it needs no set-up call, and it is not recursive: a thread holding it
// must not call Lock again.
pthread_mutex_t gLock = PTHREAD_MUTEX_INITIALIZER;

std::uint64_t MonotonicNanoseconds() {
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<std::uint64_t>(t.tv_sec) * 1000000000U + static_cast<std::uint64_t>(t.tv_nsec);
}

// The time stamps: the processor's time-stamp counter where the kernel keeps
// its own time by it (then it runs at one rate on every core, and reading it
// costs a third of clock_gettime), else the monotonic clock in nanoseconds.
bool gUseTsc = false;
std::uint64_t gTicksPerSecond = 1000000000U;

// The returned pointer must be used, since the message need not be in text; it is copied into the
// string before the buffer goes out of scope.
std::string SystemError(int code) {
    char text[256];
    return strerror_r(code, text, sizeof text);  // the GNU form: the message, in text or static
}

}  // namespace

void Lock() { pthread_mutex_lock(&gLock); }
void Unlock() { pthread_mutex_unlock(&gLock); }

void SetUpClock() {
#if defined(__x86_64__) || defined(__i386__)
    std::FILE* f = std::fopen("/sys/devices/system/clocksource/clocksource0/current_clocksource", "r");
    char source[32] = {};
    // Only three characters are compared because fgets keeps the line's newline.
    const bool tsc = f != nullptr && std::fgets(source, sizeof source, f) != nullptr && std::strncmp(source, "tsc", 3) == 0;
    if (f != nullptr) (void)std::fclose(f);
    // Nothing has been changed yet, so the nanosecond clock stays paired with its rate of
    // 1000000000.
    if (!tsc) return;
    // The counter's rate, against the monotonic clock over two milliseconds.
    const std::uint64_t t0 = MonotonicNanoseconds();
    // Each counter read directly follows a clock read, so both differences cover nearly the same
    // span.
    const std::uint64_t c0 = __rdtsc();
    std::uint64_t t1 = t0;
    while (t1 - t0 < 2000000U) t1 = MonotonicNanoseconds();
    const std::uint64_t c1 = __rdtsc();
    // For example, 6000000 ticks in 2000000 ns give 3000000000 ticks per second. In 64-bit
    // integers the product would wrap beyond about 18 billion ticks, which a long preemption could
    // reach; double avoids that.
    gTicksPerSecond = static_cast<std::uint64_t>(static_cast<double>(c1 - c0) * 1e9 / static_cast<double>(t1 - t0));
    gUseTsc = gTicksPerSecond > 0;
    if (!gUseTsc) gTicksPerSecond = 1000000000U;
#endif
}

std::uint64_t TicksPerSecond() { return gTicksPerSecond; }
std::uint64_t Now() {
#if defined(__x86_64__) || defined(__i386__)
    if (gUseTsc) return __rdtsc();
#endif
    return MonotonicNanoseconds();
}

std::string OwnPath() {
    Dl_info info{};
    // dladdr names the object that holds this function: the proxy itself.
    void* self = reinterpret_cast<void*>(&OwnPath);  // NOLINT(cppcoreguidelines-pro-type-reinterpret-cast): dladdr takes an address
    if (dladdr(self, &info) == 0 || info.dli_fname == nullptr) return {};
    return info.dli_fname;
}

// An unset variable and an empty one look alike to the caller; ReadSettings fills both from the
// settings file.
std::string Env(const char* name) {
    const char* v = std::getenv(name);  // NOLINT(concurrency-mt-unsafe): read once, at set-up under the lock
    return v != nullptr ? v : "";
}
void SetEnv(const char* name, const std::string& value) {
    // The 1 overwrites an existing value, without which NextLoadNumber's count would never
    // advance.
    setenv(name, value.c_str(), 1);  // NOLINT(concurrency-mt-unsafe)
}
long ProcessId() { return static_cast<long>(getpid()); }

const char kSeparator = '/';

FileHandle CreateTraceFile(std::string& path, std::string& temporary, std::string& error) {
    temporary.clear();
    struct stat info {};
    const bool exists = stat(path.c_str(), &info) == 0;
    struct stat link {};
    // stat follows links and lstat does not, so a path that fails the first and passes the second
    // as a link points to nothing.
    if (!exists && lstat(path.c_str(), &link) == 0 && S_ISLNK(link.st_mode)) {
        error = "it is a symbolic link to a file that does not exist";
        return kNoFile;
    }
    if (exists && S_ISDIR(info.st_mode)) {
        error = "it is a directory";
        return kNoFile;
    }
    if (exists && !S_ISREG(info.st_mode)) {
        // NOLINTNEXTLINE(cppcoreguidelines-pro-type-vararg,hicpp-vararg): open takes its mode as a vararg
        const int fd = open(path.c_str(), O_WRONLY | O_NOCTTY | O_CLOEXEC | O_NONBLOCK);
        if (fd < 0) {
            error = errno == ENXIO && S_ISFIFO(info.st_mode) ? "no process reads from it" : SystemError(errno);
            return kNoFile;
        }
        const int flags = fcntl(fd, F_GETFL);  // NOLINT(cppcoreguidelines-pro-type-vararg,hicpp-vararg)
        // Back to blocking writes: otherwise a full pipe would give EAGAIN, which WriteAll takes
        // as a failure.
        if (flags >= 0) fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);  // NOLINT(cppcoreguidelines-pro-type-vararg,hicpp-vararg)
        // temporary is still empty here, which tells PlaceTraceFile that there is nothing to
        // rename.
        return fd;
    }
    if (exists) {
        // Resolving the link first lets the later rename replace the file it names, not the link
        // itself.
        char* real = realpath(path.c_str(), nullptr);
        if (real != nullptr) {
            path = real;
            std::free(real);  // NOLINT(cppcoreguidelines-no-malloc): realpath's own allocation
        }
    }
    const std::size_t slash = path.rfind('/');
    // "run.gsitrace" gives ".", "/a/run" gives "/a", and "/run" keeps its one slash.
    const std::string folder = slash == std::string::npos ? std::string(".") : path.substr(0, slash == 0 ? 1 : slash);
    const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    std::string pattern = folder + "/." + name + ".XXXXXX";
    // The X's are replaced in place, so pattern then holds the real name. Being in the target's
    // folder, the file can be renamed over it without crossing file systems.
    const int fd = mkostemp(pattern.data(), O_CLOEXEC);
    if (fd < 0) {
        error = SystemError(errno);
        return kNoFile;
    }
    // mkostemp creates the file for its owner only, so the replaced file's permissions, or 0644
    // for a new one, are set explicitly.
    fchmod(fd, exists ? (info.st_mode & 07777) : 0644);
    temporary = pattern;
    return fd;
}
bool PlaceTraceFile(const std::string& temporary, const std::string& path, std::string& error) {
    if (temporary.empty() || std::rename(temporary.c_str(), path.c_str()) == 0) return true;
    // The text is taken before unlink, which may change errno.
    error = SystemError(errno);
    unlink(temporary.c_str());
    return false;
}
std::string LastError() { return SystemError(errno); }
bool SameFile(const std::string& a, const std::string& b) {
    struct stat x {};
    struct stat y {};
    // Device and inode together identify a file; if either path does not exist the answer is
    // false.
    return stat(a.c_str(), &x) == 0 && stat(b.c_str(), &y) == 0 && x.st_dev == y.st_dev && x.st_ino == y.st_ino;
}
bool IsRegularFile(const std::string& path) {
    struct stat info {};
    return stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}
bool WriteAll(FileHandle file, const std::uint8_t* data, std::size_t size) {
    const int fd = static_cast<int>(file);
    while (size > 0) {
        // A write may take only part: of 100 bytes with 60 done, the next round sends the
        // remaining 40.
        const ssize_t done = write(fd, data, size);
        if (done < 0 && errno == EINTR) continue;
        if (done <= 0) return false;
        data += done;
        size -= static_cast<std::size_t>(done);
    }
    return true;
}
void CloseTraceFile(FileHandle file) { close(static_cast<int>(file)); }

bool IsLoaded(const std::string& path) {
    // RTLD_NOLOAD returns a handle only if the library is already resident, and that handle adds a
    // reference, which dlclose gives back.
    void* h = dlopen(path.c_str(), RTLD_NOW | RTLD_NOLOAD);
    if (h != nullptr) dlclose(h);
    return h != nullptr;
}
std::string TempFolder() {
    const std::string folder = Env("TMPDIR");
    return folder.empty() ? std::string("/tmp") : folder;
}
bool CopyLibrary(const std::string& from, const std::string& to, std::string& error) {
    const int in = open(from.c_str(), O_RDONLY | O_CLOEXEC);  // NOLINT(cppcoreguidelines-pro-type-vararg,hicpp-vararg)
    if (in < 0) {
        error = SystemError(errno);
        return false;
    }
    const int out = open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0700);  // NOLINT(cppcoreguidelines-pro-type-vararg,hicpp-vararg)
    bool ok = out >= 0;
    if (!ok) error = SystemError(errno);
    std::uint8_t chunk[65536];
    for (ssize_t n = 0; ok && (n = read(in, chunk, sizeof chunk)) != 0;) {
        // A read error (-1) stops here, before the cast could turn it into a huge size.
        ok = n > 0 && WriteAll(out, chunk, static_cast<std::size_t>(n));
        if (!ok) error = SystemError(errno);
    }
    close(in);
    // close can report a delayed write error, so it counts as a failed copy; an earlier error
    // keeps its own message.
    if (out >= 0 && close(out) != 0 && ok) {
        error = SystemError(errno);
        ok = false;
    }
    if (!ok && out >= 0) unlink(to.c_str());  // a copy cut short is not left behind
    return ok;
}
void RemoveFile(const std::string& path) { unlink(path.c_str()); }
void RemoveOldCopies(const std::string& /*folder*/) {}

}  // namespace kvo::trace
