// gsi-host fmu end to end: the FMUs it writes validate against the FMI
// schemas, and our importer (importer/) runs them, Model Exchange with
// event iteration and Co-Simulation with a fixed step, to the results of
// gsi-host simulate on the same library.
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

#include "binary_rules.h"
#include "description_rules.h"
#include "fmu_archive.h"
#include "fmu_instance.h"
#include "model_description.h"
#include "recorder.h"
#include "simulation.h"

extern char** environ;

namespace kvo::importer {
namespace {

namespace fs = std::filesystem;

struct ProgramRun {
    int exitCode = -1;
    std::string err;
};

std::string ReadFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Runs a program with its standard output and error into files of dir.
ProgramRun Execute(const std::vector<std::string>& args, const fs::path& dir) {
    std::vector<char*> argv;
    argv.reserve(args.size() + 1);
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    const std::string out = (dir / "run.out").string(), err = (dir / "run.err").string();
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    pid_t pid = 0;
    ProgramRun run;
    if (posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ) == 0) {
        int status = 0;
        waitpid(pid, &status, 0);
        run.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    posix_spawn_file_actions_destroy(&actions);
    run.err = ReadFile(err);
    return run;
}

// The table of a gsi-host simulate run or a cross-check reference, by column.
struct Table {
    std::vector<std::string> columns;
    std::vector<std::vector<double>> rows;
    std::size_t Column(const std::string& name) const {
        const auto at = std::find(columns.begin(), columns.end(), name);
        EXPECT_NE(at, columns.end()) << "no column " << name;
        return static_cast<std::size_t>(at - columns.begin());
    }
};

Table ReadTable(const fs::path& path) {
    Table t;
    std::istringstream in(ReadFile(path));
    std::string line;
    std::getline(in, line);
    std::stringstream header(line);
    for (std::string cell; std::getline(header, cell, ',');) {
        t.columns.push_back(cell.size() >= 2 && cell.front() == '"' ? cell.substr(1, cell.size() - 2) : cell);
    }
    while (std::getline(in, line)) {
        std::vector<double> row;
        std::stringstream cells(line);
        for (std::string cell; std::getline(cells, cell, ',');) row.push_back(std::strtod(cell.c_str(), nullptr));
        t.rows.push_back(row);
    }
    return t;
}

bool SameTime(double a, double b) { return std::fabs(a - b) <= 1e-12 * std::max(1.0, std::fabs(a)); }

// Every row of the reference against the importer's row at its time: within
// 1e-4 of the output's range. Returns the number of rows compared.
std::size_t ExpectAgreement(const Table& reference, const Results& results) {
    std::size_t compared = 0;
    for (std::size_t j = 0; j < results.names.size(); ++j) {
        const std::size_t c = reference.Column(results.names[j]);
        double lo = std::numeric_limits<double>::infinity(), hi = -lo;
        for (const auto& row : reference.rows) {
            lo = std::min(lo, row[c]);
            hi = std::max(hi, row[c]);
        }
        const double band = 1e-4 * std::max(hi - lo, 1e-12);
        std::size_t k = 0;
        for (const auto& row : reference.rows) {
            while (k + 1 < results.rows.size() && results.rows[k].t < row[0] && !SameTime(results.rows[k].t, row[0])) ++k;
            // The importer's last row at that time (after an event's update).
            std::size_t at = k;
            while (at + 1 < results.rows.size() && SameTime(results.rows[at + 1].t, row[0])) ++at;
            if (!SameTime(results.rows[at].t, row[0])) {
                ADD_FAILURE() << "the importer has no row at t = " << row[0];
                return compared;
            }
            EXPECT_NEAR(results.rows[at].values[j], row[c], band) << results.names[j] << " at t = " << row[0];
            ++compared;
        }
    }
    return compared;
}

std::vector<double> EventTimes(const Results& results) {
    std::vector<double> out;
    for (const ResultRow& row : results.rows) {
        if (row.event) out.push_back(row.t);
    }
    return out;
}

std::vector<double> EventTimes(const Table& simulate) {
    std::vector<double> out;
    const std::size_t c = simulate.Column("event");
    for (const auto& row : simulate.rows) {
        if (row[c] != 0.0) out.push_back(row[0]);
    }
    return out;
}

// The Windows wrappers, where the win32 and win64 builds beside this one made them.
bool HaveWindowsWrappers(int fmi) {
    const fs::path builds = fs::path(KVO_GSI_HOST).parent_path().parent_path().parent_path();
    const std::string name = "gsi_fmi" + std::to_string(fmi) + ".dll";
    return fs::exists(builds / "win32" / "fmu" / name) && fs::exists(builds / "win64" / "fmu" / name);
}

bool HaveWrappers() {
    const fs::path host = fs::path(KVO_GSI_HOST).parent_path().parent_path();
    return fs::exists(host / "fmu" / "gsi_fmi2.so") && fs::exists(host / "fmu" / "gsi_fmi3.so");
}

// The official schemas: beside the repository, or where KVO_FMI_SCHEMAS says
// (a checkout elsewhere); empty when they or xmllint are missing.
fs::path SchemaFolder() {
    const char* given = std::getenv("KVO_FMI_SCHEMAS");
    fs::path schemas = given != nullptr && *given != '\0' ? fs::path(given) : fs::path(KVO_FMI_SCHEMAS);
    if (!fs::exists(schemas / "fmi2" / "fmi2ModelDescription.xsd") || !fs::exists(schemas / "fmi3" / "fmi3ModelDescription.xsd")) return {};
    if (!fs::exists("/usr/bin/xmllint")) return {};
    return schemas;
}

class FmuTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!HaveWrappers()) GTEST_SKIP() << "the FMI wrappers (build/<preset>/fmu/gsi_fmi{2,3}.so) are not built";
        std::string pattern = (fs::temp_directory_path() / "kvo-fmu-test-XXXXXX").string();
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        dir_ = pattern;
    }
    void TearDown() override {
        std::error_code ec;
        if (!dir_.empty()) fs::remove_all(dir_, ec);
    }

    ProgramRun Host(std::vector<std::string> args) const {
        args.insert(args.begin(), KVO_GSI_HOST);
        return Execute(args, dir_);
    }
    // Exports library to NAME.fmu with the arguments; fails the test when gsi-host does.
    fs::path Export(const std::string& library, const std::string& name, const std::vector<std::string>& args) const {
        std::vector<std::string> all{"fmu", library, "-o", (dir_ / (name + ".fmu")).string()};
        all.insert(all.end(), args.begin(), args.end());
        const ProgramRun run = Host(all);
        EXPECT_EQ(run.exitCode, 0) << run.err;
        return dir_ / (name + ".fmu");
    }
    // Unpacks an FMU into a folder of its own and reads its description,
    // which must validate against the schema of its FMI version wherever the
    // schemas are at hand, and keep the rules the schema cannot express; its
    // binaries must export the version's functions and import only the
    // system's libraries.
    ModelDescription Unpacked(const fs::path& fmu, fs::path& folder) const {
        folder = dir_ / (fmu.stem().string() + ".d");
        Unpack(fmu.string(), folder.string());
        const fs::path description = folder / "modelDescription.xml";
        ModelDescription md = ReadModelDescription(description.string());
        if (const fs::path schemas = SchemaFolder(); !schemas.empty()) {
            const fs::path xsd = schemas / (md.fmiVersion == 2 ? "fmi2/fmi2ModelDescription.xsd" : "fmi3/fmi3ModelDescription.xsd");
            const ProgramRun run = Execute({"/usr/bin/xmllint", "--noout", "--schema", xsd.string(), description.string()}, dir_);
            EXPECT_EQ(run.exitCode, 0) << fmu.filename() << ": " << run.err;
        }
        for (const std::string& rule : conformance::DescriptionViolations(description.string())) ADD_FAILURE() << fmu.filename() << ": " << rule;
        std::vector<std::string> ids;
        for (const std::string& id : {md.modelExchangeId, md.coSimulationId}) {
            if (!id.empty() && std::find(ids.begin(), ids.end(), id) == ids.end()) ids.push_back(id);
        }
        for (const std::string& rule : conformance::BinaryViolations(folder.string(), md.fmiVersion, ids)) ADD_FAILURE() << fmu.filename() << ": " << rule;
        return md;
    }

    fs::path dir_;
};

