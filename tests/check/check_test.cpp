// The checker on the project's library, on fixture libraries with one fault
// each, on files that are no library, and its code scans on known bytes.
#include <dirent.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iterator>
#include <fstream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "binary_file.h"
#include "code_scan.h"
#include "kvo_check.h"

namespace kvo::check {
namespace {

std::set<std::string> FailedCategories(const Report& report) {
    std::set<std::string> out;
    for (const Finding& f : report.checks) {
        if (f.verdict == Verdict::kFail) out.insert(f.category);
    }
    return out;
}

std::string Failures(const Report& report) {
    std::string s;
    for (const Finding& f : report.checks) {
        if (f.verdict == Verdict::kFail) s += "  " + f.id + ": " + f.detail + "\n";
    }
    return s;
}

CheckOptions Quick() {
    CheckOptions o;
    o.quick = true;
    o.limits.callSeconds = 1.0;
    return o;
}

TEST(CheckLibrary, TheProjectLibraryPassesWithNoFailure) {
    const Report report = RunChecks(KVO_GSI_LIBRARY, CheckOptions{});
    EXPECT_FALSE(report.Failed()) << Failures(report);
    // Every category is judged.
    std::set<std::string> categories;
    for (const Finding& f : report.checks) categories.insert(f.category);
    for (const char* c : kCategories) EXPECT_EQ(categories.count(c), 1U) << c;
    // Its differences with a fixed step lose digits at large variables, and
    // more the larger they are: the warning says that this is the method's.
    const auto scaled = std::find_if(report.checks.begin(), report.checks.end(), [](const Finding& f) { return f.id == "partials.scaled_2"; });
    ASSERT_NE(scaled, report.checks.end());
    EXPECT_EQ(scaled->verdict, Verdict::kWarn);
    EXPECT_NE(scaled->detail.find("the stray grows with the variables, as rounding does in central differences with a fixed small step; "
                                  "a property of such a difference method, not a fault of the equations"),
              std::string::npos)
        << scaled->detail;
}

struct FixtureCase {
    const char* fixture;
    const char* category;  // the one category that fails; empty for none
    const char* evidence;  // a piece of the failing finding's detail
};

const FixtureCase kFixtures[] = {
    {"clean", "", ""},
    {"status_unwritten", "status", "GSI_GetDiscX(value, status) left status"},
    {"overrun", "buffers", "wrote y[1] beyond its 1 element"},
    {"input_written", "inputs", "GSI_GetDX"},
    {"text_overrun", "texts", "past its zero"},
    {"nondeterministic", "determinism", "differs between two fresh loads"},
    {"zero_dt", "events", "gave dt 0"},
    {"drift", "events", "not n x period + offset"},
    {"wrong_partials", "partials", "B(0,1) = -1"},
    {"partials_twice", "partials", "already handed out"},
    {"round_trip", "parameters", "GSI_SetParameters(count=2"},
    {"exception_code", "signals", "code 0"},
    {"leak", "memory", "leak"},
    {"hang", "hang", "GSI_GetPartials"},
    {"sizes_change", "startup", "u 3"},
    {"crash_before_start", "startup", "in GSI_GetY(t=0"},  // SIGSEGV, or a sanitizer's exit
    {"decorated", "exports", "_GSI_GetY is GSI_GetY with a leading underscore"},
    {"foreign_import", "imports", "libcheck_foreign_helper.so"},
    {"sensor_action", "signals", "\"Restart\""},
    {"name_cut", "inputs", "GSI_GetSensorAction(flag, name=\"Restart, Now!\", unused, status) changed its input name"},
    {"lowercase_ignored", "partials", "which='a', compute=0, status) handed out nothing, selector 'A' gave (-2)"},
    {"empty_status", "status", "which='E', compute=0, status): status 1, documented 0"},
    {"restart_kept", "signals", "a second GSI_GetUserAction after the acknowledgement gave 1, not 0"},
    {"second_rate_added", "events", "x 0.025 + 0.005"},
    {"two_rates", "", ""},
    {"rounding_at_load", "startup", "loading the library changed it"},
    {"call_count", "determinism", "after 500 events: GSI_GetY y="},
    {"read_past", "buffers", "GSI_GetDX(t=0, u=(0.25, 0.5), x=(0), xdot, status) read u[2], past its 2 elements"},
    {"starts_child", "", ""},
    {"no_states", "", ""},
    {"no_discrete_rate", "", ""},
    {"no_parameters", "", ""},
    {"three_rates", "", ""},
    {"dt_from_time", "", ""},
    {"no_disc_states", "", ""},
    {"last_bit_hits", "events", "1 ulp from 7 x 0.01"},
    {"short_counter", "events", "gave dt -655.35"},
    {"dx_time", "events", "the t of the last evaluation"},
    {"negative_zero", "parameters", "the values set were"},
    {"y_over_u", "determinism", "with y over u"},
    {"query_changes", "determinism", ""},
    {"thread_left", "host", "2 threads, 1 before"},
    {"env_set", "host", "FIXTURE_STARTED=1"},
    {"signal_handler", "host", "SIGINT"},
    {"cwd_file", "host", "fixture-output.txt"},
    {"x87_left", "startup", "x87 registers in use"},
    {"stays_loaded", "host", "stays mapped"},
    {"state_across_loads", "determinism", "state kept across loads"},
};

class CheckFixture : public testing::TestWithParam<FixtureCase> {};

TEST_P(CheckFixture, FindsItsOneFaultInItsCategoryAlone) {
    const FixtureCase& c = GetParam();
    const Report report = RunChecks(std::string(KVO_CHECK_FIXTURE_DIR) + "/check_fixture_" + c.fixture + ".so", Quick());
    const std::set<std::string> expected = *c.category == '\0' ? std::set<std::string>{} : std::set<std::string>{c.category};
    EXPECT_EQ(FailedCategories(report), expected) << Failures(report);
    if (*c.evidence != '\0') {
        EXPECT_NE(Failures(report).find(c.evidence), std::string::npos) << Failures(report);
    }
}

INSTANTIATE_TEST_SUITE_P(Faults, CheckFixture, testing::ValuesIn(kFixtures),
                         [](const testing::TestParamInfo<FixtureCase>& param) { return std::string(param.param.fixture); });

// Whatever the library does (crash, exit, hang, a load that fails, a process
// of its own left running out of the checker's process group, a file of its
// own), the checker leaves no file in the temporary folder and no process.
TEST(CheckLeavesNothing, WhateverTheLibraryDoes) {
    char dir[] = "/tmp/kvo_check_left_XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const char* previous = std::getenv("TMPDIR");  // NOLINT(concurrency-mt-unsafe)
    const std::string kept = previous != nullptr ? previous : "";
    // The processes the checker starts work in this folder or in folders of
    // their own below it, so a process left behind is found by its working folder.
    const std::filesystem::path home = std::filesystem::current_path();
    setenv("TMPDIR", dir, 1);  // NOLINT(concurrency-mt-unsafe)
    std::filesystem::current_path(dir);
    const auto marked = [&dir] {
        std::vector<std::string> left;
        DIR* proc = opendir("/proc");
        while (const dirent* e = proc != nullptr ? readdir(proc) : nullptr) {
            if (std::atoi(e->d_name) <= 0 || std::atoi(e->d_name) == getpid()) continue;  // NOLINT(cert-err34-c)
            std::error_code ec;
            // In the folder or below it (the check processes work in folders of their own there).
            if (std::filesystem::read_symlink(std::string("/proc/") + e->d_name + "/cwd", ec).string().rfind(dir, 0) == 0) left.emplace_back(e->d_name);
        }
        if (proc != nullptr) closedir(proc);
        return left;
    };
    const std::pair<const char*, const char*> endings[] = {
        // A sanitizer's build ends the crash with an exit of its own.
        {"crash_before_start", "startup."}, {"exit_at_start", "startup.exit"}, {"hang", "hang.partials"},
        {"unresolved", "imports.load"}, {"starts_child", ""},
    };
    for (const auto& [fixture, expected] : endings) {
        const std::string finding = expected;
        // Only the hang waits out its limit; a crash under a sanitizer takes
        // its report's time (symbolising, more than a second on a busy
        // machine) before the process ends, which must not read as a hang.
        CheckOptions options = Quick();
        if (std::string(fixture) != "hang") options.limits.callSeconds = 20.0;
        const Report report = RunChecks(std::string(KVO_CHECK_FIXTURE_DIR) + "/check_fixture_" + fixture + ".so", options);
        if (!finding.empty()) {
            EXPECT_TRUE(std::any_of(report.checks.begin(), report.checks.end(),
                                    [&](const Finding& f) { return f.id.rfind(finding, 0) == 0 && f.verdict == Verdict::kFail; }))
                << fixture << "\n" << Failures(report);
        } else {
            EXPECT_FALSE(report.Failed()) << fixture << "\n" << Failures(report);
        }
        std::vector<std::string> files;
        for (const auto& entry : std::filesystem::directory_iterator(dir)) files.push_back(entry.path().filename().string());
        EXPECT_TRUE(files.empty()) << fixture << " left " << files.size() << " files, the first " << (files.empty() ? "" : files[0]);
        EXPECT_TRUE(marked().empty()) << fixture << " left " << marked().size() << " processes";
    }
    std::filesystem::current_path(home);
    if (previous != nullptr) setenv("TMPDIR", kept.c_str(), 1);  // NOLINT(concurrency-mt-unsafe)
    else unsetenv("TMPDIR");                                     // NOLINT(concurrency-mt-unsafe)
    std::filesystem::remove_all(dir);
}

// A load that hangs is waited for once in the whole check, not once per
// group: the loads started with it end with it and no further group starts.
TEST(CheckLimits, AHungLoadIsOneFindingForTheWholeCheck) {
    CheckOptions options = Quick();
    options.limits.loadSeconds = 1.0;
    const Report report = RunChecks(std::string(KVO_CHECK_FIXTURE_DIR) + "/check_fixture_slow_load.so", options);
    EXPECT_EQ(FailedCategories(report), std::set<std::string>{"hang"}) << Failures(report);
    const auto count = [&report](const std::string& prefix, Verdict verdict) {
        return std::count_if(report.checks.begin(), report.checks.end(), [&](const Finding& f) { return f.id.rfind(prefix, 0) == 0 && f.verdict == verdict; });
    };
    EXPECT_EQ(count("hang.", Verdict::kFail), 1) << Failures(report);
    EXPECT_EQ(count("hang.load", Verdict::kFail), 1) << Failures(report);
    EXPECT_GE(count("determinism.unfinished", Verdict::kWarn), 1);
    EXPECT_NE(Failures(report).find("no further load was tried"), std::string::npos) << Failures(report);
}

#ifdef KVO_CHECK_DLL_FIXTURES
// 32-bit DLLs, judged on the file alone (the bridge left out, so that the
// static findings stand by themselves).
TEST(CheckDll, StaticFindingsOfEachVariant) {
    struct Case {
        const char* variant;
        std::set<std::string> failing;
        const char* warned;  // a check that warns; empty for none
    };
    const Case cases[] = {
        {"clean", {}, ""},
        {"stdcall", {"exports"}, ""},
        {"decorated", {"exports"}, ""},
        {"x87", {}, "arithmetic.x87"},
        {"runtime", {"imports"}, ""},
        {"clean_o0", {}, ""},
        {"formatted", {}, ""},
        {"one_stdcall", {"exports"}, ""},
    };
    CheckOptions options = Quick();
    options.useBridge = false;
    for (const Case& c : cases) {
        const Report report = RunChecks(std::string(KVO_CHECK_FIXTURE_DIR) + "/dll_" + c.variant + ".dll", options);
        EXPECT_EQ(FailedCategories(report), c.failing) << c.variant << "\n" << Failures(report);
        const bool x87Warned = std::any_of(report.checks.begin(), report.checks.end(),
                                           [](const Finding& f) { return f.id == "arithmetic.x87" && f.verdict == Verdict::kWarn; });
        EXPECT_EQ(x87Warned, std::string(c.warned) == "arithmetic.x87") << c.variant;
    }
    const Report stdcall = RunChecks(std::string(KVO_CHECK_FIXTURE_DIR) + "/dll_stdcall.dll", options);
    EXPECT_NE(Failures(stdcall).find("28 exports remove their own arguments (stdcall): GSI_GetVersionNumber returns with ret 8"), std::string::npos) << Failures(stdcall);
    const Report decorated = RunChecks(std::string(KVO_CHECK_FIXTURE_DIR) + "/dll_decorated.dll", options);
    EXPECT_NE(Failures(decorated).find("GSI_GetDX@24 is GSI_GetDX with a stdcall decoration @24"), std::string::npos) << Failures(decorated);
    // Unoptimised, its one stdcall export ends "call; nop; leave; ret 24": followed past the call.
    const Report one = RunChecks(std::string(KVO_CHECK_FIXTURE_DIR) + "/dll_one_stdcall.dll", options);
    EXPECT_NE(Failures(one).find("1 exports remove their own arguments (stdcall): GSI_GetDX returns with ret 24"), std::string::npos) << Failures(one);
    const Report runtime = RunChecks(std::string(KVO_CHECK_FIXTURE_DIR) + "/dll_runtime.dll", options);
    EXPECT_NE(Failures(runtime).find("libgcc_s_dw2-1.dll"), std::string::npos) << Failures(runtime);
}

// The same DLLs run through the bridge, where it is built with its 32-bit
// server and Wine is at hand (the bridge stage runs these): the clean one
// passes, each faulty one fails in its category alone. The writes the host's
// buffers cannot show come from the bridge's guard mode. With
// KVO_CHECK_REQUIRE_BRIDGE set (the bridge stage), not skipped.
TEST(CheckDll, DynamicChecksThroughTheBridge) {
    const bool required = std::getenv("KVO_CHECK_REQUIRE_BRIDGE") != nullptr;  // NOLINT(concurrency-mt-unsafe)
    if (!BridgeAvailable()) {
        ASSERT_FALSE(required) << "the bridge is not part of this build";
        GTEST_SKIP() << "the bridge is not part of this build";
    }
    const Report clean = RunChecks(std::string(KVO_CHECK_FIXTURE_DIR) + "/dll_clean.dll", Quick());
    for (const Finding& f : clean.checks) {
        if (f.id != "imports.load") continue;
        ASSERT_FALSE(required) << "the bridge cannot serve a DLL here: " << f.detail;
        GTEST_SKIP() << "the bridge cannot serve a DLL here: " << f.detail;
    }
    EXPECT_FALSE(clean.Failed()) << Failures(clean);
    EXPECT_TRUE(std::any_of(clean.checks.begin(), clean.checks.end(), [](const Finding& f) { return f.id == "memory.heap"; }));
    const Report unoptimised = RunChecks(std::string(KVO_CHECK_FIXTURE_DIR) + "/dll_clean_o0.dll", Quick());
    EXPECT_FALSE(unoptimised.Failed()) << Failures(unoptimised);
    // An export the scan cannot follow (a jump through a pointer) is probed in
    // the server: a cdecl body passes, a stdcall one fails before anything else runs.
    const Report indirect = RunChecks(std::string(KVO_CHECK_FIXTURE_DIR) + "/dll_indirect.dll", Quick());
    EXPECT_FALSE(indirect.Failed()) << Failures(indirect);
    const FixtureCase cases[] = {
        {"leak", "memory", "leak"},
        {"overrun", "buffers", "wrote y[1] beyond its 1 element"},
        {"input_written", "inputs", "GSI_GetDX(t=0, u=(0.25), x=(0), xdot, status) changed its input x[0] from 0 to 0.25"},
        {"text_overrun", "texts", "GSI_GetVersionNumber(version, status) wrote the text version past its zero, up to byte 8"},
        {"hidden_stdcall", "exports", "stack pointer: GSI_GetDX removed 24 bytes of its own arguments from the stack (stdcall)"},
        {"read_past", "buffers", "GSI_GetY read u[1], past its 1 element (a guard page in the bridge's server)"},
    };
    for (const FixtureCase& c : cases) {
        const Report report = RunChecks(std::string(KVO_CHECK_FIXTURE_DIR) + "/dll_" + c.fixture + ".dll", Quick());
        EXPECT_EQ(FailedCategories(report), std::set<std::string>{c.category}) << c.fixture << "\n" << Failures(report);
        EXPECT_NE(Failures(report).find(c.evidence), std::string::npos) << c.fixture << "\n" << Failures(report);
    }
}
#endif

// Files that are no library: one binary failure with a message, nothing run.
class CheckBadFile : public testing::Test {
protected:
    void SetUp() override {
        char name[] = "/tmp/kvo_check_test_XXXXXX";
        ASSERT_NE(mkdtemp(name), nullptr);
        dir_ = name;
    }
    void TearDown() override {
        for (const std::string& f : files_) std::remove(f.c_str());
        rmdir(dir_.c_str());
    }
    std::string Write(const std::string& name, const std::string& bytes) {
        std::string path = dir_ + "/" + name;
        std::ofstream(path, std::ios::binary) << bytes;
        files_.push_back(path);
        return path;
    }
    static std::string Head(std::size_t bytes) {
        std::ifstream in(KVO_GSI_LIBRARY, std::ios::binary);
        std::string s(bytes, '\0');
        in.read(s.data(), static_cast<std::streamsize>(bytes));
        return s;
    }
    std::string dir_;
    std::vector<std::string> files_;
};

TEST_F(CheckBadFile, EachIsOneBinaryFailureWithItsCause) {
    const std::pair<std::string, const char*> cases[] = {
        {Write("empty.so", ""), "empty"},
        {Write("text.so", "this is no library\n"), "neither an ELF nor a PE"},
        {Write("header.so", Head(40)), "truncated ELF header"},
        {Write("cut.so", Head(3000)), "truncated ELF file"},
        {Write("dos.dll", "MZ" + std::string(100, '\0')), "PE"},
        {dir_, "a directory"},
        {dir_ + "/missing.so", "cannot open"},
    };
    for (const auto& [path, message] : cases) {
        const Report report = RunChecks(path, Quick());
        ASSERT_EQ(report.checks.size(), 1U) << path;
        EXPECT_EQ(report.checks[0].id, "binary.format");
        EXPECT_EQ(report.checks[0].verdict, Verdict::kFail);
        EXPECT_NE(report.checks[0].detail.find(message), std::string::npos) << report.checks[0].detail;
    }
    // A position-independent program that exports the 28 names is no library either.
    const Report pie = RunChecks(std::string(KVO_CHECK_FIXTURE_DIR) + "/check_fixture_pie", Quick());
    EXPECT_EQ(FailedCategories(pie), std::set<std::string>{"binary"}) << Failures(pie);
    EXPECT_NE(Failures(pie).find("position-independent executable, not a shared object"), std::string::npos) << Failures(pie);
}

TEST(CheckReport, JsonHasTheAgreedShape) {
    Report r;
    r.library = "lib.so";
    r.Add("events.dt", Verdict::kPass, "fine");
    r.Add("buffers.guards", Verdict::kFail, "GSI_GetY wrote y[1]");
    r.Add("arithmetic.x87", Verdict::kWarn, "x87 \xff");  // not UTF-8: replaced, not thrown
    const nlohmann::json doc = nlohmann::json::parse(FormatJson(r));
    EXPECT_EQ(doc["library"], "lib.so");
    ASSERT_EQ(doc["checks"].size(), 3U);
    EXPECT_EQ(doc["checks"][1]["id"], "buffers.guards");
    EXPECT_EQ(doc["checks"][1]["category"], "buffers");
    EXPECT_EQ(doc["checks"][1]["verdict"], "fail");
    EXPECT_EQ(doc["checks"][1]["detail"], "GSI_GetY wrote y[1]");
    EXPECT_EQ(doc["summary"], (nlohmann::json{{"pass", 1}, {"warn", 1}, {"fail", 1}}));
}

// 32-bit code: how a function returns, and how it computes doubles.
TEST(CheckCodeScan, ReturnsAndArithmetic) {
    struct Case { std::vector<std::uint8_t> code; ReturnScan::Kind kind; std::uint32_t removed; };
    const Case cases[] = {
        // push ebp; mov ebp,esp; pop ebp; ret
        {{0x55, 0x89, 0xE5, 0x5D, 0xC3}, ReturnScan::Kind::kCallerCleans, 0},
        // mov eax,[esp+4]; ret 8
        {{0x8B, 0x44, 0x24, 0x04, 0xC2, 0x08, 0x00}, ReturnScan::Kind::kCalleeCleans, 8},
        // test eax,eax; je +1; ret; ret 24: the early return does not end the function
        {{0x85, 0xC0, 0x74, 0x01, 0xC3, 0xC2, 0x18, 0x00}, ReturnScan::Kind::kCalleeCleans, 24},
        // jmp +2 (a tail jump past padding); int3; int3; ret
        {{0xEB, 0x02, 0xCC, 0xCC, 0xC3}, ReturnScan::Kind::kCallerCleans, 0},
        // jmp [eax]: a jump through a table, not judged
        {{0xFF, 0x20}, ReturnScan::Kind::kUnknown, 0},
    };
    for (const Case& c : cases) {
        const ReturnScan scan = ScanReturnsInCode(c.code, 0x1000, 0x1000, 32);
        EXPECT_EQ(scan.kind, c.kind);
        EXPECT_EQ(scan.removedBytes, c.removed);
    }
    // fld qword [ebp+8]; fmul qword [ebp+16]; faddp; then mulsd xmm0,xmm1
    const ArithmeticScan x87 = ScanArithmeticInCode({0xDD, 0x45, 0x08, 0xDC, 0x4D, 0x10, 0xDE, 0xC1, 0xF2, 0x0F, 0x59, 0xC1}, 0, 32);
    EXPECT_EQ(x87.x87, 2);
    EXPECT_EQ(x87.sse2, 1);
    EXPECT_NE(x87.x87Sample.find("fmul"), std::string::npos);
}

#ifdef KVO_GSI_HOST
// gsi-host check: the report on standard output, exit 0 without failures,
// 1 with one, the host's codes for its own errors.
TEST(CheckCommand, ExitCodesAndJson) {
    const auto run = [](const std::string& args, std::string& out) {
        out.clear();
        std::FILE* p = popen((std::string(KVO_GSI_HOST) + " check " + args + " 2>/dev/null").c_str(), "r");
        char buf[4096];
        std::size_t n = 0;
        while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
        const int status = pclose(p);
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    };
    std::string out;
    EXPECT_EQ(run(std::string(KVO_CHECK_FIXTURE_DIR) + "/check_fixture_clean.so --quick --json", out), 0);
    const nlohmann::json doc = nlohmann::json::parse(out);
    EXPECT_EQ(doc["summary"]["fail"], 0);
    EXPECT_GT(doc["checks"].size(), 30U);
    EXPECT_EQ(run(std::string(KVO_CHECK_FIXTURE_DIR) + "/check_fixture_overrun.so --quick", out), 1);
    EXPECT_NE(out.find("fail  buffers.guards"), std::string::npos) << out;
    EXPECT_EQ(run(std::string(KVO_CHECK_FIXTURE_DIR) + "/no_such_library.so", out), 3);
    EXPECT_EQ(run("", out), 2);
    // A file that is no library at all is a wrong argument, as for every subcommand.
    EXPECT_EQ(run(KVO_CHECK_README, out), 2);
}

// gsi-host check ended by a stop signal however the library holds it (a
// call that never returns, an initialiser that never returns, an
// initialiser that signals the checker itself): it ends as that signal asks
// (exit 128 + its number), and neither its folder in the temporary folder
// nor a process is left.
TEST(CheckCommand, AStopSignalLeavesNothingBehind) {
    struct Case {
        const char* label;
        const char* fixture;
        const char* atLoad;  // CHECK_FIXTURE_AT_LOAD
        int sent;            // sent by the test once the run's folder is there; 0: none
        int ending;          // the signal gsi-host ends by
    };
    const Case cases[] = {
        {"SIGTERM during a hung call", "hang", "", SIGTERM, SIGTERM},
        {"SIGINT during a hung call", "hang", "", SIGINT, SIGINT},
        {"SIGHUP during a hung call", "hang", "", SIGHUP, SIGHUP},
        {"SIGTERM during a hung initialiser", "clean", "hang", SIGTERM, SIGTERM},
        {"an initialiser that sends the checker SIGTERM", "clean", "signal_parent", 0, SIGTERM},
        // No handler runs: the run's watcher removes the folder once the checker is gone.
        {"SIGKILL during a hung initialiser", "clean", "hang", SIGKILL, SIGKILL},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        std::string pattern = (std::filesystem::temp_directory_path() / "kvo_check_signal_XXXXXX").string();
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        const std::string dir = pattern;
        const std::string library = std::string(KVO_CHECK_FIXTURE_DIR) + "/check_fixture_" + c.fixture + ".so";
        const pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            // In the folder and with it as TMPDIR: whatever is left is found there.
            if (chdir(dir.c_str()) != 0) _exit(127);
            setenv("TMPDIR", dir.c_str(), 1);             // NOLINT(concurrency-mt-unsafe): a child of one thread
            setenv("CHECK_FIXTURE_AT_LOAD", c.atLoad, 1);  // NOLINT(concurrency-mt-unsafe)
            const int null = open("/dev/null", O_WRONLY);  // NOLINT(cppcoreguidelines-pro-type-vararg)
            dup2(null, STDOUT_FILENO);
            dup2(null, STDERR_FILENO);
            execl(KVO_GSI_HOST, KVO_GSI_HOST, "check", library.c_str(), "--quick", static_cast<char*>(nullptr));
            _exit(127);
        }
        const auto runFolder = [&dir] {
            std::error_code ec;
            for (const auto& entry : std::filesystem::directory_iterator(dir, ec)) {
                if (entry.path().filename().string().rfind("gsi-check-", 0) == 0) return true;
            }
            return false;
        };
        if (c.sent != 0) {
            // Once the check processes run (the library loading or in its call), the signal.
            for (int i = 0; i < 1000 && !runFolder(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
            EXPECT_TRUE(runFolder()) << "the run never made its folder";
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
            kill(pid, c.sent);
        }
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        // gsi-host's own handler ends it with 128 + the signal's number.
        if (c.ending == SIGKILL) {
            EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
        } else {
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 128 + c.ending)
                << (WIFEXITED(status) ? "exit " + std::to_string(WEXITSTATUS(status)) : "signal " + std::to_string(WTERMSIG(status)));
        }
        const auto left = [&dir] {
            std::vector<std::string> found;
            for (const auto& entry : std::filesystem::directory_iterator(dir)) found.push_back(entry.path().filename().string());
            DIR* proc = opendir("/proc");
            while (const dirent* e = proc != nullptr ? readdir(proc) : nullptr) {
                std::error_code ec;
                if (std::atoi(e->d_name) > 0 && std::filesystem::read_symlink(std::string("/proc/") + e->d_name + "/cwd", ec) == dir) {  // NOLINT(cert-err34-c)
                    found.push_back(std::string("process ") + e->d_name);
                }
            }
            if (proc != nullptr) closedir(proc);
            return found;
        };
        // Without a handler the watcher and the dying check processes take a
        // moment; a handler's run has done its work before the checker ends.
        for (int i = 0; c.ending == SIGKILL && i < 500 && !left().empty(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        EXPECT_EQ(left(), std::vector<std::string>{});
        std::filesystem::remove_all(dir);
    }
}

// A failing sequence, cut down, is written as a trace that gsi-host replays
// on the library call for call.
TEST(CheckCommand, AFailingSequenceIsATraceForReplay) {
    char dir[] = "/tmp/kvo_check_traces_XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    // A fault that harms no memory, so that the replay runs under a sanitizer too.
    const std::string library = std::string(KVO_CHECK_FIXTURE_DIR) + "/check_fixture_sensor_action.so";
    CheckOptions options = Quick();
    options.traceFolder = dir;
    const Report report = RunChecks(library, options);
    const std::string trace = std::string(dir) + "/signals.sequences.gsitrace";
    EXPECT_NE(Failures(report).find(trace), std::string::npos) << Failures(report);
    ASSERT_TRUE(std::filesystem::exists(trace));
    const int status = std::system((std::string(KVO_GSI_HOST) + " replay " + trace + " " + library + " >/dev/null 2>&1").c_str());  // NOLINT(concurrency-mt-unsafe,cert-env33-c)
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    std::filesystem::remove_all(dir);
}
#endif

}  // namespace
}  // namespace kvo::check
