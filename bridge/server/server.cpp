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
//   gsi-bridge-server --mapping NAME --client-pid PID --library LIB   (Windows)
//       the region is the named mapping NAME; wake-ups are the named events
//       NAME-req and NAME-rep; the client's process ending is the client's end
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

// Spins on the client's counter for a while, then blocks on the wake-up
// channel until the next call is written; returns its number.
std::uint32_t AwaitRequest(Region& region, ServerChannel& channel, std::uint32_t last) {
    for (;;) {
        const std::uint64_t until = MonotonicMicros() + kServerSpinMicros;
        for (unsigned spins = 0;; ++spins) {
            const std::uint32_t seq = Load(region.requestSeq);
            if (seq != last) return seq;
            if ((spins & 63U) == 63U && MonotonicMicros() >= until) break;
            CpuRelax();
        }
        const auto ticket = channel.PrepareWait();
        StoreFenced(region.serverWaiting, 1);
        const std::uint32_t seq = LoadFenced(region.requestSeq);
        if (seq != last) {
            Store(region.serverWaiting, 0);
            return seq;
        }
        channel.Wait(ticket);
        Store(region.serverWaiting, 0);
    }
}

void Publish(Region& region, ServerChannel& channel, std::uint32_t seq) {
    StoreFenced(region.replySeq, seq);
    // Looked at before it is taken: the line a spinning client reads is not
    // taken from it a second time.
    if (LoadFenced(region.clientWaiting) != 0 && Exchange(region.clientWaiting, 0) != 0) channel.WakeClient();
}

// A call under the probes a checker asked for (server_probes.h); false, with
// the failure set, when the export removed its own arguments.
bool ProbedCall(Region& region, loader::Module library, const GsiFunctions& fns, const gsi::ExportInfo& entry, gsi::ArgValue* values,
                const ProbeSettings& probes) {
    std::uint32_t bytes[gsi::kMaxArgs] = {};
    for (int i = 0; i < entry.argCount; ++i) bytes[i] = region.args[i].bytes;
    if (probes.pageGuards) GuardArrays(entry, values, bytes);
    std::uint32_t removed = 0;
    if (probes.stack && kStackProbe) removed = CallCountingPops(loader::FindSymbol(library, entry.name), entry, values);
    else gsi::Invoke(fns, entry.id, values);
    if (probes.pageGuards) ReleaseArrays();
    if (removed == 0) return true;
    SetFailure(region, std::string(entry.name) + " removed " + std::to_string(removed) +
                           " bytes of its own arguments from the stack (stdcall): a host calling it cdecl removes them again");
    return false;
}

int Serve(const ServerOptions& options) {
    Region& region = *g_region;
    ServerChannel channel(options);
    std::string error;
    // The library stays loaded until the process ends.
    loader::Module library = nullptr;
    GsiFunctions fns;
    const loader::GsiOpen opened = loader::OpenGsiModule(PlatformPath(options.library), library, fns, error);
    if (opened == loader::GsiOpen::kCannotLoad) {
        SetFailure(region, "cannot load " + options.library + ": " + error);
    } else if (opened == loader::GsiOpen::kMissingExports) {
        SetFailure(region, "missing export " + error + " in " + options.library + ": not a GSI library");
    } else {
        region.sizes = ToWire(gsi::QuerySizes(fns));
        Store(region.state, kReady);
    }
    if (Load(region.state) != kReady) {
        Store(region.state, kFailed);
        Publish(region, channel, 1);
        return 3;
    }
    Publish(region, channel, 1);

    const ProbeSettings probes = ReadProbeSettings();
    std::uint32_t last = 0;  // the client's counter before its first call
    for (;;) {
        const std::uint32_t seq = AwaitRequest(region, channel, last);
        last = seq;
        const std::uint32_t id = region.exportId;
        gsi::ArgValue values[gsi::kMaxArgs] = {};
        if (id >= gsi::kExportCount) {
            SetFailure(region, "the server received an unknown call " + std::to_string(id));
            Store(region.state, kFailed);
            Publish(region, channel, seq);
            return 3;
        }
        const gsi::ExportInfo& entry = gsi::kExports[id];
        if (!DecodeRequest(region, entry, values)) {
            SetFailure(region, std::string("the server received a malformed ") + entry.name);
            Store(region.state, kFailed);
            Publish(region, channel, seq);
            return 3;
        }
        region.currentExport = id;
        if (probes.pageGuards || (probes.stack && kStackProbe)) {
            if (!ProbedCall(region, library, fns, entry, values, probes)) {
                Store(region.state, kFailed);
                Publish(region, channel, seq);
                return 3;
            }
        } else {
            gsi::Invoke(fns, entry.id, values);
        }
        EncodeReply(region, entry);
        // Written only when they change: a line the client holds is then not taken from it.
        const WireSizes sizes = ToWire(gsi::QuerySizes(fns));
        if (std::memcmp(&sizes, &region.sizes, sizeof sizes) != 0) region.sizes = sizes;
        Publish(region, channel, seq);
    }
}

}  // namespace

// The crash report of the platform's fault handler: which call faulted.
const char* CurrentExportName() {
    if (g_region == nullptr) return "start-up";
    const std::uint32_t id = g_region->currentExport;
    return id < gsi::kExportCount ? gsi::kExports[id].name : "start-up";
}
void ReportCrash(const char* text) {
    if (g_region == nullptr) return;
    CopyFailure(*g_region, text);
    StoreFenced(g_region->state, kCrashed);
}

}  // namespace kvo::bridge

int main(int argc, char** argv) {
    using namespace kvo::bridge;
    ServerOptions options;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string key = argv[i];
        const char* value = argv[i + 1];
        if (key == "--region") options.region = value;
        else if (key == "--mapping") options.mapping = value;
        else if (key == "--client-pid") options.clientPid = std::strtoul(value, nullptr, 10);
        else if (key == "--library") options.library = value;
    }
    if ((options.region.empty() && options.mapping.empty()) || options.library.empty()) {
        (void)std::fputs("usage: gsi-bridge-server (--region FILE | --mapping NAME --client-pid PID) --library LIB\n"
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
    if (g_region->magic != kMagic || g_region->version != kWireVersion) {
        (void)std::fputs("gsi-bridge-server: the region was made by another version of the bridge\n", stderr);
        return 2;
    }
    g_region->serverPid = CurrentProcessId();
    g_region->currentExport = 0xffffffffU;
    InstallCrashHandler();
    return Serve(options);
}