// The project's library and the two-state fixture (an independent library:
// two states, two outputs, events every 0.01 s), in both FMI versions and
// both interfaces.
struct Scenario {
    const char* name;
    const char* library;
    int fmi;
    Kind kind;
    std::vector<std::string> inputs;  // for the cross-check reference and gsi-host simulate
};

void PrintTo(const Scenario& s, std::ostream* os) { *os << s.name; }

// The 32-bit DLL, where the stage names it (KVO_FMU_DLL): its FMU carries
// every platform, and this importer runs the Linux one, which reaches the
// DLL through the bridge's server under Wine.
constexpr const char* kDll = "DLL";

const Scenario kScenarios[] = {
    {"dll_fmi3_me", kDll, 3, Kind::kModelExchange, {"1=step:0.01:0:1", "3=step:0.1:0:100"}},
    {"dll_fmi2_cs", kDll, 2, Kind::kCoSimulation, {"1=step:0.01:0:1", "3=step:0.1:0:100"}},
    {"controller_fmi3_me", KVO_GSI_LIBRARY, 3, Kind::kModelExchange, {"1=step:0.01:0:1", "3=step:0.1:0:100"}},
    {"controller_fmi3_cs", KVO_GSI_LIBRARY, 3, Kind::kCoSimulation, {"1=step:0.01:0:1", "3=step:0.1:0:100"}},
    {"controller_fmi2_me", KVO_GSI_LIBRARY, 2, Kind::kModelExchange, {"1=step:0.01:0:1", "3=ramp:0.1:0.2:0:100"}},
    {"controller_fmi2_cs", KVO_GSI_LIBRARY, 2, Kind::kCoSimulation, {"1=step:0.01:0:1", "3=step:0.1:0:100"}},
    {"two_states_fmi3_me", KVO_FIXTURE_TWO_STATES, 3, Kind::kModelExchange, {"0=step:0.02:0:1"}},
    {"two_states_fmi2_cs", KVO_FIXTURE_TWO_STATES, 2, Kind::kCoSimulation, {"0=step:0.02:0:1"}},
};

class Agreement : public FmuTest, public ::testing::WithParamInterface<Scenario> {};

TEST_P(Agreement, ImporterResultsMatchGsiHostSimulate) {
    Scenario s = GetParam();
    if (s.library == kDll) {
        s.library = std::getenv("KVO_FMU_DLL");
        if (s.library == nullptr || *s.library == '\0') GTEST_SKIP() << "KVO_FMU_DLL names no DLL (the fmu stage sets it)";
    }
    const std::string stop = "0.25", step = "0.00025";
    std::vector<std::string> args{"--fmi", std::to_string(s.fmi), "--model-identifier", "model", "--stop-time", stop, "--step", step,
                                  "--cross-check", (dir_ / "xc").string()};
    for (const std::string& i : s.inputs) args.insert(args.end(), {"--input", i});
    const bool dll = std::string(s.library).ends_with(".dll");
    const bool allPlatforms = !dll || HaveWindowsWrappers(s.fmi);
    if (!allPlatforms) args.insert(args.end(), {"--platform", "x86_64-linux"});
    const fs::path fmu = Export(s.library, "model", args);
    fs::path folder;
    const ModelDescription md = Unpacked(fmu, folder);

    const fs::path xc = dir_ / "xc" / "fmus" / (std::to_string(s.fmi) + ".0") / (s.kind == Kind::kModelExchange ? "me" : "cs") /
                        "linux64" / "gsi-host";
    ASSERT_TRUE(fs::is_directory(xc));
    const fs::path model = fs::directory_iterator(xc)->path() / "model";
    for (const char* file : {"model.fmu", "model_ref.csv", "model_ref.opt", "model_in.csv", "README.md"}) {
        EXPECT_TRUE(fs::exists(model / file)) << file;
    }
    EXPECT_EQ(ReadFile(model / "model.fmu"), ReadFile(fmu));
    if (dll) {
        // Every platform that can run a 32-bit DLL, where the Windows wrappers are built.
        struct Binary {
            const char* fmi2;
            const char* fmi3;
            const char* file;
        };
        for (const Binary& b : {Binary{"linux64", "x86_64-linux", "model.so"}, Binary{"win32", "x86-windows", "model.dll"},
                                Binary{"win64", "x86_64-windows", "model.dll"}}) {
            if (!allPlatforms && b.file != std::string("model.so")) continue;
            EXPECT_TRUE(fs::exists(folder / "binaries" / (s.fmi == 2 ? b.fmi2 : b.fmi3) / b.file)) << b.fmi3;
        }
        EXPECT_NE(ReadFile(folder / "documentation" / "externalDependencies.txt").find("Wine"), std::string::npos);
        EXPECT_TRUE(fs::exists(folder / "resources" / "gsi" / "gsi-bridge-server.exe"));
    }

    RunSettings settings;
    settings.stopTime = 0.25;
    settings.step = 0.00025;
    settings.tolerance = 1e-6;
    settings.inputs = InputTable::Read((model / "model_in.csv").string());
    auto instance = Instance::Create(folder.string(), md, s.kind, "instance");
    const Results results = s.kind == Kind::kModelExchange ? SimulateModelExchange(*instance, md, settings)
                                                           : SimulateCoSimulation(*instance, md, settings);
    EXPECT_FALSE(results.terminated) << instance->LogText();
    EXPECT_GT(ExpectAgreement(ReadTable(model / "model_ref.csv"), results), 900u);

    if (s.kind == Kind::kModelExchange) {
        // Events at the times gsi-host simulate stops at.
        std::vector<std::string> sim{"simulate", s.library, "--stop-time", stop, "--interval", step, "--quiet", "-o", (dir_ / "sim.csv").string()};
        for (const std::string& i : s.inputs) sim.insert(sim.end(), {"--input", i});
        ASSERT_EQ(Host(sim).exitCode, 0);
        const std::vector<double> expected = EventTimes(ReadTable(dir_ / "sim.csv")), got = EventTimes(results);
        ASSERT_EQ(got.size(), expected.size());
        for (std::size_t i = 0; i < got.size(); ++i) EXPECT_TRUE(SameTime(got[i], expected[i])) << got[i] << " vs " << expected[i];
    }
}

