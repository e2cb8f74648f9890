// The bridge seen from a host: a library loaded through a fresh load of the
// Linux client gives what the library gives in-process (aliasing included),
// faults end in status 1 with a cause, and no server outlives its client.
// Every test runs against the native server; against the 32-bit server under
// Wine too when KVO_BRIDGE_WIN32_BUILD names the win32 build folder, and the
// 64-bit one when KVO_BRIDGE_WIN64_BUILD names the win64 build folder.
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <chrono>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "backends.h"
#include "bridge_route.h"
#include "gsi_library.h"
#include "warm_servers.h"
#include "wire.h"

namespace kvo {
namespace {

namespace fs = std::filesystem;

// Sets an environment variable for one test (the server inherits it when
// it starts, at the first call).
class Variable {
public:
    Variable(const char* name, const std::string& value) : name_(name) { setenv(name, value.c_str(), 1); }
    Variable(const Variable&) = delete;
    Variable& operator=(const Variable&) = delete;
    Variable(Variable&&) = delete;
    Variable& operator=(Variable&&) = delete;
    ~Variable() { unsetenv(name_); }

private:
    const char* name_;
};

std::string ExceptionText(GsiLibrary& lib, int_T& code) {
    char text[128];
    std::memset(text, '#', sizeof text);
    lib.GSI_GetException(&code, text);
    text[sizeof text - 1] = '\0';
    return text;
}

// Processes whose environment holds marker: the servers a client started.
int ProcessesMarked(const std::string& marker) {
    int found = 0;
    for (const auto& entry : fs::directory_iterator("/proc")) {
        std::ifstream in(entry.path() / "environ", std::ios::binary);
        const std::string env((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        if (env.find(marker) != std::string::npos && entry.path().filename() != std::to_string(getpid())) ++found;
    }
    return found;
}

bool NoneLeft(const std::string& marker) {
    for (int i = 0; i < 100; ++i) {
        if (ProcessesMarked(marker) == 0) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

class Bridge : public ::testing::TestWithParam<Backend> {
protected:
    // A host that says nothing of its message buffer (faultText 0): the 21 bytes of the interface.
    std::unique_ptr<GsiLibrary> Open(const std::string& target, double timeout = 0, int faultText = 0) {
        bridge::BridgeOptions options;
        options.timeoutSeconds = timeout;
        options.faultTextBytes = faultText;
        return bridge::OpenBridged(target, options);
    }
};

// The host's arrays overlap; the library reads inputs after writing outputs.
// The bridged call must give what the in-process call gives, in every byte.
TEST_P(Bridge, OverlappingArgumentsOverlapAsInTheHost) {
    enum class Call { Outputs, Derivatives };
    struct Case {
        const char* what;
        Call call;
        int u, x, out;  // offsets into one host array of 8 doubles
    };
    const Case cases[] = {
        {"separate", Call::Outputs, 0, 2, 4},
        {"y is u", Call::Outputs, 0, 2, 0},
        {"y is x", Call::Outputs, 0, 2, 2},
        {"y overlaps u by one", Call::Outputs, 1, 4, 0},
        {"xdot is x", Call::Derivatives, 0, 2, 2},
        {"xdot overlaps u and x", Call::Derivatives, 0, 2, 1},
    };
    GsiLibrary direct(KVO_BRIDGE_FIXTURE);
    auto bridged = Open(GetParam().fixture);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        double expected[8] = {1, 2, 3, 4, 5, 6, 7, 8};
        double got[8] = {1, 2, 3, 4, 5, 6, 7, 8};
        int_T s1 = -1;
        int_T s2 = -1;
        if (c.call == Call::Outputs) {
            direct.GSI_GetY(0.5, expected + c.u, expected + c.x, expected + c.out, &s1);
            bridged->GSI_GetY(0.5, got + c.u, got + c.x, got + c.out, &s2);
        } else {
            direct.GSI_GetDX(0.5, expected + c.u, expected + c.x, expected + c.out, &s1);
            bridged->GSI_GetDX(0.5, got + c.u, got + c.x, got + c.out, &s2);
        }
        EXPECT_EQ(s2, s1);
        for (int i = 0; i < 8; ++i) EXPECT_EQ(std::bit_cast<std::uint64_t>(got[i]), std::bit_cast<std::uint64_t>(expected[i])) << i;
    }
}

// Bytes the library does not write stay as the host left them; status is
// in-out; null stays null and reaches the library as null.
TEST_P(Bridge, UntouchedBytesStayAndNullStaysNull) {
    auto lib = Open(GetParam().fixture);
    double values[4] = {9, 9, 9, 9};
    int_T status = 5;
    lib->GSI_GetParameters(values, &status);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(values[0], 1.5);
    EXPECT_EQ(values[1], 9);
    EXPECT_EQ(values[2], 9);
    EXPECT_EQ(values[3], 9);  // beyond the extent
    int_T code = 0;
    const char text[64] = "untouched";
    lib->GSI_GetException(&code, nullptr);  // the fixture copes with a null text
    EXPECT_EQ(code, 1);
    EXPECT_STREQ(text, "untouched");
    int_T flag = -1;
    lib->GSI_GetSensorAction(&flag, "restart", 0, &status);
    EXPECT_EQ(flag, 1);
}

// Each load is its own server: parameters set on one are not seen by another.
TEST_P(Bridge, SixteenClientsAtOnceAreIndependent) {
    std::vector<std::unique_ptr<GsiLibrary>> libs;
    libs.reserve(16);
    for (int i = 0; i < 16; ++i) libs.push_back(Open(GetParam().fixture));
    int_T status = -1;
    for (int i = 0; i < 16; ++i) {
        const double value = 100.0 + i;
        libs[static_cast<std::size_t>(i)]->GSI_SetParameters(1, &value, &status);
        ASSERT_EQ(status, 0);
    }
    for (int i = 0; i < 16; ++i) {
        double values[3] = {};
        libs[static_cast<std::size_t>(i)]->GSI_GetParameters(values, &status);
        EXPECT_EQ(values[0], 100.0 + i);
    }
}

// A fault: the call answers 1, later calls answer 1 at once, the cause is
// one line on standard error, and GSI_GetException gives code 1 and a text
// that fits the 21 bytes the interface promises the host's buffer.
TEST_P(Bridge, FaultsAnswerStatusOneAndNameTheCause) {
    struct Case {
        const char* what;
        std::string target;
        const char* mode;
        const char* cause;
        const char* wine = "";  // a command to run the Windows server with, instead of wine
    };
    const Backend& b = GetParam();
    std::vector<Case> cases = {
        {"crash in an export", b.fixture, "crash", "crashed in GSI_GetY"},
        {"exit in an export", b.fixture, "exit", "exited with code 7"},
        {"hang in an export", b.fixture, "hang", "no answer from GSI_GetY within 0.3 s"},
        {"missing export", b.withoutDiscX, "", "missing export GSI_GetDiscX"},
        {"not a library", b.notALibrary, "", "cannot load"},
        {"no such file", "/nonexistent/library.dll", "", "cannot read the target"},
        {"a directory", "/", "", "a directory, not a library"},
    };
    // A FIFO with no writer: opening it to read would wait for one.
    const std::filesystem::path fifo =
        std::filesystem::temp_directory_path() / ("kvo-bridge-fifo-" + std::to_string(getpid()) + ".dll");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    const std::unique_ptr<const char, void (*)(const char*)> removeFifo(fifo.c_str(), [](const char* p) { (void)std::remove(p); });
    cases.push_back({"a FIFO", fifo.string(), "", "a FIFO, not a library"});
    if (b.name != "native") cases.push_back({"no Wine", b.fixture, "", "cannot run /nonexistent/wine", "/nonexistent/wine"});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const Variable mode("BRIDGE_FIXTURE_MODE", c.mode);
        const Variable wine("GSI_BRIDGE_WINE", c.wine);
        const Variable wine64("GSI_BRIDGE_WINE64", c.wine);
        testing::internal::CaptureStderr();
        auto lib = Open(c.target, 0.3);
        double u[2] = {1, 2};
        double x[2] = {3, 4};
        double y[2] = {-7, -7};
        int_T status = 0;
        lib->GSI_GetY(0, u, x, y, &status);
        EXPECT_EQ(status, 1);
        EXPECT_EQ(y[0], -7);
        const auto before = std::chrono::steady_clock::now();
        status = 0;
        lib->GSI_GetY(0, u, x, y, &status);
        EXPECT_EQ(status, 1);
        EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::milliseconds(50)) << "not at once";
        int_T code = 0;
        char text[64];
        std::memset(text, '#', sizeof text);
        lib->GSI_GetException(&code, text);
        const std::string errors = testing::internal::GetCapturedStderr();
        EXPECT_EQ(code, 1);
        EXPECT_NE(std::memchr(text, '\0', 21), nullptr) << "the text does not end within 21 bytes";
        for (std::size_t i = 21; i < sizeof text; ++i) ASSERT_EQ(text[i], '#') << "byte " << i << " of the host's buffer written";
        EXPECT_EQ(std::string(text).rfind("bridge: ", 0), 0U) << text;
        EXPECT_NE(errors.find(c.cause), std::string::npos) << errors;
    }
    // A host that says its buffer holds more gets the full cause there.
    testing::internal::CaptureStderr();
    {
        const Variable mode("BRIDGE_FIXTURE_MODE", "crash");
        auto lib = Open(b.fixture, 5, 256);
        double u[2] = {1, 2};
        double x[2] = {3, 4};
        double y[2] = {};
        int_T status = 0;
        lib->GSI_GetY(0, u, x, y, &status);
        int_T code = 0;
        const std::string text = ExceptionText(*lib, code);
        EXPECT_EQ(text.rfind("bridge: the library crashed in GSI_GetY", 0), 0U) << text;
    }
    (void)testing::internal::GetCapturedStderr();
}

// Settings that cannot be used are refused at the first call, with the
// setting named; a time limit beyond the documented day among them.
TEST_P(Bridge, UnusableSettingsAreRefusedClearly) {
    struct Case {
        const char* variable;
        const char* value;
    };
    const Case cases[] = {
        {"GSI_BRIDGE_TIMEOUT", "1e30"}, {"GSI_BRIDGE_TIMEOUT", "inf"}, {"GSI_BRIDGE_TIMEOUT", "1e400"},
        {"GSI_BRIDGE_TIMEOUT", "nan"},  {"GSI_BRIDGE_TIMEOUT", "-1"},  {"GSI_BRIDGE_START_TIMEOUT", "86401"},
        {"GSI_BRIDGE_START_TIMEOUT", "0"}, {"GSI_BRIDGE_TIMEOUT", "5s"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.variable) + "=" + c.value);
        const Variable setting(c.variable, c.value);
        testing::internal::CaptureStderr();
        auto lib = Open(GetParam().fixture);
        int_T status = 0;
        lib->GSI_Initialize(&status);
        const std::string errors = testing::internal::GetCapturedStderr();
        EXPECT_EQ(status, 1);
        EXPECT_NE(errors.find(std::string("=") + c.value + " is not a number of seconds above 0 and at most 86400"), std::string::npos) << errors;
    }
}

// GSI_BRIDGE_SERVER naming a Windows server (set for a DLL) is not used for
// an ELF library: the client, loaded from its place in the build, finds the
// native server itself and serves the library.
TEST_P(Bridge, AServerSettingForAnotherKindIsLeftAlone) {
    if (GetParam().name != "native") GTEST_SKIP() << "an ELF target is served by the native server";
    const fs::path fake = fs::temp_directory_path() / ("kvo-bridge-fake-server-" + std::to_string(getpid()) + ".exe");
    {
        std::string pe(512, '\0');  // the headers of a 32-bit Windows program, no more
        pe[0] = 'M';
        pe[1] = 'Z';
        pe[60] = 64;
        pe.replace(64, 4, std::string("PE\0\0", 4));
        pe[68] = 0x4c;
        pe[69] = 0x01;
        std::ofstream(fake, std::ios::binary) << pe;
    }
    const Variable server("GSI_BRIDGE_SERVER", fake.string());
    const Variable target("GSI_BRIDGE_TARGET", GetParam().fixture);
    {
        GsiLibrary lib(bridge::ClientPath());
        char name[32] = {};
        int_T status = -1;
        lib.GSI_GetModelName(name, &status);
        EXPECT_EQ(status, 0);
        EXPECT_STREQ(name, "fixture");
    }
    fs::remove(fake);
}

// A server program that starts the real one as a child of its own (a
// script without exec) and the start timeout: the whole process group ends.
TEST_P(Bridge, AStartTimeoutEndsWhatTheServerStarted) {
    if (GetParam().name != "native") GTEST_SKIP() << "the server program is a script here";
    const fs::path script = fs::temp_directory_path() / ("kvo-bridge-slow-server-" + std::to_string(getpid()));
    std::ofstream(script) << "#!/bin/sh\nsleep 30\nexit 0\n";
    fs::permissions(script, fs::perms::owner_all);
    const std::string marker = std::to_string(getpid()) + "-group";
    const Variable mark("KVO_BRIDGE_MARK", marker);
    const Variable server("GSI_BRIDGE_NATIVE_SERVER", script.string());
    const Variable start("GSI_BRIDGE_START_TIMEOUT", "0.5");
    testing::internal::CaptureStderr();
    {
        auto lib = Open(GetParam().fixture);
        int_T status = 0;
        lib->GSI_Initialize(&status);
        EXPECT_EQ(status, 1);
        EXPECT_TRUE(NoneLeft("KVO_BRIDGE_MARK=" + marker)) << "the server's child outlived the start timeout";
    }
    const std::string errors = testing::internal::GetCapturedStderr();
    EXPECT_NE(errors.find("no answer from start-up within 0.5 s"), std::string::npos) << errors;
    fs::remove(script);
}

// A client renamed to the name a host loads finds its target in the settings
// file beside it, named after it, with no variable set; a relative target is
// taken from the client's folder. Copied out of the build, it finds no server
// of its own: the settings name it.
TEST_P(Bridge, SettingsFileBesideARenamedClientNamesTheTarget) {
    unsetenv("GSI_BRIDGE_TARGET");  // NOLINT(concurrency-mt-unsafe): the tests run on one thread
    const fs::path folder = fs::temp_directory_path() / ("kvo-bridge-settings-" + std::to_string(getpid()));
    fs::create_directories(folder);
    fs::copy_file(bridge::ClientPath(), folder / "controller.so", fs::copy_options::overwrite_existing);
    const fs::path fixture(GetParam().fixture);
    fs::copy_file(fixture, folder / fixture.filename(), fs::copy_options::overwrite_existing);
    std::ofstream(folder / "controller.bridge") << "# the library this client serves\ntarget = "
                                                 << fixture.filename().string() << "\ntimeout = 5\nserver = "
                                                 << GetParam().server << "\n";
    {
        GsiLibrary lib((folder / "controller.so").string());
        char name[32] = {};
        int_T status = -1;
        lib.GSI_GetModelName(name, &status);
        EXPECT_EQ(status, 0);
        EXPECT_STREQ(name, "fixture");
    }
    fs::remove_all(folder);
}

// A text result with no zero within the server's room: nothing is copied
// into the host's buffer, and the call is a fault.
TEST_P(Bridge, TextWithoutItsZeroIsAFault) {
    const Variable mode("BRIDGE_FIXTURE_MODE", "unterminated");
    auto lib = Open(GetParam().fixture);
    std::vector<char> name(8192, '#');
    int_T status = 0;
    testing::internal::CaptureStderr();
    lib->GSI_GetModelName(name.data(), &status);
    const std::string errors = testing::internal::GetCapturedStderr();
    EXPECT_EQ(status, 1);
    EXPECT_EQ(name[0], '#');
    int_T code = 0;
    EXPECT_EQ(ExceptionText(*lib, code), "bridge: text overrun");
    EXPECT_NE(errors.find("the library's text of GSI_GetModelName overran"), std::string::npos) << errors;
}

// Guard mode: each write the host's bytes cannot show is one line on
// standard error, and the results are what they are without it; overlapping
// arguments are one guarded block, so their overlap is no finding; off by
// default.
TEST_P(Bridge, GuardModeReportsWritesOutsideTheExtents) {
    const Variable mode("BRIDGE_FIXTURE_MODE", "scribble");
    struct Run {
        std::string errors;
        double u[3], x[3], y[3];
        char name[32];
        double aliased[4];
    };
    const auto run = [this](bool guards) {
        Run r{{}, {1, 2, -5}, {-5, 3, 4}, {-7, -7, -7}, {}, {1, 2, 3, 4}};
        std::memset(r.name, '#', sizeof r.name);
        testing::internal::CaptureStderr();
        {
            auto lib = bridge::OpenBridged(GetParam().fixture, bridge::BridgeOptions{0, guards});
            int_T status = -1;
            lib->GSI_GetY(0, r.u, r.x + 1, r.y, &status);
            lib->GSI_GetX(r.x + 1, &status);
            lib->GSI_GetModelName(r.name, &status);
            // y is u: the write into u comes from y's own bytes.
            lib->GSI_GetY(0, r.aliased, r.aliased + 2, r.aliased, &status);
        }
        r.errors = testing::internal::GetCapturedStderr();
        return r;
    };
    const Run off = run(false);
    const Run on = run(true);
    EXPECT_EQ(off.errors, "");
    EXPECT_EQ(on.errors,
              "gsi_bridge: guard: GSI_GetY wrote y[2] beyond its 2 elements\n"
              "gsi_bridge: guard: GSI_GetY changed its input u[1] from 2 to 42\n"
              "gsi_bridge: guard: GSI_GetX wrote byte 8 before x\n"
              "gsi_bridge: guard: GSI_GetModelName wrote the text name past its zero, up to byte 12\n"
              "gsi_bridge: guard: GSI_GetY wrote y[2] beyond its 2 elements\n");
    for (const Run* r : {&off, &on}) {
        EXPECT_EQ(r->u[1], 2);  // a const input is never written back
        EXPECT_EQ(r->y[2], -7);  // nor anything beyond an extent
        EXPECT_EQ(r->x[0], -5);
        for (int i = 0; i < 3; ++i) {
            EXPECT_EQ(r->u[i], off.u[i]) << i;
            EXPECT_EQ(r->x[i], off.x[i]) << i;
            EXPECT_EQ(r->y[i], off.y[i]) << i;
        }
        for (int i = 0; i < 4; ++i) EXPECT_EQ(r->aliased[i], off.aliased[i]) << i;
        EXPECT_STREQ(r->name, "fixture");
        EXPECT_EQ(r->name[12], '#');
    }
}

// Unloading the client, the host's exit and the host's crash end the server;
// so does an exit while another thread of the host waits in a call (which
// must not take the host down on its way out).
TEST_P(Bridge, NoServerOutlivesItsClient) {
    enum class End { Unload, Exit, Crash, ExitDuringCall };
    for (const End end : {End::Unload, End::Exit, End::Crash, End::ExitDuringCall}) {
        const std::string marker = "KVO_BRIDGE_MARK=" + std::to_string(getpid()) + "-" + std::to_string(static_cast<int>(end));
        const Variable mark("KVO_BRIDGE_MARK", marker.substr(marker.find('=') + 1));
        int_T status = -1;
        if (end == End::Unload) {
            auto lib = Open(GetParam().fixture);
            lib->GSI_Initialize(&status);
            ASSERT_EQ(status, 0);
            EXPECT_EQ(ProcessesMarked(marker), 1);
            lib.reset();
        } else {
            std::fflush(nullptr);  // nothing buffered is written twice
            const pid_t child = fork();
            ASSERT_GE(child, 0);
            if (child == 0) {
                if (end == End::ExitDuringCall) setenv("BRIDGE_FIXTURE_MODE", "hang", 1);
                // Kept loaded to the end (reachable, so no leak is reported).
                static GsiLibrary* const lib = Open(GetParam().fixture).release();
                lib->GSI_Initialize(&status);
                if (end == End::Crash) raise(SIGKILL);
                if (end == End::ExitDuringCall) {
                    std::thread([] {
                        double v[4] = {};
                        int_T s = 0;
                        lib->GSI_GetY(0, v, v, v, &s);
                    }).detach();
                    std::this_thread::sleep_for(std::chrono::milliseconds(100));
                }
                std::exit(status);
            }
            int how = 0;
            waitpid(child, &how, 0);
            EXPECT_TRUE(end == End::Crash ? WIFSIGNALED(how) : WIFEXITED(how) && WEXITSTATUS(how) == 0);
        }
        EXPECT_TRUE(NoneLeft(marker)) << "a server is left after " << static_cast<int>(end);
    }
}

// GSI_SetParameters with a count beyond the parameters and the host's array
// shorter than the parameters, a missing page right behind it: the
// controller refuses the count and reads nothing, and the bridge must not
// fault the host reading the array either. Status and parameters as in-process.
TEST_P(Bridge, ACountBeyondTheParametersFaultsNoShortArray) {
    const auto page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
    void* pages = mmap(nullptr, 2 * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(pages, MAP_FAILED);
    ASSERT_EQ(mprotect(static_cast<char*>(pages) + page, page, PROT_NONE), 0);
    // One double right before the gap.
    auto* last = static_cast<double*>(pages) + page / sizeof(double) - 1;
    *last = 4.0;
    const Backend& backend = GetParam();
    const auto direct = GsiLibrary::FreshCopy(KVO_BRIDGE_CONTROLLER);
    auto bridged = Open(backend.controller, 5);
    for (const int_T count : {-1, 3, 1000, INT_MAX, 1}) {
        SCOPED_TRACE(count);
        int_T expected = -7;
        int_T got = -7;
        direct->GSI_SetParameters(count, last, &expected);
        bridged->GSI_SetParameters(count, last, &got);
        EXPECT_EQ(got, expected);
        double a[2] = {};
        double b[2] = {};
        direct->GSI_GetParameters(a, &expected);
        bridged->GSI_GetParameters(b, &got);
        EXPECT_EQ(std::bit_cast<std::uint64_t>(b[0]), std::bit_cast<std::uint64_t>(a[0]));
        EXPECT_EQ(std::bit_cast<std::uint64_t>(b[1]), std::bit_cast<std::uint64_t>(a[1]));
    }
    munmap(pages, 2 * page);
}

// GSI_SetParameters with a count above the library's parameters, for a
// library that takes that many values: it reads the host's values, as
// in-process, not the bridge's own bytes.
TEST_P(Bridge, ACountBeyondTheParametersForwardsTheHostsValues) {
    const Variable mode("BRIDGE_FIXTURE_MODE", "wide");
    const double values[6] = {1, 2, 3, 4, 5, 6.5};
    auto bridged = Open(GetParam().fixture, 5);
    for (const int_T count : {4, 6}) {
        SCOPED_TRACE(count);
        int_T status = -1;
        bridged->GSI_SetParameters(count, values, &status);
        EXPECT_EQ(status, 0);
        double p[3] = {};
        bridged->GSI_GetParameters(p, &status);
        EXPECT_EQ(p[0], values[count - 1]);
    }
}

// The library sees the host's calls and no size query of the bridge's own
// when the host asks the sizes itself after the start (a trace recorded in
// the server holds the host's calls only); and a size that grows during the
// run is not followed behind the host's back, whose arrays have the size it
// asked: the results are those of the library in-process, and the host's
// memory beyond its arrays is never touched.
TEST_P(Bridge, TheLibrarySeesOnlyTheHostsSizeQueries) {
    const Variable mode("BRIDGE_FIXTURE_MODE", "grow");
    const auto direct = GsiLibrary::FreshCopy(KVO_BRIDGE_FIXTURE);
    auto bridged = Open(GetParam().fixture, 5);
    for (GsiLibrary* lib : {direct.get(), bridged.get()}) {
        int_T status = -1;
        int_T n = 0;
        lib->GSI_Initialize(&status);
        for (auto query : {lib->GSI_GetNumU, lib->GSI_GetNumY, lib->GSI_GetNumX, lib->GSI_GetNumDiscX, lib->GSI_GetNumParameters}) {
            query(&n, &status);
        }
    }
    std::vector<double> results[2];
    int k = 0;
    for (GsiLibrary* lib : {direct.get(), bridged.get()}) {
        double u[2] = {1, 2};
        double x[2] = {3, 4};
        double y[4] = {0, 0, -7, -7};  // two outputs, then bytes that are not the host's array
        int_T status = -1;
        for (int i = 0; i < 10; ++i) {
            lib->GSI_GetY(0.5 * i, u, x, y, &status);
            EXPECT_EQ(status, 0);
            results[k].insert(results[k].end(), y, y + 4);
        }
        int_T queries = -1;
        lib->GSI_GetIndex(&queries, &status);
        EXPECT_EQ(queries, 5) << (k == 0 ? "in-process" : "bridged");
        ++k;
    }
    EXPECT_EQ(results[0], results[1]);
}

// Threads of the host waiting for their turn block: while one call takes
// 100 ms in the library, the others cost next to no CPU time.
TEST_P(Bridge, ThreadsWaitingForTheirTurnBlock) {
    const Variable mode("BRIDGE_FIXTURE_MODE", "slow");
    auto lib = Open(GetParam().fixture, 10);
    int_T status = -1;
    lib->GSI_Initialize(&status);
    ASSERT_EQ(status, 0);
    timespec cpu0{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &cpu0);
    const auto wall0 = std::chrono::steady_clock::now();
    std::vector<std::thread> threads;
    threads.reserve(4);
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&lib] {
            double u[2] = {1, 2};
            double x[2] = {3, 4};
            double y[2] = {};
            int_T s = -1;
            for (int i = 0; i < 2; ++i) lib->GSI_GetY(0, u, x, y, &s);
            EXPECT_EQ(s, 0);
        });
    }
    for (std::thread& t : threads) t.join();
    timespec cpu1{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &cpu1);
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - wall0).count();
    const double cpu = static_cast<double>(cpu1.tv_sec - cpu0.tv_sec) + 1e-9 * static_cast<double>(cpu1.tv_nsec - cpu0.tv_nsec);
    EXPECT_GE(wall, 0.7);  // eight calls of 100 ms, one after another
    // Spinning, three threads would burn three CPUs all along.
    EXPECT_LT(cpu, 0.25 * wall) << "CPU " << cpu << " s in " << wall << " s";
}

