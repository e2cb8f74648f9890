// The trace proxy on Windows (and under Wine).
#define WIN32_LEAN_AND_MEAN
#include <cpuid.h>
#include <windows.h>
#include <x86intrin.h>

#include <atomic>

#include "proxy_platform.h"
#include "windows_text.h"

namespace kvo::trace {
namespace {

// A spin lock of the proxy's own: a host calls from one thread, so the lock
// is almost never contended, and taking it then costs one atomic exchange
// instead of a call into the system (which Wine makes costly). A waiting
// thread gives up its time slice between tries.
std::atomic_flag gLock = ATOMIC_FLAG_INIT;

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

HANDLE AsHandle(FileHandle file) { return reinterpret_cast<HANDLE>(file); }  // NOLINT(performance-no-int-to-ptr)

}  // namespace

void Lock() {
    while (gLock.test_and_set(std::memory_order_acquire)) SwitchToThread();
}
void Unlock() { gLock.clear(std::memory_order_release); }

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

const char kSeparator = '\\';

// Written in place: Windows renames no file that is open, and the trace stays
// open until the proxy is unloaded. A folder is refused; a device (NUL) is
// written as it is.
FileHandle CreateTraceFile(std::string& path, std::string& temporary, std::string& error) {
    temporary.clear();
    const DWORD attributes = GetFileAttributesA(path.c_str());
    if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
        error = "it is a directory";
        return kNoFile;
    }
    HANDLE h = CreateFileA(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_ALWAYS,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) error = win::ErrorText(GetLastError());
    return reinterpret_cast<FileHandle>(h);
}
bool PlaceTraceFile(const std::string& /*temporary*/, const std::string& /*path*/, std::string& /*error*/) {
    return true;
}
std::string LastError() { return win::ErrorText(GetLastError()); }
namespace {
bool Identity(const std::string& path, BY_HANDLE_FILE_INFORMATION& info) {
    HANDLE h = CreateFileA(path.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                           OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (h == INVALID_HANDLE_VALUE) return false;
    const bool ok = GetFileInformationByHandle(h, &info) != 0;
    CloseHandle(h);
    return ok;
}
}  // namespace
bool SameFile(const std::string& a, const std::string& b) {
    BY_HANDLE_FILE_INFORMATION x{};
    BY_HANDLE_FILE_INFORMATION y{};
    return Identity(a, x) && Identity(b, y) && x.dwVolumeSerialNumber == y.dwVolumeSerialNumber &&
           x.nFileIndexHigh == y.nFileIndexHigh && x.nFileIndexLow == y.nFileIndexLow;
}
bool IsRegularFile(const std::string& path) {
    const DWORD attributes = GetFileAttributesA(path.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) return false;
    HANDLE h = CreateFileA(path.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                           OPEN_EXISTING, 0, nullptr);
    if (h == INVALID_HANDLE_VALUE) return true;  // the load will say why it cannot be read
    const bool disk = GetFileType(h) == FILE_TYPE_DISK;
    CloseHandle(h);
    return disk;
}
bool WriteAll(FileHandle file, const std::uint8_t* data, std::size_t size) {
    while (size > 0) {
        DWORD done = 0;
        const DWORD chunk = size > 0x40000000U ? 0x40000000U : static_cast<DWORD>(size);
        if (!WriteFile(AsHandle(file), data, chunk, &done, nullptr) || done == 0) return false;
        data += done;
        size -= done;
    }
    return true;
}
void CloseTraceFile(FileHandle file) { CloseHandle(AsHandle(file)); }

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
    error = win::ErrorText(GetLastError());
    DeleteFileA(to.c_str());  // a copy cut short is not left behind
    return false;
}
void RemoveFile(const std::string& path) { DeleteFileA(path.c_str()); }
// A loaded DLL cannot be deleted: its copy goes when it is unloaded, and one
// that could not go then (the system may unmap it only after the proxy's own
// unload, or the process ended) goes at the next set-up that makes a copy;
// copies still loaded elsewhere cannot be deleted and stay.
void RemoveOldCopies(const std::string& folder) {
    WIN32_FIND_DATAA found;
    HANDLE search = FindFirstFileA((folder + "\\gsi_trace-*").c_str(), &found);
    if (search == INVALID_HANDLE_VALUE) return;
    do {
        DeleteFileA((folder + "\\" + found.cFileName).c_str());
    } while (FindNextFileA(search, &found) != 0);
    FindClose(search);
}

}  // namespace kvo::trace
