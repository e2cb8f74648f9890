// gsi_trace: a GSI library that loads another (the target), forwards every
// call to it with the host's own pointers and records each call in a trace.
//
// The target and the trace file come from GSI_TRACE_TARGET and
// GSI_TRACE_FILE, else from a settings file beside the proxy named after the
// proxy's own file (<stem>.trace.ini), so that a host program records
// without any variable set when the proxy takes the real library's name.
// Everything is set up at the first call, under the proxy's lock: loading a
// library from a load-time hook is not allowed on Windows.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#if defined(_WIN32)
#  define WIN32_LEAN_AND_MEAN
#  include <windows.h>
#endif

#include "gsi_calls.h"
#include "gsi_exports.h"
#include "module.h"
#include "proxy_platform.h"
#include "settings_file.h"
#include "size_tracker.h"
#include "trace_writer.h"

namespace kvo::trace {
namespace {

// ---------------------------------------------------------------------------
// Paths and settings.
using settings::Beside;
using settings::DirectoryOf;
using settings::FileNameOf;
using settings::StemOf;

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

struct Settings {
    std::string target;
    std::string file;
    std::string flush;
};

// The settings file's keys fill what the environment leaves open; paths are
// relative to the file's folder. Its problems are reported at set-up.
settings::SettingsFile ReadSettings(const std::string& path, Settings& s) {
    settings::SettingsFile file = settings::ReadSettingsFile(path, {"target", "file", "flush"});
    const std::string base = DirectoryOf(path);
    if (const settings::Setting* v = file.Find("target"); v != nullptr && s.target.empty()) s.target = Beside(base, v->value);
    if (const settings::Setting* v = file.Find("file"); v != nullptr && s.file.empty()) s.file = Beside(base, v->value);
    if (const settings::Setting* v = file.Find("flush"); v != nullptr && s.flush.empty()) s.flush = v->value;
    return file;
}

// Bytes only the proxy's own file holds. A target that holds them is the
// proxy, or a copy of it, which would load itself again at its first call,
// and so on without end.
constexpr char kProxyMark[] = "gsi_trace: this library is the trace proxy, never a target (3f9c1d7a)";

bool HoldsProxyMark(const std::string& path) {
    std::FILE* f = std::fopen(path.c_str(), "rb");
    if (f == nullptr) return false;
    constexpr std::size_t kMarkBytes = sizeof kProxyMark - 1;
    static char chunk[65536 + kMarkBytes];  // under the proxy's lock
    std::size_t kept = 0;
    bool found = false;
    for (std::size_t n = 0; !found && (n = std::fread(chunk + kept, 1, sizeof chunk - kept, f)) > 0;) {
        const std::size_t have = kept + n;
        for (std::size_t i = 0; !found && i + kMarkBytes <= have; ++i) {
            found = chunk[i] == kProxyMark[0] && std::memcmp(chunk + i, kProxyMark, kMarkBytes) == 0;
        }
        kept = have < kMarkBytes ? have : kMarkBytes - 1;
        std::memmove(chunk, chunk + have - kept, kept);
    }
    (void)std::fclose(f);
    return found;
}

// ---------------------------------------------------------------------------
// The proxy's state: plain static data, set up at the first call and given
// back when the proxy is unloaded.
struct Proxy {
    bool ready = false;
    bool loaded = false;     // the target is loaded and has all 28 exports
    bool recording = false;  // the trace file is open and the writer works
    loader::Module target = nullptr;
    char targetCopy[4096] = {};  // the private copy loaded, if any (plain data: the proxy's state has no destructor)
    FileHandle file = kNoFile;
    bool writeFailureReported = false;
    char tracePath[4096] = {};  // for the message of a write that fails
    GsiFunctions fns;
    SizeTracker sizes;
    TraceWriter writer;
};
Proxy gProxy{};

// One line on standard error, unbuffered there.
void Complain(const std::string& line) {
    const std::string text = "gsi_trace: " + line + "\n";
    (void)std::fputs(text.c_str(), stderr);
    (void)std::fflush(stderr);
}

// A write that fails (a full disk, /dev/full, an I/O error) is said once, at
// once; the calls go on being forwarded.
bool WriteToFile(void* context, const std::uint8_t* data, std::size_t size) {
    if (WriteAll(*static_cast<FileHandle*>(context), data, size)) return true;
    if (!gProxy.writeFailureReported) {
        gProxy.writeFailureReported = true;
        Complain("cannot write trace " + std::string(gProxy.tracePath) + ": " + LastError() +
                 "; the calls are forwarded, and no longer recorded");
    }
    return false;
}

// A line on standard error and in the trace.
void Report(const std::string& line) {
    Complain(line);
    if (gProxy.recording) gProxy.writer.Note(line.c_str());
}

// The target as loaded for this load of the proxy. A library keeps one
// state per load, so a target that is loaded already in this process (by
// another load of the proxy, or by the host) is loaded from a private copy:
// each load of the proxy then has a target of its own, as each load of the
// library would.
bool LoadTarget(Proxy& p, const std::string& path, unsigned load) {
    std::string error;
    std::string file = path;
    // A FIFO or a device would hold the load, or be read without end.
    if (!IsRegularFile(path)) {
        Report("cannot load target " + path + ": not an existing regular file; every call returns status 1");
        return false;
    }
    if (HoldsProxyMark(path)) {
        Report("cannot use target " + path + ": it is the trace proxy itself (or a copy of it), which would load "
               "itself without end; every call returns status 1");
        return false;
    }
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
            RemoveFile(copy);
            Report("cannot copy target " + path + ": the temporary folder's name is too long; every call returns status 1");
            return false;
        }
        file = copy;
        std::memcpy(p.targetCopy, copy.c_str(), copy.size() + 1);
        if (p.recording) p.writer.Note(("target loaded already in this process: a private copy " + copy).c_str());
    }
    const loader::GsiOpen opened = loader::OpenGsiModule(file, p.target, p.fns, error);
    // The private copy goes as soon as it is no longer needed: at once where a
    // loaded file may go, else at once if the load failed, or at the unload.
    if (p.targetCopy[0] != '\0' && (loader::kFileRemovableWhileLoaded || opened != loader::GsiOpen::kOpened)) {
        RemoveFile(p.targetCopy);
        p.targetCopy[0] = '\0';
    }
    if (opened == loader::GsiOpen::kCannotLoad) {
        Report("cannot load target " + path + ": " + error + "; every call returns status 1");
        return false;
    }
    std::string problem;
    if (opened == loader::GsiOpen::kMissingExports) problem = "is not a GSI library: missing export " + error;
    else if (p.fns.GSI_Initialize == &::GSI_Initialize) problem = "is the proxy itself";
    if (!problem.empty()) {
        Report("cannot use target " + path + ": it " + problem + "; every call returns status 1");
        loader::CloseModule(p.target);
        p.target = nullptr;
        p.fns = GsiFunctions{};
        if (p.targetCopy[0] != '\0') {  // Windows: unloaded, the copy can go now
            RemoveFile(p.targetCopy);
            p.targetCopy[0] = '\0';
        }
        return false;
    }
    return true;
}