// The CPUs a process's thread may run on.
cpu_set_t AffinityOf(pid_t pid) {
    cpu_set_t set;
    CPU_ZERO(&set);
    sched_getaffinity(pid, sizeof set, &set);
    return set;
}

// The processes whose parent is this one.
std::vector<pid_t> Children() {
    std::vector<pid_t> found;
    for (const auto& entry : fs::directory_iterator("/proc")) {
        std::ifstream in(entry.path() / "stat");
        std::string line;
        if (!std::getline(in, line)) continue;
        const std::size_t close = line.rfind(')');
        if (close == std::string::npos) continue;
        // ") S 1234 ...": the state, then the parent.
        if (close + 4 < line.size() && std::strtol(line.c_str() + close + 4, nullptr, 10) == getpid()) {
            found.push_back(static_cast<pid_t>(std::stol(entry.path().filename().string())));
        }
    }
    return found;
}

// A host pinned to one CPU: its server is placed on other CPUs, so that the
// two do not take turns on one. The host's thread keeps its own CPU.
TEST_P(Bridge, APinnedHostsServerRunsElsewhere) {
    const cpu_set_t mine = AffinityOf(0);
    if (CPU_COUNT(&mine) < 2) GTEST_SKIP() << "one CPU only";
    int first = 0;
    while (!CPU_ISSET(first, &mine)) ++first;
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(first, &one);
    ASSERT_EQ(sched_setaffinity(0, sizeof one, &one), 0);
    std::vector<pid_t> before = Children();
    auto lib = Open(GetParam().fixture, 5);
    int_T status = -1;
    lib->GSI_Initialize(&status);
    EXPECT_EQ(status, 0);
    const cpu_set_t after = AffinityOf(0);
    EXPECT_TRUE(CPU_EQUAL(&after, &one)) << "the host's own CPUs changed";
    int servers = 0;
    for (const pid_t child : Children()) {
        if (std::find(before.begin(), before.end(), child) != before.end()) continue;
        ++servers;
        const cpu_set_t theirs = AffinityOf(child);
        EXPECT_FALSE(CPU_ISSET(first, &theirs) && CPU_COUNT(&theirs) == 1) << "the server shares the host's one CPU";
        EXPECT_GE(CPU_COUNT(&theirs), 1);
    }
    EXPECT_GE(servers, 1);
    lib.reset();
    sched_setaffinity(0, sizeof mine, &mine);
}