INSTANTIATE_TEST_SUITE_P(Fmu, Agreement, ::testing::ValuesIn(kScenarios),
                         [](const ::testing::TestParamInfo<Scenario>& p) { return std::string(p.param.name); });

// A path as Wine's programs see it (drive Z: is the root).
std::string WinePath(const fs::path& path, bool uriSlashes = false) {
    std::string out = "Z:" + fs::absolute(path).string();
    if (!uriSlashes) std::replace(out.begin(), out.end(), '/', '\\');
    return out;
}

Results ReadResults(const fs::path& csv, const std::vector<std::string>& names) {
    const Table t = ReadTable(csv);
    Results r;
    r.names = names;
    for (const auto& row : t.rows) r.rows.push_back({row[0], row[1] != 0.0, std::vector<double>(row.begin() + 2, row.end())});
    return r;
}

// The DLL's FMU on both Windows platforms: the 32-bit binary loads the DLL
// itself, the 64-bit one reaches it through the bridge's 32-bit server; the
// Windows importer (windows/) runs each under Wine, Model Exchange and
// Co-Simulation, against the cross-check reference.
TEST_F(FmuTest, WindowsBinariesOfTheDllRunUnderWine) {
    const char* dll = std::getenv("KVO_FMU_DLL");
    if (dll == nullptr || *dll == '\0') GTEST_SKIP() << "KVO_FMU_DLL names no DLL (the fmu stage sets it)";
    const fs::path builds = fs::path(KVO_GSI_HOST).parent_path().parent_path().parent_path();
    const fs::path runner32 = builds / "win32" / "tests" / "fmu" / "kvo_fmu_run_windows.exe";
    const fs::path runner64 = builds / "win64" / "tests" / "fmu" / "kvo_fmu_run_windows.exe";
    if (!fs::exists(runner32) || !fs::exists(runner64)) GTEST_SKIP() << "the Windows importer is not built (win32 and win64 presets)";
    for (const int fmi : {2, 3}) {
        SCOPED_TRACE("FMI " + std::to_string(fmi));
        if (!HaveWindowsWrappers(fmi)) GTEST_SKIP() << "the Windows wrappers are not built (CVODE for mingw: scripts/sundials-build.sh)";
        const std::string name = "win" + std::to_string(fmi);
        const fs::path xc = dir_ / ("xc" + std::to_string(fmi));
        fs::path folder;
        // The reference's rows at the importer's step (the runner's exponential Euler is stable at any step).
        const ModelDescription md = Unpacked(Export(dll, name, {"--fmi", std::to_string(fmi), "--model-identifier", "model", "--step", "0.00025",
                                                                "--cross-check", xc.string(), "--input", "1=step:0.01:0:1", "--input",
                                                                "3=step:0.1:0:100"}),
                                             folder);
        const fs::path reference = fs::directory_iterator(xc / "fmus" / (std::to_string(fmi) + ".0") / "cs" / "win32" / "gsi-host")->path() / "model";
        std::string inputs, outputs;
        std::vector<std::string> names;
        for (const Variable* v : md.WithCausality("input")) inputs += (inputs.empty() ? "" : ",") + std::to_string(v->valueReference);
        for (const Variable* v : md.WithCausality("output")) {
            outputs += (outputs.empty() ? "" : ",") + std::to_string(v->valueReference);
            names.push_back(v->name);
        }
        struct Target {
            fs::path runner;
            const char* platform;
        };
        for (const Target& target : {Target{runner32, fmi == 2 ? "win32" : "x86-windows"}, Target{runner64, fmi == 2 ? "win64" : "x86_64-windows"}}) {
            SCOPED_TRACE(target.platform);
            const fs::path me = dir_ / (name + target.platform + "-me.csv"), cs = dir_ / (name + target.platform + "-cs.csv");
            const std::string resources = fmi == 2 ? WinePath(folder / "resources", true) : WinePath(folder / "resources") + "\\";
            const ProgramRun run = Execute({"/usr/bin/wine", target.runner.string(), std::to_string(fmi),
                                            WinePath(folder / "binaries" / target.platform / "model.dll"), resources, md.token, inputs, outputs,
                                            WinePath(reference / "model_in.csv"), "0.25", "0.00025", std::to_string(md.States().size()),
                                            WinePath(me), WinePath(cs)},
                                           dir_);
            ASSERT_EQ(run.exitCode, 0) << run.err;
            const Table expected = ReadTable(reference / "model_ref.csv");
            EXPECT_GT(ExpectAgreement(expected, ReadResults(me, names)), 900u) << "Model Exchange";
            EXPECT_GT(ExpectAgreement(expected, ReadResults(cs, names)), 900u) << "Co-Simulation";
        }
    }
}

