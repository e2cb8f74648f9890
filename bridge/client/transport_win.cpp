// The 64-bit Windows client's transport: the region is a named mapping, the
// wake-ups are two named events, and the server watches this process's
// handle to end with it.
#define _CRT_RAND_S  // rand_s
#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include <algorithm>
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

unsigned RandomWord() {
    unsigned v = 0;
    LARGE_INTEGER now;
    QueryPerformanceCounter(&now);
    // rand_s draws from the system's generator.
    if (rand_s(&v) != 0) v = static_cast<unsigned>(now.QuadPart);
    return v;
}

}  // namespace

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

bool Transport::Start(const std::vector<std::string>& command, const std::string& library, std::string& error) {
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
    if (CreateProcessA(program.c_str(), line.data(), nullptr, nullptr, FALSE, CREATE_NO_WINDOW, nullptr, nullptr,
                       &startup, &info) == 0) {
        error = "cannot run " + command[0] + ": " + ErrorText();
        CloseHandle(reply);
        ended_ = true;
        return false;
    }
    CloseHandle(info.hThread);
    process_ = V(info.hProcess);
    // Both events live in one pair of slots: the reply event replaces the
    // mapping handle once the server has opened its view (Forget).
    replyEvent_ = V(reply);
    return true;
}

void Transport::Forget() {
    if (fromServer_ != -1 && fromServer_ != 0) CloseHandle(H(fromServer_));
    fromServer_ = -1;
}

void Transport::WakeServer() const { SetEvent(H(toServer_)); }

void Transport::Block(int millis) {
    const HANDLE handles[2] = {H(replyEvent_), H(process_)};
    WaitForMultipleObjects(2, handles, FALSE, static_cast<DWORD>(millis));
}

bool Transport::Alive(std::string& how) {
    if (ended_) {
        how = "the server was ended";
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
    if (ended_ || process_ == -1) return;
    TerminateProcess(H(process_), 1);
    WaitForSingleObject(H(process_), 5000);
    ended_ = true;
}

void Transport::LetGoAfterFork() {}  // Windows has no fork

void Transport::EndServer() {
    Forget();
    Kill();
}

Transport::~Transport() {
    EndServer();
    if (process_ != -1) CloseHandle(H(process_));
    if (toServer_ != -1 && toServer_ != 0) CloseHandle(H(toServer_));
    if (replyEvent_ != -1 && replyEvent_ != 0 && region_ != nullptr) CloseHandle(H(replyEvent_));
    if (region_ != nullptr) UnmapViewOfFile(region_);
}

}  // namespace kvo::bridge