// A child made by fork() after the server started shares the parent's
// region: its calls must not reach the parent's server. They are faults, and
// the parent's library state and call numbers stay as they were.
TEST_P(Bridge, AForkedChildLeavesTheParentsServerAlone) {
    auto lib = Open(GetParam().fixture, 5);
    const double mine = 11.0;
    int_T status = -1;
    lib->GSI_SetParameters(1, &mine, &status);
    ASSERT_EQ(status, 0);
    std::fflush(nullptr);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        const double theirs = 22.0;
        int_T s = -1;
        lib->GSI_SetParameters(1, &theirs, &s);
        int_T code = 0;
        const std::string text = ExceptionText(*lib, code);
        std::exit(s == 1 && code == 1 && text == "bridge: forked child" ? 0 : 1);
    }
    int how = 0;
    waitpid(child, &how, 0);
    EXPECT_TRUE(WIFEXITED(how) && WEXITSTATUS(how) == 0) << "the child's call was not a fault";
    double values[3] = {};
    status = -1;
    lib->GSI_GetParameters(values, &status);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(values[0], 11.0);
}

// Region files in /dev/shm: the open descriptors of this process.
int OpenDescriptors() {
    int n = 0;
    for ([[maybe_unused]] const auto& entry : fs::directory_iterator("/proc/self/fd")) ++n;
    return n;
}
int RegionFilesOf(pid_t pid) {
    int n = 0;
    const std::string prefix = "kvo-bridge-" + std::to_string(pid) + "-";
    for (const auto& entry : fs::directory_iterator("/dev/shm")) n += entry.path().filename().string().rfind(prefix, 0) == 0 ? 1 : 0;
    return n;
}

