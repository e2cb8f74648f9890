#include "kvo_check.h"

#include <cstdlib>
#include <filesystem>
#include <optional>

#include "binary_file.h"
#include "dynamic_checks.h"
#include "static_checks.h"

#if defined(KVO_CHECK_HAVE_BRIDGE)
#include "bridge_route.h"
#include "warm_servers.h"
#endif

namespace kvo::check {

bool BridgeAvailable() {
#if defined(KVO_CHECK_HAVE_BRIDGE)
    std::error_code ec;
    return std::filesystem::exists(bridge::ClientPath(), ec);
#else
    return false;
#endif
}

namespace {

// Opens the DLL through a fresh bridge client, whose server starts at the
// first call: a harmless query starts it here, within the load's limit. In
// guard mode: the client reports the writes the host's buffers cannot show.
LibraryOpener BridgeOpener(const std::string& dll, const Limits& limits) {
#if defined(KVO_CHECK_HAVE_BRIDGE)
    return [dll, limits] {
        bridge::BridgeOptions options;
        options.timeoutSeconds = limits.groupSeconds + 5.0;  // the checker's own limits come first
        options.guards = true;  // what the DLL writes outside the extents is reported on standard error
        options.guardRecords = true;  // as records, filed by their kind
        std::unique_ptr<GsiLibrary> lib = bridge::OpenBridged(dll, options);
        int_T count = 0;
        int_T status = 0;
        lib->GSI_GetNumDiscX(&count, &status);
        return lib;
    };
#else
    (void)dll;
    (void)limits;
    return {};
#endif
}

// A calling convention the scan could not decide is probed at run time,
// where the bridge's server can call through a stub that checks the stack
// pointer, before any other group can run into a corrupted stack. Whether it
// was; open is cleared when an export removed its own arguments.
bool ProbeStack(LibraryOpener& open, const Limits& base, Report& report) {
    const auto cdecl = std::find_if(report.checks.begin(), report.checks.end(), [](const Finding& f) { return f.id == "exports.cdecl"; });
    if (cdecl == report.checks.end() || cdecl->verdict != Verdict::kWarn) return false;
    Limits limits = base;
    limits.watchErrors = true;
    const std::vector<GroupOutcome> probe = RunGroups({StackProbeGroup()}, open, limits);
    for (const Finding& f : probe.front().findings) {
        if (f.category != "exports") continue;
        std::string probed = f.detail;
        if (const std::size_t cut = probed.find("failed in the bridge's server: "); cut != std::string::npos) probed.erase(0, cut + 31);
        cdecl->verdict = f.verdict;
        cdecl->detail = f.verdict == Verdict::kPass ? f.detail : cdecl->detail + "; called through the bridge server's stub that checks the stack pointer: " + probed;
        if (f.verdict == Verdict::kFail) open = nullptr;
    }
    return true;
}

// The path from the working folder here (the check processes work in folders
// of their own); empty stays empty.
std::string Absolute(const std::string& path) {
    std::error_code ec;
    return path.empty() ? path : std::filesystem::absolute(path, ec).string();
}

// The dynamic groups; a DLL's (run through the bridge) with warm servers,
// a new library in each, unless cold.
std::vector<GroupOutcome> RunDynamicGroups(const std::string& path, const std::vector<Group>& groups, const LibraryOpener& open,
                                           Limits limits, bool cold) {
#if defined(KVO_CHECK_HAVE_BRIDGE)
    std::optional<bridge::WarmServers> servers;
    if (limits.watchErrors) servers.emplace(path, bridge::WarmOptions{limits.parallel, false, cold});
    if (servers && servers->Enabled()) limits.servers = &*servers;
#else
    (void)path;
    (void)cold;
#endif
    return RunGroups(groups, open, limits);
}

}  // namespace

Report RunChecks(const std::string& path, const CheckOptions& options) {
    // The limits count from here, for every group of the check together.
    Limits base = options.limits;
    if (base.startedAt == 0) base.startedAt = MonotonicNs();
    Report report;
    report.library = path;
    const BinaryFile file = ReadBinary(path);
    const Loadability load = RunStaticChecks(file, report);
    // A library without all 28 names, or with exports that remove their own
    // arguments, cannot be called as a host calls it: its code is not run.
    const bool exportsComplete = std::none_of(report.checks.begin(), report.checks.end(), [](const Finding& f) {
        return (f.id == "exports.names" || f.id == "exports.cdecl") && f.verdict == Verdict::kFail;
    });
    std::string skipped;
    LibraryOpener open;
    if (!file.error.empty()) {
        skipped = "";  // the binary failure says it all
    } else if (load == Loadability::kNone) {
        skipped = "dynamic checks not run: this checker cannot load " + file.Describe();
    } else if (!exportsComplete) {
        skipped = "dynamic checks not run: the exports cannot be called as a host calls them (see exports.names, exports.cdecl)";
    // cppcheck-suppress knownConditionTrueFalse ; BridgeAvailable() is false in a build without the bridge
    } else if (load == Loadability::kBridge && !(options.useBridge && BridgeAvailable())) {
        skipped = "dynamic checks not run: a 32-bit DLL runs through the bridge (gsi_bridge.so), which was not built";
    } else if (load == Loadability::kBridge) {
        open = BridgeOpener(path, base);
    } else {
        // The check processes work in folders of their own: the path from here.
        open = [absolute = Absolute(path)] { return GsiLibrary::FreshCopy(absolute); };
    }
    bool probeStack = false;
    if (open && load == Loadability::kBridge) {
        probeStack = ProbeStack(open, base, report);
        if (!open) skipped = "dynamic checks not run: the exports cannot be called as a host calls them (see exports.cdecl)";
    }
    if (open) {
        Limits limits = base;
        limits.watchErrors = load == Loadability::kBridge;
        const DynamicOptions dynamic{options.quick, load == Loadability::kBridge, probeStack, open, Absolute(options.traceFolder)};
        const std::vector<GroupOutcome> outcomes = RunDynamicGroups(path, DynamicGroups(dynamic), open, limits, options.coldServers);
        std::string loadError;
        for (const GroupOutcome& o : outcomes) {
            if (!o.loadError.empty()) loadError = o.loadError;
        }
        if (!loadError.empty()) {
            report.Add("imports.load", Verdict::kFail, "the loader refused the library: " + loadError);
        } else {
            CollectOutcomes(outcomes, dynamic, base, report);
        }
    } else if (!skipped.empty()) {
        report.Add("startup.skipped", Verdict::kWarn, skipped);
    }
    report.Sort();
    return report;
}

}  // namespace kvo::check
