// The server on Windows: a plain Windows program, built 32-bit
// (gsi-bridge-server.exe, for 32-bit DLLs) and 64-bit
// (gsi-bridge-server64.exe, for 64-bit DLLs); under Wine for a Linux client,
// natively for a Windows client.
#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include <cstdio>
#include <cstring>

#include "server_platform.h"
#include "server_probes.h"
#include "windows_text.h"

namespace kvo::bridge {
namespace {

// Indices into the channel's handles_. On the standard-input route only kWake is filled, and the
// null kReply is what sends WakeClient to standard output.
enum Handle { kWake = 0, kReply = 1, kClient = 2 };
HANDLE g_wake = nullptr;  // the main thread blocks on it

using win::ErrorText;
using win::WindowsPath;

// Turns bytes on standard input into wake-ups for the main thread. What the bytes say and how many
// arrive together do not matter: one successful read sets the event once. A failed or empty read
// means the other end is closed.
DWORD WINAPI WatchStandardInput(void* /*unused*/) {
    const HANDLE in = GetStdHandle(STD_INPUT_HANDLE);
    char bytes[64];
    for (;;) {
        DWORD n = 0;
        if (ReadFile(in, bytes, sizeof bytes, &n, nullptr) == 0 || n == 0) {
            TerminateProcess(GetCurrentProcess(), 0);  // the client has gone
        }
        SetEvent(g_wake);
    }
}

// Blocks until the client's process handle is signalled, which happens when that process ends.
// TerminateProcess needs nothing from the main thread, which may be deep in a library call, and
// runs no DLL detach code.
DWORD WINAPI WatchClientProcess(void* client) {
    WaitForSingleObject(static_cast<HANDLE>(client), INFINITE);
    TerminateProcess(GetCurrentProcess(), 0);
    return 0;
}

// Tries the more telling report first: an access violation on a guard page names the argument,
// other faults get the export, the exception code and the address. The report has to come before
// TerminateProcess, after which nothing more runs here.
LONG WINAPI OnFault(EXCEPTION_POINTERS* info) {
    char text[200];
    const EXCEPTION_RECORD& e = *info->ExceptionRecord;
    char access[160];
    // An access violation's two parameters: 1 for a write, and the address.
    if (e.ExceptionCode == EXCEPTION_ACCESS_VIOLATION && e.NumberParameters >= 2 &&
        DescribeGuardFault(reinterpret_cast<const void*>(e.ExceptionInformation[1]), e.ExceptionInformation[0] == 1, access, sizeof access)) {  // NOLINT(cppcoreguidelines-pro-type-reinterpret-cast)
        std::snprintf(text, sizeof text, "%s (a guard page)", access);
        ReportCrash(text);
        TerminateProcess(GetCurrentProcess(), 3);
        return EXCEPTION_EXECUTE_HANDLER;
    }
    std::snprintf(text, sizeof text, "the library crashed in %s (exception 0x%08lx at %p)", CurrentExportName(),
                  static_cast<unsigned long>(info->ExceptionRecord->ExceptionCode),
                  info->ExceptionRecord->ExceptionAddress);
    ReportCrash(text);
    TerminateProcess(GetCurrentProcess(), 3);
    return EXCEPTION_EXECUTE_HANDLER;
}

}  // namespace

// A region path takes precedence over a mapping name. The path leads to a file that is opened and
// given a mapping, the name to a mapping that must already exist. On failure error is filled and
// null returned.
Region* MapRegion(const ServerOptions& options, std::string& error) {
    HANDLE mapping = nullptr;
    if (!options.region.empty()) {
        const std::string path = WindowsPath(options.region);
        // Sharing both ways lets the open succeed while another process holds the file open for
        // reading and writing.
        const HANDLE file = CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                        nullptr, OPEN_EXISTING, 0, nullptr);
        if (file == INVALID_HANDLE_VALUE) {
            error = "cannot open the region " + path + ": " + ErrorText(GetLastError());
            return nullptr;
        }
        mapping = CreateFileMappingA(file, nullptr, PAGE_READWRITE, 0, kRegionBytes, nullptr);
        CloseHandle(file);
    } else {
        mapping = OpenFileMappingA(FILE_MAP_ALL_ACCESS, FALSE, options.mapping.c_str());
    }
    if (mapping == nullptr) {
        error = "cannot map the region: " + ErrorText(GetLastError());
        return nullptr;
    }
    void* view = MapViewOfFile(mapping, FILE_MAP_ALL_ACCESS, 0, 0, kRegionBytes);
    // The view keeps the mapping alive by itself, so the handle is not needed any longer.
    CloseHandle(mapping);
    if (view == nullptr) {
        error = "cannot map the region: " + ErrorText(GetLastError());
        return nullptr;
    }
    return static_cast<Region*>(view);
}

