#include "kvo_check.h"

#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "binary_file.h"
#include "dynamic_checks.h"
#include "static_checks.h"

namespace kvo::check {

std::string FindBridge() {
    if (const char* env = std::getenv("GSI_BRIDGE"); env != nullptr && *env != '\0') return env;
    std::error_code ec;
    const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) return {};
    for (const char* relative : {"gsi_bridge.so", "../bridge/gsi_bridge.so", "../../bridge/gsi_bridge.so"}) {
        const std::filesystem::path candidate = self.parent_path() / relative;
        if (std::filesystem::is_regular_file(candidate, ec)) return candidate.lexically_normal().string();
    }
    return {};
}

Report RunChecks(const std::string& path, const CheckOptions& options) {
    Report report;
    report.library = path;
    const BinaryFile file = ReadBinary(path);
    const Loadability load = RunStaticChecks(file, report);
    const bool exportsComplete = std::none_of(report.checks.begin(), report.checks.end(), [](const Finding& f) {
        return f.id == "exports.names" && f.verdict == Verdict::kFail;
    });
    std::string skipped;
    LibraryOpener open;
    if (!file.error.empty()) {
        skipped = "";  // the binary failure says it all
    } else if (load == Loadability::kNone) {
        skipped = "dynamic checks not run: this checker cannot load " + file.Describe();
    } else if (!exportsComplete) {
        skipped = "dynamic checks not run: the library lacks exports a host needs (see exports.names)";
    } else if (load == Loadability::kBridge && options.bridge.empty()) {
        skipped = "dynamic checks not run: a 32-bit DLL runs through the bridge (gsi_bridge.so), which was not found";
    } else if (load == Loadability::kBridge) {
        const std::string bridge = options.bridge;
        const std::string dll = std::filesystem::absolute(path).string();
        open = [bridge, dll] {
            setenv("GSI_BRIDGE_TARGET", dll.c_str(), 1);
            return std::make_unique<GsiLibrary>(bridge);
        };
    } else {
        open = [path] { return GsiLibrary::FreshCopy(path); };
    }
    if (open) {
        const std::vector<GroupOutcome> outcomes = RunGroups(DynamicGroups(DynamicOptions{options.quick}), open, options.limits);
        std::string loadError;
        for (const GroupOutcome& o : outcomes) {
            if (!o.loadError.empty()) loadError = o.loadError;
        }
        if (!loadError.empty()) {
            report.Add("imports.load", Verdict::kFail, "the loader refused the library: " + loadError);
        } else {
            CollectOutcomes(outcomes, options.limits, report);
        }
    } else if (!skipped.empty()) {
        report.Add("startup.skipped", Verdict::kWarn, skipped);
    }
    report.Sort();
    return report;
}

}  // namespace kvo::check