// Every description the exporter writes validates against the official schema of its version.
TEST_F(FmuTest, ModelDescriptionsValidateAgainstTheSchemas) {
    if (SchemaFolder().empty()) GTEST_SKIP() << "the FMI schemas are not at " << KVO_FMI_SCHEMAS << " (or xmllint is missing)";
    struct Case {
        const char* library;
        std::vector<std::string> args;
    };
    const Case cases[] = {
        {KVO_GSI_LIBRARY, {"--fmi", "3"}},
        {KVO_GSI_LIBRARY, {"--fmi", "2"}},
        {KVO_GSI_LIBRARY, {"--fmi", "3", "--interface", "me", "--param", "k_stiffness=-4"}},
        {KVO_GSI_LIBRARY, {"--fmi", "2", "--interface", "cs", "--stop-time", "2", "--step", "0.01"}},
        {KVO_FIXTURE_TWO_STATES, {"--fmi", "3"}},
        {KVO_FIXTURE_TWO_STATES, {"--fmi", "2"}},
    };
    int n = 0;
    for (const Case& c : cases) {
        fs::path folder;
        // Unpacked validates each description against its version's schema.
        Unpacked(Export(c.library, "m" + std::to_string(n++), c.args), folder);
    }
}

// A resource location as an importer may spell it.
enum class Location { kUri, kUriShort, kPath, kPathNoSlash };

std::string PercentEncoded(const std::string& path) {
    std::string out;
    for (const unsigned char c : path) {
        if (std::isalnum(c) != 0 || std::strchr("/-._~", c) != nullptr) {
            out += static_cast<char>(c);
        } else {
            char hex[4];
            std::snprintf(hex, sizeof hex, "%%%02X", c);
            out += hex;
        }
    }
    return out;
}

std::string ResourceLocation(const fs::path& folder, Location how) {
    std::string resources = fs::absolute(folder / "resources").string();
    switch (how) {
        case Location::kUri: return "file://" + PercentEncoded(resources) + "/";
        case Location::kUriShort: return "file:" + PercentEncoded(resources);
        case Location::kPath: return resources + "/";
        case Location::kPathNoSlash: return resources;
    }
    return resources;
}

// The importer's rows against the reference's last row at the same time
// (after an event's update), within 1e-4 of each output's range; rows at
// times the reference lacks are skipped. Returns the rows compared.
std::size_t ExpectAgreementAtResultRows(const Table& reference, const Results& results) {
    std::size_t compared = 0;
    for (std::size_t j = 0; j < results.names.size(); ++j) {
        const std::size_t c = reference.Column(results.names[j]);
        double lo = std::numeric_limits<double>::infinity(), hi = -lo;
        for (const auto& row : reference.rows) {
            lo = std::min(lo, row[c]);
            hi = std::max(hi, row[c]);
        }
        for (const ResultRow& r : results.rows) {
            const std::vector<double>* match = nullptr;
            for (const auto& row : reference.rows) {
                if (SameTime(row[0], r.t)) match = &row;
            }
            if (match == nullptr) continue;
            EXPECT_NEAR(r.values[j], (*match)[c], 1e-4 * std::max(hi - lo, 1e-12)) << results.names[j] << " at t = " << r.t;
            ++compared;
        }
    }
    return compared;
}

// How common importers drive an FMU, one row per importer's habits: no
// logger, logging off, the resource location as a percent-encoded URI
// (with a trailing slash, or file:/ with none) or a plain path (with or
// without one) in a folder whose name holds a space; Co-Simulation steps of
// any size, ending on events, just before and just after them, a step over
// many events, and a run that stops before the first event. Every run goes
// twice with a reset between, to the same results that agree with gsi-host
// simulate; then the instance is initialised once more and freed without
// being terminated.
TEST_F(FmuTest, CommonImporterCallSequences) {
    struct Sequence {
        const char* name;
        int fmi;
        Kind kind;
        bool logger, loggingOn;
        Location location;
        double stop;
        std::vector<double> times;  // Co-Simulation's communication points
    };
    const std::vector<double> anySteps{0.0013, 0.005, 0.0099999, 0.01, 0.01000001, 0.0185, 0.04, 0.1, 0.25};
    const Sequence sequences[] = {
        {"fmi2 ME, no logger, logging off, URI with a slash", 2, Kind::kModelExchange, false, false, Location::kUri, 0.25, {}},
        {"fmi2 CS, logging off, file:/ URI, steps of any size", 2, Kind::kCoSimulation, true, false, Location::kUriShort, 0.25, anySteps},
        {"fmi2 CS, stop before the first event", 2, Kind::kCoSimulation, true, true, Location::kUri, 0.004, {0.001, 0.004}},
        {"fmi3 ME, no logger, logging off, path with a slash", 3, Kind::kModelExchange, false, false, Location::kPath, 0.25, {}},
        {"fmi3 CS, no logger, path without a slash, steps of any size", 3, Kind::kCoSimulation, false, true, Location::kPathNoSlash, 0.25,
         anySteps},
        {"fmi3 CS, stop before the first event", 3, Kind::kCoSimulation, true, true, Location::kPath, 0.004, {0.001, 0.004}},
    };
    struct Export {
        fs::path folder;
        ModelDescription md;
        Table reference;
        InputTable inputs;
    };
    std::vector<Export> exports;
    for (const int fmi : {2, 3}) {
        const fs::path xc = dir_ / ("xc" + std::to_string(fmi));
        Export e;
        e.md = Unpacked(this->Export(KVO_GSI_LIBRARY, "call sequences " + std::to_string(fmi),
                                     {"--fmi", std::to_string(fmi), "--model-identifier", "model", "--step", "0.0001", "--cross-check",
                                      xc.string(), "--input", "1=const:1"}),
                        e.folder);
        const fs::path model = fs::directory_iterator(xc / "fmus" / (std::to_string(fmi) + ".0") / "cs" / "linux64" / "gsi-host")->path() / "model";
        e.reference = ReadTable(model / "model_ref.csv");
        e.inputs = InputTable::Read((model / "model_in.csv").string());
        exports.push_back(std::move(e));
    }
    // The version texts importers check before anything else.
    for (const Export& e : exports) {
        const fs::path binary = e.folder / "binaries" / ThisPlatform(e.md.fmiVersion) / "model.so";
        void* library = dlopen(binary.c_str(), RTLD_NOW | RTLD_LOCAL);
        ASSERT_NE(library, nullptr) << dlerror();
        using Text = const char* (*)();
        const auto text = [&](const char* name) {
            void* f = dlsym(library, name);
            return f == nullptr ? std::string("(missing)") : std::string(reinterpret_cast<Text>(f)());  // NOLINT: dlsym gives untyped addresses
        };
        if (e.md.fmiVersion == 2) {
            EXPECT_EQ(text("fmi2GetVersion"), "2.0");
            EXPECT_EQ(text("fmi2GetTypesPlatform"), "default");
        } else {
            EXPECT_EQ(text("fmi3GetVersion"), "3.0");
        }
        dlclose(library);
    }
    for (const Sequence& q : sequences) {
        SCOPED_TRACE(q.name);
        const Export& e = exports[q.fmi == 2 ? 0 : 1];
        InstanceOptions options;
        options.logger = q.logger;
        options.loggingOn = q.loggingOn;
        options.resourceLocation = ResourceLocation(e.folder, q.location);
        RunSettings settings;
        settings.stopTime = q.stop;
        settings.step = 0.0005;
        settings.tolerance = 1e-6;
        settings.inputs = e.inputs;
        settings.communicationTimes = q.times;
        std::unique_ptr<Instance> instance;
        ASSERT_NO_THROW(instance = Instance::Create(e.folder.string(), e.md, q.kind, "importer", "", options));
        const auto run = [&] {
            return q.kind == Kind::kModelExchange ? SimulateModelExchange(*instance, e.md, settings) : SimulateCoSimulation(*instance, e.md, settings);
        };
        Results first, second;
        ASSERT_NO_THROW(first = run()) << instance->LogText();
        EXPECT_FALSE(first.terminated);
        EXPECT_EQ(first.endTime, q.stop);
        EXPECT_GE(ExpectAgreementAtResultRows(e.reference, first), q.times.empty() ? 400u : q.times.size() - 1);
        // Every variable can be read once terminated.
        std::vector<unsigned> all;
        for (const Variable& v : e.md.variables) all.push_back(v.valueReference);
        std::vector<double> values;
        EXPECT_EQ(instance->GetReals(all, values), kOK) << instance->LogText();
        ASSERT_EQ(instance->Reset(), kOK) << instance->LogText();
        ASSERT_NO_THROW(second = run()) << instance->LogText();
        ASSERT_EQ(first.rows.size(), second.rows.size());
        for (std::size_t i = 0; i < first.rows.size(); ++i) {
            EXPECT_EQ(first.rows[i].t, second.rows[i].t);
            EXPECT_EQ(first.rows[i].values, second.rows[i].values) << "at t = " << first.rows[i].t;
        }
        ASSERT_EQ(instance->Reset(), kOK);
        EXPECT_LE(instance->EnterInitialization(1e-6, 0.0, q.stop), kWarning);
        EXPECT_LE(instance->ExitInitialization(), kWarning);
        instance.reset();  // freed in a running state
    }
}

