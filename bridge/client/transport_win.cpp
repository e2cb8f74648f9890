// The 64-bit Windows client's transport: the region is a named mapping, the
// wake-ups are two named events, and the server watches this process's
// handle to end with it.
#define _CRT_RAND_S  // rand_s
#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "transport.h"
#include "windows_text.h"

namespace kvo::bridge {
namespace {

HANDLE H(std::intptr_t v) { return reinterpret_cast<HANDLE>(v); }  // NOLINT(performance-no-int-to-ptr)
std::intptr_t V(HANDLE h) { return reinterpret_cast<std::intptr_t>(h); }

std::string ErrorText() { return win::ErrorText(GetLastError()); }
using win::WindowsPath;

std::string Quoted(const std::string& arg) {
    std::string out = "\"";
    std::size_t slashes = 0;
    for (const char c : arg) {
        if (c == '\\') {
            ++slashes;
        } else {
            if (c == '"') out.append(slashes + 1, '\\');
            slashes = 0;
        }
        out += c;
    }
    out.append(slashes, '\\');
    return out + "\"";
}

// Wine's own: the Linux path of a Windows path (allocated on the process
// heap), absent on Windows itself.
using UnixFileName = char*(__cdecl*)(const WCHAR*);

std::string UnixPath(const std::string& path) {
    const auto convert = reinterpret_cast<UnixFileName>(  // NOLINT(cppcoreguidelines-pro-type-reinterpret-cast)
        reinterpret_cast<void*>(GetProcAddress(GetModuleHandleA("kernel32.dll"), "wine_get_unix_file_name")));
    if (convert == nullptr) return {};
    char full[MAX_PATH * 4] = {};
    if (GetFullPathNameA(path.c_str(), sizeof full, full, nullptr) == 0) return {};
    WCHAR wide[MAX_PATH * 4] = {};
    if (MultiByteToWideChar(CP_ACP, 0, full, -1, wide, MAX_PATH * 4) == 0) return {};
    char* unix = convert(wide);
    if (unix == nullptr) return {};
    std::string out = unix;
    HeapFree(GetProcessHeap(), 0, unix);
    return out;
}

unsigned RandomWord() {
    unsigned v = 0;
    LARGE_INTEGER now;
    QueryPerformanceCounter(&now);
    // rand_s draws from the system's generator.
    if (rand_s(&v) != 0) v = static_cast<unsigned>(now.QuadPart);
    return v;
}

}  // namespace

TurnLock::TurnLock() {
    static_assert(sizeof(SRWLOCK) <= sizeof storage_);
    InitializeSRWLock(reinterpret_cast<SRWLOCK*>(storage_));  // NOLINT(cppcoreguidelines-pro-type-reinterpret-cast)
}
void TurnLock::Lock() { AcquireSRWLockExclusive(reinterpret_cast<SRWLOCK*>(storage_)); }    // NOLINT(cppcoreguidelines-pro-type-reinterpret-cast)
void TurnLock::Unlock() { ReleaseSRWLockExclusive(reinterpret_cast<SRWLOCK*>(storage_)); }  // NOLINT(cppcoreguidelines-pro-type-reinterpret-cast)
bool TurnLock::LockWithin(std::uint64_t micros) {
    const ULONGLONG until = GetTickCount64() + micros / 1000U;
    while (TryAcquireSRWLockExclusive(reinterpret_cast<SRWLOCK*>(storage_)) == 0) {  // NOLINT(cppcoreguidelines-pro-type-reinterpret-cast)
        if (GetTickCount64() >= until) return false;
        Sleep(1);
    }
    return true;
}
void TurnLock::ResetAfterFork() {}  // Windows has no fork

void CopyTolerant(void* to, const void* from, std::size_t bytes) {
    // Page by page: a page that cannot be read comes as zeros.
    auto* out = static_cast<unsigned char*>(to);
    auto at = reinterpret_cast<std::uintptr_t>(from);
    const std::uintptr_t end = at + bytes;
    while (at < end) {
        const std::uintptr_t next = std::min<std::uintptr_t>((at & ~std::uintptr_t{4095}) + 4096, end);
        SIZE_T got = 0;
        if (ReadProcessMemory(GetCurrentProcess(), reinterpret_cast<const void*>(at), out, next - at, &got) == 0) {
            std::memset(out, 0, next - at);
        }
        out += next - at;
        at = next;
    }
}

std::string SystemText(int error) {
    return std::strerror(error);  // the C runtime keeps the text per thread
}

std::string ClientModulePath() {
    HMODULE self = nullptr;
    GetModuleHandleExA(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                       reinterpret_cast<LPCSTR>(&ClientModulePath), &self);
    char path[MAX_PATH * 4] = {};
    const DWORD n = GetModuleFileNameA(self, path, sizeof path);
    return std::string(path, n);
}

bool Transport::Start(const std::vector<std::string>& command, const std::string& library, bool unix, std::string& error) {
    if (unix) return StartUnixServer(command, library, error);
    char name[96];
    std::snprintf(name, sizeof name, "Local\\kvo-bridge-%lu-%08x%08x%08x", GetCurrentProcessId(), RandomWord(),
                  RandomWord(), RandomWord());
    name_ = name;
    const HANDLE mapping = CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, kRegionBytes, name);
    if (mapping == nullptr || GetLastError() == ERROR_ALREADY_EXISTS) {
        error = "cannot create the shared region: " + ErrorText();
        return false;
    }
    region_ = static_cast<Region*>(MapViewOfFile(mapping, FILE_MAP_ALL_ACCESS, 0, 0, kRegionBytes));
    fromServer_ = V(mapping);  // kept open until the server has mapped it
    if (region_ == nullptr) {
        error = "cannot map the shared region: " + ErrorText();
        return false;
    }
    region_->magic = kMagic;
    region_->version = kWireVersion;
    region_->fingerprint = kTableFingerprint;
    // Where the server runs: a host pinned to some CPUs would hand its mask
    // to the server, and the two would spin for each other on one CPU. The
    // server gets the system's CPUs beyond the host's; when there are none
    // and the host has one CPU, neither side spins.
    DWORD_PTR hostMask = 0;
    DWORD_PTR systemMask = 0;
    GetProcessAffinityMask(GetCurrentProcess(), &hostMask, &systemMask);
    const DWORD_PTR others = systemMask & ~hostMask;
    const bool shared = others == 0 && hostMask != 0 && (hostMask & (hostMask - 1)) == 0;
    clientSpinMicros_ = shared ? 0 : kClientSpinMicros;
    region_->serverSpinMicros = shared ? 0 : kServerSpinMicros;
    toServer_ = V(CreateEventA(nullptr, FALSE, FALSE, (name_ + "-req").c_str()));
    const HANDLE reply = CreateEventA(nullptr, FALSE, FALSE, (name_ + "-rep").c_str());
    if (toServer_ == 0 || reply == nullptr) {
        error = "cannot create the bridge's events: " + ErrorText();
        return false;
    }
    std::string line;
    for (const std::string& a : command) line += Quoted(WindowsPath(a)) + " ";
    line += "--mapping " + Quoted(name_) + " --client-pid " + std::to_string(GetCurrentProcessId()) + " --library " +
            Quoted(WindowsPath(library));
    STARTUPINFOA startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION info{};
    const std::string program = WindowsPath(command[0]);
    if (CreateProcessA(program.c_str(), line.data(), nullptr, nullptr, FALSE, CREATE_NO_WINDOW | CREATE_SUSPENDED, nullptr,
                       nullptr, &startup, &info) == 0) {
        error = "cannot run " + command[0] + ": " + ErrorText();
        CloseHandle(reply);
        ended_ = true;
        return false;
    }
    if (others != 0) SetProcessAffinityMask(info.hProcess, others);
    ResumeThread(info.hThread);
    CloseHandle(info.hThread);
    process_ = V(info.hProcess);
    // Both events live in one pair of slots: the reply event replaces the
    // mapping handle once the server has opened its view (Forget).
    replyEvent_ = V(reply);
    return true;
}

