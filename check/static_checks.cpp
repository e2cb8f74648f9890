/*
 * Judges a library from its parsed BinaryFile, without running its code. RunStaticChecks is the
 * way in: it stops at a file that carries an error, and otherwise passes the file through five
 * checks that add their findings to one shared Report. CheckBinary also settles the Loadability
 * that is returned. The two export checks compare the file's symbols with gsi::kExports and both
 * lean on NearMiss, CheckCallingConvention even on the wording of its answer. CheckImports sorts
 * dependencies with ClassifyImport and takes its advice from ImportRemedy, while CheckArithmetic
 * weighs the instruction counts that ScanExportArithmetic brings back.
 */
#include "static_checks.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <string_view>

#include <fmt/format.h>

#include "code_scan.h"
#include "gsi_calls.h"

namespace kvo::check {
namespace {

using gsi::kExports;

std::string Lower(std::string s) {
    // The lambda takes unsigned char because std::tolower is undefined for negative values, which
    // a plain char above 127 can be.
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return s;
}

std::string Hex(std::uint64_t v) { return fmt::format("{:#x}", v); }

// Bytes of arguments one call pushes on 32-bit x86: 8 for a double, 4 for any other slot.
std::uint32_t ArgumentBytes(const gsi::ExportInfo& entry) {
    // An entry with one Real and two other arguments gives 8 + 4 + 4 = 16. An ignored double still
    // takes its 8 bytes, since the caller pushes it whether or not it is read.
    std::uint32_t n = 0;
    for (int i = 0; i < entry.argCount; ++i) {
        const gsi::ArgKind k = entry.args[i].kind;
        n += k == gsi::ArgKind::Real || k == gsi::ArgKind::IgnoredReal ? 8 : 4;
    }
    return n;
}

// What a name that is not one of the 28 is, if it is a near miss of one.
std::string NearMiss(const std::string& name) {
    // Strips the decorations from a copy and records them in what, then looks the rest up.
    // "_GSI_GetX@8" loses "_", then "@8", and comes back as "_GSI_GetX@8 is GSI_GetX with a
    // leading underscore and stdcall decoration @8". An empty result means no near miss, which is
    // also the answer for an exact name.
    std::string base = name;
    std::string what;
    std::size_t underscores = 0;
    while (underscores < base.size() && base[underscores] == '_') ++underscores;
    // Underscores go only when "GSI_" in this very case follows them, so "_gsi_getx" keeps its
    // underscore and matches nothing below.
    if (underscores > 0 && base.compare(underscores, 4, "GSI_") == 0) {
        base.erase(0, underscores);
        what = "leading underscore";
    }
    // The suffix counts only if at least one digit follows the last @ and nothing but digits does.
    // The size test matters because all_of is true for an empty range, so a bare "GSI_GetX@" would
    // otherwise pass as decorated.
    const std::size_t at = base.rfind('@');
    if (at != std::string::npos && at + 1 < base.size() &&
        std::all_of(base.begin() + static_cast<std::ptrdiff_t>(at) + 1, base.end(), [](unsigned char c) { return std::isdigit(c) != 0; })) {
        // Extends what rather than replacing it, so a name with both decorations reports both.
        what += std::string(what.empty() ? "" : " and ") + "stdcall decoration @" + base.substr(at + 1);
        base.erase(at);
    }
    for (const gsi::ExportInfo& entry : kExports) {
        // The non-empty what keeps an exact, undecorated name from being reported as a near miss
        // of itself. CheckCallingConvention compares the start of this text, up to "with", so a
        // change of wording here must be made there too.
        if (base == entry.name && !what.empty()) return fmt::format("{} is {} with a {}", name, entry.name, what);
        // Reached with the decorations already removed, so "gsi_getx@8" is reported as other case
        // and its suffix goes unmentioned.
        if (base != entry.name && Lower(base) == Lower(entry.name)) return fmt::format("{} is {} in other case", name, entry.name);
    }
    return {};
}

// The first few of v, and how many more.
std::string Join(const std::vector<std::string>& v, std::size_t most) {
    // With eight items and most = 6, six are written and then ", and 2 more". Passing v.size() as
    // most lists everything.
    std::string s;
    for (std::size_t i = 0; i < v.size() && i < most; ++i) {
        if (i > 0) s += ", ";
        s += v[i];
    }
    if (v.size() > most) s += ", and " + std::to_string(v.size() - most) + " more";
    return s;
}

bool IsSystemDll(const std::string& dll) {
    static constexpr std::string_view kSystem[] = {
        "kernel32.dll", "user32.dll", "gdi32.dll", "advapi32.dll", "ntdll.dll", "msvcrt.dll", "shell32.dll",
        "ole32.dll", "oleaut32.dll", "ws2_32.dll", "wsock32.dll", "comdlg32.dll", "comctl32.dll", "shlwapi.dll",
        "version.dll", "winmm.dll", "rpcrt4.dll", "secur32.dll", "crypt32.dll", "bcrypt.dll", "imm32.dll",
        "ucrtbase.dll", "psapi.dll", "dbghelp.dll", "iphlpapi.dll", "setupapi.dll", "userenv.dll", "winspool.drv"};
    // Windows treats file names without regard to case, and import tables spell them as
    // "KERNEL32.dll" or "kernel32.dll" alike, so the comparison is made in lower case, as the
    // table is written.
    const std::string l = Lower(dll);
    if (l.rfind("api-ms-win-", 0) == 0) return true;  // the universal C runtime's forwarders, part of the system
    return std::find(std::begin(kSystem), std::end(kSystem), l) != std::end(kSystem);
}

bool IsSystemSharedObject(const std::string& so) {
    static constexpr std::string_view kSystem[] = {"libc.so.6", "libm.so.6", "libdl.so.2", "libpthread.so.0",
                                                   "librt.so.1", "libutil.so.1", "libresolv.so.2"};
    // The dynamic loader's file name varies with the architecture, such as ld-linux-x86-64.so.2,
    // so its prefix is enough. Names are compared as they stand here, since Linux file names are
    // case-sensitive.
    if (so.rfind("ld-linux", 0) == 0) return true;
    return std::find(std::begin(kSystem), std::end(kSystem), so) != std::end(kSystem);
}

}  // namespace

// Picks advice by library name and file format; it does not ask whether the library is missing.
// CheckImports calls it for foreign libraries only.
std::string ImportRemedy(const BinaryFile& file, const std::string& lib) {
    const std::string l = Lower(lib);
    if (file.format == BinaryFormat::kPe) {
        // Searched anywhere in the name, not just at its start, because the thread library is
        // called libwinpthread-1.dll.
        if (l.find("libgcc") != std::string::npos || l.find("libstdc++") != std::string::npos || l.find("winpthread") != std::string::npos)
            return "link the GCC runtime statically (-static, or -static-libgcc -static-libstdc++)";
        // The prefix "msvcr" also fits msvcrt.dll, but ClassifyImport counts that one as part of
        // the system, so CheckImports does not ask about it.
        if (l.rfind("msvcr", 0) == 0 || l.rfind("msvcp", 0) == 0 || l.rfind("vcruntime", 0) == 0 || l.rfind("concrt", 0) == 0)
            return "link the Visual C++ runtime statically (/MT)";
        return "ship it beside the DLL or link it statically";
    }
    if (l.rfind("libstdc++", 0) == 0 || l.rfind("libgcc_s", 0) == 0)
        return "link the GCC runtime statically (-static-libstdc++ -static-libgcc)";
    return "link it statically or ship it with the library";
}

// The system list is consulted first, and which list depends on the format: anything that is not a
// PE goes to the shared-object one. A PE never yields kCompilerRuntime, so a DLL needing
// libstdc++-6.dll is kForeign and fails, while an ELF needing libstdc++.so.6 only gets a warning.
ImportKind ClassifyImport(const BinaryFile& file, const std::string& lib) {
    if (file.format == BinaryFormat::kPe ? IsSystemDll(lib) : IsSystemSharedObject(lib)) return ImportKind::kSystem;
    // The GCC runtime, or a sanitizer's runtime in an instrumented build.
    const bool gccRuntime = file.format == BinaryFormat::kElf &&
                            (lib.rfind("libstdc++.so", 0) == 0 || lib.rfind("libgcc_s.so", 0) == 0 || lib.rfind("libasan.so", 0) == 0 ||
                             lib.rfind("libubsan.so", 0) == 0 || lib.rfind("liblsan.so", 0) == 0 || lib.rfind("libtsan.so", 0) == 0);
    return gccRuntime ? ImportKind::kCompilerRuntime : ImportKind::kForeign;
}

namespace {

// Adds two findings, binary.format and binary.hosts, and sets load when a host or the bridge can
// run the code. The remaining shared-library branches leave load untouched, so the caller must
// start it at kNone.
void CheckBinary(const BinaryFile& file, Report& report, Loadability& load) {
    const std::string what = file.Describe();
    if (!file.sharedLibrary) {
        report.Add("binary.format", Verdict::kFail, what + ": a host loads only a shared library");
    } else {
        report.Add("binary.format", Verdict::kPass, what);
    }
    // Machine and width must agree. A file for x86-64 with 32-bit addresses is neither x86 nor x64
    // here and ends in the last branch, where its code is not run.
    const bool x86 = file.machine == Machine::kX86 && file.bits == 32;
    const bool x64 = file.machine == Machine::kX86_64 && file.bits == 64;
    if (!file.sharedLibrary) {
        // A warning, because binary.format has already failed for the same reason and one fault
        // should count as one failure.
        report.Add("binary.hosts", Verdict::kWarn, "no host loads it: it is not a shared library (see binary.format)");
    } else if (file.format == BinaryFormat::kElf && x64) {
        report.Add("binary.hosts", Verdict::kPass, "loads in a 64-bit x86-64 Linux host, gsi-host among them");
        load = Loadability::kNative;
    } else if (file.format == BinaryFormat::kPe && x86) {
        report.Add("binary.hosts", Verdict::kPass,
                   "loads in a 32-bit Windows host; a 64-bit host (and gsi-host on Linux) needs the 32-bit bridge");
        load = Loadability::kBridge;
    } else if (file.format == BinaryFormat::kPe && x64) {
        // No assignment to load: the bridge takes 32-bit DLLs, so the code of a 64-bit one is not
        // run.
        report.Add("binary.hosts", Verdict::kWarn,
                   "a 64-bit Windows DLL: a 32-bit host cannot load it, and the bridge serves 32-bit DLLs only");
    } else if (file.format == BinaryFormat::kElf && x86) {
        report.Add("binary.hosts", Verdict::kWarn,
                   "loads in a 32-bit Linux host only; this 64-bit checker cannot run its code");
    } else {
        report.Add("binary.hosts", Verdict::kWarn, what + ": no x86 host loads it; its code is not run");
    }
    if (!file.sharedLibrary) load = Loadability::kNone;
}

// The file's export table set against kExports. A decorated export puts the plain name in missing
// and its description in misses, so one symbol can show up in both.
struct ExportNames {
    std::vector<std::string> missing;
    std::vector<std::string> misses;  // near misses, as what they are
    std::vector<std::string> stray;   // other GSI_ names
    // Zero in both ordinals means that no expected export had one; the range covers exact matches,
    // not near misses or strays.
    std::uint32_t minOrdinal = 0;
    std::uint32_t maxOrdinal = 0;
};

// Two passes: the first walks the expected names to find gaps and the ordinal range, the second
// walks the file's symbols to sort those that are not an expected name.
ExportNames SortExports(const BinaryFile& file) {
    ExportNames n;
    for (const gsi::ExportInfo& entry : kExports) {
        const auto it = std::find_if(file.exports.begin(), file.exports.end(), [&](const ExportedSymbol& s) { return s.name == entry.name; });
        if (it == file.exports.end()) {
            n.missing.emplace_back(entry.name);
        } else if (it->ordinal != 0) {
            // Zero stands for "none yet" and has to be replaced outright, since std::min would
            // keep it for good. Ordinals 3, 1, 2 give a minimum of 3, then 1, then 1, and a
            // maximum of 3.
            n.minOrdinal = n.minOrdinal == 0 ? it->ordinal : std::min(n.minOrdinal, it->ordinal);
            n.maxOrdinal = std::max(n.maxOrdinal, it->ordinal);
        }
    }
    for (const ExportedSymbol& s : file.exports) {
        if (gsi::FindExport(s.name.c_str()) != nullptr) continue;
        const std::string miss = NearMiss(s.name);
        if (!miss.empty()) {
            // The near miss is tried before the prefix, so "GSI_GetX@8" is explained as a
            // decorated name and not listed as unknown. Names with neither trait are ignored: a
            // library may export what it likes besides.
            n.misses.push_back(miss);
        } else if (Lower(s.name).rfind("gsi_", 0) == 0) {
            n.stray.push_back(s.name);
        }
    }
    return n;
}

// A missing name fails, since a host looks names up exactly; near misses then serve as the
// explanation. With the full set present, near misses only warn. The file's own notes are attached
// to the failure text alone.
void CheckExports(const BinaryFile& file, Report& report) {
    const ExportNames n = SortExports(file);
    const std::vector<std::string>& missing = n.missing;
    const std::vector<std::string>& misses = n.misses;
    const std::vector<std::string>& stray = n.stray;
    std::string note;
    for (const std::string& item : file.notes) note += "; " + item;
    if (!missing.empty()) {
        std::string detail = std::to_string(missing.size()) + " of " + std::to_string(gsi::kExportCount) + " names missing: " + Join(missing, 6);
        if (!misses.empty()) detail += "; decorated or near-miss names found: " + Join(misses, 4);
        report.Add("exports.names", Verdict::kFail, detail + note);
    } else if (!misses.empty()) {
        report.Add("exports.names", Verdict::kWarn, "all " + std::to_string(gsi::kExportCount) + " names present, and near-miss names beside them: " + Join(misses, 4));
    } else {
        std::string detail = "all " + std::to_string(gsi::kExportCount) + " names present, undecorated";
        if (n.maxOrdinal != 0) detail += ", ordinals " + std::to_string(n.minOrdinal) + " to " + std::to_string(n.maxOrdinal);
        report.Add("exports.names", Verdict::kPass, detail);
    }
    // A finding of its own, added only when there are strays, so the verdict on exports.names
    // stays independent of them.
    if (!stray.empty()) report.Add("exports.unknown", Verdict::kWarn, "GSI_ names that no host calls: " + Join(stray, 6));
}

// On 32-bit x86: every export leaves its arguments to the caller.
void CheckCallingConvention(const BinaryFile& file, Report& report) {
    // On other machines there is nothing to scan, yet a pass is still recorded so that the report
    // shows the check was considered.
    if (file.machine != Machine::kX86 || file.bits != 32) {
        report.Add("exports.cdecl", Verdict::kPass, "not 32-bit x86: the platform has one C calling convention");
        return;
    }
    std::vector<std::string> calleeCleans;
    std::vector<std::string> unknown;
    int checked = 0;
    for (const gsi::ExportInfo& entry : kExports) {
        // Decorated exports are matched too, so a stdcall library whose names already failed still
        // gets its convention explained. For "_GSI_GetX@8" the text starts "_GSI_GetX@8 is
        // GSI_GetX with", which fits the entry GSI_GetX; the closing " with" stops a shorter entry
        // name from matching the start of a longer one. Names in other case do not match.
        const auto it = std::find_if(file.exports.begin(), file.exports.end(), [&](const ExportedSymbol& s) {
            return s.name == entry.name || NearMiss(s.name).rfind(s.name + " is " + entry.name + " with", 0) == 0;
        });
        // An absent name is CheckExports' business; it is skipped here and left out of checked.
        if (it == file.exports.end()) continue;
        ++checked;
        const ReturnScan scan = ScanReturns(file, it->address);
        if (scan.kind == ReturnScan::Kind::kCalleeCleans) {
            // The bytes removed by ret and the bytes the signature needs are printed side by side,
            // so a reader can see whether they agree. They are not compared here, and the verdict
            // does not depend on it.
            calleeCleans.push_back(it->name + " returns with ret " + std::to_string(scan.removedBytes) + " at " + Hex(scan.address) +
                                   " (its arguments take " + std::to_string(ArgumentBytes(entry)) + " bytes)");
        } else if (scan.kind == ReturnScan::Kind::kUnknown) {
            unknown.push_back(it->name + ": " + scan.note);
        }
    }
    // One export that clears its own arguments outweighs returns that could not be found, so the
    // failure is tested first and the unknown ones are then not mentioned.
    if (!calleeCleans.empty()) {
        report.Add("exports.cdecl", Verdict::kFail,
                   std::to_string(calleeCleans.size()) + " exports remove their own arguments (stdcall): " + Join(calleeCleans, 2));
    } else if (!unknown.empty()) {
        report.Add("exports.cdecl", Verdict::kWarn, "return not found for " + std::to_string(unknown.size()) + " exports: " + Join(unknown, 2));
    } else {
        report.Add("exports.cdecl", Verdict::kPass,
                   std::to_string(checked) + " exports end in a plain ret: the caller removes the arguments (cdecl)");
    }
}

// The worst kind of dependency decides the verdict: any foreign library fails, else a compiler
// runtime warns, else the check passes. The failure names the foreign libraries alone, each with
// its remedy, while the other two verdicts show the whole list held in all.
void CheckImports(const BinaryFile& file, Report& report) {
    // On Linux the GCC runtime is nearly always installed, though not part
    // of the C library: a warning. Anything else missing is a failure.
    std::vector<std::string> foreign;
    std::vector<std::string> runtime;
    std::string all;
    for (const std::string& lib : file.needed) {
        all += (all.empty() ? "" : ", ") + lib;
        switch (ClassifyImport(file, lib)) {
            case ImportKind::kSystem: break;
            case ImportKind::kCompilerRuntime: runtime.push_back(lib); break;
            case ImportKind::kForeign: foreign.push_back(lib + " (" + ImportRemedy(file, lib) + ")"); break;
        }
    }
    if (all.empty()) all = "none";
    if (!foreign.empty()) {
        // The limit is the list's own size, so no library is folded into "and more": each one
        // needs a fix.
        report.Add("imports.system", Verdict::kFail, "a clean system lacks " + Join(foreign, foreign.size()));
    } else if (!runtime.empty()) {
        report.Add("imports.system", Verdict::kWarn, "needs " + all + ": the compiler's runtime (" + Join(runtime, runtime.size()) +
                   ") is not part of a minimal system; link it statically (-static-libstdc++ -static-libgcc) to be safe");
    } else {
        report.Add("imports.system", Verdict::kPass, "needs only what a clean system has: " + all);
    }
}

void CheckArithmetic(const BinaryFile& file, Report& report) {
    if (file.machine != Machine::kX86 || file.bits != 32) {
        report.Add("arithmetic.x87", Verdict::kPass, "not 32-bit x86: doubles are computed in SSE2 registers by the ABI");
        return;
    }
    // The exports' own code and what they call up to two levels down holds
    // the model's arithmetic; deeper (a C runtime's number formatting) or
    // unreached code is only named.
    const ReachableArithmetic reach = ScanExportArithmetic(file, 2);
    const ArithmeticScan& scan = reach.reached;
    // Shared by the three verdicts below, so that even a pass shows the counts it rests on.
    const std::string counts = std::to_string(scan.x87) + " x87 arithmetic instructions, " + std::to_string(scan.sse2) +
                               " SSE2 double ones in the exports and the functions they call (two levels down)";
    // Code outside the two levels adds a note to the text but has no part in the verdict.
    const std::string elsewhere = reach.x87Elsewhere == 0 ? ""
                                  : fmt::format("; {} more x87 arithmetic instructions in code the exports reach only deeper or not at all, "
                                                "such as a statically linked C runtime (first: {}), not counted",
                                                reach.x87Elsewhere, reach.elsewhereSample);
    // The test for more than zero is needed because 0 >= 0 would warn about a library with no
    // floating-point code. With 5 x87 and 5 SSE2 instructions it warns; with 3 and 40 it falls to
    // the next branch and passes, as mostly SSE2.
    if (scan.x87 > 0 && scan.x87 >= scan.sse2) {
        report.Add("arithmetic.x87", Verdict::kWarn,
                   counts + " (first: " + scan.x87Sample + ", reached from " + reach.x87Where + "): doubles are computed in x87 extended precision, "
                   "so results may differ in their last bits from a 64-bit build (build with -msse2 -mfpmath=sse)" + elsewhere);
    } else if (scan.x87 > 0) {
        report.Add("arithmetic.x87", Verdict::kPass, counts + ": doubles in SSE2, a little x87 code beside (first: " + scan.x87Sample + ", reached from " + reach.x87Where + ")" + elsewhere);
    } else {
        report.Add("arithmetic.x87", Verdict::kPass, counts + ": doubles in SSE2" + elsewhere);
    }
}

}  // namespace

Loadability RunStaticChecks(const BinaryFile& file, Report& report) {
    // An unreadable file has no exports or imports worth judging, so it gets one failure in place
    // of a string of misleading ones.
    if (!file.error.empty()) {
        report.Add("binary.format", Verdict::kFail, file.error);
        return Loadability::kNone;
    }
    // CheckBinary raises this only for files that can be run, so kNone has to be the starting
    // value. The other checks run whatever it becomes, since they need only the file's bytes.
    Loadability load = Loadability::kNone;
    CheckBinary(file, report, load);
    CheckExports(file, report);
    CheckCallingConvention(file, report);
    CheckImports(file, report);
    CheckArithmetic(file, report);
    return load;
}

}  // namespace kvo::check
