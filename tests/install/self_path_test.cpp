// The partner lookup: installed layout, build tree, then KVO_LIBDIR, and the
// places it names when nothing is found.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "self_path.h"

namespace fs = std::filesystem;
using kvo::self::FindPartnerFrom;
namespace partners = kvo::self::partners;

namespace {

class Tree : public ::testing::Test {
protected:
    void SetUp() override {
        std::string pattern = (fs::temp_directory_path() / "kvo-self-path.XXXXXX").string();
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        root_ = pattern;
        unsetenv("KVO_LIBDIR");  // NOLINT(concurrency-mt-unsafe)
    }
    void TearDown() override {
        unsetenv("KVO_LIBDIR");  // NOLINT(concurrency-mt-unsafe)
        fs::remove_all(root_);
    }
    std::string Touch(const std::string& relative) const {
        const fs::path file = root_ / relative;
        fs::create_directories(file.parent_path());
        std::ofstream(file) << "x";
        return file.string();
    }
    std::string Dir(const std::string& relative) const {
        fs::create_directories(root_ / relative);
        return (root_ / relative).string();
    }
    fs::path root_;
};

const std::string kLib = KVO_INSTALL_PKGLIBDIR;

TEST_F(Tree, InstalledPartnersAreFoundFromBinAndFromThePrivateFolders) {
    const std::string client = Touch("usr/" + kLib + "/gsi_bridge.so");
    const std::string server = Touch("usr/" + kLib + "/windows/gsi-bridge-server.exe");
    const std::string fmu = Touch("usr/" + kLib + "/fmu/x86-windows/gsi_fmi3.dll");
    EXPECT_EQ(FindPartnerFrom(Dir("usr/bin"), partners::kBridgeClient), client);
    EXPECT_EQ(FindPartnerFrom(Dir("usr/bin"), kvo::self::FmuWrapper(3, "x86-windows")), fmu);
    EXPECT_EQ(FindPartnerFrom(root_.string() + "/usr/" + kLib, partners::kWin32Server), server);
    EXPECT_EQ(FindPartnerFrom(root_.string() + "/usr/" + kLib + "/windows", partners::kBridgeClient), client);
    // A trailing separator and a prefix of one folder make no difference.
    Touch("p/" + kLib + "/gsi-bridge-server");
    EXPECT_EQ(FindPartnerFrom(Dir("p/bin") + "/", partners::kNativeServer), (root_ / "p" / kLib / "gsi-bridge-server").string());
}

TEST_F(Tree, BuildTreePartnersComeFromTheOwnBuildOrASiblingPreset) {
    Touch("build/sanitize/CMakeCache.txt");
    Touch("build/win32/CMakeCache.txt");
    const std::string own = Touch("build/sanitize/bridge/gsi_bridge.so");
    const std::string win32 = Touch("build/win32/bridge/gsi-bridge-server.exe");
    const std::string fmu = Touch("build/win64/fmu/gsi_fmi2.dll");
    const std::string host = Dir("build/sanitize/host");
    EXPECT_EQ(FindPartnerFrom(host, partners::kBridgeClient), own);
    EXPECT_EQ(FindPartnerFrom(host, partners::kWin32Server), win32);
    EXPECT_EQ(FindPartnerFrom(host, kvo::self::FmuWrapper(2, "x86_64-windows")), fmu);
    EXPECT_EQ(FindPartnerFrom(root_.string() + "/build/sanitize", partners::kBridgeClient), own);
    // Deeper than the build's own folders is not looked through.
    EXPECT_EQ(FindPartnerFrom(Dir("build/sanitize/a/b/c/d"), partners::kBridgeClient), "");
}

TEST_F(Tree, TheVariableIsTheFallbackAndEveryPlaceIsNamedWhenNothingIsFound) {
    Touch("build/native/CMakeCache.txt");
    const std::string host = Dir("build/native/host");
    std::string tried;
    EXPECT_EQ(FindPartnerFrom(host, partners::kWin32Server, &tried), "");
    EXPECT_NE(tried.find("build/win32/bridge/gsi-bridge-server.exe"), std::string::npos) << tried;
    EXPECT_NE(tried.find("KVO_LIBDIR (not set)"), std::string::npos) << tried;

    const std::string elsewhere = Touch("elsewhere/windows/gsi-bridge-server.exe");
    setenv("KVO_LIBDIR", (root_ / "elsewhere").c_str(), 1);  // NOLINT(concurrency-mt-unsafe)
    EXPECT_EQ(FindPartnerFrom(host, partners::kWin32Server), elsewhere);
    // A partner present in the layout wins over the variable.
    const std::string built = Touch("build/win32/bridge/gsi-bridge-server.exe");
    EXPECT_EQ(FindPartnerFrom(host, partners::kWin32Server), built);
    // A folder that is neither installed nor built: only the variable.
    EXPECT_EQ(FindPartnerFrom(Dir("loose"), partners::kWin32Server), elsewhere);
}

TEST(ModuleFile, IsTheRunningProgramWithLinksResolved) {
    EXPECT_EQ(kvo::self::ModuleFile(), fs::canonical("/proc/self/exe").string());
    EXPECT_EQ(kvo::self::ModuleFolder(), fs::canonical("/proc/self/exe").parent_path().string());
}

}  // namespace