// The rules beyond the schema catch what a strict importer rejects: each
// edit of an exported description breaks one rule and is named.
TEST_F(FmuTest, DescriptionRulesCatchWhatTheSchemaCannot) {
    struct Case {
        int fmi;
        const char* from;
        const char* to;
        const char* violation;
    };
    const Case cases[] = {
        {2, "initial=\"calculated\">\n      <Real/>", "initial=\"calculated\">\n      <Real start=\"1\"/>", "start value is not allowed"},
        {2, "initial=\"exact\">\n      <Real start=\"-0.033\"/>", "initial=\"exact\">\n      <Real/>", "start value is required"},
        {2, "causality=\"input\" variability=\"continuous\"", "causality=\"input\" variability=\"tunable\"", "cannot have variability"},
        {2, "causality=\"parameter\" variability=\"tunable\" initial=\"exact\"", "causality=\"parameter\" variability=\"tunable\" initial=\"calculated\"", "is not allowed for parameter"},
        {2, "      <Unknown index=\"5\"/>\n", "", "initial unknowns are"},
        {2, "      <Unknown index=\"7\"/>\n    </InitialUnknowns>", "      <Unknown index=\"6\"/>\n      <Unknown index=\"7\"/>\n    </InitialUnknowns>", "initial unknowns are"},
        {2, "<Unknown index=\"7\" dependencies=\"2 4 6\"/>", "<Unknown index=\"7\" dependencies=\"2 4 6\" dependenciesKind=\"dependent\"/>", "differ in length"},
        {2, "<Unknown index=\"5\" dependencies=\"6\"/>", "<Unknown index=\"5\" dependencies=\"8\"/>", "which is no known"},
        {2, "<Real derivative=\"6\"/>", "<Real derivative=\"1\"/>", "cannot be a continuous state"},
        {2, "<Real start=\"-8\"/>", "<Real declaredType=\"Stiffness\" start=\"-8\"/>", "is not defined"},
        {2, "guid=\"{", "guid=\"{x", "not a GUID"},
        {2, "modelIdentifier=\"kvo_controller\" canBeInstantiatedOnlyOncePerProcess=\"false\" canNotUseMemoryManagementFunctions=\"true\" canGetAndSetFMUstate=\"true\" canSerializeFMUstate=\"true\" providesDirectionalDerivative=\"true\" completedIntegratorStepNotNeeded",
         "modelIdentifier=\"kvo-controller\" canBeInstantiatedOnlyOncePerProcess=\"false\" canNotUseMemoryManagementFunctions=\"true\" canGetAndSetFMUstate=\"true\" canSerializeFMUstate=\"true\" providesDirectionalDerivative=\"true\" completedIntegratorStepNotNeeded", "not a C identifier"},
        {2, "stopTime=\"0.25\"", "stopTime=\"0\"", "stopTime is not after startTime"},
        {3, "    <Float64 name=\"time\" valueReference=\"0\" causality=\"independent\" variability=\"continuous\"/>\n", "", "no independent variable"},
        {3, "name=\"u1\" valueReference=\"2\"", "name=\"u1\" valueReference=\"1\"", "repeats value reference"},
        {3, "derivative=\"6\"", "derivative=\"0\"", "not a continuous Real other than the independent"},
        {3, "    <InitialUnknown valueReference=\"7\"/>\n", "", "initial unknowns are"},
        {3, "    <Output valueReference=\"5\" dependencies=\"6\"/>\n", "", "outputs are not exactly"},
        {3, "name=\"time\" valueReference=\"0\" causality=\"independent\" variability=\"continuous\"/>",
         "name=\"time\" valueReference=\"0\" causality=\"independent\" variability=\"continuous\" start=\"0\"/>", "start value is not allowed"},
    };
    fs::path folder2, folder3;
    Unpacked(Export(KVO_GSI_LIBRARY, "rules2", {"--fmi", "2"}), folder2);
    Unpacked(Export(KVO_GSI_LIBRARY, "rules3", {"--fmi", "3"}), folder3);
    const std::string original2 = ReadFile(folder2 / "modelDescription.xml"), original3 = ReadFile(folder3 / "modelDescription.xml");
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string("FMI ") + std::to_string(c.fmi) + ": " + c.to);
        std::string text = c.fmi == 2 ? original2 : original3;
        const std::size_t at = text.find(c.from);
        ASSERT_NE(at, std::string::npos) << c.from;
        text.replace(at, std::string(c.from).size(), c.to);
        const fs::path edited = dir_ / "edited.xml";
        std::ofstream(edited, std::ios::binary) << text;
        const std::vector<std::string> found = conformance::DescriptionViolations(edited.string());
        std::string all;
        for (const std::string& f : found) all += f + "\n";
        EXPECT_NE(all.find(c.violation), std::string::npos) << all;
    }
}

