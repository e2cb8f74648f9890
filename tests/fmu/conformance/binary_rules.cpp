/*
 * Reads an unpacked FMU's libraries with external tools and gathers one message per broken rule.
 * BinaryViolations walks binaries/, looks for the file expected for each model identifier and gets
 * its imports and exports through ReadElf or ReadPe, which run readelf, nm or objdump in a shell
 * and parse the printed text. Exports are compared in both directions with the set from Required,
 * and imports with fixed sets of system libraries. Libraries and executables under resources/ then
 * pass through the same import check, without the export rules. A tool that fails looks the same
 * as one that printed nothing.
 */
#include "binary_rules.h"

#include <algorithm>
#include <cstdio>
#include <filesystem>
// GCC 12 reports a false -Wmaybe-uninitialized inside libstdc++'s regex
// automaton when it is built with the sanitizers.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <regex>
#pragma GCC diagnostic pop
#include <set>
#include <sstream>

namespace kvo::conformance {
namespace {

namespace fs = std::filesystem;

// The functions each FMI version's headers declare, written out here from
// the standard rather than from the wrapper's own headers.
const std::set<std::string>& Required(int fmiVersion) {
    // Both sets are function-local statics, built once, so the reference handed back stays valid
    // while a caller iterates over it.
    static const std::set<std::string> fmi2{
        // common
        "fmi2GetTypesPlatform", "fmi2GetVersion", "fmi2SetDebugLogging", "fmi2Instantiate", "fmi2FreeInstance",
        "fmi2SetupExperiment", "fmi2EnterInitializationMode", "fmi2ExitInitializationMode", "fmi2Terminate", "fmi2Reset",
        "fmi2GetReal", "fmi2GetInteger", "fmi2GetBoolean", "fmi2GetString", "fmi2SetReal", "fmi2SetInteger", "fmi2SetBoolean",
        "fmi2SetString", "fmi2GetFMUstate", "fmi2SetFMUstate", "fmi2FreeFMUstate", "fmi2SerializedFMUstateSize",
        "fmi2SerializeFMUstate", "fmi2DeSerializeFMUstate", "fmi2GetDirectionalDerivative",
        // Model Exchange
        "fmi2EnterEventMode", "fmi2NewDiscreteStates", "fmi2EnterContinuousTimeMode", "fmi2CompletedIntegratorStep",
        "fmi2SetTime", "fmi2SetContinuousStates", "fmi2GetDerivatives", "fmi2GetEventIndicators", "fmi2GetContinuousStates",
        "fmi2GetNominalsOfContinuousStates",
        // Co-Simulation
        "fmi2SetRealInputDerivatives", "fmi2GetRealOutputDerivatives", "fmi2DoStep", "fmi2CancelStep", "fmi2GetStatus",
        "fmi2GetRealStatus", "fmi2GetIntegerStatus", "fmi2GetBooleanStatus", "fmi2GetStringStatus"};
    static const std::set<std::string> fmi3 = [] {
        std::set<std::string> out{
            "fmi3GetVersion", "fmi3SetDebugLogging", "fmi3InstantiateModelExchange", "fmi3InstantiateCoSimulation",
            "fmi3InstantiateScheduledExecution", "fmi3FreeInstance", "fmi3EnterInitializationMode", "fmi3ExitInitializationMode",
            "fmi3EnterEventMode", "fmi3Terminate", "fmi3Reset", "fmi3GetNumberOfVariableDependencies", "fmi3GetVariableDependencies",
            "fmi3GetFMUState", "fmi3SetFMUState", "fmi3FreeFMUState", "fmi3SerializedFMUStateSize", "fmi3SerializeFMUState",
            "fmi3DeserializeFMUState", "fmi3GetDirectionalDerivative", "fmi3GetAdjointDerivative", "fmi3EnterConfigurationMode",
            "fmi3ExitConfigurationMode", "fmi3GetIntervalDecimal", "fmi3GetIntervalFraction", "fmi3GetShiftDecimal",
            "fmi3GetShiftFraction", "fmi3SetIntervalDecimal", "fmi3SetIntervalFraction", "fmi3SetShiftDecimal",
            "fmi3SetShiftFraction", "fmi3EvaluateDiscreteStates", "fmi3UpdateDiscreteStates",
            // Model Exchange
            "fmi3EnterContinuousTimeMode", "fmi3CompletedIntegratorStep", "fmi3SetTime", "fmi3SetContinuousStates",
            "fmi3GetContinuousStateDerivatives", "fmi3GetEventIndicators", "fmi3GetContinuousStates",
            "fmi3GetNominalsOfContinuousStates", "fmi3GetNumberOfEventIndicators", "fmi3GetNumberOfContinuousStates",
            // Co-Simulation, Scheduled Execution
            "fmi3EnterStepMode", "fmi3GetOutputDerivatives", "fmi3DoStep", "fmi3ActivateModelPartition"};
        // The typed getters and setters differ only in the type's name, so 14 types add 28
        // functions, such as fmi3GetFloat64 and fmi3SetFloat64.
        for (const char* type : {"Float32", "Float64", "Int8", "UInt8", "Int16", "UInt16", "Int32", "UInt32", "Int64", "UInt64",
                                 "Boolean", "String", "Binary", "Clock"}) {
            out.insert(std::string("fmi3Get") + type);
            out.insert(std::string("fmi3Set") + type);
        }
        return out;
    }();
    // Any version other than 2 gets the FMI 3 set, so callers must pass the major version, 2 or 3.
    return fmiVersion == 2 ? fmi2 : fmi3;
}

// Runs the command through the shell and returns what it wrote to standard output. The exit status
// is dropped and a pipe that cannot be opened gives "", so callers can only tell output from no
// output.
std::string Output(const std::string& command) {
    std::string out;
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) return out;
    char buffer[4096];
    // Appends the exact number of bytes read, because the buffer is not null-terminated; a read of
    // 0 bytes ends the loop.
    for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) out.append(buffer, n);
    pclose(pipe);
    return out;
}

