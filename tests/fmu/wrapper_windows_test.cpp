// The Windows wrappers (gsi_fmi2.dll, gsi_fmi3.dll) as a Windows importer
// loads them, under Wine: the 32-bit ones with the DLL in-process, the 64-bit
// ones with the DLL through gsi_bridge64.dll and the 32-bit server.
// Co-Simulation is compared with gsi-host simulate of the native library
// (KVO_FMU_REFERENCE_CSV, which the FMU wrapper stage writes).
#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "fmi2Functions.h"
#include "fmi3Functions.h"
#include "fmu_layout.h"
#include "windows_text.h"

namespace {

namespace fs = std::filesystem;

// Loads the FMI 3 wrapper and then the FMI 2 wrapper into the test process, drives the same 20 ms
// run through each and compares output y0 with a reference CSV at 20 steps of 1 ms. FmuFolder
// builds the resource directory, and its Use() must put the settings of the wanted FMI version in
// place before that wrapper is instantiated. Reference() turns the CSV into a vector indexed by
// step number. Both loggers append to the shared g_log, which LogText() joins for failed
// assertions.
constexpr const char* kToken = "{2f7e1a52-0c4b-4e0e-9d9a-5b1c00c0ffee}";
// kvo_controller: 4 inputs, 1 output, 1 state, 2 parameters.
constexpr unsigned kVrInput1 = KVO_FMU_VR_FIRST_INPUT + 1;
// The argument 4 is the controller's input count, the same number that FmuFolder writes as
// num_inputs; the two must change together.
constexpr unsigned kVrOutput0 = KVO_FMU_VR_FIRST_OUTPUT(4);

std::string Env(const char* name) {
    const char* value = std::getenv(name);  // NOLINT(concurrency-mt-unsafe)
    // Building a std::string from a null pointer is undefined, so an unset variable reads as empty
    // and callers cannot tell it from one set to nothing.
    return value != nullptr ? value : "";
}

// Not cleared between the two runs, so a failure in the FMI 2 part also prints what the FMI 3
// wrapper logged.
std::vector<std::string> g_log;
std::string LogText() {
    std::string all;
    for (const std::string& line : g_log) all += line + "\n";
    return all;
}
void Logger3(fmi3InstanceEnvironment, fmi3Status, fmi3String category, fmi3String message) {
    g_log.push_back(std::string(category) + ": " + message);
}
// FMI 2 defines the logger as a printf-like variadic function.
void Logger2(fmi2ComponentEnvironment, fmi2String, fmi2Status, fmi2String category, fmi2String message, ...) {  // NOLINT(cert-dcl50-cpp)
    // The message is stored as received, with printf placeholders unexpanded, because the variadic
    // arguments are not read.
    g_log.push_back(std::string(category) + ": " + message);
}

// An unpacked FMU of the project's DLL for this platform.
class FmuFolder {
public:
    FmuFolder() {
        // The process id keeps concurrent runs apart, and the space in the name gives uri()
        // something to percent-encode.
        root_ = fs::temp_directory_path() / ("kvo wrapper " + std::to_string(GetCurrentProcessId()));
        const fs::path gsi = root_ / "resources" / "gsi";
        fs::create_directories(gsi);
#if defined(_WIN64)
        // The 64-bit build needs the 32-bit controller DLL, the bridge server and the bridge
        // client side by side. Without a named win32 build the constructor returns early and
        // ready_ stays false; a copy that fails throws instead.
        const std::string win32 = Env("KVO_BRIDGE_WIN32_BUILD");
        if (win32.empty()) return;
        fs::copy_file(kvo::win::WindowsPath(win32 + "/kvo_controller.dll"), gsi / "kvo_controller.dll");
        fs::copy_file(kvo::win::WindowsPath(win32 + "/bridge/gsi-bridge-server.exe"), gsi / KVO_FMU_BRIDGE_SERVER);
        fs::copy_file(kvo::win::WindowsPath(KVO_BRIDGE64_CLIENT), gsi / KVO_FMU_BRIDGE_CLIENT_WIN64);
        const char* route = "route.x86_64-windows = bridge";
#else
        fs::copy_file(kvo::win::WindowsPath(KVO_GSI_LIBRARY), gsi / "kvo_controller.dll");
        const char* route = "route.x86-windows = direct";
#endif
        // Both settings files are prepared as fmu2.ini and fmu3.ini. The stream is a temporary, so
        // each file is flushed and closed at the end of its statement, before Use() can copy it.
        for (int version : {2, 3}) {
            std::ofstream(gsi / ("fmu" + std::to_string(version) + ".ini"))
                << "library = kvo_controller.dll\nfmi_version = " << version << "\nmodel_identifier = kvo_controller\n"
                << "instantiation_token = " << kToken << "\nnum_inputs = 4\nnum_outputs = 1\nnum_states = 1\n"
                << "num_parameters = 2\ntunable_parameters = 1\n" << route << "\n";
        }
        ready_ = true;
    }
    ~FmuFolder() {
        // The error_code overload does not throw for a file that cannot be removed, for example a
        // DLL still loaded, so the destructor cannot end the process.
        std::error_code ec;
        fs::remove_all(root_, ec);
    }
    // A copy would delete the same directory a second time, possibly while the first object still
    // needs it.
    FmuFolder(const FmuFolder&) = delete;
    FmuFolder& operator=(const FmuFolder&) = delete;