// The token follows the library and the description: the same export gives
// the same FMU, another start value or library another token.
TEST_F(FmuTest, TokenChangesWithTheLibraryAndTheDescription) {
    fs::path a, b, c, d;
    const std::string t1 = Unpacked(Export(KVO_GSI_LIBRARY, "a", {}), a).token;
    const std::string t2 = Unpacked(Export(KVO_GSI_LIBRARY, "b", {}), b).token;
    const std::string t3 = Unpacked(Export(KVO_GSI_LIBRARY, "c", {"--param", "k_stiffness=-4"}), c).token;
    const std::string t4 = Unpacked(Export(KVO_FIXTURE_TWO_STATES, "d", {"--model-identifier", "kvo_controller"}), d).token;
    EXPECT_EQ(ReadFile(dir_ / "a.fmu"), ReadFile(dir_ / "b.fmu"));
    EXPECT_EQ(t1, t2);
    EXPECT_NE(t1, t3);
    EXPECT_NE(t1, t4);
    EXPECT_NE(ReadFile(c / "resources" / "gsi" / "fmu.ini").find("start.k_stiffness = -4"), std::string::npos);
}

// What cannot become an FMU is refused with the cause, and nothing is written.
TEST_F(FmuTest, RefusalsNameTheCause) {
    struct Case {
        std::vector<std::string> args;
        int exitCode;
        const char* message;
    };
    const std::string out = (dir_ / "refused.fmu").string();
    // Library files under names no FMU can carry to every platform.
    std::vector<std::string> badNames;
    for (const char* name : {"my\\lib.so", "aux.so", "Fmu.Ini", "lib?.so"}) {
        badNames.push_back((dir_ / name).string());
        fs::copy_file(KVO_GSI_LIBRARY, badNames.back());
    }
    const Case cases[] = {
        {{"fmu", KVO_FIXTURE_NO_PARTIALS, "-o", out}, 3, "GSI_GetPartials"},
        {{"fmu", KVO_GSI_LIBRARY, "-o", out, "--platform", "win32"}, 2, "cannot run there"},
        {{"fmu", KVO_GSI_LIBRARY, "-o", out, "--platform", "mars64"}, 2, "unknown platform"},
        {{"fmu", KVO_GSI_LIBRARY, "-o", out, "--model-identifier", "9lives"}, 2, "C identifier"},
        {{"fmu", KVO_GSI_LIBRARY, "-o", out, "--model-identifier", "Con"}, 2, "reserves it for a device"},
        {{"fmu", KVO_GSI_LIBRARY, "-o", out, "--model-identifier", std::string(100000, 'm')}, 2, "the most is 64"},
        {{"fmu", badNames[0], "-o", out}, 3, "holds one of / \\"},
        {{"fmu", badNames[1], "-o", out}, 3, "reserves it for a device"},
        {{"fmu", badNames[2], "-o", out}, 3, "fmu.ini in any case"},
        {{"fmu", badNames[3], "-o", out}, 3, "rename it"},
        // The reference's limit while the run goes: it stops within a second, not after 2e7 events.
        {{"fmu", KVO_GSI_LIBRARY, "-o", out, "--stop-time", "1e5", "--step", "100", "--cross-check", (dir_ / "xc").string()}, 2, "over the 1 MB"},
        {{"fmu", KVO_GSI_LIBRARY, "-o", out, "--fmi", "1"}, 2, "--fmi"},
        {{"fmu", KVO_GSI_LIBRARY, "-o", out, "--param", "nonesuch=1"}, 2, "unknown parameter"},
        {{"fmu", KVO_GSI_LIBRARY, "-o", out, "--cross-check", (dir_ / "xc").string(), "--input", "1=sine:1:5"}, 2, "linearly"},
        {{"fmu", KVO_GSI_LIBRARY, "-o", out, "--input", "1=1"}, 2, "--cross-check"},
        {{"fmu", KVO_GSI_LIBRARY, "-o", KVO_GSI_LIBRARY}, 2, "same file"},
    };
    for (const Case& c : cases) {
        const ProgramRun run = Host(c.args);
        EXPECT_EQ(run.exitCode, c.exitCode) << c.args.back() << ": " << run.err;
        EXPECT_NE(run.err.find(c.message), std::string::npos) << run.err;
        EXPECT_FALSE(fs::exists(out));
        EXPECT_FALSE(fs::exists(dir_ / "xc"));
    }
}

// The model's stop request ends a run: ME through terminateSimulation, CS
// through the step's discard and the last successful time, the library's
// text in the log.
TEST_F(FmuTest, StopRequestEndsTheRunWithTheLibrarysText) {
    for (const int fmi : {2, 3}) {
        for (const Kind kind : {Kind::kModelExchange, Kind::kCoSimulation}) {
            SCOPED_TRACE("FMI " + std::to_string(fmi) + (kind == Kind::kModelExchange ? " ME" : " CS"));
            fs::path folder;
            const ModelDescription md = Unpacked(Export(KVO_FIXTURE_STOP, "stop" + std::to_string(fmi), {"--fmi", std::to_string(fmi)}), folder);
            auto instance = Instance::Create(folder.string(), md, kind, "stopping");
            RunSettings settings;
            settings.stopTime = 0.2;
            settings.step = 0.001;
            const Results r = kind == Kind::kModelExchange ? SimulateModelExchange(*instance, md, settings)
                                                           : SimulateCoSimulation(*instance, md, settings);
            EXPECT_TRUE(r.terminated);
            EXPECT_GE(r.rows.back().t, 0.049);
            EXPECT_LT(r.rows.back().t, 0.06);
            EXPECT_NE(instance->LogText().find("stop"), std::string::npos) << instance->LogText();
        }
    }
}