// Why the trace may not be written to path, or empty: it would destroy the
// target, the proxy or its settings.
std::string Clobbers(const std::string& path, const Settings& s, const std::string& self, const std::string& settingsPath) {
    if (!s.target.empty() && SameFile(path, s.target)) return "it is the target library " + s.target;
    if (!self.empty() && SameFile(path, self)) return "it is the proxy itself";
    if (SameFile(path, settingsPath)) return "it is the proxy's settings file";
    // A host may load a private copy of the proxy, so its own file is not
    // always the one named: whatever a file is, a trace replaces only a trace
    // (or an empty file), never a library or anything else of the user's.
    if (IsRegularFile(path)) {
        char head[sizeof kMagic] = {};
        std::FILE* f = std::fopen(path.c_str(), "rb");
        const std::size_t n = f != nullptr ? std::fread(head, 1, sizeof head, f) : 0;
        if (f != nullptr) (void)std::fclose(f);
        if (n > 0 && (n < sizeof head || std::memcmp(head, kMagic, sizeof kMagic) != 0)) {
            return "the file exists and is not a trace (a trace replaces only a trace)";
        }
    }
    return {};
}

// The header and the notes are on file before the first call; only then does
// the trace take its name, so a file that cannot be written leaves what was
// there as it was.
void PlaceTrace(Proxy& p, const std::string& temporary, const std::string& tracePath) {
    if (!p.recording) return;
    p.writer.Flush();
    std::string error;
    if (!p.writer.failed() && !PlaceTraceFile(temporary, tracePath, error)) {
        Complain("cannot write trace " + tracePath + ": " + error + "; calls are forwarded, not recorded");
        p.recording = false;
    } else if (p.writer.failed() && !temporary.empty()) {
        RemoveFile(temporary);
    }
}

