// The partner lookup: installed layout, build tree, then KVO_LIBDIR, and the
// places it names when nothing is found. Built for every target: under Wine
// the folders are Windows paths with backslashes.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include "self_path.h"

namespace fs = std::filesystem;
using kvo::self::FindPartnerFrom;
namespace partners = kvo::self::partners;

namespace {

void SetVariable(const char* name, const std::string& value) {
#if defined(_WIN32)
    _putenv_s(name, value.c_str());
#else
    if (value.empty()) unsetenv(name);  // NOLINT(concurrency-mt-unsafe): the tests run on one thread
    else setenv(name, value.c_str(), 1);  // NOLINT(concurrency-mt-unsafe)
#endif
}

class Tree : public ::testing::Test {
protected:
    void SetUp() override {
        std::random_device random;
        root_ = fs::temp_directory_path() / ("kvo-self-path-" + std::to_string(random()));
        ASSERT_TRUE(fs::create_directory(root_)) << root_;
        SetVariable("KVO_LIBDIR", "");
    }
    void TearDown() override {
        SetVariable("KVO_LIBDIR", "");
        fs::remove_all(root_);
    }
    // The files and folders are named as the lookup writes them: the root's
    // own separators, '/' turned into them.
    std::string Path(const std::string& relative) const { return (root_ / fs::path(relative).make_preferred()).string(); }
    std::string Touch(const std::string& relative) const {
        std::string file = Path(relative);
        fs::create_directories(fs::path(file).parent_path());
        std::ofstream(file) << "x";
        return file;
    }
    std::string Dir(const std::string& relative) const {
        fs::create_directories(Path(relative));
        return Path(relative);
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
    EXPECT_EQ(FindPartnerFrom(Path("usr/" + kLib), partners::kWin32Server), server);
    EXPECT_EQ(FindPartnerFrom(Path("usr/" + kLib + "/windows"), partners::kBridgeClient), client);
    // A trailing separator makes no difference.
    const std::string native = Touch("p/" + kLib + "/gsi-bridge-server");
    EXPECT_EQ(FindPartnerFrom(Dir("p/bin") + "/", partners::kNativeServer), native);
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
    EXPECT_EQ(FindPartnerFrom(Path("build/sanitize"), partners::kBridgeClient), own);
    // Deeper than the build's own folders is not looked through.
    EXPECT_EQ(FindPartnerFrom(Dir("build/sanitize/a/b/c/d"), partners::kBridgeClient), "");
}

TEST_F(Tree, TheVariableIsTheFallbackAndEveryPlaceIsNamedWhenNothingIsFound) {
    Touch("build/native/CMakeCache.txt");
    const std::string host = Dir("build/native/host");
    std::string tried;
    EXPECT_EQ(FindPartnerFrom(host, partners::kWin32Server, &tried), "");
    EXPECT_NE(tried.find(Path("build/win32/bridge/gsi-bridge-server.exe")), std::string::npos) << tried;
    EXPECT_NE(tried.find("KVO_LIBDIR (not set)"), std::string::npos) << tried;

    const std::string elsewhere = Touch("elsewhere/windows/gsi-bridge-server.exe");
    SetVariable("KVO_LIBDIR", Path("elsewhere"));
    EXPECT_EQ(FindPartnerFrom(host, partners::kWin32Server), elsewhere);
    // A partner present in the layout wins over the variable.
    const std::string built = Touch("build/win32/bridge/gsi-bridge-server.exe");
    EXPECT_EQ(FindPartnerFrom(host, partners::kWin32Server), built);
    // A folder that is neither installed nor built: only the variable.
    EXPECT_EQ(FindPartnerFrom(Dir("loose"), partners::kWin32Server), elsewhere);
}

TEST(ModuleFile, IsTheRunningProgram) {
    const std::string file = kvo::self::ModuleFile();
    ASSERT_FALSE(file.empty());
    EXPECT_EQ(fs::path(file).stem(), "kvo_self_path_tests");
    EXPECT_TRUE(fs::exists(file));
    EXPECT_EQ(kvo::self::ModuleFolder(), fs::path(file).parent_path().string());
#if !defined(_WIN32)
    EXPECT_EQ(file, fs::canonical("/proc/self/exe").string());
#endif
}

}  // namespace
