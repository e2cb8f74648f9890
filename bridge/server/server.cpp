// gsi-bridge-server: loads one GSI library and serves the calls of one bridge
// client through their shared region until the client goes away.
//
// Built as a plain 32-bit Windows program (run under Wine for a Linux client,
// natively for a 64-bit Windows client) and as a native Linux program, which
// serves a native library in a process of its own (the host's --isolate).
//
//   gsi-bridge-server --region FILE --library LIB              a Linux client:
//       the region is a file on /dev/shm; wake-ups come on standard input and
//       go out on standard output; the end of standard input is the client's end
//   gsi-bridge-server --region FILE --poll --library LIB          a Windows client
//       under Wine serving a native library: no channel; the server polls and
//       ends with its parent (Linux server only)
//   gsi-bridge-server --mapping NAME --client-pid PID --library LIB   (Windows)
//       the region is the named mapping NAME; wake-ups are the named events
//       NAME-req and NAME-rep; the client's process ending is the client's end
//   gsi-bridge-server --region FILE --warm [--library LIB]   a Linux
//       client's server started ahead of its use, LIB loaded ahead: warm.h
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "codec.h"
#include "gsi_calls.h"
#include "module.h"
#include "server_platform.h"
#include "server_probes.h"
#include "warm.h"
#include "wire.h"