std::string PlatformPath(const std::string& path) { return WindowsPath(path); }

ProcessMarks ReadProcessMarks() {
    // Threads are not counted: Wine starts and keeps threads of its own in
    // any process as it pleases, and a thread's start the system reports is
    // not where the library began it.
    ProcessMarks marks;
    char folder[MAX_PATH + 1];
    const DWORD n = GetCurrentDirectoryA(sizeof folder, folder);
    if (n > 0 && n < sizeof folder) marks.folder.assign(folder, n);
    return marks;
}

bool StillLoaded(const std::string& path) { return GetModuleHandleA(path.c_str()) != nullptr; }

void PauseMillis(int millis) { Sleep(static_cast<DWORD>(millis)); }

std::size_t PageBytes() {
    SYSTEM_INFO info;
    GetSystemInfo(&info);
    return info.dwPageSize;
}

GuardedBlock AllocateGuarded(std::size_t bytes) {
    const std::size_t page = PageBytes();
    // Rounds up to whole pages: with pages of 4096 bytes, 16 bytes give a room of 4096, 4097 give
    // 8192 and 0 gives 0. The guard page follows directly after the room.
    const std::size_t room = (bytes + page - 1) / page * page;
    GuardedBlock b;
    void* base = VirtualAlloc(nullptr, room + page, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE);
    if (base == nullptr) return b;
    DWORD old = 0;
    b.base = static_cast<unsigned char*>(base);
    b.length = room + page;
    b.guard = b.base + room;
    VirtualProtect(b.guard, page, PAGE_NOACCESS, &old);
    return b;
}

void FreeGuarded(GuardedBlock& block) {
    // MEM_RELEASE gives back the whole reservation, so the size must be 0 and the address the one
    // VirtualAlloc returned. Clearing the block afterwards makes a second call do nothing.
    if (block.base != nullptr) VirtualFree(block.base, 0, MEM_RELEASE);
    block = GuardedBlock{};
}

std::uint32_t CurrentProcessId() { return GetCurrentProcessId(); }

void InstallCrashHandler() {
    // No error boxes and no debugger: a fault becomes a report and an exit.
    SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOGPFAULTERRORBOX | SEM_NOOPENFILEERRORBOX);
    SetUnhandledExceptionFilter(OnFault);
}

ServerChannel::ServerChannel(const ServerOptions& options) {
    if (options.mapping.empty()) {
        // Auto-reset and initially unset. It has to exist before the watcher starts, since that
        // thread sets it.
        g_wake = CreateEventA(nullptr, FALSE, FALSE, nullptr);
        handles_[kWake] = g_wake;
        // Closing the thread's handle does not stop the thread.
        CloseHandle(CreateThread(nullptr, 64 * 1024, WatchStandardInput, nullptr, 0, nullptr));
        return;
    }
    g_wake = OpenEventA(EVENT_ALL_ACCESS, FALSE, (options.mapping + "-req").c_str());
    handles_[kWake] = g_wake;
    handles_[kReply] = OpenEventA(EVENT_ALL_ACCESS, FALSE, (options.mapping + "-rep").c_str());
    // SYNCHRONIZE is the only right needed to wait for the process to end.
    handles_[kClient] = OpenProcess(SYNCHRONIZE, FALSE, static_cast<DWORD>(options.clientPid));
    if (g_wake == nullptr || handles_[kReply] == nullptr || handles_[kClient] == nullptr) {
        TerminateProcess(GetCurrentProcess(), 2);  // the client is gone already, or not ours
    }
    CloseHandle(CreateThread(nullptr, 64 * 1024, WatchClientProcess, handles_[kClient], 0, nullptr));
}

std::uint32_t ServerChannel::PrepareWait() { return 0; }  // an auto-reset event keeps a wake-up that came early

// A wake-up that came before this call ends it at once and is used up by it; several that came
// before it count as one.
void ServerChannel::Wait(std::uint32_t /*ticket*/) { WaitForSingleObject(static_cast<HANDLE>(handles_[kWake]), INFINITE); }

void ServerChannel::WakeClient() {
    if (handles_[kReply] != nullptr) {
        SetEvent(static_cast<HANDLE>(handles_[kReply]));
        return;
    }
    const char byte = 'r';
    DWORD n = 0;
    WriteFile(GetStdHandle(STD_OUTPUT_HANDLE), &byte, 1, &n, nullptr);
}

}  // namespace kvo::bridge