// Loads in turn, each a fresh library state, leave no descriptor, no region
// file and no process behind.
TEST_P(Bridge, SixtyFourLoadsInTurnLeaveNothingBehind) {
    const std::string marker = "KVO_BRIDGE_MARK=" + std::to_string(getpid()) + "-loads";
    const Variable mark("KVO_BRIDGE_MARK", marker.substr(marker.find('=') + 1));
    const int descriptors = OpenDescriptors();
    for (int i = 0; i < 64; ++i) {
        auto lib = Open(GetParam().fixture, 5);
        double values[3] = {};
        int_T status = -1;
        lib->GSI_GetParameters(values, &status);
        ASSERT_EQ(status, 0) << "load " << i;
        ASSERT_EQ(values[0], 1.5) << "load " << i << " did not start fresh";
        const double changed = i;
        lib->GSI_SetParameters(1, &changed, &status);
    }
    EXPECT_EQ(OpenDescriptors(), descriptors);
    EXPECT_EQ(RegionFilesOf(getpid()), 0);
    EXPECT_TRUE(NoneLeft(marker));
}

// A host killed while its server was starting leaves its region file; the
// next start removes such files of this user whose owner has gone, and no
// other file.
TEST_P(Bridge, RegionFilesOfHostsThatHaveGoneAreRemoved) {
    const pid_t gone = fork();
    ASSERT_GE(gone, 0);
    if (gone == 0) _exit(0);
    waitpid(gone, nullptr, 0);
    const std::string hex(32, 'c');
    const std::string dead = "kvo-bridge-" + std::to_string(gone) + "-";
    const struct {
        std::string name;
        bool removed;
    } cases[] = {
        {dead + hex, true},
        {"kvo-bridge-" + std::to_string(getppid()) + "-" + hex, false},  // its owner lives
        {dead + hex + "0", false},                                       // not a region's name
        {dead + "notes", false},
        {"kvo-other-" + std::to_string(gone) + "-" + hex, false},
    };
    for (const auto& c : cases) std::ofstream("/dev/shm/" + c.name) << "x";
    {
        auto lib = Open(GetParam().fixture, 5);
        int_T status = -1;
        lib->GSI_Initialize(&status);
        EXPECT_EQ(status, 0);
    }
    for (const auto& c : cases) {
        EXPECT_EQ(!fs::exists("/dev/shm/" + c.name), c.removed) << c.name;
        fs::remove("/dev/shm/" + c.name);
    }
}