// A DLL that faults inside an export, run through the bridge: the FMU
// answers with an error naming the fault, and the importer lives on. Both
// interfaces, FMI 3.
TEST_F(FmuTest, CrashOfTheLibraryThroughTheBridgeIsAnError) {
#ifndef KVO_FMU_CRASH_DLL
    GTEST_SKIP() << "no mingw-w64 cross compiler for the faulting DLL";
#else
    if (std::getenv("KVO_FMU_DLL") == nullptr) GTEST_SKIP() << "the bridge's Wine server runs in the fmu stage (KVO_FMU_DLL)";
    fs::path folder;
    const ModelDescription md = Unpacked(Export(KVO_FMU_CRASH_DLL, "crash", {"--platform", "x86_64-linux"}), folder);
    for (const Kind kind : {Kind::kModelExchange, Kind::kCoSimulation}) {
        SCOPED_TRACE(kind == Kind::kModelExchange ? "ME" : "CS");
        auto instance = Instance::Create(folder.string(), md, kind, "crashing");
        RunSettings settings;
        settings.stopTime = 0.2;
        settings.step = 0.001;
        try {
            kind == Kind::kModelExchange ? SimulateModelExchange(*instance, md, settings) : SimulateCoSimulation(*instance, md, settings);
            ADD_FAILURE() << "the run went through a crash";
        } catch (const RunError& e) {
            EXPECT_NE(std::string(e.what()).find("GSI_GetDX"), std::string::npos) << e.what();
        }
    }
#endif
}

// Two instances in one process keep their own library state: run side by
// side, step for step, with different parameters, each matches its own
// single run.
TEST_F(FmuTest, TwoInstancesAtOnceAreIndependent) {
    for (const int fmi : {2, 3}) {
        SCOPED_TRACE("FMI " + std::to_string(fmi));
        fs::path folder;
        const ModelDescription md = Unpacked(Export(KVO_GSI_LIBRARY, "two" + std::to_string(fmi), {"--fmi", std::to_string(fmi)}), folder);
        const unsigned k = md.Find("k_stiffness")->valueReference, u1 = md.Find("u1")->valueReference, y0 = md.Find("y0")->valueReference;
        auto a = Instance::Create(folder.string(), md, Kind::kCoSimulation, "a");
        auto b = Instance::Create(folder.string(), md, Kind::kCoSimulation, "b");
        ASSERT_EQ(b->SetReals({k}, {-2.0}), kOK) << b->LogText();
        for (Instance* i : {a.get(), b.get()}) {
            ASSERT_EQ(i->EnterInitialization(1e-6, 0.0, 0.1), kOK) << i->LogText();
            ASSERT_EQ(i->SetReals({u1}, {1.0}), kOK);
            ASSERT_EQ(i->ExitInitialization(), kOK) << i->LogText();
        }
        std::vector<double> ya, yb;
        for (int n = 0; n < 100; ++n) {
            bool stop = false;
            double last = 0;
            ASSERT_EQ(a->DoStep(n * 0.001, 0.001, stop, last), kOK) << a->LogText();
            ASSERT_EQ(b->DoStep(n * 0.001, 0.001, stop, last), kOK) << b->LogText();
        }
        ASSERT_EQ(a->GetReals({y0}, ya), kOK);
        ASSERT_EQ(b->GetReals({y0}, yb), kOK);
        // The lag has settled: the output is the force k * u1.
        EXPECT_NEAR(ya[0], -8.0, 1e-6);
        EXPECT_NEAR(yb[0], -2.0, 1e-6);
    }
}

// Calls out of the FMI state machine's order are errors with a reason in
// the log, never a crash; a wrong token is refused naming both tokens.
TEST_F(FmuTest, WrongOrderCallsAndWrongTokensAreErrors) {
    for (const int fmi : {2, 3}) {
        SCOPED_TRACE("FMI " + std::to_string(fmi));
        fs::path folder;
        const ModelDescription md = Unpacked(Export(KVO_GSI_LIBRARY, "order" + std::to_string(fmi), {"--fmi", std::to_string(fmi)}), folder);
        {
            auto me = Instance::Create(folder.string(), md, Kind::kModelExchange, "me");
            std::vector<double> x(1), dx(1);
            EventUpdate update;
            bool event = false, stop = false;
            EXPECT_GE(me->EnterContinuousTimeMode(), kError);   // before initialisation
            EXPECT_GE(me->SetStates(x), kError);
            EXPECT_GE(me->GetDerivatives(dx), kError);
            EXPECT_GE(me->UpdateDiscreteStates(update), kError);
            EXPECT_GE(me->CompletedIntegratorStep(event, stop), kError);
            EXPECT_GE(me->ExitInitialization(), kError);        // not entered
            ASSERT_EQ(me->EnterInitialization(1e-6, 0.0, 1.0), kOK) << me->LogText();
            EXPECT_GE(me->EnterInitialization(1e-6, 0.0, 1.0), kError);  // twice
            ASSERT_EQ(me->ExitInitialization(), kOK) << me->LogText();
            EXPECT_FALSE(me->log().empty());
        }
        {
            auto cs = Instance::Create(folder.string(), md, Kind::kCoSimulation, "cs");
            bool stop = false;
            double last = 0;
            EXPECT_GE(cs->DoStep(0.0, 0.001, stop, last), kError);  // before initialisation
            ASSERT_EQ(cs->EnterInitialization(1e-6, 0.0, 1.0), kOK) << cs->LogText();
            ASSERT_EQ(cs->ExitInitialization(), kOK) << cs->LogText();
            EXPECT_GE(cs->DoStep(0.0, -0.001, stop, last), kError);  // a step back in time
            EXPECT_EQ(cs->DoStep(0.0, 0.001, stop, last), kOK) << cs->LogText();
            EXPECT_EQ(cs->Terminate(), kOK);
            EXPECT_GE(cs->DoStep(0.001, 0.001, stop, last), kError);  // after terminate
        }
        try {
            Instance::Create(folder.string(), md, Kind::kCoSimulation, "wrong", "{00000000-1111-2222-3333-444444444444}");
            ADD_FAILURE() << "a wrong token was accepted";
        } catch (const std::runtime_error& e) {
            const std::string text = e.what();
            EXPECT_NE(text.find("{00000000-1111-2222-3333-444444444444}"), std::string::npos) << text;
            EXPECT_NE(text.find(md.token), std::string::npos) << text;
        }
    }
}

