// The Windows clients' faults, run under Wine by the bridge stage: the
// client of this build (gsi_bridge64.dll, gsi_bridge32.dll) serving the
// fixture library in the folder KVO_BRIDGE_FIXTURES names, with the ending
// KVO_BRIDGE_FIXTURE_SUFFIX (".dll" for a DLL of the other width, ".so" for
// the native server), whose export crashes, exits or hangs, lacks an export,
// or is no library at all. Each answers status 1, later calls answer 1 at
// once, the cause is one line on standard error, and GSI_GetException's text
// fits the host's 21 bytes.
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "gsi_library.h"

namespace kvo {
namespace {

void Set(const char* name, const std::string& value) { _putenv_s(name, value.c_str()); }

TEST(BridgeWindows, FaultsAnswerStatusOneAndNameTheCause) {
    const char* fixtures = std::getenv("KVO_BRIDGE_FIXTURES");  // NOLINT(concurrency-mt-unsafe)
    const char* suffix = std::getenv("KVO_BRIDGE_FIXTURE_SUFFIX");  // NOLINT(concurrency-mt-unsafe)
    if (fixtures == nullptr || suffix == nullptr) GTEST_SKIP() << "KVO_BRIDGE_FIXTURES and KVO_BRIDGE_FIXTURE_SUFFIX name no fixtures";
    const std::string dir = std::string(fixtures) + "/";
    const std::string ending = suffix;
    const std::string text = (std::filesystem::temp_directory_path() / ("kvo-bridge-not-a-library" + ending)).string();
    std::ofstream(text) << "not a library\n";
    struct Case {
        const char* what;
        std::string target;
        const char* mode;
        const char* cause;
    };
    const std::vector<Case> cases = {
        {"crash in an export", dir + "bridge_fixture" + ending, "crash", "crashed in GSI_GetY"},
        {"exit in an export", dir + "bridge_fixture" + ending, "exit", ending == ".so" ? "the server ended in GSI_GetY" : "exited with code 7"},
        {"hang in an export", dir + "bridge_fixture" + ending, "hang", "no answer from GSI_GetY within 0.3 s"},
        {"missing export", dir + "bridge_fixture_nodiscx" + ending, "", "missing export GSI_GetDiscX"},
        {"not a library", text, "", "cannot load"},
        {"no such file", dir + "nonexistent" + ending, "", "cannot read the target"},
    };
    Set("GSI_BRIDGE_TIMEOUT", "0.3");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Set("BRIDGE_FIXTURE_MODE", c.mode);
        Set("GSI_BRIDGE_TARGET", c.target);
        testing::internal::CaptureStderr();
        const auto lib = GsiLibrary::FreshCopy(KVO_BRIDGE_CLIENT);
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
        char message[64];
        std::memset(message, '#', sizeof message);
        lib->GSI_GetException(&code, message);
        const std::string errors = testing::internal::GetCapturedStderr();
        EXPECT_EQ(code, 1);
        EXPECT_NE(std::memchr(message, '\0', 21), nullptr) << "the text does not end within 21 bytes";
        for (std::size_t i = 21; i < sizeof message; ++i) ASSERT_EQ(message[i], '#') << "byte " << i << " of the host's buffer written";
        EXPECT_EQ(std::strncmp(message, "bridge: ", 8), 0) << message;
        EXPECT_NE(errors.find(c.cause), std::string::npos) << errors;
    }
    std::filesystem::remove(text);
}

}  // namespace
}  // namespace kvo