    bool ready() const { return ready_; }
    // fmu.ini for one FMI version in place.
    void Use(int version) const {
        // Removed first: the mingw C++ library's overwrite_existing fails on an existing file.
        fs::remove(root_ / "resources" / "gsi" / KVO_FMU_SETTINGS_FILE);
        fs::copy_file(root_ / "resources" / "gsi" / ("fmu" + std::to_string(version) + ".ini"),
                      root_ / "resources" / "gsi" / KVO_FMU_SETTINGS_FILE);
    }
    std::string path() const { return (root_ / "resources").string(); }
    // file:///Z:/.../resources/ with the space percent-encoded.
    std::string uri() const {
        std::string out = "file:///";
        for (char c : path()) out += c == '\\' ? std::string("/") : c == ' ' ? std::string("%20") : std::string(1, c);
        return out + "/";
    }

private:
    fs::path root_;
    bool ready_ = false;
};

// T is a function type, not a pointer type. A name the module does not export gives a null
// pointer.
template <typename T>
T* Symbol(HMODULE module, const char* name) {
    return reinterpret_cast<T*>(reinterpret_cast<void*>(GetProcAddress(module, name)));  // NOLINT
}

// y0 at each grid time of the reference run, keyed by its step number.
std::vector<double> Reference(double h) {
    // A file that cannot be opened leaves this empty, which the caller's check of the size turns
    // into a failure.
    std::vector<double> y;
    std::ifstream in(kvo::win::WindowsPath(Env("KVO_FMU_REFERENCE_CSV")));
    std::string line;
    std::getline(in, line);
    while (std::getline(in, line)) {
        std::vector<double> cells;
        std::stringstream fields(line);
        for (std::string cell; std::getline(fields, cell, ',');) cells.push_back(std::stod(cell));
        // Rounded, because a quotient such as 0.003 / 0.001 may land just under 3 and truncation
        // would file the row under step 2.
        const auto k = static_cast<std::size_t>(std::lround(cells[0] / h));
        // Rows between grid points are dropped: t = 0.0012 with h = 0.001 gives k = 1 and a
        // distance of 2e-4.
        if (std::abs(cells[0] - static_cast<double>(k) * h) > 1e-12) continue;
        // Steps without a row stay NaN, and a comparison with NaN fails, so a gap in the reference
        // cannot pass unnoticed.
        if (y.size() <= k) y.resize(k + 1, NAN);
        y[k] = cells.back();
    }
    return y;
}

TEST(FmuWrapperWindows, CoSimulationInBothVersionsAsTheHostRunsTheLibrary) {
    const FmuFolder fmu;
    if (!fmu.ready()) GTEST_SKIP() << "KVO_BRIDGE_WIN32_BUILD names no win32 build (the FMU wrapper stage sets it)";
    if (Env("KVO_FMU_REFERENCE_CSV").empty()) GTEST_SKIP() << "KVO_FMU_REFERENCE_CSV names no reference run";
    const double h = 0.001;
    const std::vector<double> reference = Reference(h);
    // Steps 0 to 20 make 21 entries, and the loops below index up to reference[20].
    ASSERT_GE(reference.size(), 21U);

    fmu.Use(3);
    HMODULE fmi3 = LoadLibraryA(kvo::win::WindowsPath(KVO_FMI3_WRAPPER).c_str());
    ASSERT_NE(fmi3, nullptr);
    auto* instantiate = Symbol<fmi3InstantiateCoSimulationTYPE>(fmi3, "fmi3InstantiateCoSimulation");
    auto* enter = Symbol<fmi3EnterInitializationModeTYPE>(fmi3, "fmi3EnterInitializationMode");
    auto* exit = Symbol<fmi3ExitInitializationModeTYPE>(fmi3, "fmi3ExitInitializationMode");
    auto* set = Symbol<fmi3SetFloat64TYPE>(fmi3, "fmi3SetFloat64");
    auto* get = Symbol<fmi3GetFloat64TYPE>(fmi3, "fmi3GetFloat64");
    auto* step = Symbol<fmi3DoStepTYPE>(fmi3, "fmi3DoStep");
    auto* terminate = Symbol<fmi3TerminateTYPE>(fmi3, "fmi3Terminate");
    auto* release = Symbol<fmi3FreeInstanceTYPE>(fmi3, "fmi3FreeInstance");
    // FMI 3 takes the resource directory as a plain native path, space included.
    fmi3Instance cs = instantiate("cs", kToken, fmu.path().c_str(), false, false, false, false, nullptr, 0, nullptr, Logger3, nullptr);
    ASSERT_NE(cs, nullptr) << LogText();
    ASSERT_EQ(enter(cs, false, 0.0, 0.0, true, 0.02), fmi3OK) << LogText();
    const fmi3ValueReference u1 = kVrInput1, y0 = kVrOutput0;
    const double one = 1.0;
    // Set during initialization, so the input already holds when the first step starts at t = 0.
    ASSERT_EQ(set(cs, &u1, 1, &one, 1), fmi3OK) << LogText();
    ASSERT_EQ(exit(cs), fmi3OK) << LogText();
    // Scale of the tolerance: with -8 at step 20 the allowed difference is 1e-9 * 8.001. The 1e-3
    // keeps it above zero if the reference ends at zero.
    const double range = 1e-3 + std::abs(reference[20]);
    for (long k = 1; k <= 20; ++k) {
        bool event = false, stop = false, early = false;
        double last = 0.0, y = 0.0;
        // Both ends come from k rather than from a running sum, so rounding errors do not build up
        // over the steps.
        const double from = static_cast<double>(k - 1) * h, to = static_cast<double>(k) * h;
        ASSERT_EQ(step(cs, from, to - from, true, &event, &stop, &early, &last), fmi3OK) << LogText();
        ASSERT_EQ(get(cs, &y0, 1, &y, 1), fmi3OK);
        EXPECT_NEAR(y, reference[static_cast<std::size_t>(k)], 1e-9 * range) << "FMI 3 at step " << k;
    }
    EXPECT_EQ(terminate(cs), fmi3OK);
    release(cs);

    // FMI 2, its resource location a file URI with a drive letter.
    fmu.Use(2);
    HMODULE fmi2 = LoadLibraryA(kvo::win::WindowsPath(KVO_FMI2_WRAPPER).c_str());
    ASSERT_NE(fmi2, nullptr);
    auto* instantiate2 = Symbol<fmi2InstantiateTYPE>(fmi2, "fmi2Instantiate");
    auto* enter2 = Symbol<fmi2EnterInitializationModeTYPE>(fmi2, "fmi2EnterInitializationMode");
    auto* exit2 = Symbol<fmi2ExitInitializationModeTYPE>(fmi2, "fmi2ExitInitializationMode");
    auto* set2 = Symbol<fmi2SetRealTYPE>(fmi2, "fmi2SetReal");
    auto* get2 = Symbol<fmi2GetRealTYPE>(fmi2, "fmi2GetReal");
    auto* step2 = Symbol<fmi2DoStepTYPE>(fmi2, "fmi2DoStep");
    auto* setup2 = Symbol<fmi2SetupExperimentTYPE>(fmi2, "fmi2SetupExperiment");
    auto* release2 = Symbol<fmi2FreeInstanceTYPE>(fmi2, "fmi2FreeInstance");
    // Lives until the end of the test, so the pointer handed to fmi2Instantiate stays valid until
    // the component is freed.
    const fmi2CallbackFunctions callbacks{Logger2, std::calloc, std::free, nullptr, nullptr};
    fmi2Component c = instantiate2("cs2", fmi2CoSimulation, kToken, fmu.uri().c_str(), &callbacks, fmi2False, fmi2False);
    ASSERT_NE(c, nullptr) << fmu.uri() << "\n" << LogText();
    ASSERT_EQ(setup2(c, fmi2False, 0.0, 0.0, fmi2True, 0.02), fmi2OK);
    ASSERT_EQ(enter2(c), fmi2OK);
    const fmi2ValueReference u1v = kVrInput1, y0v = kVrOutput0;
    ASSERT_EQ(set2(c, &u1v, 1, &one), fmi2OK);
    ASSERT_EQ(exit2(c), fmi2OK) << LogText();
    // Same grid, input and tolerance as the FMI 3 run, so both wrappers are held to the same
    // reference values.
    for (long k = 1; k <= 20; ++k) {
        double y = 0.0;
        const double from = static_cast<double>(k - 1) * h, to = static_cast<double>(k) * h;
        ASSERT_EQ(step2(c, from, to - from, fmi2True), fmi2OK) << LogText();
        ASSERT_EQ(get2(c, &y0v, 1, &y), fmi2OK);
        EXPECT_NEAR(y, reference[static_cast<std::size_t>(k)], 1e-9 * range) << "FMI 2 at step " << k;
    }
    release2(c);
}

}  // namespace