// The default experiment of the controller (stiff: one mode at -10000 1/s)
// keeps explicit Euler bounded and close to gsi-host simulate; a step above
// its stability limit, given at export, is warned about and diverges. The
// page says why; the state's nominal is its size along the probe.
TEST_F(FmuTest, DefaultExperimentSurvivesExplicitEuler) {
    const std::vector<std::string> inputs{"1=step:0.01:0:1", "3=ramp:0.1:0.2:0:100"};
    std::vector<std::string> args{"--fmi", "3", "--interface", "me", "--model-identifier", "model", "--cross-check", (dir_ / "xc").string()};
    for (const std::string& i : inputs) args.insert(args.end(), {"--input", i});
    fs::path folder;
    const ModelDescription md = Unpacked(Export(KVO_GSI_LIBRARY, "model", args), folder);
    ASSERT_GT(md.stepSize, 0.0);
    EXPECT_LE(md.stepSize, 1e-4);  // half of explicit Euler's limit, 2/10000 s
    const std::string page = ReadFile(folder / "documentation" / "index.html");
    EXPECT_NE(page.find("The model is stiff"), std::string::npos);
    EXPECT_NE(page.find("<svg"), std::string::npos);
    const std::string description = ReadFile(folder / "modelDescription.xml");
    EXPECT_NE(description.find("nominal=\"0.0008"), std::string::npos) << "the state's size along the probe, about 8e-4";

    const fs::path model = fs::directory_iterator(dir_ / "xc" / "fmus" / "3.0" / "me" / "linux64" / "gsi-host")->path() / "model";
    RunSettings settings;
    settings.stopTime = md.stopTime;
    settings.explicitEuler = true;
    settings.inputs = InputTable::Read((model / "model_in.csv").string());
    const Table reference = ReadTable(model / "model_ref.csv");
    const std::size_t y = reference.Column("y0");
    double range = 0.0;
    for (const auto& row : reference.rows) range = std::max(range, std::fabs(row[y]));
    // Explicit Euler at a description's default step: the largest |y0| and the last row.
    const auto euler = [&](const fs::path& unpacked, const ModelDescription& unpackedMd) {
        settings.step = unpackedMd.stepSize;
        auto instance = Instance::Create(unpacked.string(), unpackedMd, Kind::kModelExchange, "euler");
        const Results results = SimulateModelExchange(*instance, unpackedMd, settings);
        double largest = 0.0;
        for (const ResultRow& r : results.rows) largest = std::max(largest, std::fabs(r.values[0]));
        return std::pair{largest, results.rows.back()};
    };
    const auto [largest, last] = euler(folder, md);
    EXPECT_LE(largest, 1.01 * range);
    EXPECT_NEAR(last.values[0], reference.rows.back()[y], 1e-2 * range) << "at t = " << last.t;

    const fs::path fast = dir_ / "fast.fmu";
    const ProgramRun run = Host({"fmu", KVO_GSI_LIBRARY, "-o", fast.string(), "--fmi", "3", "--interface", "me", "--step", "0.00025"});
    ASSERT_EQ(run.exitCode, 0) << run.err;
    EXPECT_NE(run.err.find("not below explicit Euler's stability limit 2e-04 s"), std::string::npos) << run.err;
    fs::path fastFolder;
    const ModelDescription fastMd = Unpacked(fast, fastFolder);
    EXPECT_NE(ReadFile(fastFolder / "documentation" / "index.html").find("ABOVE it"), std::string::npos);
    EXPECT_GT(euler(fastFolder, fastMd).first, 1e100 * range) << "the step the old default had diverges";
}


// The controller's description file beside the library: the FMU's variables
// carry its names, units and descriptions, with UnitDefinitions (both
// versions, checked against the schemas), the page shows them, and a
// Co-Simulation run by those names agrees with the cross-check reference.
TEST_F(FmuTest, DescriptionFileGivesTheVariablesNamesAndUnits) {
    const fs::path library = dir_ / "kvo_controller.so";
    fs::copy_file(KVO_GSI_LIBRARY, library);
    fs::copy_file(KVO_CONTROLLER_SIGNALS, dir_ / "kvo_controller.signals");
    for (const int fmi : {2, 3}) {
        SCOPED_TRACE(fmi);
        const fs::path xc = dir_ / ("xc" + std::to_string(fmi));
        fs::path folder;
        const ModelDescription md = Unpacked(Export(library.string(), "named" + std::to_string(fmi),
                                                    {"--fmi", std::to_string(fmi), "--interface", "cs", "--model-identifier", "model",
                                                     "--cross-check", xc.string(), "--input", "1=step:0.01:0:0.002"}),
                                             folder);
        for (const char* name : {"spring_deflection", "deflection_rate", "force", "lag_state", "der(lag_state)", "k_stiffness"}) {
            EXPECT_NE(md.Find(name), nullptr) << name;
        }
        const std::string description = ReadFile(folder / "modelDescription.xml");
        for (const char* text : {"<UnitDefinitions>", "<Unit name=\"N/m\">", "kg=\"1\" s=\"-2\"", "unit=\"N\"",
                                 "description=\"spring stiffness: force per metre"}) {
            EXPECT_NE(description.find(text), std::string::npos) << text;
        }
        const std::string page = ReadFile(folder / "documentation" / "index.html");
        for (const char* text : {"A spring-damper force law", "<code>spring_deflection</code>", "N.s/m", "force [N]"}) {
            EXPECT_NE(page.find(text), std::string::npos) << text;
        }
        const fs::path model = fs::directory_iterator(xc / "fmus" / (std::to_string(fmi) + ".0") / "cs" / "linux64" / "gsi-host")->path() / "model";
        RunSettings settings;
        settings.stopTime = md.stopTime;
        settings.step = md.stepSize;
        settings.inputs = InputTable::Read((model / "model_in.csv").string());
        auto instance = Instance::Create(folder.string(), md, Kind::kCoSimulation, "named");
        const Results results = SimulateCoSimulation(*instance, md, settings);
        EXPECT_GT(ExpectAgreement(ReadTable(model / "model_ref.csv"), results), 900u);
    }
}

}  // namespace
}  // namespace kvo::importer