// The native server from a Windows client under Wine: Wine runs a Linux
// program as a Linux process of its own (a child of this one) and gives
// neither a handle to it nor any of this process's pipes. So there is no
// wake-up channel: both sides poll the region when they stop spinning (the
// client every millisecond, the server every half millisecond); the server
// ends when its parent does or when clientGone is set, and its end is seen
// in its entry under /proc (the region names its Linux process id).
bool Transport::StartUnixServer(const std::vector<std::string>& command, const std::string& library, std::string& error) {
    unixServer_ = true;
    char name[96];
    std::snprintf(name, sizeof name, "/dev/shm/kvo-bridge-w%lu-%08x%08x%08x%08x", GetCurrentProcessId(), RandomWord(),
                  RandomWord(), RandomWord(), RandomWord());
    name_ = name;
    const std::string unixLibrary = UnixPath(WindowsPath(library));
    const std::string unixServer = UnixPath(WindowsPath(command[0]));
    if (unixLibrary.empty() || unixServer.empty()) {
        error = "the native server " + command[0] + " runs only under Wine";
        ended_ = true;
        return false;
    }
    const HANDLE file = CreateFileA(WindowsPath(name_).c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                    nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        error = "cannot create the shared region " + name_ + ": " + ErrorText();
        name_.clear();
        ended_ = true;
        return false;
    }
    const HANDLE mapping = CreateFileMappingA(file, nullptr, PAGE_READWRITE, 0, kRegionBytes, nullptr);
    CloseHandle(file);
    region_ = mapping != nullptr ? static_cast<Region*>(MapViewOfFile(mapping, FILE_MAP_ALL_ACCESS, 0, 0, kRegionBytes)) : nullptr;
    if (mapping != nullptr) CloseHandle(mapping);
    if (region_ == nullptr) {
        error = "cannot map the shared region: " + ErrorText();
        ended_ = true;
        return false;
    }
    region_->magic = kMagic;
    region_->version = kWireVersion;
    region_->fingerprint = kTableFingerprint;
    region_->serverSpinMicros = kServerSpinMicros;
    std::string line = Quoted(unixServer) + " --region " + Quoted(name_) + " --poll --library " + Quoted(unixLibrary);
    STARTUPINFOA startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION info{};
    const std::string program = WindowsPath(command[0]);
    if (CreateProcessA(program.c_str(), line.data(), nullptr, nullptr, FALSE, CREATE_NO_WINDOW, nullptr, nullptr, &startup, &info) == 0) {
        error = "cannot run " + command[0] + ": " + ErrorText();
        ended_ = true;
        return false;
    }
    if (info.hThread != nullptr) CloseHandle(info.hThread);
    if (info.hProcess != nullptr) CloseHandle(info.hProcess);
    return true;
}