// A region the client cannot reserve (here: a file size limit, as a full
// /dev/shm would refuse it) is this start's fault with its cause: status 1,
// the short text, the cause on standard error, no file left and no SIGBUS.
TEST(BridgeRegion, ARegionThatCannotBeReservedIsAFaultWithItsCause) {
    const fs::path log = fs::temp_directory_path() / ("kvo-bridge-reserve-" + std::to_string(getpid()) + ".log");
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        signal(SIGXFSZ, SIG_IGN);  // the limit's signal: the call reports the error instead
        const rlimit small{24U << 20U, 24U << 20U};  // below the region, above any copy of the client
        setrlimit(RLIMIT_FSIZE, &small);
        if (std::freopen(log.c_str(), "w", stderr) == nullptr) _exit(10);
        // A host that says nothing of its message buffer: the 21 bytes of the interface.
        auto lib = bridge::OpenBridged(KVO_BRIDGE_FIXTURE, {.timeoutSeconds = 5, .faultTextBytes = 0});
        int_T status = -1;
        lib->GSI_Initialize(&status);
        int_T code = 0;
        char text[21];
        lib->GSI_GetException(&code, text);
        (void)std::fprintf(stderr, "status %d, code %d, text '%s'\n", status, code, text);
        (void)std::fflush(stderr);
        _exit(status == 1 && code == 1 && std::strcmp(text, "bridge: no server") == 0 ? 0 : 11);
    }
    int wstatus = 0;
    waitpid(child, &wstatus, 0);
    std::ifstream in(log);
    const std::string said((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    fs::remove(log);
    ASSERT_TRUE(WIFEXITED(wstatus)) << "the host ended by signal " << WTERMSIG(wstatus);
    EXPECT_EQ(WEXITSTATUS(wstatus), 0) << said;
    EXPECT_NE(said.find("cannot reserve the bridge's shared region of 32 MiB in /dev/shm/"), std::string::npos) << said;
    EXPECT_EQ(RegionFilesOf(child), 0);
}

// A server refuses a region written by a client of another protocol version
// or built from another table of the exports' arguments, and says so where
// every client reads it.
TEST(BridgeRegion, AServerRefusesAClientOfAnotherVersionOrTable) {
    const struct {
        const char* what;
        std::uint32_t version;
        std::uint32_t fingerprint;
        const char* said;
    } cases[] = {
        {"another version", bridge::kWireVersion + 1, bridge::kTableFingerprint, "another version of the bridge's protocol"},
        {"another table", bridge::kWireVersion, bridge::kTableFingerprint ^ 1U, "another table of the exports' arguments"},
    };
    for (const auto& c : cases) {
        const fs::path file = fs::temp_directory_path() / ("kvo-bridge-refusal-" + std::to_string(getpid()));
        const int fd = open(file.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);  // NOLINT(cppcoreguidelines-pro-type-vararg)
        ASSERT_GE(fd, 0);
        ASSERT_EQ(ftruncate(fd, bridge::kRegionBytes), 0);
        void* p = mmap(nullptr, bridge::kRegionBytes, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
        close(fd);
        ASSERT_NE(p, MAP_FAILED);
        auto& region = *static_cast<bridge::Region*>(p);
        region.magic = bridge::kMagic;
        region.version = c.version;
        region.fingerprint = c.fingerprint;
        const pid_t server = fork();
        ASSERT_GE(server, 0);
        if (server == 0) {
            if (std::freopen("/dev/null", "w", stderr) == nullptr) _exit(10);
            execl(KVO_BRIDGE_NATIVE_SERVER, KVO_BRIDGE_NATIVE_SERVER, "--region", file.c_str(), "--library", KVO_BRIDGE_FIXTURE,
                  static_cast<char*>(nullptr));
            _exit(127);
        }
        int wstatus = 0;
        waitpid(server, &wstatus, 0);
        EXPECT_TRUE(WIFEXITED(wstatus) && WEXITSTATUS(wstatus) == 2) << c.what;
        EXPECT_EQ(region.state, bridge::kFailed) << c.what;
        EXPECT_NE(std::string(region.failure).find(c.said), std::string::npos) << c.what << ": " << region.failure;
        munmap(p, bridge::kRegionBytes);
        fs::remove(file);
    }
}

// What one child of a tool that keeps warm servers sees: it takes a server,
// loads the library through it (guard mode with guards), initializes it,
// asks its sizes and makes a call, and says the server's process id and the
// size queries the library has answered ("<pid> <queries>").
std::string InWarmChild(bridge::WarmServers& servers, const std::string& target, bool guards = false) {
    const int server = servers.Take();
    int pipeFds[2];
    if (pipe(pipeFds) != 0) return "no pipe";
    const pid_t pid = fork();
    if (pid == 0) {
        close(pipeFds[0]);
        servers.Lend(server);
        std::string said = "no server";
        {
            bridge::BridgeOptions options;
            options.timeoutSeconds = 5;
            options.guards = guards;
            auto lib = bridge::OpenBridged(target, options);
            int_T status = 0;
            int_T count = 0;
            char creator[64] = {};
            lib->GSI_GetSourceCreator(creator, &status);
            lib->GSI_Initialize(&status);
            lib->GSI_GetNumY(&count, &status);
            lib->GSI_GetNumX(&count, &status);
            double x[2] = {3, 4};
            lib->GSI_GetX(x, &status);
            double u[2] = {1, 2};
            double y[2] = {};
            lib->GSI_GetY(0, u, x, y, &status);
            int_T queries = 0;
            lib->GSI_GetIndex(&queries, &status);
            said = std::string(creator) + " " + std::to_string(queries);
        }
        const ssize_t n = write(pipeFds[1], said.data(), said.size());
        _exit(n > 0 ? 0 : 1);
    }
    close(pipeFds[1]);
    int wstatus = 0;
    waitpid(pid, &wstatus, 0);
    servers.GiveBack(server);
    char buffer[128] = {};
    const ssize_t n = read(pipeFds[0], buffer, sizeof buffer - 1);
    close(pipeFds[0]);
    return n > 0 ? std::string(buffer, static_cast<std::size_t>(n)) : "nothing";
}

std::string PidOf(const std::string& said) { return said.substr(0, said.find(' ')); }

// Children in turn share one server, each with a library as fresh as a new
// server's; the tool's end leaves no server behind. (Under Wine the first
// server a prefix's wine server sees may count a thread of Wine's at its
// first unload, and is then not used again: the children after the first
// are compared.)
TEST_P(Bridge, AWarmServerServesEachChildAFreshLibrary) {
    const std::string marker = "KVO_WARM_TEST=" + std::to_string(getpid());
    const Variable mark("KVO_WARM_TEST", std::to_string(getpid()));
    const Variable mode("BRIDGE_FIXTURE_MODE", "pid");
    {
        bridge::WarmServers servers(GetParam().fixture, bridge::WarmOptions{1, true, false});
        ASSERT_TRUE(servers.Enabled());
        const std::string first = InWarmChild(servers, GetParam().fixture);
        const std::string second = InWarmChild(servers, GetParam().fixture);
        EXPECT_NE(second.find(' '), std::string::npos) << second;
        EXPECT_EQ(first.substr(first.find(' ')), second.substr(second.find(' '))) << "the library's state is not a fresh one";
        if (GetParam().name == "native") {
            EXPECT_EQ(first, second);
        }
        for (int k = 0; k < 3; ++k) EXPECT_EQ(InWarmChild(servers, GetParam().fixture), second) << "child " << k + 3;
    }
    EXPECT_TRUE(NoneLeft(marker));
    // Cold: no servers kept, and each child starts its own.
    bridge::WarmServers cold(GetParam().fixture, bridge::WarmOptions{1, true, true});
    EXPECT_FALSE(cold.Enabled());
    EXPECT_NE(PidOf(InWarmChild(cold, GetParam().fixture)), PidOf(InWarmChild(cold, GetParam().fixture)));
}

// A server that saw a fault, or whose library left something behind, is
// ended; the next child gets another.
TEST_P(Bridge, AWarmServerThatSawAFaultIsNotUsedAgain) {
    struct Case {
        const char* mode;
        bool guards;
        const char* said;  // the cause noted, if the server said one
    };
    const Case cases[] = {
        {"pid,crash", false, ""},
        {"pid,exit", false, ""},
        {"pid,scribble", true, ""},
        // The native server only: under Wine, threads are not counted. The
        // server says the thread runs, or the thread faults as the
        // library's code goes.
        {"pid,thread", false, ""},
        {"pid,fpenv", false, "floating-point control words"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mode);
        if (std::string(c.mode) == "pid,thread" && GetParam().name != "native") continue;
        const Variable mode("BRIDGE_FIXTURE_MODE", c.mode);
        testing::internal::CaptureStderr();
        bridge::WarmServers servers(GetParam().fixture, bridge::WarmOptions{1, true, false});
        const std::string first = InWarmChild(servers, GetParam().fixture, c.guards);
        const std::string second = InWarmChild(servers, GetParam().fixture, c.guards);
        const std::string errors = testing::internal::GetCapturedStderr();
        EXPECT_NE(PidOf(first), PidOf(second));
        EXPECT_NE(second.find(' '), 0U) << errors;
        if (*c.said != '\0') {
            std::string noted;
            for (const std::string& why : servers.Refusals()) noted += why + "; ";
            EXPECT_NE(noted.find(c.said), std::string::npos) << first << " then " << second << ", noted: " << noted;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Servers, Bridge, ::testing::ValuesIn(Backends()),
                         [](const ::testing::TestParamInfo<Backend>& p) { return p.param.name; });

}  // namespace
}  // namespace kvo
