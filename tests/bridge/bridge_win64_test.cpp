// The 64-bit Windows client's faults, run under wine64 by the bridge stage:
// gsi_bridge64.dll serving the 32-bit fixture DLL (from the win32 build that
// KVO_BRIDGE_WIN32_BUILD names) whose export crashes, exits or hangs, lacks
// an export, or is no DLL at all. Each answers status 1, later calls answer 1
// at once, and GSI_GetException names the cause.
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

TEST(Bridge64, FaultsAnswerStatusOneAndNameTheCause) {
    const char* win32 = std::getenv("KVO_BRIDGE_WIN32_BUILD");  // NOLINT(concurrency-mt-unsafe)
    if (win32 == nullptr) GTEST_SKIP() << "KVO_BRIDGE_WIN32_BUILD names no win32 build";
    const std::string dir = std::string(win32) + "/tests/bridge/fixtures/";
    const std::string text = (std::filesystem::temp_directory_path() / "kvo-bridge-not-a-dll.dll").string();
    std::ofstream(text) << "not a library\n";
    struct Case {
        const char* what;
        std::string target;
        const char* mode;
        const char* cause;
    };
    const std::vector<Case> cases = {
        {"crash in an export", dir + "bridge_fixture.dll", "crash", "crashed in GSI_GetY"},
        {"exit in an export", dir + "bridge_fixture.dll", "exit", "exited with code 7"},
        {"hang in an export", dir + "bridge_fixture.dll", "hang", "no answer from GSI_GetY within 0.3 s"},
        {"missing export", dir + "bridge_fixture_nodiscx.dll", "", "missing export GSI_GetDiscX"},
        {"not a library", text, "", "cannot load"},
        {"no such file", dir + "nonexistent.dll", "", "cannot read the target"},
    };
    Set("GSI_BRIDGE_TIMEOUT", "0.3");
    // The fresh copy of the client lies in the temporary folder, away from its server.
    Set("GSI_BRIDGE_SERVER", std::string(win32) + "/bridge/gsi-bridge-server.exe");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Set("BRIDGE_FIXTURE_MODE", c.mode);
        Set("GSI_BRIDGE_TARGET", c.target);
        const auto lib = GsiLibrary::FreshCopy(KVO_BRIDGE64_CLIENT);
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
        char message[128];
        std::memset(message, '#', sizeof message);
        lib->GSI_GetException(&code, message);
        message[sizeof message - 1] = '\0';
        EXPECT_EQ(code, 1);
        EXPECT_NE(std::strstr(message, "bridge: "), nullptr) << message;
        EXPECT_NE(std::strstr(message, c.cause), nullptr) << message;
    }
    std::filesystem::remove(text);
}

}  // namespace
}  // namespace kvo