// Makes a path one literal shell word, so spaces and dollar signs reach the tool unchanged. A
// single quote cannot stand inside single quotes: it closes the word, adds an escaped quote and
// opens the word again, so a'b becomes 'a'\''b'.
std::string Quoted(const fs::path& path) {
    std::string out = "'";
    for (const char c : path.string()) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

// Splits at newlines and drops them; empty text gives no lines at all, so the loops over a failed
// command's output simply do not run.
std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
}

std::string Lower(std::string text) {
    // The lambda takes an unsigned char because std::tolower is undefined for negative values,
    // which a plain char can hold.
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

// What an ELF file imports and exports (defined dynamic functions).
void ReadElf(const fs::path& file, std::set<std::string>& imports, std::set<std::string>& exports) {
    static const std::regex needed(R"(\(NEEDED\)\s+Shared library: \[([^\]]+)\])");
    // Only NEEDED entries count as imports, which are the libraries the file itself names; what
    // those libraries need in turn is not followed.
    for (const std::string& line : Lines(Output("readelf -d " + Quoted(file) + " 2>/dev/null"))) {
        if (std::smatch m; std::regex_search(line, m, needed)) imports.insert(m[1]);
    }
    for (const std::string& line : Lines(Output("nm -D --defined-only " + Quoted(file) + " 2>/dev/null"))) {
        std::istringstream in(line);
        std::string address, type, name;
        // A line of nm holds address, type and name. T is a function in the text section, W a
        // defined weak symbol and i an indirect function; other types, data such as D or B among
        // them, are left out.
        if (in >> address >> type >> name && (type == "T" || type == "W" || type == "i")) exports.insert(name);
    }
}

// The same of a PE file, from objdump's private headers.
void ReadPe(const std::string& objdump, const fs::path& file, std::set<std::string>& imports, std::set<std::string>& exports) {
    // True while the lines belong to the export name table. The row pattern is just a bracketed
    // number and a word, so it is applied only there.
    bool inNames = false;
    static const std::regex exported(R"(^\s*\[\s*\d+\]\s+(\S+))");
    for (const std::string& line : Lines(Output(objdump + " -p " + Quoted(file) + " 2>/dev/null"))) {
        // The name starts 10 characters after the match: 9 for "DLL Name:" and 1 for the space
        // behind it.
        if (line.find("DLL Name:") != std::string::npos) imports.insert(line.substr(line.find("DLL Name:") + 10));
        if (line.find("[Ordinal/Name Pointer] Table") != std::string::npos) {
            inNames = true;
            continue;
        }
        // A blank line ends the name table. The heading line never gets here, since it sets the
        // flag and moves on to the next line.
        if (inNames && line.find_first_not_of(" \t") == std::string::npos) inNames = false;
        if (std::smatch m; inNames && std::regex_search(line, m, exported)) exports.insert(m[1]);
    }
}

// Compares the whole name, version suffix included, so libm.so.6 passes and libstdc++.so.6 is
// reported: a binary has to carry its C++ runtime inside it.
bool SystemElfLibrary(const std::string& name) {
    static const std::set<std::string> system{"libc.so.6", "libm.so.6", "libdl.so.2", "libpthread.so.0", "librt.so.1",
                                              "ld-linux-x86-64.so.2", "ld-linux.so.2"};
    return system.contains(name);
}

bool SystemDll(const std::string& name) {
    static const std::set<std::string> system{"kernel32.dll", "msvcrt.dll", "user32.dll", "advapi32.dll", "ws2_32.dll",
                                              "ntdll.dll", "shell32.dll", "ole32.dll", "bcrypt.dll", "userenv.dll"};
    // Windows ignores case in file names and import tables spell them either way, so KERNEL32.dll
    // has to match kernel32.dll.
    const std::string lower = Lower(name);
    // The api-ms-win- names are Windows API sets, which are too many to list and so are accepted
    // by prefix.
    return system.contains(lower) || lower.starts_with("api-ms-win-");
}

bool IsPlatformFolder(const std::string& name, int fmiVersion) {
    static const std::set<std::string> fmi2{"linux32", "linux64", "win32", "win64", "darwin32", "darwin64"};
    // Used with regex_match, so the whole folder name must fit: x86_64-linux passes for FMI 3,
    // while the FMI 2 name linux64 does not.
    static const std::regex fmi3(R"((x86|x86_64|aarch32|aarch64|ppc32|ppc64)-(linux|windows|darwin))");
    return fmiVersion == 2 ? fmi2.contains(name) : std::regex_match(name, fmi3);
}

}  // namespace