void Transport::Forget() {
    if (unixServer_) {
        if (!name_.empty()) DeleteFileA(WindowsPath(name_).c_str());
        name_.clear();
        return;
    }
    if (fromServer_ != -1 && fromServer_ != 0) CloseHandle(H(fromServer_));
    fromServer_ = -1;
}

void Transport::WakeServer() const {
    if (!unixServer_) SetEvent(H(toServer_));  // a polling server needs none
}

void Transport::Block(int millis) {
    if (unixServer_) {
        Sleep(1);  // looked at again after a pause
        return;
    }
    const HANDLE handles[2] = {H(replyEvent_), H(process_)};
    WaitForMultipleObjects(2, handles, FALSE, static_cast<DWORD>(millis));
}

bool Transport::Alive(std::string& how) {
    if (ended_) {
        how = "the server was ended";
        return false;
    }
    if (unixServer_) {
        // Its entry under /proc: gone, or a zombie, once it has ended.
        const std::uint32_t pid = std::atomic_ref<std::uint32_t>(region_->serverPid).load();
        if (pid == 0) return true;  // not started yet
        const HANDLE stat = CreateFileA(("Z:\\proc\\" + std::to_string(pid) + "\\stat").c_str(), GENERIC_READ,
                                        FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
        char text[128] = {};
        DWORD n = 0;
        if (stat != INVALID_HANDLE_VALUE) {
            ReadFile(stat, text, sizeof text - 1, &n, nullptr);
            CloseHandle(stat);
        }
        const char* close = std::strrchr(text, ')');
        if (close != nullptr && close[1] == ' ' && close[2] != 'Z' && close[2] != 'X') return true;
        how = "the server ended";
        ended_ = true;
        return false;
    }
    if (WaitForSingleObject(H(process_), 0) != WAIT_OBJECT_0) return true;
    DWORD code = 0;
    GetExitCodeProcess(H(process_), &code);
    char text[64];
    std::snprintf(text, sizeof text, "the server exited with code %lu", static_cast<unsigned long>(code));
    how = text;
    ended_ = true;
    return false;
}

void Transport::Kill() {
    if (unixServer_) {
        if (region_ != nullptr) std::atomic_ref<std::uint32_t>(region_->clientGone).store(1);  // its watcher ends it
        ended_ = true;
        return;
    }
    if (ended_ || process_ == -1) return;
    TerminateProcess(H(process_), 1);
    WaitForSingleObject(H(process_), 5000);
    ended_ = true;
}

void Transport::LetGoAfterFork() {}  // Windows has no fork

void Transport::RelayErrors() const {}  // a Windows server shares the host's standard error

// A Windows client keeps no warm servers.
WarmHandles Transport::Handles() const { return {}; }
bool Transport::Adopt(const WarmHandles& /*handles*/, std::string& error) {
    error = "a Windows client takes over no warm server";
    return false;
}
void Transport::ClearForNextUse() {}

void Transport::EndServer() {
    Forget();
    Kill();
}

Transport::~Transport() {
    EndServer();
    if (unixServer_) {
        if (region_ != nullptr) UnmapViewOfFile(region_);
        return;
    }
    if (process_ != -1) CloseHandle(H(process_));
    if (toServer_ != -1 && toServer_ != 0) CloseHandle(H(toServer_));
    if (replyEvent_ != -1 && replyEvent_ != 0 && region_ != nullptr) CloseHandle(H(replyEvent_));
    if (region_ != nullptr) UnmapViewOfFile(region_);
}

}  // namespace kvo::bridge