void SetUp(Proxy& p) {
    p.ready = true;
    p.file = kNoFile;
    SetUpClock();
    const std::uint64_t origin = Now();
    const std::string self = OwnPath();
    const std::string dir = DirectoryOf(self);
    Settings s{Env("GSI_TRACE_TARGET"), Env("GSI_TRACE_FILE"), Env("GSI_TRACE_FLUSH")};
    const std::string settingsPath = Beside(dir, StemOf(self) + ".trace.ini");
    settings::SettingsFile settingsFile;
    if (s.target.empty() || s.file.empty() || s.flush.empty()) settingsFile = ReadSettings(settingsPath, s);
    const bool haveSettings = settingsFile.state == settings::SettingsFile::State::kRead;
    // Without a file named: beside the settings file, or else in the current
    // folder (a host may run a private copy of the proxy from a folder of its own).
    if (s.file.empty()) s.file = haveSettings ? Beside(dir, StemOf(self) + ".gsitrace") : StemOf(self) + ".gsitrace";
    const unsigned load = NextLoadNumber();
    std::string tracePath = NumberedFile(s.file, load);
    bool flushEveryCall = s.flush == "call";

    std::string error = Clobbers(tracePath, s, self, settingsPath);
    std::string temporary;
    if (error.empty()) p.file = CreateTraceFile(tracePath, temporary, error);
    if (tracePath.size() < sizeof p.tracePath) std::memcpy(p.tracePath, tracePath.c_str(), tracePath.size() + 1);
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
    for (const std::string& problem : settingsFile.problems) Report(problem + " (skipped)");
    if (!s.flush.empty() && s.flush != "call" && s.flush != "buffer") {
        Report("flush " + settings::Quote(s.flush) + " is not known (call or buffer): buffered");
    }
    if (s.target.empty()) {
        Report("no target library: set GSI_TRACE_TARGET or 'target = FILE' in " + settingsPath +
               "; every call returns status 1");
        PlaceTrace(p, temporary, tracePath);
        return;
    }
    if (p.recording) p.writer.Note(("target " + s.target).c_str());
    p.loaded = LoadTarget(p, s.target, load);
    if (p.loaded) p.sizes.Refresh(p.fns);
    PlaceTrace(p, temporary, tracePath);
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
    if (p.recording && p.writer.failed() && !p.writeFailureReported) Complain("the trace could not be written in full");
    // Closed whether or not it recorded: a writer whose first write failed holds its buffer too.
    p.writer.Close();
    p.recording = false;
    if (p.file != kNoFile && p.ready) CloseTraceFile(p.file);
    p.file = kNoFile;
    if (p.target != nullptr && unloadTarget) {
        loader::CloseModule(p.target);
        if (p.targetCopy[0] != '\0') RemoveFile(p.targetCopy);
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
