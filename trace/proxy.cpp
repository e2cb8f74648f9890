// gsi_trace: a GSI library that loads another (the target), forwards every
// call to it with the host's own pointers and records each call in a trace.
//
// The target and the trace file come from GSI_TRACE_TARGET and
// GSI_TRACE_FILE, else from a settings file beside the proxy named after the
// proxy's own file (<stem>.trace.ini), so that a host program records
// without any variable set when the proxy takes the real library's name.
// Everything is set up at the first call, under the proxy's lock: loading a
// library from a load-time hook is not allowed on Windows.
#include <atomic>
#include <cerrno>
#include <ctime>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#if defined(_WIN32)
#  define WIN32_LEAN_AND_MEAN
#  include <cpuid.h>
#  include <windows.h>
#  include <x86intrin.h>
#else
#  include <dlfcn.h>
#  include <fcntl.h>
#  include <pthread.h>
#  include <unistd.h>
#  if defined(__x86_64__) || defined(__i386__)
#    include <x86intrin.h>
#  endif
#endif

#include "gsi_calls.h"
#include "gsi_exports.h"
#include "size_tracker.h"
#include "trace_writer.h"
#include "windows_text.h"

namespace kvo::trace {
namespace {

struct TargetFunctions {
#define KVO_TRACE_SLOT(name) decltype(&::name) name = nullptr;  // NOLINT(bugprone-macro-parentheses): a member name
    GSI_FOR_EACH_EXPORT(KVO_TRACE_SLOT)
#undef KVO_TRACE_SLOT
};

// ---------------------------------------------------------------------------
// The platform: lock, clock, own file, environment, files and libraries.
#if defined(_WIN32)
// A spin lock of the proxy's own: a host calls from one thread, so the lock
// is almost never contended, and taking it then costs one atomic exchange
// instead of a call into the system (which Wine makes costly). A waiting
// thread gives up its time slice between tries.
std::atomic_flag gLock = ATOMIC_FLAG_INIT;
void Lock() {
    while (gLock.test_and_set(std::memory_order_acquire)) SwitchToThread();
}
void Unlock() { gLock.clear(std::memory_order_release); }

std::uint64_t PerformanceCounter() {
    LARGE_INTEGER t;
    QueryPerformanceCounter(&t);
    return static_cast<std::uint64_t>(t.QuadPart);
}

// The time stamps: the processor's time-stamp counter where it runs at one
// rate whatever the core's state (CPUID's invariant-TSC flag), as reading it
// costs a fraction of QueryPerformanceCounter (under Wine, a call into the
// system); else the performance counter.
bool gUseTsc = false;
std::uint64_t gTicksPerSecond = 0;

void SetUpClock() {
    LARGE_INTEGER f;
    QueryPerformanceFrequency(&f);
    gTicksPerSecond = static_cast<std::uint64_t>(f.QuadPart);
    unsigned eax = 0;
    unsigned ebx = 0;
    unsigned ecx = 0;
    unsigned edx = 0;
    if (__get_cpuid(0x80000007U, &eax, &ebx, &ecx, &edx) == 0 || (edx & (1U << 8)) == 0) return;
    // The counter's rate, against the performance counter over two milliseconds.
    const std::uint64_t q0 = PerformanceCounter();
    const std::uint64_t c0 = __rdtsc();
    std::uint64_t q1 = q0;
    while ((q1 - q0) * 500 < gTicksPerSecond) q1 = PerformanceCounter();
    const std::uint64_t c1 = __rdtsc();
    const auto rate = static_cast<std::uint64_t>(static_cast<double>(c1 - c0) * static_cast<double>(gTicksPerSecond) /
                                                 static_cast<double>(q1 - q0));
    if (rate == 0) return;
    gTicksPerSecond = rate;
    gUseTsc = true;
}

std::uint64_t TicksPerSecond() { return gTicksPerSecond; }
std::uint64_t Now() { return gUseTsc ? __rdtsc() : PerformanceCounter(); }

std::string OwnPath() {
    HMODULE self = nullptr;
    GetModuleHandleExA(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                       reinterpret_cast<LPCSTR>(&OwnPath), &self);
    char path[MAX_PATH * 4];
    const DWORD n = GetModuleFileNameA(self, path, sizeof path);
    return std::string(path, n < sizeof path ? n : 0);
}

std::string Env(const char* name) {
    char value[MAX_PATH * 4];
    const DWORD n = GetEnvironmentVariableA(name, value, sizeof value);
    return n > 0 && n < sizeof value ? std::string(value, n) : std::string();
}
void SetEnv(const char* name, const std::string& value) { SetEnvironmentVariableA(name, value.c_str()); }
long ProcessId() { return static_cast<long>(GetCurrentProcessId()); }

std::string SystemError(DWORD code) { return win::ErrorText(code); }

bool IsAbsolute(const std::string& p) {
    return (p.size() >= 2 && p[1] == ':') || (!p.empty() && (p[0] == '\\' || p[0] == '/'));
}
bool IsSeparator(char c) { return c == '\\' || c == '/'; }
constexpr char kSeparator = '\\';

using FileHandle = HANDLE;
const FileHandle kNoFile = INVALID_HANDLE_VALUE;
FileHandle CreateTraceFile(const std::string& path, std::string& error) {
    HANDLE h = CreateFileA(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_ALWAYS,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) error = SystemError(GetLastError());
    return h;
}
bool WriteAll(FileHandle h, const std::uint8_t* data, std::size_t size) {
    while (size > 0) {
        DWORD done = 0;
        const DWORD chunk = size > 0x40000000U ? 0x40000000U : static_cast<DWORD>(size);
        if (!WriteFile(h, data, chunk, &done, nullptr) || done == 0) return false;
        data += done;
        size -= done;
    }
    return true;
}
void CloseTraceFile(FileHandle h) { CloseHandle(h); }

void* OpenTarget(const std::string& path, std::string& error) {
    HMODULE h = LoadLibraryA(path.c_str());
    if (h == nullptr) error = SystemError(GetLastError());
    return reinterpret_cast<void*>(h);
}
void* TargetSymbol(void* handle, const char* name) {
    return reinterpret_cast<void*>(GetProcAddress(static_cast<HMODULE>(handle), name));
}
void CloseTarget(void* handle) { FreeLibrary(static_cast<HMODULE>(handle)); }

bool IsLoaded(const std::string& path) {
    HMODULE h = nullptr;
    return GetModuleHandleExA(GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT, path.c_str(), &h) != 0 && h != nullptr;
}
std::string TempFolder() {
    char path[MAX_PATH + 1];
    const DWORD n = GetTempPathA(sizeof path, path);
    std::string folder = n > 0 && n < sizeof path ? std::string(path, n) : std::string(".\\");
    while (!folder.empty() && (folder.back() == '\\' || folder.back() == '/')) folder.pop_back();
    return folder;
}
bool CopyLibrary(const std::string& from, const std::string& to, std::string& error) {
    if (CopyFileA(from.c_str(), to.c_str(), FALSE) != 0) return true;
    error = SystemError(GetLastError());
    return false;
}
// A loaded DLL cannot be deleted: its copy goes when it is unloaded, and one
// that could not go then (the system may unmap it only after the proxy's own
// unload, or the process ended) goes at the next set-up that makes a copy;
// copies still loaded elsewhere cannot be deleted and stay.
void ForgetCopyWhileLoaded(const std::string& /*copy*/) {}
void RemoveCopy(const std::string& copy) { DeleteFileA(copy.c_str()); }
void RemoveOldCopies(const std::string& folder) {
    WIN32_FIND_DATAA found;
    HANDLE search = FindFirstFileA((folder + "\\gsi_trace-*").c_str(), &found);
    if (search == INVALID_HANDLE_VALUE) return;
    do {
        DeleteFileA((folder + "\\" + found.cFileName).c_str());
    } while (FindNextFileA(search, &found) != 0);
    FindClose(search);
}
#else
pthread_mutex_t gLock = PTHREAD_MUTEX_INITIALIZER;
void Lock() { pthread_mutex_lock(&gLock); }
void Unlock() { pthread_mutex_unlock(&gLock); }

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

void SetUpClock() {
#if defined(__x86_64__) || defined(__i386__)
    std::FILE* f = std::fopen("/sys/devices/system/clocksource/clocksource0/current_clocksource", "r");
    char source[32] = {};
    const bool tsc = f != nullptr && std::fgets(source, sizeof source, f) != nullptr && std::strncmp(source, "tsc", 3) == 0;
    if (f != nullptr) (void)std::fclose(f);
    if (!tsc) return;
    // The counter's rate, against the monotonic clock over two milliseconds.
    const std::uint64_t t0 = MonotonicNanoseconds();
    const std::uint64_t c0 = __rdtsc();
    std::uint64_t t1 = t0;
    while (t1 - t0 < 2000000U) t1 = MonotonicNanoseconds();
    const std::uint64_t c1 = __rdtsc();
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

std::string Env(const char* name) {
    const char* v = std::getenv(name);  // NOLINT(concurrency-mt-unsafe): read once, at set-up under the lock
    return v != nullptr ? v : "";
}
void SetEnv(const char* name, const std::string& value) {
    setenv(name, value.c_str(), 1);  // NOLINT(concurrency-mt-unsafe)
}
long ProcessId() { return static_cast<long>(getpid()); }

std::string SystemError(int code) {
    char text[256];
    return strerror_r(code, text, sizeof text);  // the GNU form: the message, in text or static
}

bool IsAbsolute(const std::string& p) { return !p.empty() && p[0] == '/'; }
bool IsSeparator(char c) { return c == '/'; }
constexpr char kSeparator = '/';

using FileHandle = int;
const FileHandle kNoFile = -1;
FileHandle CreateTraceFile(const std::string& path, std::string& error) {
    // NOLINTNEXTLINE(cppcoreguidelines-pro-type-vararg,hicpp-vararg): open takes its mode as a vararg
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) error = SystemError(errno);
    return fd;
}
bool WriteAll(FileHandle fd, const std::uint8_t* data, std::size_t size) {
    while (size > 0) {
        const ssize_t done = write(fd, data, size);
        if (done < 0 && errno == EINTR) continue;
        if (done <= 0) return false;
        data += done;
        size -= static_cast<std::size_t>(done);
    }
    return true;
}
void CloseTraceFile(FileHandle fd) { close(fd); }

void* OpenTarget(const std::string& path, std::string& error) {
    void* h = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (h == nullptr) {
        const char* text = dlerror();  // NOLINT(concurrency-mt-unsafe): under the proxy's lock
        error = text != nullptr ? text : "unknown error";
    }
    return h;
}
void* TargetSymbol(void* handle, const char* name) { return dlsym(handle, name); }
void CloseTarget(void* handle) { dlclose(handle); }

bool IsLoaded(const std::string& path) {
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
        ok = n > 0 && WriteAll(out, chunk, static_cast<std::size_t>(n));
        if (!ok) error = SystemError(errno);
    }
    close(in);
    if (out >= 0 && close(out) != 0 && ok) {
        error = SystemError(errno);
        ok = false;
    }
    return ok;
}
// A loaded library stays mapped when its file goes: the copy is removed at once.
void ForgetCopyWhileLoaded(const std::string& copy) { unlink(copy.c_str()); }
void RemoveCopy(const std::string& /*copy*/) {}
void RemoveOldCopies(const std::string& /*folder*/) {}
#endif

// ---------------------------------------------------------------------------
// Paths and settings.
std::string DirectoryOf(const std::string& path) {
    std::size_t i = path.size();
    while (i > 0 && !IsSeparator(path[i - 1])) --i;
    return i == 0 ? std::string(".") : path.substr(0, i - 1);
}
std::string FileNameOf(const std::string& path) {
    std::size_t i = path.size();
    while (i > 0 && !IsSeparator(path[i - 1])) --i;
    return path.substr(i);
}
std::string StemOf(const std::string& path) {
    const std::string name = FileNameOf(path);
    const std::size_t dot = name.rfind('.');
    return dot == std::string::npos || dot == 0 ? name : name.substr(0, dot);
}
std::string ResolvePath(const std::string& base, const std::string& path) {
    return path.empty() || IsAbsolute(path) ? path : base + kSeparator + path;
}

// "run.gsitrace" as the n-th load's file: "run-n.gsitrace"; the first keeps its name.
std::string NumberedFile(const std::string& path, unsigned n) {
    if (n <= 1) return path;
    const std::size_t nameStart = path.size() - FileNameOf(path).size();
    const std::size_t dot = path.rfind('.');
    const std::string suffix = "-" + std::to_string(n);
    if (dot == std::string::npos || dot <= nameStart) return path + suffix;
    return path.substr(0, dot) + suffix + path.substr(dot);
}

// Loads of the proxy in this process, counted in the process's environment,
// which every loaded copy of the proxy shares (each copy has statics of its own).
unsigned NextLoadNumber() {
    const char* const kName = "GSI_TRACE_LOADS";
    const std::string mine = std::to_string(ProcessId()) + ":";
    const std::string value = Env(kName);
    unsigned n = 1;
    if (value.compare(0, mine.size(), mine) == 0) n = static_cast<unsigned>(std::strtoul(value.c_str() + mine.size(), nullptr, 10)) + 1;
    SetEnv(kName, mine + std::to_string(n));
    return n;
}

std::string Trim(const std::string& s) {
    const std::size_t b = s.find_first_not_of(" \t\r\n");
    if (b == std::string::npos) return {};
    const std::size_t e = s.find_last_not_of(" \t\r\n");
    return s.substr(b, e - b + 1);
}

struct Settings {
    std::string target;
    std::string file;
    std::string flush;
    std::string problem;  // a line of the settings file that could not be read
};

// One line of the settings file; false if it is neither empty nor a setting.
// What the environment sets already is kept.
bool ReadSetting(std::string text, const std::string& base, Settings& s) {
    const std::size_t hash = text.find('#');
    if (hash != std::string::npos) text.resize(hash);
    text = Trim(text);
    if (text.empty()) return true;
    const std::size_t eq = text.find('=');
    if (eq == std::string::npos) return false;
    const std::string key = Trim(text.substr(0, eq));
    const std::string value = Trim(text.substr(eq + 1));
    if (value.empty()) return false;
    std::string* field = key == "target" ? &s.target : key == "file" ? &s.file : key == "flush" ? &s.flush : nullptr;
    if (field == nullptr) return false;
    if (field->empty()) *field = key == "flush" ? value : ResolvePath(base, value);
    return true;
}

// key = value lines; '#' starts a comment. Paths are relative to the file's folder.
bool ReadSettingsFile(const std::string& path, Settings& s) {
    std::FILE* f = std::fopen(path.c_str(), "r");
    if (f == nullptr) return false;
    const std::string base = DirectoryOf(path);
    char line[4096];
    int number = 0;
    while (std::fgets(line, sizeof line, f) != nullptr) {
        ++number;
        if (!ReadSetting(line, base, s) && s.problem.empty()) {
            s.problem = path + " line " + std::to_string(number) + ": expected target, file or flush = VALUE";
        }
    }
    (void)std::fclose(f);
    return true;
}

// ---------------------------------------------------------------------------
// The proxy's state: plain static data, set up at the first call and given
// back when the proxy is unloaded.
struct Proxy {
    bool ready = false;
    bool loaded = false;     // the target is loaded and has all 28 exports
    bool recording = false;  // the trace file is open and the writer works
    void* target = nullptr;
    char targetCopy[4096] = {};  // the private copy loaded, if any (plain data: the proxy's state has no destructor)
    FileHandle file = kNoFile;
    TargetFunctions fns;
    SizeTracker sizes;
    TraceWriter writer;
};
Proxy gProxy{};

bool WriteToFile(void* context, const std::uint8_t* data, std::size_t size) {
    return WriteAll(*static_cast<FileHandle*>(context), data, size);
}

// One line on standard error, unbuffered there.
void Complain(const std::string& line) {
    const std::string text = "gsi_trace: " + line + "\n";
    (void)std::fputs(text.c_str(), stderr);
    (void)std::fflush(stderr);
}

// A line on standard error and in the trace.
void Report(const std::string& line) {
    Complain(line);
    if (gProxy.recording) gProxy.writer.Note(line.c_str());
}

// Looks up one export of the target; a missing one is added to the list.
template <typename Function>
void Resolve(void* target, const char* name, Function& slot, std::string& missing) {
    // The platform hands out exports as untyped addresses.
    slot = reinterpret_cast<Function>(TargetSymbol(target, name));  // NOLINT(cppcoreguidelines-pro-type-reinterpret-cast)
    if (slot == nullptr) missing += (missing.empty() ? "" : ", ") + std::string(name);
}

// The target as loaded for this load of the proxy. A library keeps one
// state per load, so a target that is loaded already in this process (by
// another load of the proxy, or by the host) is loaded from a private copy:
// each load of the proxy then has a target of its own, as each load of the
// library would.
bool LoadTarget(Proxy& p, const std::string& path, unsigned load) {
    std::string error;
    std::string file = path;
    if (IsLoaded(path)) {
        const std::string folder = TempFolder();
        RemoveOldCopies(folder);
        const std::string copy = folder + kSeparator + "gsi_trace-" + std::to_string(ProcessId()) + "-" +
                                 std::to_string(load) + "-" + std::to_string(Now() % 1000000007U) + "-" +
                                 FileNameOf(path);
        if (!CopyLibrary(path, copy, error)) {
            Report("cannot copy target " + path + " to " + copy + ": " + error + "; every call returns status 1");
            return false;
        }
        if (copy.size() >= sizeof p.targetCopy) {
            Report("cannot copy target " + path + ": the temporary folder's name is too long; every call returns status 1");
            return false;
        }
        file = copy;
        std::memcpy(p.targetCopy, copy.c_str(), copy.size() + 1);
        if (p.recording) p.writer.Note(("target loaded already in this process: a private copy " + copy).c_str());
    }
    p.target = OpenTarget(file, error);
    if (p.targetCopy[0] != '\0') ForgetCopyWhileLoaded(p.targetCopy);
    if (p.target == nullptr) {
        Report("cannot load target " + path + ": " + error + "; every call returns status 1");
        return false;
    }
    std::string missing;
#define KVO_TRACE_RESOLVE(name) Resolve(p.target, #name, p.fns.name, missing);  // NOLINT(bugprone-macro-parentheses): a member name
    GSI_FOR_EACH_EXPORT(KVO_TRACE_RESOLVE)
#undef KVO_TRACE_RESOLVE
    std::string problem;
    if (!missing.empty()) problem = "is not a GSI library: missing export " + missing;
    else if (p.fns.GSI_Initialize == &::GSI_Initialize) problem = "is the proxy itself";
    if (!problem.empty()) {
        Report("cannot use target " + path + ": it " + problem + "; every call returns status 1");
        CloseTarget(p.target);
        p.target = nullptr;
        p.fns = TargetFunctions{};
        return false;
    }
    return true;
}

void SetUp(Proxy& p) {
    p.ready = true;
    p.file = kNoFile;
    SetUpClock();
    const std::uint64_t origin = Now();
    const std::string self = OwnPath();
    const std::string dir = DirectoryOf(self);
    Settings s{Env("GSI_TRACE_TARGET"), Env("GSI_TRACE_FILE"), Env("GSI_TRACE_FLUSH"), {}};
    const std::string settingsPath = dir + kSeparator + StemOf(self) + ".trace.ini";
    const bool haveSettings = (s.target.empty() || s.file.empty() || s.flush.empty()) && ReadSettingsFile(settingsPath, s);
    // Without a file named: beside the settings file, or else in the current
    // folder (a host may run a private copy of the proxy from a folder of its own).
    if (s.file.empty()) s.file = (haveSettings ? dir + kSeparator : std::string()) + StemOf(self) + ".gsitrace";
    const unsigned load = NextLoadNumber();
    const std::string tracePath = NumberedFile(s.file, load);
    bool flushEveryCall = s.flush == "call";

    std::string error;
    p.file = CreateTraceFile(tracePath, error);
    if (p.file == kNoFile) {
        Complain("cannot write trace " + tracePath + ": " + error + "; calls are forwarded, not recorded");
    } else {
        p.recording = p.writer.Open(&WriteToFile, &p.file, TicksPerSecond(), origin, flushEveryCall);
        p.writer.Note(("proxy " + self + ", load " + std::to_string(load) + " in process " +
                       std::to_string(ProcessId()))
                          .c_str());
        if (haveSettings) p.writer.Note(("settings " + settingsPath).c_str());
        p.writer.Note(("flush " + std::string(flushEveryCall ? "call" : "buffer")).c_str());
    }
    if (!s.problem.empty()) Report(s.problem);
    if (!s.flush.empty() && s.flush != "call" && s.flush != "buffer") {
        Report("flush " + s.flush + " is not known (call or buffer): buffered");
    }
    if (s.target.empty()) {
        Report("no target library: set GSI_TRACE_TARGET or 'target = FILE' in " + settingsPath +
               "; every call returns status 1");
        if (p.recording) p.writer.Flush();
        return;
    }
    if (p.recording) p.writer.Note(("target " + s.target).c_str());
    p.loaded = LoadTarget(p, s.target, load);
    if (p.loaded) p.sizes.Refresh(p.fns);
    // The header and the notes are on file before the first call.
    if (p.recording) p.writer.Flush();
}

// Without a target every call fails: status 1, nothing else written.
void Fail(gsi::ExportId id, const gsi::ArgValue* values) {
    const int i = gsi::StatusIndex(gsi::ExportOf(id));
    if (i >= 0 && values[i].pointer != nullptr) *static_cast<int_T*>(values[i].pointer) = 1;
}

// One call of export kId: recorded around the target's call, under the lock.
template <gsi::ExportId kId, class... A>
void ForwardCall(A... args) {
    gsi::ArgValue values[gsi::kMaxArgs];
    gsi::PackArgs(values, args...);
    Lock();
    Proxy& p = gProxy;
    if (!p.ready) SetUp(p);
    const bool record = p.recording && !p.writer.failed();
    if (record) p.writer.Begin<kId>(values, p.sizes, Now());
    if (p.loaded) gsi::Invoke(p.fns, kId, values);
    else Fail(kId, values);
    const std::uint64_t end = Now();
    if (record) {
        p.writer.End<kId>(values, end);
        // A host may crash while it unloads: what it did up to the end of the run is on file.
        if (kId == gsi::ExportId::GSI_Terminate) p.writer.Flush();
    }
    if (p.loaded) p.sizes.After(p.fns, kId, values);
    Unlock();
}

// At unload (and process exit): the rest of the buffer goes to the file.
void ShutDown(bool unloadTarget) {
    Lock();
    Proxy& p = gProxy;
    if (p.recording) {
        if (p.writer.failed()) Complain("the trace could not be written in full");
        p.writer.Close();
        p.recording = false;
    }
    if (p.file != kNoFile && p.ready) CloseTraceFile(p.file);
    p.file = kNoFile;
    if (p.target != nullptr && unloadTarget) {
        CloseTarget(p.target);
        if (p.targetCopy[0] != '\0') RemoveCopy(p.targetCopy);
    }
    p.target = nullptr;
    p.loaded = false;
    Unlock();
}

}  // namespace
}  // namespace kvo::trace

// Each export passes its id as a template argument, so that its recorder is
// made for it at compile time.
#define KVO_TRACE_FORWARD(id, ...) ::kvo::trace::ForwardCall<id>(__VA_ARGS__)
KVO_GSI_DEFINE_FORWARDING_EXPORTS(KVO_TRACE_FORWARD)
#undef KVO_TRACE_FORWARD

#if defined(_WIN32)
// At process exit (reserved non-null) other libraries may already be gone:
// the target is left to the system then.
extern "C" BOOL WINAPI DllMain(HINSTANCE /*module*/, DWORD reason, LPVOID reserved) {
    if (reason == DLL_PROCESS_DETACH) kvo::trace::ShutDown(reserved == nullptr);
    return TRUE;
}
#else
// Runs at dlclose and at exit; glibc keeps every library loaded while the
// exit handlers run, so the dlclose of the target is safe then too.
__attribute__((destructor)) static void UnloadProxy() { kvo::trace::ShutDown(true); }
#endif