namespace kvo::bridge {
namespace {

Region* g_region = nullptr;

void CopyFailure(Region& region, const char* text) {
    std::size_t n = std::strlen(text);
    if (n >= sizeof region.failure) n = sizeof region.failure - 1;
    std::memcpy(region.failure, text, n);
    region.failure[n] = '\0';
}
void SetFailure(Region& region, const std::string& text) { CopyFailure(region, text.c_str()); }

// The next call most often comes within the first looks: the clock (a
// system call's cost under Wine) is read only after them. True with its word
// in seq when it came.
bool CameAtOnce(Region& region, std::uint32_t last, std::uint32_t& seq) {
    for (unsigned looks = 0; looks < kLooksBeforeClock; ++looks) {
        seq = Load(region.requestSeq);
        if (SeqOf(seq) != last) return true;
    }
    return false;
}

// The client found an answer slow on the CPU this thread runs on: the two
// shared it. This thread moves to the others.
void MoveOffTheClientsCpu(Region& region) {
    const std::uint32_t cpu = Load(region.clientCpu);
    if (cpu != 0 && static_cast<int>(cpu - 1) == CurrentCpu()) AvoidCpu(static_cast<int>(cpu - 1));
}

// Spins on the client's counter for a while (as long as the client says:
// not at all when both share one CPU), then blocks on the wake-up channel
// until the next call is written; returns its word.
std::uint32_t AwaitRequest(Region& region, ServerChannel& channel, std::uint32_t last) {
    if (std::uint32_t seq = 0; CameAtOnce(region, last, seq)) return seq;
    const std::uint64_t spin = region.serverSpinMicros;
    for (;;) {
        const std::uint64_t start = MonotonicMicros();
        bool looked = false;
        for (unsigned spins = 0;; ++spins) {
            const std::uint32_t seq = Load(region.requestSeq);
            if (SeqOf(seq) != last) return seq;
            if ((spins & kLooksPerClock) != kLooksPerClock) continue;
            const std::uint64_t spun = MonotonicMicros() - start;
            if (spun >= spin) break;
            if (spun < kServerPureSpinMicros) continue;
            if (!looked) {
                looked = true;
                MoveOffTheClientsCpu(region);
            }
            YieldCpu();
        }
        const auto ticket = channel.PrepareWait();
        StoreFenced(region.serverWaiting, 1);
        const std::uint32_t seq = LoadFenced(region.requestSeq);
        if (SeqOf(seq) != last) {
            Store(region.serverWaiting, 0);
            return seq;
        }
        channel.Wait(ticket);
        Store(region.serverWaiting, 0);
    }
}

void Publish(Region& region, ServerChannel& channel, std::uint32_t seq) {
    StoreFenced(region.replySeq, CallWord(seq, 0));
    // Looked at before it is taken: the line a spinning client reads is not
    // taken from it a second time.
    if (LoadFenced(region.clientWaiting) != 0 && Exchange(region.clientWaiting, 0) != 0) channel.WakeClient();
}

// The call under the probes a checker asked for (server_probes.h); false,
// with the failure set, when the export removed its own arguments. The
// arrays are guarded in the general form, whose extents the request carries
// (a client in guard mode always sends it).
bool ProbedCall(Region& region, loader::Module library, const GsiFunctions& fns, const gsi::ExportInfo& entry, gsi::ArgValue* values,
                const ProbeSettings& probes, bool fast) {
    std::uint32_t bytes[gsi::kMaxArgs] = {};
    for (int i = 0; i < entry.argCount; ++i) bytes[i] = region.args[i].bytes;
    const bool guard = probes.pageGuards && !fast;
    if (guard) GuardArrays(entry, values, bytes);
    std::uint32_t removed = 0;
    if (probes.stack && kStackProbe) removed = CallCountingPops(loader::FindSymbol(library, entry.name), entry, values);
    else gsi::Invoke(fns, entry.id, values);
    if (guard) ReleaseArrays(values);
    if (removed == 0) return true;
    SetFailure(region, std::string(entry.name) + " removed " + std::to_string(removed) +
                           " bytes of its own arguments from the stack (stdcall): a host calling it cdecl removes them again");
    return false;
}

// The library's call, under the probes a checker asked for; false, with the
// failure set, when a probe failed it.
bool CallLibrary(Region& region, loader::Module library, const GsiFunctions& fns, const gsi::ExportInfo& entry, gsi::ArgValue* values,
                 const ProbeSettings& probes, bool fast) {
    if (probes.pageGuards || (probes.stack && kStackProbe)) return ProbedCall(region, library, fns, entry, values, probes, fast);
    gsi::Invoke(fns, entry.id, values);
    return true;
}

// The call id's arguments as the library receives them, from the request's
// line (fast) or from args and the arena; false, with the failure set, for
// a request no client of this version writes.
bool DecodeCall(Region& region, std::uint32_t id, bool fast, const SizeMirror& sizes, gsi::ArgValue* values, unsigned char* local) {
    if (id >= gsi::kExportCount) {
        SetFailure(region, "the server received an unknown call " + std::to_string(id));
        return false;
    }
    const gsi::ExportInfo& entry = gsi::kExports[id];
    if (fast) {
        const FastPlan& plan = sizes.Plan(entry.id);
        if (plan.fast) {
            DecodeFast(entry.id, region.request, plan, values, local);
            return true;
        }
    } else if (DecodeRequest(region, entry, values)) {
        return true;
    }
    SetFailure(region, std::string("the server received a malformed ") + entry.name);
    return false;
}

// The client's kQuerySizes: the library's five size queries, into the
// region and into what the server knows of the sizes.
void AnswerSizes(Region& region, const GsiFunctions& fns, SizeMirror& sizes, bool profile) {
    region.currentExport = kQuerySizes;
    const gsi::Sizes now = gsi::QuerySizes(fns);
    region.sizes = ToWire(now);
    sizes.SetAll(now);
    if (profile) region.stamps[1] = region.stamps[2] = region.stamps[3] = Cycles();
}

// The library served: loaded at the start, or (a warm server) at the
// client's kLoadLibrary, until the process ends or the client's kRecycle.
struct Served {
    loader::Module module = nullptr;
    GsiFunctions fns;
    std::string library;  // as the client named it
    std::string path;     // as the platform opened it
};

// Loads library; false, with the failure set, when it cannot be served.
bool LoadServed(Region& region, const std::string& library, Served& served) {
    std::string error;
    const std::string path = PlatformPath(library);
    const loader::GsiOpen opened = loader::OpenGsiModule(path, served.module, served.fns, error);
    if (opened == loader::GsiOpen::kCannotLoad) {
        SetFailure(region, "cannot load " + library + ": " + error);
        return false;
    }
    if (opened == loader::GsiOpen::kMissingExports) {
        SetFailure(region, "missing export " + error + " in " + library + ": not a GSI library");
        return false;
    }
    served.library = library;
    served.path = path;
    return true;
}

// The path a request carries in the arena (args[0], with its zero), or
// empty when it carries none or a malformed one.
std::string PathOf(Region& region) {
    const WireArg& arg = region.args[0];
    const char* text = reinterpret_cast<const char*>(Arena(&region));  // NOLINT(cppcoreguidelines-pro-type-reinterpret-cast): the arena's bytes
    if (arg.offset != 0 || arg.bytes < 2 || arg.bytes > kTextBound || text[arg.bytes - 1] != '\0') return {};
    return {text, arg.bytes - 1};
}

// The floating-point control words: the x87 one and MXCSR without its flags.
std::uint32_t FpControl() {
#if defined(__i386__) || defined(__x86_64__)
    std::uint16_t x87 = 0;
    std::uint32_t mxcsr = 0;
    __asm__ volatile("fnstcw %0" : "=m"(x87));
    __asm__ volatile("stmxcsr %0" : "=m"(mxcsr));
    return (std::uint32_t{x87} << 16U) | (mxcsr & 0xffc0U);
#else
    return 0;
#endif
}

// What a warm server was before its first library: what each unload must leave.
struct Before {
    ProcessMarks marks;
    std::uint32_t fp = 0;
};

// kLoadLibrary: the path in the arena. A library loaded ahead for it (and
// never called) is served as it is. False, with the failure set, for a load
// that fails or a request no client writes.
bool LoadRequested(Region& region, Served& served) {
    const std::string library = PathOf(region);
    if (library.empty()) {
        SetFailure(region, "the server received a malformed request to load a library");
        return false;
    }
    if (served.module != nullptr && served.library == library) return true;
    if (served.module != nullptr) loader::CloseModule(served.module);
    served = Served{};
    return LoadServed(region, library, served);
}

// Loads the library the next client will most likely ask for (a warm
// server's start, a clean kRecycle), so that its load is not on that
// client's way; a load that fails here is tried again, and said, when a
// client asks for it.
void LoadAhead(Region& region, const std::string& library, Served& served) {
    if (library.empty() || LoadServed(region, library, served)) return;
    served = Served{};
    region.failure[0] = '\0';
}

// kRecycle: unloads the library and looks at what it left. False, with the
// failure set, when the server must not serve again.
bool Recycle(Region& region, Served& served, const Before& before) {
    if (served.module != nullptr) loader::CloseModule(served.module);
    served.module = nullptr;
    served.fns = GsiFunctions{};
    std::string why;
    // A thread that is ending may still be counted: it gets a moment
    // (Wine's own short-lived threads of a first start are such).
    ProcessMarks after = ReadProcessMarks();
    for (int looks = 0; looks < 20 && after.threads > before.marks.threads; ++looks) {
        PauseMillis(5);
        after = ReadProcessMarks();
    }
    if (!served.path.empty() && StillLoaded(served.path)) why = "the library stayed loaded after it was unloaded";
    else if (after.threads > before.marks.threads) why = "the library left " + std::to_string(after.threads - before.marks.threads) + " thread(s) running";
    else if (FpControl() != before.fp) why = "the library changed the floating-point control words";
    else if (after.folder != before.marks.folder) why = "the library changed the current folder";
    served = Served{};
    if (why.empty()) return true;
    SetFailure(region, why + ": its server is not used again");
    return false;
}

// The start's answer: the library loaded (a warm server: loaded ahead, and
// idle); false when it cannot be served.
bool StartServing(Region& region, ServerChannel& channel, const ServerOptions& options, Served& served) {
    if (options.warm) {
        LoadAhead(region, options.library, served);
        Store(region.state, kIdle);
    } else if (LoadServed(region, options.library, served)) {
        Store(region.state, kReady);
    } else {
        Store(region.state, kFailed);
    }
    Publish(region, channel, 1);
    return Load(region.state) != kFailed;
}

// A warm server's kLoadLibrary or kRecycle, answered; false when the server
// must end (the failure set).
bool AnswerWarm(Region& region, ServerChannel& channel, std::uint32_t seq, std::uint32_t id, Served& served, const Before& before,
                SizeMirror& sizes) {
    region.currentExport = id;
    const bool ok = id == kLoadLibrary ? LoadRequested(region, served) : Recycle(region, served, before);
    const std::string ahead = ok && id == kRecycle ? PathOf(region) : std::string();
    Store(region.state, ok ? (id == kLoadLibrary ? kReady : kIdle) : kFailed);
    sizes.Forget();
    Publish(region, channel, seq);
    // After the answer: the client that gave the server back is not kept
    // waiting for the next one's library.
    if (ok) LoadAhead(region, ahead, served);
    return ok;
}

// What a request that is not a call of an export asked for.
enum class Aside {
    kCall,      // none: an export's call
    kAnswered,  // answered: the next request
    kEnd,       // the server must end, the failure set
};

// A warm server's requests, the size queries, and a call with no library
// loaded (which no client makes).
Aside AnswerAside(Region& region, ServerChannel& channel, std::uint32_t seq, std::uint32_t id, Served& served, const Before& before,
                  SizeMirror& sizes, bool profile) {
    if (id == kLoadLibrary || id == kRecycle) return AnswerWarm(region, channel, seq, id, served, before, sizes) ? Aside::kAnswered : Aside::kEnd;
    if (served.module == nullptr) {
        SetFailure(region, "the server received a call with no library loaded");
        Store(region.state, kFailed);
        Publish(region, channel, seq);
        return Aside::kEnd;
    }
    if (id != kQuerySizes) return Aside::kCall;
    // The sizes are asked only when the client asks for them (it knows when
    // they may have changed), so that the library sees no query of the
    // server's own between the host's calls.
    AnswerSizes(region, served.fns, sizes, profile);
    Publish(region, channel, seq);
    return Aside::kAnswered;
}

int Serve(const ServerOptions& options) {
    Region& region = *g_region;
    ServerChannel channel(options);
    Served served;
    const Before before{ReadProcessMarks(), FpControl()};
    if (!StartServing(region, channel, options, served)) return 3;

    const ProbeSettings probes = ReadProbeSettings();
    std::uint32_t last = 0;  // the client's counter before its first call
    SizeMirror sizes;        // what the client knows of the sizes, followed alike
    // The fast form's spans, behind a slack of 16 bytes: a library that
    // writes just before its first array (x[-1]) writes into the slack, as
    // it would into the arena's gap, and not into the server's own locals.
    constexpr std::size_t kSlackBytes = 16;
    alignas(16) unsigned char localRoom[kSlackBytes + kFastLocalBytes];
    unsigned char* const local = localRoom + kSlackBytes;
    for (;;) {
        const std::uint32_t word = AwaitRequest(region, channel, last);
        const bool profile = region.profile != 0;
        if (profile) region.stamps[0] = Cycles();
        const std::uint32_t seq = SeqOf(word);
        last = seq;
        const std::uint32_t id = word & 0x7fU;
        // Set by the decoding: every argument the export has.
        gsi::ArgValue values[gsi::kMaxArgs];
        const Aside aside = AnswerAside(region, channel, seq, id, served, before, sizes, profile);
        if (aside == Aside::kEnd) return 3;
        if (aside == Aside::kAnswered) continue;
        const GsiFunctions& fns = served.fns;
        const loader::Module library = served.module;
        const bool fast = (word & kGeneralForm) == 0;
        if (!DecodeCall(region, id, fast, sizes, values, local)) {
            Store(region.state, kFailed);
            Publish(region, channel, seq);
            return 3;
        }
        const gsi::ExportInfo& entry = gsi::kExports[id];
        region.currentExport = id;
        if (profile) region.stamps[1] = Cycles();
        if (!CallLibrary(region, library, fns, entry, values, probes, fast)) {
            Store(region.state, kFailed);
            Publish(region, channel, seq);
            return 3;
        }
        if (profile) region.stamps[2] = Cycles();
        if (fast) EncodeFastReply(entry.id, region.reply, sizes.Plan(entry.id), local);
        else EncodeReply(region, entry);
        if (BearsOnSizes(entry.id)) sizes.Follow(entry, region, fast);
        if (profile) region.stamps[3] = Cycles();
        Publish(region, channel, seq);
    }
}

}  // namespace

Region* ServedRegion() { return g_region; }

// The crash report of the platform's fault handler: which call faulted.
const char* CurrentExportName() {
    if (g_region == nullptr) return "start-up";
    const std::uint32_t id = g_region->currentExport;
    if (id == kQuerySizes) return "the size queries";
    if (id == kLoadLibrary) return "the library's load";
    if (id == kRecycle) return "the library's unload";
    return id < gsi::kExportCount ? gsi::kExports[id].name : "start-up";
}
void ReportCrash(const char* text) {
    if (g_region == nullptr) return;
    CopyFailure(*g_region, text);
    StoreFenced(g_region->state, kCrashed);
}

}  // namespace kvo::bridge