std::vector<std::string> BinaryViolations(const std::string& folder, int fmiVersion, const std::vector<std::string>& modelIdentifiers) {
    std::vector<std::string> errors;
    const fs::path root(folder);
    // The shell prints the tool's location if it finds it and nothing otherwise, so an empty
    // objdump stands for "cannot read Windows files" from here on.
    const std::string objdump = Output("command -v x86_64-w64-mingw32-objdump").empty() ? "" : "x86_64-w64-mingw32-objdump";
    // Adds a message to errors for each import that is not a system library, and returns the
    // exports so that the caller can judge them without running the tools again.
    const auto checkImports = [&](const fs::path& file) {
        std::set<std::string> imports, exports;
        const bool windows = file.extension() == ".dll" || file.extension() == ".exe";
        // Returns an empty set without a message; the loop over binaries/ has to skip such files
        // itself before it looks at the exports.
        if (windows && objdump.empty()) return exports;
        if (windows) {
            ReadPe(objdump, file, imports, exports);
        } else {
            ReadElf(file, imports, exports);
        }
        for (const std::string& lib : imports) {
            if (!(windows ? SystemDll(lib) : SystemElfLibrary(lib))) {
                errors.push_back(fs::relative(file, root).string() + " needs " + lib + ", which a clean system lacks");
            }
        }
        return exports;
    };

    if (!fs::is_directory(root / "binaries")) errors.push_back("no binaries/ folder");
    for (const auto& platform : fs::directory_iterator(root / "binaries")) {
        const std::string name = platform.path().filename().string();
        if (!IsPlatformFolder(name, fmiVersion)) {
            errors.push_back("binaries/" + name + " is no FMI " + std::to_string(fmiVersion) + " platform");
            continue;
        }
        const std::string suffix = name.find("win") != std::string::npos ? ".dll" : name.find("darwin") != std::string::npos ? ".dylib" : ".so";
        for (const std::string& id : modelIdentifiers) {
            const fs::path binary = platform.path() / (id + suffix);
            if (!fs::exists(binary)) {
                errors.push_back("binaries/" + name + " has no " + id + suffix + " for modelIdentifier " + id);
                continue;
            }
            // Without this the empty export set of an unread DLL would be reported as every
            // function missing. The test that the file exists has already been made.
            if (suffix == ".dll" && objdump.empty()) continue;
            const std::set<std::string> exports = checkImports(binary);
            const std::string shown = "binaries/" + name + "/" + id + suffix;
            for (const std::string& function : Required(fmiVersion)) {
                if (!exports.contains(function)) errors.push_back(shown + " does not export " + function);
            }
            // With version 2 the prefix is "fmi2", so a helper symbol left visible is reported,
            // and so is an fmi3 function in an FMI 2 binary.
            const std::string prefix = "fmi" + std::to_string(fmiVersion);
            for (const std::string& symbol : exports) {
                if (!symbol.starts_with(prefix)) errors.push_back(shown + " also exports " + symbol);
            }
        }
    }
    // What the wrapper starts or loads from resources/ runs on the same
    // machine; the GSI library itself is the user's (fmu.ini names it).
    std::string library;
    // If the file is missing, cat prints nothing and library stays empty, which equals no file
    // name below, so nothing is left out of the import check.
    for (const std::string& line : Lines(Output("cat " + Quoted(root / "resources" / "gsi" / "fmu.ini") + " 2>/dev/null"))) {
        // "library = " is 10 characters long, so the rest of the line is the value; if several
        // lines match, the last one counts.
        if (line.starts_with("library = ")) library = line.substr(10);
    }
    if (fs::is_directory(root / "resources")) {
        for (const auto& entry : fs::recursive_directory_iterator(root / "resources")) {
            const std::string ext = entry.path().extension().string();
            if (entry.path().filename() == library || !entry.is_regular_file()) continue;
            // Only the messages matter here. The returned exports are ignored, because these files
            // need not offer the FMI functions.
            if (ext == ".so" || ext == ".dll" || ext == ".exe") checkImports(entry.path());
        }
    }
    return errors;
}

}  // namespace kvo::conformance