namespace {

// The command line: the flags take no value; every other option takes the
// next argument.
kvo::bridge::ServerOptions ParseArguments(int argc, char** argv) {
    kvo::bridge::ServerOptions options;
    for (int i = 1; i < argc; ++i) {
        const std::string key = argv[i];
        if (key == "--poll" || key == "--warm") {
            (key == "--poll" ? options.poll : options.warm) = true;
            continue;
        }
        if (i + 1 >= argc) break;
        const char* value = argv[++i];
        if (key == "--region") options.region = value;
        else if (key == "--mapping") options.mapping = value;
        else if (key == "--client-pid") options.clientPid = std::strtoul(value, nullptr, 10);
        else if (key == "--library") options.library = value;
    }
    return options;
}

}  // namespace

int main(int argc, char** argv) {
    using namespace kvo::bridge;
    const ServerOptions options = ParseArguments(argc, argv);
    if ((options.region.empty() && options.mapping.empty()) || (options.library.empty() && !options.warm) ||
        (options.warm && options.region.empty())) {
        (void)std::fputs("usage: gsi-bridge-server (--region FILE | --mapping NAME --client-pid PID) --library LIB\n"
                         "       gsi-bridge-server --region FILE --warm [--library LIB]\n"
                   "Started by a GSI bridge client; serves one GSI library to it.\n",
                   stderr);
        return 2;
    }
    std::string error;
    g_region = MapRegion(options, error);
    if (g_region == nullptr) {
        const std::string line = "gsi-bridge-server: " + error + "\n";
        (void)std::fputs(line.c_str(), stderr);
        return 2;
    }
    // A client of another version or built from another argument table: the
    // refusal goes where every version of the client reads it.
    const char* refusal = nullptr;
    if (g_region->magic != kMagic) refusal = "the region is not a bridge's region";
    else if (g_region->version != kWireVersion) refusal = "the server speaks another version of the bridge's protocol than the client";
    else if (g_region->fingerprint != kTableFingerprint) refusal = "the server was built from another table of the exports' arguments than the client";
    if (refusal != nullptr) {
        if (g_region->magic == kMagic) {
            CopyFailure(*g_region, refusal);
            StoreFenced(g_region->state, kFailed);
        }
        const std::string line = std::string("gsi-bridge-server: ") + refusal + "\n";
        (void)std::fputs(line.c_str(), stderr);
        return 2;
    }
    g_region->serverPid = CurrentProcessId();
    g_region->currentExport = 0xffffffffU;
    InstallCrashHandler();
    return Serve(options);
}
