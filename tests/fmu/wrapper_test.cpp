// The FMU wrappers gsi_fmi2 and gsi_fmi3 as an importer loads them, on FMU
// folders made here from the built libraries: their exports, where they find
// resources, fmu.ini, the state machine, the token check, Co-Simulation
// against gsi-host simulate, Model Exchange events and restarts, two
// instances at once, and directional derivatives.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "fmi2Functions.h"
#include "fmi3Functions.h"
#include "fmu_layout.h"
#include "fmu_settings.h"
#include "gsi_library.h"
#include "resource_location.h"

namespace {

namespace fs = std::filesystem;

// Gives null for a missing export instead of failing. The export test depends on that, both for
// what must be there and for what must not.
template <typename T>
T* Symbol(void* handle, const std::string& name) {
    return reinterpret_cast<T*>(dlsym(handle, name.c_str()));  // NOLINT: the platform gives untyped addresses
}

// The function table of the FMI 2 wrapper. Members are initialised in the order they are declared,
// so handle has to stay first: each slot below looks its name up in it. RTLD_LOCAL keeps the
// wrapper's symbols out of the global scope.
struct Fmi2 {
    void* handle = dlopen(KVO_FMI2_WRAPPER, RTLD_NOW | RTLD_LOCAL);
// NOLINTNEXTLINE(bugprone-macro-parentheses): name is declared, not evaluated
#define KVO_SLOT(name) fmi2##name##TYPE* name = Symbol<fmi2##name##TYPE>(handle, "fmi2" #name);
    // Expands to one typed pointer per function: the name DoStep declares fmi2DoStepTYPE* DoStep,
    // loaded from the export "fmi2DoStep".
    KVO_FMI2_FOR_EACH_FUNCTION(KVO_SLOT)
#undef KVO_SLOT
};
struct Fmi3 {
    void* handle = dlopen(KVO_FMI3_WRAPPER, RTLD_NOW | RTLD_LOCAL);
// NOLINTNEXTLINE(bugprone-macro-parentheses): name is declared, not evaluated
#define KVO_SLOT(name) fmi3##name##TYPE* name = Symbol<fmi3##name##TYPE>(handle, "fmi3" #name);
    // As in Fmi2, with the FMI 3 list and prefix.
    KVO_FMI3_FOR_EACH_FUNCTION(KVO_SLOT)
#undef KVO_SLOT
};
// Loads the wrapper on first use and keeps it for the whole process. There is no dlclose, so the
// pointers stay valid across tests.
const Fmi2& F2() {
    static const Fmi2 api;
    return api;
}
const Fmi3& F3() {
    static const Fmi3 api;
    return api;
}

// Every message of every instance, in order.
std::vector<std::string> g_log;
// Searches everything logged since the last clear. Tests clear g_log before the calls they
// examine, as an older message could match too.
bool Logged(const std::string& part) {
    for (const std::string& line : g_log) {
        if (line.find(part) != std::string::npos) return true;
    }
    return false;
}
std::string LogText() {
    std::string all;
    for (const std::string& line : g_log) all += line + "\n";
    return all;
}
// FMI 2 defines the logger as a printf-like variadic function.
void Logger2(fmi2ComponentEnvironment, fmi2String, fmi2Status, fmi2String category, fmi2String message, ...) {  // NOLINT(cert-dcl50-cpp)
    // Longer messages are cut to 4095 characters, so a search for text beyond that would not find
    // it.
    char text[4096];
    va_list args;
    va_start(args, message);
    std::vsnprintf(text, sizeof text, message, args);
    va_end(args);
    g_log.push_back(std::string(category) + ": " + text);
}
// Stores the same "category: message" form as Logger2, so Logged works alike for both versions.
void Logger3(fmi3InstanceEnvironment, fmi3Status, fmi3String category, fmi3String message) {
    g_log.push_back(std::string(category) + ": " + message);
}
const fmi2CallbackFunctions kCallbacks{Logger2, std::calloc, std::free, nullptr, nullptr};

// A new folder of this test's own in the temporary folder.
std::string PrivateFolder(const std::string& stem) {
    // mkdtemp writes the final name over the X characters in place, so it needs a writable string,
    // and pattern is the real folder name afterwards. Every call gives a new folder, so tests
    // running side by side do not meet.
    std::string pattern = (fs::temp_directory_path() / (stem + "-XXXXXX")).string();
    if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed for " + pattern);
    return pattern;
}

// An unpacked FMU's resources/ for a library: the library and fmu.ini, in
// a folder whose name has a space and a '#' (percent-encoded in the FMI 2
// URI; the bridge route writes the folder into its settings file).
class FmuFolder {
public:
    // sizesFrom: a native build of the library, for its sizes; route: how
    // this platform reaches it; files: what else goes into resources/gsi.
    FmuFolder(const std::string& library, int fmiVersion, const std::string& extra = "", const std::string& sizesFrom = "",
              const std::string& route = "direct", const std::vector<std::string>& files = {},
              const std::string& token = kToken)
        : root_(fs::path(PrivateFolder("kvo-wrapper")) / "an fmu #1") {
        fs::create_directories(root_ / "resources" / "gsi");
        fs::copy_file(library, root_ / "resources" / "gsi" / fs::path(library).filename());
        for (const std::string& file : files) fs::copy_file(file, root_ / "resources" / "gsi" / fs::path(file).filename());
        const auto lib = kvo::GsiLibrary::FreshCopy(sizesFrom.empty() ? library : sizesFrom);
        int_T status = 0;
        lib->GSI_Initialize(&status);
        lib->GSI_GetNumU(&nu_, &status);
        lib->GSI_GetNumY(&ny_, &status);
        lib->GSI_GetNumX(&nx_, &status);
        lib->GSI_GetNumParameters(&np_, &status);
        std::ofstream(root_ / "resources" / "gsi" / "fmu.ini")
            << "library = " << fs::path(library).filename().string() << "\nfmi_version = " << fmiVersion
            << "\nmodel_identifier = m\ninstantiation_token = " << token << "\nnum_inputs = " << nu_
            << "\nnum_outputs = " << ny_ << "\nnum_states = " << nx_ << "\nnum_parameters = " << np_
            << "\ntunable_parameters = 1\nroute.x86_64-linux = " << route << "\n"
            << extra;
    }
    ~FmuFolder() { fs::remove_all(root_.parent_path()); }
    FmuFolder(const FmuFolder&) = delete;
    FmuFolder& operator=(const FmuFolder&) = delete;

    std::string path() const { return (root_ / "resources").string(); }
    std::string uri() const {
        std::string encoded;
        for (char c : path()) encoded += c == ' ' ? std::string("%20") : c == '#' ? std::string("%23") : std::string(1, c);
        return "file://" + encoded + "/";
    }
    unsigned vrInput(int i) const { return KVO_FMU_VR_FIRST_INPUT + static_cast<unsigned>(i); }
    unsigned vrOutput(int i) const { return KVO_FMU_VR_FIRST_OUTPUT(nu_) + static_cast<unsigned>(i); }
    unsigned vrState(int i) const { return KVO_FMU_VR_FIRST_STATE(nu_, ny_) + static_cast<unsigned>(i); }
    unsigned vrDerivative(int i) const { return KVO_FMU_VR_FIRST_DERIVATIVE(nu_, ny_, nx_) + static_cast<unsigned>(i); }
    unsigned vrParameter(int i) const { return KVO_FMU_VR_FIRST_PARAMETER(nu_, ny_, nx_) + static_cast<unsigned>(i); }
    int ny() const { return ny_; }

    static constexpr const char* kToken = "{8c4e810f-3df3-4a00-8276-176fa3c9f000}";

private:
    fs::path root_;
    int_T nu_ = 0, ny_ = 0, nx_ = 0, np_ = 0;
};

// gsi-host simulate's rows: time, event kind, outputs.
struct Row {
    double t = 0.0;
    // 0 is an ordinary output row and any other value an event; 2 marks a restart, as the Model
    // Exchange test reads it.
    int kind = 0;
    std::vector<double> y;
};
// Runs the host as a separate process and parses the CSV it writes, which makes it the reference
// the wrappers are measured against. The options go to the shell as they are, while the library
// and CSV paths are quoted.
std::vector<Row> HostRows(const std::string& library, const std::string& options, int ny) {
    const fs::path folder = PrivateFolder("kvo-wrapper-host");
    const fs::path csv = folder / "run.csv";
    const std::string command =
        std::string(KVO_GSI_HOST) + " simulate '" + library + "' --quiet " + options + " -o '" + csv.string() + "' 2>/dev/null";
    const int rc = std::system(command.c_str());
    // Exit codes 0 and 4 both count as a finished run. Any other result marks the test failed with
    // the command line, and the reading goes on.
    EXPECT_TRUE(WIFEXITED(rc) && (WEXITSTATUS(rc) == 0 || WEXITSTATUS(rc) == 4)) << command;
    std::ifstream in(csv);
    std::string line;
    std::getline(in, line);
    std::vector<Row> rows;
    while (std::getline(in, line)) {
        std::vector<double> cells;
        std::stringstream fields(line);
        for (std::string cell; std::getline(fields, cell, ',');) cells.push_back(std::stod(cell));
        // The outputs are taken as the last ny cells, so columns between the event kind and the
        // outputs do not matter. ny has to be the library's real number of outputs.
        rows.push_back({cells[0], static_cast<int>(cells[1]), {cells.end() - ny, cells.end()}});
    }
    fs::remove_all(folder);
    return rows;
}

// The host's row at each grid time k·h: the output row, or the event row
// where an event falls on it.
std::map<long, std::vector<double>> AtGrid(const std::vector<Row>& rows, double h) {
    std::map<long, std::vector<double>> grid;
    // Rows are visited in file order and a later one replaces an earlier one at the same k, so
    // after an event the row following it is the one that remains.
    for (const Row& r : rows) {
        const long k = std::lround(r.t / h);
        // Drops rows off the grid. With h = 0.001, an event at 0.0125 is 0.0005 from its nearest
        // grid time, far above the tolerance, while a rounding error in k·h passes.
        if (std::abs(r.t - static_cast<double>(k) * h) <= 1e-12 * std::max(1.0, r.t)) grid[k] = r.y;
    }
    return grid;
}

// ---- Exports, locations, settings ----

TEST(FmuWrapper, ExportsEveryFunctionOfItsVersionAndNoOther) {
    // Checked first, because without a loaded wrapper the null checks below would say nothing
    // about its exports.
    ASSERT_NE(F2().handle, nullptr) << dlerror();
    ASSERT_NE(F3().handle, nullptr) << dlerror();
// The same function list that declares the slots drives the check, so a function added to the list
// is tested without a change here.
#define KVO_CHECK2(name) EXPECT_NE(F2().name, nullptr) << "fmi2" #name;
    KVO_FMI2_FOR_EACH_FUNCTION(KVO_CHECK2)
#define KVO_CHECK3(name) EXPECT_NE(F3().name, nullptr) << "fmi3" #name;
    KVO_FMI3_FOR_EACH_FUNCTION(KVO_CHECK3)
    EXPECT_EQ(Symbol<void>(F2().handle, "fmi3DoStep"), nullptr);
    // Neither wrapper may offer the other version's functions or the GSI functions of the library
    // it drives. dlsym on a handle also searches that library's dependencies, so they must not
    // offer them either.
    EXPECT_EQ(Symbol<void>(F3().handle, "fmi2DoStep"), nullptr);
    EXPECT_EQ(Symbol<void>(F2().handle, "GSI_GetY"), nullptr);
    EXPECT_STREQ(F2().GetVersion(), "2.0");
    EXPECT_STREQ(F2().GetTypesPlatform(), "default");
    EXPECT_STREQ(F3().GetVersion(), "3.0");
}

TEST(FmuWrapper, ResourceLocationsAsImportersWriteThem) {
    using kvo::fmu::PathFromFileUri;
    // Pairs of a URI and its expected path. A slash at the end is dropped, percent codes become
    // bytes (%C3%BC is the two UTF-8 bytes of ü), an empty host and localhost count as this
    // machine, and a drive letter loses the slash before it.
    const std::pair<const char*, const char*> good[] = {
        {"file:///opt/my%20model/resources/", "/opt/my model/resources"},
        {"file:///opt/m/resources", "/opt/m/resources"},
        {"file:/opt/m/resources/", "/opt/m/resources"},
        {"file://localhost/opt/m/resources", "/opt/m/resources"},
        {"file:///C:/Users/m%C3%BC/resources/", "C:/Users/m\xC3\xBC/resources"},
    };
    for (const auto& [uri, path] : good) EXPECT_EQ(PathFromFileUri(uri), path) << uri;
    // In turn: another scheme, another machine, a broken percent code, a relative path, no scheme
    // at all, and an encoded null byte, which would end a C string early.
    for (const char* bad : {"http://host/resources", "file://server/share/resources", "file:///opt/%zz/resources",
                            "file:relative/resources", "/opt/m/resources", "file:///opt/%00/x"}) {
        EXPECT_THROW(PathFromFileUri(bad), kvo::fmu::LocationError) << bad;
    }
    // The FMI 3 form is a plain path and needs no decoding, but its last slash is dropped as well.
    EXPECT_EQ(kvo::fmu::PathFromResourcePath("/opt/m/resources/"), "/opt/m/resources");
}

TEST(FmuWrapper, SettingsFileErrorsNameTheirLine) {
    const std::string base =
        "library = lib.so\nfmi_version = 3\nmodel_identifier = m\ninstantiation_token = {t}\nnum_inputs = 4\n"
        "num_outputs = 1\nnum_states = 1\nnum_parameters = 2\ntunable_parameters = 1\n";
    const kvo::fmu::FmuSettings s = kvo::fmu::ParseSettings(
        base + "route.x86_64-linux = bridge  # comment\nstart.k_stiffness = -8\n", "fmu.ini");
    EXPECT_EQ(s.numInputs, 4);
    // Also shows that a comment after the value, and the spaces before it, do not become part of
    // the value.
    EXPECT_EQ(s.routes.at("x86_64-linux"), "bridge");
    ASSERT_EQ(s.startValues.size(), 1U);
    EXPECT_EQ(s.startValues[0].second, -8.0);
    const std::pair<std::string, std::string> bad[] = {
        {base + "num_inputs = -1\n", "line 10: '-1' is not a count"},
        {base + "colour = red\n", "line 10: unknown key 'colour'"},
        {base + "route.x86-windows = wine\n", "line 10: a route is direct or bridge"},
        {base + "start.k = abc\n", "line 10: 'abc' is not a finite number"},
        {base + "just text\n", "line 10: expected key = value"},
        {base.substr(base.find('\n') + 1), "the key library is missing"},
    };
    // Most cases append one bad line to the valid base. The last cuts off the first line instead,
    // so a key is missing and there is no line to name.
    for (const auto& [text, message] : bad) {
        try {
            kvo::fmu::ParseSettings(text, "fmu.ini");
            ADD_FAILURE() << "accepted: " << message;
        } catch (const kvo::fmu::SettingsError& e) {
            EXPECT_NE(std::string(e.what()).find(message), std::string::npos) << e.what();
        }
    }
}

// ---- Instantiation ----

// A FIFO (no writer) or a folder where fmu.ini belongs: instantiation fails
// at once, naming the file, and never waits on it.
TEST(FmuWrapper, AnFmuIniThatIsNoRegularFileIsRefusedAtOnce) {
    const FmuFolder fmu(KVO_GSI_LIBRARY, 3);
    const fs::path ini = fs::path(fmu.path()) / "gsi" / "fmu.ini";
    for (const bool fifo : {true, false}) {
        fs::remove(ini);
        if (fifo) {
            ASSERT_EQ(mkfifo(ini.c_str(), 0600), 0);
        } else {
            fs::create_directory(ini);
        }
        g_log.clear();
        EXPECT_EQ(F3().InstantiateModelExchange("a", FmuFolder::kToken, fmu.path().c_str(), false, false, nullptr, Logger3), nullptr);
        EXPECT_TRUE(Logged("fmu.ini") && Logged(fifo ? "not a regular file" : "a directory")) << LogText();
        fs::remove(ini);
    }
}

TEST(FmuWrapper, TokenMismatchIsRefusedNamingBothValues) {
    // The folder's fmu.ini holds kToken, so "{other}" is a mismatch. The log must show both
    // values, so that a user can tell which side is out of date.
    const FmuFolder fmu2(KVO_GSI_LIBRARY, 2);
    g_log.clear();
    EXPECT_EQ(F2().Instantiate("a", fmi2CoSimulation, "{other}", fmu2.uri().c_str(), &kCallbacks, fmi2False, fmi2False), nullptr);
    EXPECT_TRUE(Logged("'{other}'") && Logged(FmuFolder::kToken)) << LogText();
    const FmuFolder fmu3(KVO_GSI_LIBRARY, 3);
    g_log.clear();
    EXPECT_EQ(F3().InstantiateModelExchange("a", "{other}", fmu3.path().c_str(), false, false, nullptr, Logger3), nullptr);
    EXPECT_TRUE(Logged("'{other}'") && Logged(FmuFolder::kToken)) << LogText();
    // The FMI 3 description read through the FMI 2 functions is refused too.
    g_log.clear();
    // The token is right this time, so only the fmi_version = 3 in fmu.ini can be the reason for
    // refusing.
    EXPECT_EQ(F2().Instantiate("a", fmi2CoSimulation, FmuFolder::kToken, fmu3.uri().c_str(), &kCallbacks, fmi2False, fmi2False), nullptr);
    EXPECT_TRUE(Logged("described for FMI 3")) << LogText();
}

TEST(FmuWrapper, ALibraryOtherThanTheDescribedOneIsRefused) {
    const FmuFolder fmu(KVO_GSI_LIBRARY, 3);
    // The description claims another size: the wrapper names the export and both counts.
    std::ofstream(fs::path(fmu.path()) / "gsi" / "fmu.ini", std::ios::app) << "";
    {
        std::ifstream in(fs::path(fmu.path()) / "gsi" / "fmu.ini");
        std::stringstream text;
        text << in.rdbuf();
        std::string s = text.str();
        // 14 is the length of "num_states = 1". The library has one state, so the file now claims
        // a size the library does not report.
        s.replace(s.find("num_states = 1"), 14, "num_states = 3");
        // Opening for writing empties the file, so its whole text had to be in s before this.
        std::ofstream(fs::path(fmu.path()) / "gsi" / "fmu.ini") << s;
    }
    g_log.clear();
    EXPECT_EQ(F3().InstantiateCoSimulation("a", FmuFolder::kToken, fmu.path().c_str(), false, false, false, false, nullptr,
                                           0, nullptr, Logger3, nullptr),
              nullptr);
    EXPECT_TRUE(Logged("GSI_GetNumX") && Logged("reports 1") && Logged("exported for 3")) << LogText();
    // No route for this platform.
    const FmuFolder other(KVO_GSI_LIBRARY, 3, "");
    std::ifstream in(fs::path(other.path()) / "gsi" / "fmu.ini");
    std::stringstream text;
    text << in.rdbuf();
    std::string s = text.str();
    // 18 is the length of "route.x86_64-linux". The renamed key is still a valid route, but none
    // is left for the platform the test runs on.
    s.replace(s.find("route.x86_64-linux"), 18, "route.x86-windows");
    std::ofstream(fs::path(other.path()) / "gsi" / "fmu.ini") << s;
    g_log.clear();
    EXPECT_EQ(F3().InstantiateModelExchange("a", FmuFolder::kToken, other.path().c_str(), false, false, nullptr, Logger3), nullptr);
    EXPECT_TRUE(Logged("does not support the platform x86_64-linux")) << LogText();
}

// ---- The state machine ----

TEST(FmuWrapper, CallsInTheWrongStateAreErrorsWithAReasonAndChangeNothing) {
    const FmuFolder fmu(KVO_GSI_LIBRARY, 2);
    const Fmi2& f = F2();
    fmi2Component c = f.Instantiate("cs", fmi2CoSimulation, FmuFolder::kToken, fmu.uri().c_str(), &kCallbacks, fmi2False, fmi2False);
    ASSERT_NE(c, nullptr) << LogText();
    fmi2EventInfo info{};
    double x[1] = {};
    g_log.clear();
    EXPECT_EQ(f.DoStep(c, 0.0, 0.001, fmi2True), fmi2Error);
    EXPECT_EQ(f.ExitInitializationMode(c), fmi2Error);
    EXPECT_EQ(f.GetDerivatives(c, x, 1), fmi2Error);
    EXPECT_EQ(f.NewDiscreteStates(c, &info), fmi2Error);
    EXPECT_TRUE(Logged("fmi2DoStep is not allowed in Instantiated")) << LogText();
    EXPECT_EQ(g_log.size(), 4U) << LogText();
    // A bad value reference or value sets nothing of the call.
    const fmi2ValueReference vr[2] = {fmu.vrInput(1), 999};
    const double values[2] = {5.0, 1.0};
    EXPECT_EQ(f.SetReal(c, vr, 2, values), fmi2Error);
    const double nan[1] = {std::nan("")};
    EXPECT_EQ(f.SetReal(c, vr, 1, nan), fmi2Error);
    double u = -1.0;
    EXPECT_EQ(f.GetReal(c, vr, 1, &u), fmi2OK);
    EXPECT_EQ(u, 0.0);
    // The instance is intact: the right order works.
    EXPECT_EQ(f.SetupExperiment(c, fmi2False, 0.0, 0.0, fmi2True, 0.01), fmi2OK);
    EXPECT_EQ(f.EnterInitializationMode(c), fmi2OK);
    EXPECT_EQ(f.SetupExperiment(c, fmi2False, 0.0, 0.0, fmi2False, 0.0), fmi2Error);
    EXPECT_EQ(f.ExitInitializationMode(c), fmi2OK);
    EXPECT_EQ(f.NewDiscreteStates(c, &info), fmi2Error);
    EXPECT_EQ(f.DoStep(c, 0.0, 0.001, fmi2True), fmi2OK);
    EXPECT_EQ(f.DoStep(c, 0.5, 0.001, fmi2True), fmi2Error);  // not where the instance is
    EXPECT_TRUE(Logged("the instance is at t = 0.001")) << LogText();
    EXPECT_EQ(f.GetFMUstate(c, nullptr), fmi2Error);
    EXPECT_TRUE(Logged("fmi2GetFMUstate: null pointer for the state")) << LogText();
    EXPECT_EQ(f.Terminate(c), fmi2OK);
    EXPECT_EQ(f.DoStep(c, 0.001, 0.001, fmi2True), fmi2Error);
    f.FreeInstance(c);
    // A pointer that is no instance is an error, not a crash.
    EXPECT_EQ(f.DoStep(c, 0.0, 0.001, fmi2True), fmi2Error);
    int notAnInstance = 0;
    EXPECT_EQ(F3().Terminate(&notAnInstance), fmi3Error);
}

TEST(FmuWrapper, Fmi3ModelExchangeStateMachine) {
    const FmuFolder fmu(KVO_GSI_LIBRARY, 3);
    const Fmi3& f = F3();
    fmi3Instance me = f.InstantiateModelExchange("me", FmuFolder::kToken, fmu.path().c_str(), false, false, nullptr, Logger3);
    ASSERT_NE(me, nullptr) << LogText();
    bool flags[5] = {};
    double t = 0.0;
    double x[1] = {};
    g_log.clear();
    // The instance is still in Instantiated, where no event update is possible. The DoStep after
    // it belongs to the other kind of FMU.
    EXPECT_EQ(f.UpdateDiscreteStates(me, &flags[0], &flags[1], &flags[2], &flags[3], &flags[4], &t), fmi3Error);
    EXPECT_EQ(f.DoStep(me, 0.0, 0.1, true, &flags[0], &flags[1], &flags[2], &t), fmi3Error);
    EXPECT_EQ(f.EnterInitializationMode(me, false, 0.0, 0.0, true, 0.1), fmi3OK);
    EXPECT_EQ(f.ExitInitializationMode(me), fmi3OK);
    // Leaving Initialization Mode leads to Event Mode in Model Exchange, and states can be set
    // only in Continuous-Time Mode.
    EXPECT_EQ(f.SetContinuousStates(me, x, 1), fmi3Error);  // Event Mode
    // Asking for no Float32 variables succeeds, since importers may call every type's getter.
    // Asking for a real one fails below, because the output is not a Float32.
    EXPECT_EQ(f.GetFloat32(me, nullptr, 0, nullptr, 0), fmi3OK);
    const fmi3ValueReference vr = fmu.vrOutput(0);
    float y32 = 0;
    EXPECT_EQ(f.GetFloat32(me, &vr, 1, &y32, 1), fmi3Error);
    EXPECT_EQ(f.EnterConfigurationMode(me), fmi3Error);
    EXPECT_TRUE(Logged("not allowed in Instantiated") && Logged("no Float32 variables") && Logged("no structural parameters")) << LogText();
    EXPECT_EQ(f.Terminate(me), fmi3OK);
    f.FreeInstance(me);
}

// ---- Co-Simulation as gsi-host simulate ----

struct CsCase {
    // The host gets its inputs and parameters as text and the FMU gets them as index and value, so
    // both forms must describe one run: "--input 1=const:1" goes with {1, 1.0}.
    const char* library;
    const char* hostOptions;  // inputs and parameters for the host
    std::vector<std::pair<int, double>> inputs;      // the same inputs for the FMU
    std::vector<std::pair<int, double>> parameters;  // and parameters
    double stop;
};

// A Co-Simulation run from 0 to stop in steps of h, its outputs at each
// communication point k·h (the times exactly as the host computes them).
class CsRun {
public:
    CsRun(const FmuFolder& fmu, const CsCase& c, double h, const char* token = FmuFolder::kToken) : fmu_(fmu), h_(h) {
        const Fmi3& f = F3();
        instance_ = f.InstantiateCoSimulation("cs", token, fmu.path().c_str(), false, false, false, false,
                                              nullptr, 0, nullptr, Logger3, nullptr);
        EXPECT_NE(instance_, nullptr) << LogText();
        EXPECT_EQ(f.EnterInitializationMode(instance_, false, 0.0, 0.0, true, c.stop), fmi3OK);
        for (const auto& [i, v] : c.inputs) Set(fmu.vrInput(i), v);
        for (const auto& [i, v] : c.parameters) Set(fmu.vrParameter(i), v);
        EXPECT_EQ(f.ExitInitializationMode(instance_), fmi3OK);
    }
    ~CsRun() {
        F3().Terminate(instance_);
        F3().FreeInstance(instance_);
    }
    CsRun(const CsRun&) = delete;
    CsRun& operator=(const CsRun&) = delete;

    // Steps to the k-th communication point, false once the model has asked
    // to stop. With h = 1/N the point is k / N, the double nearest to the
    // decimal grid time, where the host writes its row (k * h can lie a
    // rounding step off it).
    bool Step(long k) {
        bool event = false, early = false;
        const double perSecond = std::round(1.0 / h_);
        const auto point = [perSecond](long i) { return static_cast<double>(i) / perSecond; };
        const double from = point(k - 1), to = point(k);
        EXPECT_EQ(F3().DoStep(instance_, from, to - from, true, &event, &terminated_, &early, &last_), fmi3OK) << LogText();
        return !terminated_;
    }
    std::vector<double> Outputs() const {
        std::vector<double> y(static_cast<std::size_t>(fmu_.ny()));
        for (int j = 0; j < fmu_.ny(); ++j) {
            const fmi3ValueReference vr = fmu_.vrOutput(j);
            EXPECT_EQ(F3().GetFloat64(instance_, &vr, 1, &y[static_cast<std::size_t>(j)], 1), fmi3OK);
        }
        return y;
    }
    double lastSuccessfulTime() const { return last_; }
    fmi3Instance instance() const { return instance_; }

private:
    void Set(unsigned vr, double v) { EXPECT_EQ(F3().SetFloat64(instance_, &vr, 1, &v, 1), fmi3OK) << LogText(); }

    const FmuFolder& fmu_;
    double h_;
    fmi3Instance instance_ = nullptr;
    bool terminated_ = false;
    double last_ = 0.0;
};

TEST(FmuWrapper, CoSimulationGivesTheHostsOutputsAtEveryCommunicationPoint) {
    const double h = 0.001;
    const CsCase cases[] = {
        {KVO_GSI_LIBRARY, "--input 1=const:1 --input 3=const:-2 --param k_stiffness=-3", {{1, 1.0}, {3, -2.0}}, {{1, -3.0}}, 0.05},
        {KVO_FIXTURE_DIR "/fixture_two_states.so", "--input 0=const:2", {{0, 2.0}}, {}, 0.05},
        {KVO_FIXTURE_DIR "/fixture_restart.so", "", {}, {}, 0.03},
        {KVO_FIXTURE_DIR "/fixture_stop_request.so", "", {}, {}, 0.1},
    };
    for (const CsCase& c : cases) {
        SCOPED_TRACE(c.library);
        const FmuFolder fmu(c.library, 3);
        // std::to_string writes six decimals, which is exact enough for these values: 0.001
        // becomes "0.001000".
        const auto host = HostRows(c.library, std::string(c.hostOptions) + " --stop-time " + std::to_string(c.stop) +
                                                  " --interval " + std::to_string(h), fmu.ny());
        const auto grid = AtGrid(host, h);
        CsRun run(fmu, c, h);
        long k = 1;
        // The small allowance lets the last step run when k·h comes out slightly above the stop
        // time. When Step returns false the loop ends without counting, so k is then the step that
        // holds the stop.
        for (; static_cast<double>(k) * h <= c.stop + 1e-12 && run.Step(k); ++k) {
            ASSERT_TRUE(grid.count(k)) << "no host row at t = " << static_cast<double>(k) * h;
            const std::vector<double> y = run.Outputs();
            // EXPECT_DOUBLE_EQ allows 4 units in the last place, so the wrapper must take
            // practically the same path as the host, not just a similar one.
            for (std::size_t j = 0; j < y.size(); ++j) EXPECT_DOUBLE_EQ(y[j], grid.at(k)[j]) << "y" << j << " at step " << k;
        }
        if (std::string(c.library).find("stop_request") != std::string::npos) {
            // The step that holds the stop ends where the host's run ends.
            EXPECT_EQ(run.lastSuccessfulTime(), host.back().t);
            EXPECT_LT(static_cast<double>(k) * h, c.stop);
            EXPECT_TRUE(Logged("the model asked to stop")) << LogText();
        } else {
            // Shows that no step ended early: with a stop at 0.05 the loop runs through k = 50 and
            // leaves k at 51.
            EXPECT_GT(static_cast<double>(k) * h, c.stop);
        }
    }
}

// One communication step over more of the library's events than a step may
// take (1e300 s: 2e302 of the controller's events) ends at once with an
// error that says so, not after years; steps of a usual size go before it.
TEST(FmuWrapper, AStepTooLongToTakeIsAnErrorNotAHang) {
    const FmuFolder fmu(KVO_GSI_LIBRARY, 3);
    const Fmi3& f = F3();
    g_log.clear();
    fmi3Instance cs = f.InstantiateCoSimulation("long", FmuFolder::kToken, fmu.path().c_str(), false, false, false, false, nullptr, 0,
                                                nullptr, Logger3, nullptr);
    ASSERT_NE(cs, nullptr) << LogText();
    ASSERT_EQ(f.EnterInitializationMode(cs, false, 0.0, 0.0, false, 0.0), fmi3OK);
    ASSERT_EQ(f.ExitInitializationMode(cs), fmi3OK);
    bool event = false, terminate = false, early = false;
    double last = -1.0;
    EXPECT_EQ(f.DoStep(cs, 0.0, 0.05, true, &event, &terminate, &early, &last), fmi3OK) << LogText();
    EXPECT_EQ(f.DoStep(cs, 0.05, 1e300, true, &event, &terminate, &early, &last), fmi3Error);
    EXPECT_TRUE(Logged("the step of 1e+300 s from t = 0.05") && Logged("take smaller steps")) << LogText();
    f.FreeInstance(cs);
}

// FMI 2 Co-Simulation with an input the importer changes between steps (the
// integrator starts afresh there, as the host does at a jump of its own
// input), then a stop: fmi2Discard, fmi2Terminated and the last successful time.
TEST(FmuWrapper, Fmi2CoSimulationWithAnInputStepAndAStop) {
    const double h = 0.001;
    const FmuFolder fmu(KVO_GSI_LIBRARY, 2);
    // The host's input 1 goes from 0 to 1 at t = 0.012, which the loop below imitates by setting
    // the input between two steps.
    const auto host = AtGrid(HostRows(KVO_GSI_LIBRARY, "--input 1=step:0.012:0:1 --stop-time 0.03 --interval 0.001", 1), h);
    const Fmi2& f = F2();
    fmi2Component c = f.Instantiate("cs", fmi2CoSimulation, FmuFolder::kToken, fmu.uri().c_str(), &kCallbacks, fmi2False, fmi2False);
    ASSERT_NE(c, nullptr) << LogText();
    ASSERT_EQ(f.SetupExperiment(c, fmi2False, 0.0, 0.0, fmi2True, 0.03), fmi2OK);
    ASSERT_EQ(f.EnterInitializationMode(c), fmi2OK);
    ASSERT_EQ(f.ExitInitializationMode(c), fmi2OK);
    double lo = 0.0, hi = 0.0;
    // The span of the output scales the tolerance below, so that it is relative to the signal. It
    // always includes 0, as both bounds start there.
    for (const auto& [k, y] : host) lo = std::min(lo, y[0]), hi = std::max(hi, y[0]);
    const fmi2ValueReference u1 = fmu.vrInput(1), y0 = fmu.vrOutput(0);
    for (long k = 1; k <= 30; ++k) {
        // Step 13 runs from 0.012 to 0.013, so an input set before it acts from 0.012 on, where
        // the host's step lies.
        if (k == 13) {
            const double one = 1.0;
            ASSERT_EQ(f.SetReal(c, &u1, 1, &one), fmi2OK);  // u1 = 1 from t = 0.012 on
        }
        const double from = static_cast<double>(k - 1) * h, to = static_cast<double>(k) * h;
        ASSERT_EQ(f.DoStep(c, from, to - from, fmi2True), fmi2OK) << LogText();
        double y = 0.0;
        ASSERT_EQ(f.GetReal(c, &y0, 1, &y), fmi2OK);
        // Looser than in the test with constant inputs: a millionth of the output's span instead
        // of a few units in the last place.
        EXPECT_NEAR(y, host.at(k)[0], 1e-6 * (hi - lo)) << "at step " << k;
    }
    f.FreeInstance(c);

    const FmuFolder stops(KVO_FIXTURE_DIR "/fixture_stop_request.so", 2);
    c = f.Instantiate("stop", fmi2CoSimulation, FmuFolder::kToken, stops.uri().c_str(), &kCallbacks, fmi2False, fmi2False);
    ASSERT_NE(c, nullptr) << LogText();
    // Initialization is entered without fmi2SetupExperiment here, which the wrapper has to accept
    // as well.
    ASSERT_EQ(f.EnterInitializationMode(c), fmi2OK);
    ASSERT_EQ(f.ExitInitializationMode(c), fmi2OK);
    EXPECT_EQ(f.DoStep(c, 0.0, 0.03, fmi2True), fmi2OK);
    // In FMI 2 a step that ends early returns fmi2Discard, and the importer then asks for the
    // reason and the time reached with the two status calls below.
    EXPECT_EQ(f.DoStep(c, 0.03, 0.04, fmi2True), fmi2Discard);  // the model asks to stop at 0.05
    fmi2Boolean terminated = fmi2False;
    double last = 0.0;
    EXPECT_EQ(f.GetBooleanStatus(c, fmi2Terminated, &terminated), fmi2OK);
    EXPECT_EQ(f.GetRealStatus(c, fmi2LastSuccessfulTime, &last), fmi2OK);
    EXPECT_EQ(terminated, fmi2True);
    // The step went from 0.03 towards 0.07, so the time reached lies from the stop at 0.05 on, but
    // before the step's end.
    EXPECT_GE(last, 0.05);
    EXPECT_LT(last, 0.07);
    // Starts exactly at the time reached, so the refusal comes from the stop and not from a wrong
    // start time.
    EXPECT_EQ(f.DoStep(c, last, 0.01, fmi2True), fmi2Error);
    EXPECT_EQ(f.Terminate(c), fmi2OK);
    // A reset is a fresh load: the run starts again from its beginning.
    EXPECT_EQ(f.Reset(c), fmi2OK);
    ASSERT_EQ(f.EnterInitializationMode(c), fmi2OK);
    ASSERT_EQ(f.ExitInitializationMode(c), fmi2OK);
    // A step from 0 is accepted only if Reset also took the instance's time back, since a step
    // must begin where the instance is.
    EXPECT_EQ(f.DoStep(c, 0.0, 0.03, fmi2True), fmi2OK) << LogText();
    f.FreeInstance(c);
}

TEST(FmuWrapper, TwoInstancesInOneProcessAreIndependent) {
    const FmuFolder fmu(KVO_FIXTURE_DIR "/fixture_two_states.so", 3);
    const double h = 0.001;
    // The two cases differ in input and in rate, so state shared between the instances would show
    // in at least one of the outputs.
    const CsCase slow{KVO_FIXTURE_DIR "/fixture_two_states.so", "", {{0, 1.0}}, {{0, 20.0}}, 0.04};
    const CsCase fast{KVO_FIXTURE_DIR "/fixture_two_states.so", "", {{0, 3.0}}, {{0, 200.0}}, 0.04};
    const auto slowHost = AtGrid(HostRows(slow.library, "--input 0=const:1 --param rate_a=20 --stop-time 0.04 --interval 0.001", 2), h);
    const auto fastHost = AtGrid(HostRows(fast.library, "--input 0=const:3 --param rate_a=200 --stop-time 0.04 --interval 0.001", 2), h);
    // Both instances live at once and take turns below. Running one after the other would not
    // reveal shared data.
    CsRun a(fmu, slow, h);
    CsRun b(fmu, fast, h);
    for (long k = 1; k <= 40; ++k) {
        ASSERT_TRUE(a.Step(k) && b.Step(k));
        EXPECT_DOUBLE_EQ(a.Outputs()[0], slowHost.at(k)[0]) << k;
        EXPECT_DOUBLE_EQ(b.Outputs()[0], fastHost.at(k)[0]) << k;
    }
}

// ---- Model Exchange ----

TEST(FmuWrapper, ModelExchangeEventsAndARestartAsTheHostHasThem) {
    // x' = 1; the library resets x above 0.0123 and asks for a restart,
    // which the next event (0.015) hands over as new continuous states.
    const char* library = KVO_FIXTURE_DIR "/fixture_restart.so";
    // The test plays the importer with a simple integrator and notes each event, then compares
    // times, restarts and outputs with the host's rows.
    const FmuFolder fmu(library, 2);
    const auto host = HostRows(library, "--stop-time 0.03 --interval 0.005", 1);
    const Fmi2& f = F2();
    fmi2Component c = f.Instantiate("me", fmi2ModelExchange, FmuFolder::kToken, fmu.uri().c_str(), &kCallbacks, fmi2False, fmi2False);
    ASSERT_NE(c, nullptr) << LogText();
    ASSERT_EQ(f.SetupExperiment(c, fmi2False, 0.0, 0.0, fmi2True, 0.03), fmi2OK);
    ASSERT_EQ(f.EnterInitializationMode(c), fmi2OK);
    ASSERT_EQ(f.ExitInitializationMode(c), fmi2OK);
    fmi2EventInfo info{};
    // The instance is in Event Mode after initialization. This first update gives the first event
    // time, on which the loop below depends.
    ASSERT_EQ(f.NewDiscreteStates(c, &info), fmi2OK);
    EXPECT_FALSE(info.valuesOfContinuousStatesChanged);
    ASSERT_TRUE(info.nextEventTimeDefined);
    double t = 0.0, x = 0.0, dx = 0.0;
    ASSERT_EQ(f.GetContinuousStates(c, &x, 1), fmi2OK);
    ASSERT_EQ(f.EnterContinuousTimeMode(c), fmi2OK);
    std::vector<std::pair<double, bool>> events;  // time, new states
    std::map<double, double> outputs;
    // The allowance includes an event at the end time itself. info is renewed by the update at
    // each event, which moves the loop on.
    while (info.nextEventTime <= 0.03 + 1e-12) {
        // Explicit Euler to the event: exact for x' = 1.
        const double tNext = info.nextEventTime;
        while (t < tNext) {
            // Steps of at most 0.001, the last one shortened so that it does not pass the event.
            const double step = std::min(0.001, tNext - t);
            ASSERT_EQ(f.GetDerivatives(c, &dx, 1), fmi2OK);
            // Sets t to the event time when the sum comes within 1e-15 of it. Otherwise rounding
            // could leave a tiny extra step or an event entered at a time slightly off.
            t = t + step >= tNext - 1e-15 ? tNext : t + step;
            x += step * dx;
            ASSERT_EQ(f.SetTime(c, t), fmi2OK);
            ASSERT_EQ(f.SetContinuousStates(c, &x, 1), fmi2OK);
        }
        ASSERT_EQ(f.EnterEventMode(c), fmi2OK);
        ASSERT_EQ(f.NewDiscreteStates(c, &info), fmi2OK) << LogText();
        events.emplace_back(t, info.valuesOfContinuousStatesChanged != fmi2False);
        // The library has replaced the states. Going on with the old x would write it back at the
        // next SetContinuousStates and undo the restart.
        if (info.valuesOfContinuousStatesChanged) {
            ASSERT_EQ(f.GetContinuousStates(c, &x, 1), fmi2OK);
        }
        // A second round at the same time changes nothing more.
        fmi2EventInfo again{};
        ASSERT_EQ(f.NewDiscreteStates(c, &again), fmi2OK);
        EXPECT_FALSE(again.valuesOfContinuousStatesChanged);
        EXPECT_EQ(again.nextEventTime, info.nextEventTime);
        const fmi2ValueReference vr = fmu.vrOutput(0);
        // The time is the key as an exact double. The lookup below works because it uses the same
        // value stored in events.
        ASSERT_EQ(f.GetReal(c, &vr, 1, &outputs[t]), fmi2OK);
        ASSERT_EQ(f.EnterContinuousTimeMode(c), fmi2OK);
    }
    // The host's events at the same times, its restarts where the states changed.
    std::vector<const Row*> hostEvents;
    for (const Row& r : host) {
        if (r.kind != 0) hostEvents.push_back(&r);
    }
    ASSERT_EQ(events.size(), hostEvents.size());
    long restarts = 0;
    for (std::size_t i = 0; i < events.size(); ++i) {
        EXPECT_NEAR(events[i].first, hostEvents[i]->t, 1e-15);
        // A change of the states must be reported exactly where the host marks a restart (kind 2),
        // not at the other events.
        EXPECT_EQ(events[i].second, hostEvents[i]->kind == 2) << "at t = " << events[i].first;
        EXPECT_NEAR(outputs[events[i].first], hostEvents[i]->y[0], 1e-9) << "at t = " << events[i].first;
        restarts += events[i].second ? 1 : 0;
    }
    // Without at least one restart the comparison above could pass while showing nothing about
    // restarts.
    EXPECT_GE(restarts, 1);
    EXPECT_EQ(f.Terminate(c), fmi2OK);
    f.FreeInstance(c);
}

TEST(FmuWrapper, DirectionalAndAdjointDerivativesFromThePartials) {
    // x0' = -100 x0 + u0, x1' = x0 - 10 x1, y0 = x1, y1 = x0: exact partials.
    const FmuFolder fmu(KVO_FIXTURE_DIR "/fixture_two_states.so", 3);
    const Fmi3& f = F3();
    fmi3Instance me = f.InstantiateModelExchange("me", FmuFolder::kToken, fmu.path().c_str(), false, false, nullptr, Logger3);
    ASSERT_NE(me, nullptr) << LogText();
    ASSERT_EQ(f.EnterInitializationMode(me, false, 0.0, 0.0, false, 0.0), fmi3OK);
    ASSERT_EQ(f.ExitInitializationMode(me), fmi3OK);
    // The unknowns are x0', x1' and y1, the knowns x0 and u0. Their partials are the rows (-100,
    // 1), (1, 0) and (1, 0).
    const fmi3ValueReference unknowns[3] = {fmu.vrDerivative(0), fmu.vrDerivative(1), fmu.vrOutput(1)};
    const fmi3ValueReference knowns[2] = {fmu.vrState(0), fmu.vrInput(0)};
    const double seed[2] = {1.0, 2.0};
    double sensitivity[3] = {};
    // Each result is its row times the seed (1, 2): -100·1 + 1·2 = -98 for x0', and 1·1 + 0·2 = 1
    // for both x1' and y1.
    ASSERT_EQ(f.GetDirectionalDerivative(me, unknowns, 3, knowns, 2, seed, 2, sensitivity, 3), fmi3OK) << LogText();
    EXPECT_NEAR(sensitivity[0], -98.0, 1e-6);
    EXPECT_NEAR(sensitivity[1], 1.0, 1e-6);
    EXPECT_NEAR(sensitivity[2], 1.0, 1e-6);
    const double adjointSeed[3] = {1.0, 1.0, 1.0};
    double adjoint[2] = {};
    // The same partials the other way round: each known sums its column, weighted by the seed of
    // the unknowns. For u0 that is 1 + 0 + 0 = 1.
    ASSERT_EQ(f.GetAdjointDerivative(me, unknowns, 3, knowns, 2, adjointSeed, 3, adjoint, 2), fmi3OK) << LogText();
    EXPECT_NEAR(adjoint[0], -98.0, 1e-6);  // -100 + 1 + 1
    EXPECT_NEAR(adjoint[1], 1.0, 1e-6);
    // The derivatives after it are those of the current point again (the
    // library checks that GSI_GetDX follows a GSI_GetY of the same point).
    double dx[2] = {};
    ASSERT_EQ(f.GetContinuousStateDerivatives(me, dx, 2), fmi3OK);
    EXPECT_NEAR(dx[0], -100.0, 1e-9);  // x0 = 1, u0 = 0
    const fmi3ValueReference parameter = fmu.vrParameter(0);
    // Derivatives are given with respect to states and inputs only, so a parameter among the
    // knowns is refused with a reason.
    EXPECT_EQ(f.GetDirectionalDerivative(me, unknowns, 1, &parameter, 1, seed, 1, sensitivity, 1), fmi3Error);
    EXPECT_TRUE(Logged("neither a state nor an input")) << LogText();
    f.FreeInstance(me);
}

// ---- The bridge route: a 32-bit DLL under Wine (the bridge stage) ----

// The win32 build folder, when a Wine prefix of the stage's own is set up.
std::string Win32Build() {
    // An unset variable gives an empty string, on which each bridge test skips itself instead of
    // failing.
    const char* folder = std::getenv("KVO_BRIDGE_WIN32_BUILD");  // NOLINT(concurrency-mt-unsafe)
    return folder != nullptr ? folder : "";
}

TEST(FmuWrapperBridge, TheDllThroughTheBridgeGivesTheNativeLibrarysRun) {
    const std::string win32 = Win32Build();
    if (win32.empty()) GTEST_SKIP() << "KVO_BRIDGE_WIN32_BUILD names no win32 build (the bridge stage sets it)";
    const FmuFolder fmu(win32 + "/kvo_controller.dll", 3, "", KVO_GSI_LIBRARY, "bridge",
                        {KVO_BRIDGE_CLIENT, win32 + "/bridge/gsi-bridge-server.exe"});
    const double h = 0.001;
    const CsCase c{KVO_GSI_LIBRARY, "--input 1=const:1 --input 3=const:-2", {{1, 1.0}, {3, -2.0}}, {}, 0.02};
    const auto grid = AtGrid(HostRows(KVO_GSI_LIBRARY, "--input 1=const:1 --input 3=const:-2 --stop-time 0.02 --interval 0.001", 1), h);
    const auto privateFolders = [] {
        std::vector<std::string> found;
        for (const auto& entry : fs::directory_iterator(fs::temp_directory_path())) {
            const std::string name = entry.path().filename().string();
            if (name.rfind("gsi-fmu-" + std::to_string(getpid()) + "-", 0) == 0) found.push_back(name);
        }
        return found;
    };
    {
        // Two instances, each with a server of its own.
        CsRun a(fmu, c, h);
        CsRun b(fmu, c, h);
        // Each instance's private folder (the client's copy and its settings)
        // is gone once the client is loaded: an importer that ends without
        // freeing an instance leaves nothing.
        EXPECT_EQ(privateFolders(), std::vector<std::string>{});
        for (long k = 1; k <= 20; ++k) {
            ASSERT_TRUE(a.Step(k)) << LogText();
            ASSERT_TRUE(b.Step(k)) << LogText();
            EXPECT_DOUBLE_EQ(a.Outputs()[0], grid.at(k)[0]) << k;
            EXPECT_DOUBLE_EQ(b.Outputs()[0], grid.at(k)[0]) << k;
        }
    }
    EXPECT_EQ(privateFolders(), std::vector<std::string>{});
}

TEST(FmuWrapperBridge, TheImportersBridgeVariablesDoNotRedirectAnInstance) {
    const std::string win32 = Win32Build();
    if (win32.empty()) GTEST_SKIP() << "KVO_BRIDGE_WIN32_BUILD names no win32 build (the bridge stage sets it)";
    const FmuFolder fmu(win32 + "/kvo_controller.dll", 3, "", KVO_GSI_LIBRARY, "bridge",
                        {KVO_BRIDGE_CLIENT, win32 + "/bridge/gsi-bridge-server.exe"});
    // Each of these alone would make the instance fail if the client heeded it.
    const char* const kVariables[][2] = {{"GSI_BRIDGE_TARGET", "kvo-no-such-library.dll"},
                                         {"GSI_BRIDGE_SERVER", "kvo-no-such-server.exe"},
                                         {"GSI_BRIDGE_WIN32_SERVER", "kvo-no-such-server.exe"},
                                         {"GSI_BRIDGE_TIMEOUT", "0"}};
    const CsCase c{KVO_GSI_LIBRARY, "", {}, {}, 0.005};
    const auto grid = AtGrid(HostRows(KVO_GSI_LIBRARY, "--stop-time 0.005 --interval 0.001", 1), 0.001);
    // Set before the run is made, because the client reads them when it is loaded, which happens
    // during instantiation. They are unset after the run so that later tests do not inherit them.
    for (const auto& v : kVariables) setenv(v[0], v[1], 1);  // NOLINT(concurrency-mt-unsafe): read by the client at its load
    g_log.clear();
    {
        // The run has to succeed and give the host's outputs although every variable names
        // something unusable; that is the evidence that they were not followed.
        CsRun run(fmu, c, 0.001);
        for (long k = 1; k <= 5; ++k) {
            ASSERT_TRUE(run.Step(k)) << LogText();
            EXPECT_DOUBLE_EQ(run.Outputs()[0], grid.at(k)[0]) << k;
        }
    }
    for (const auto& v : kVariables) unsetenv(v[0]);  // NOLINT(concurrency-mt-unsafe)
}

TEST(FmuWrapperBridge, WithoutWineTheInstanceIsRefusedNamingWine) {
    const std::string win32 = Win32Build();
    if (win32.empty()) GTEST_SKIP() << "KVO_BRIDGE_WIN32_BUILD names no win32 build (the bridge stage sets it)";
    const FmuFolder fmu(win32 + "/kvo_controller.dll", 3, "", KVO_GSI_LIBRARY, "bridge",
                        {KVO_BRIDGE_CLIENT, win32 + "/bridge/gsi-bridge-server.exe"});
    // Names a Wine command that does not exist, which stands in for a machine without Wine. It is
    // unset right after the call, before the log is checked.
    setenv("GSI_BRIDGE_WINE", "kvo-no-such-wine", 1);  // NOLINT(concurrency-mt-unsafe): read by the client at its load
    g_log.clear();
    // The fmu folder itself (not its resources/) as the location: found too.
    const std::string root = fs::path(fmu.path()).parent_path().string();
    EXPECT_EQ(F3().InstantiateCoSimulation("a", FmuFolder::kToken, root.c_str(), false, false, false, false, nullptr, 0,
                                           nullptr, Logger3, nullptr),
              nullptr);
    unsetenv("GSI_BRIDGE_WINE");  // NOLINT(concurrency-mt-unsafe)
    EXPECT_TRUE(Logged("bridge: ") && Logged("under Wine, which must be installed")) << LogText();
}

TEST(FmuWrapperBridge, ACrashOfTheDllIsAnErrorOfTheInstanceNotOfTheImporter) {
    const std::string win32 = Win32Build();
    if (win32.empty()) GTEST_SKIP() << "KVO_BRIDGE_WIN32_BUILD names no win32 build (the bridge stage sets it)";
    // The constructor loads the native fixture into this very process to read its sizes. The crash
    // mode is therefore set only after the folder is complete.
    const FmuFolder fmu(win32 + "/tests/bridge/fixtures/bridge_fixture.dll", 2, "", KVO_BRIDGE_FIXTURE, "bridge",
                        {KVO_BRIDGE_CLIENT, win32 + "/bridge/gsi-bridge-server.exe"});
    setenv("BRIDGE_FIXTURE_MODE", "crash", 1);  // NOLINT(concurrency-mt-unsafe): read by the server at its start
    const Fmi2& f = F2();
    g_log.clear();
    fmi2Component c = f.Instantiate("crash", fmi2CoSimulation, FmuFolder::kToken, fmu.uri().c_str(), &kCallbacks, fmi2False, fmi2False);
    // Instantiation and the entry into Initialization Mode still work, so the crash comes in the
    // middle of the instance's life.
    ASSERT_NE(c, nullptr) << LogText();
    EXPECT_EQ(f.EnterInitializationMode(c), fmi2OK);
    EXPECT_EQ(f.ExitInitializationMode(c), fmi2Error);  // GSI_GetY crashes in the server
    unsetenv("BRIDGE_FIXTURE_MODE");  // NOLINT(concurrency-mt-unsafe)
    EXPECT_TRUE(Logged("the library's server failed") && Logged("bridge: ") && Logged("crashed")) << LogText();
    // The server is gone, so the instance can no longer compute and further steps are errors.
    // Terminate and FreeInstance must still work, so that the importer can clean up in the normal
    // way.
    EXPECT_EQ(f.DoStep(c, 0.0, 0.001, fmi2True), fmi2Error);
    EXPECT_EQ(f.Terminate(c), fmi2OK);
    f.FreeInstance(c);
}

}  // namespace

// ---- FMU state ----

// A Co-Simulation run saved at step `at` (FMI 3), its outputs from there to
// `steps` taken as the reference, then the saved state restored in the same
// instance, in a fresh one and, from its bytes, in a third: each continues
// bit for bit as the reference.
void ExpectStatesContinueTheRun(const FmuFolder& fmu, const CsCase& c, double h, long at, long steps) {
    const Fmi3& f = F3();
    const auto rest = [&](CsRun& run) {
        std::vector<std::vector<double>> out;
        for (long k = at + 1; k <= steps && run.Step(k); ++k) out.push_back(run.Outputs());
        return out;
    };
    CsRun a(fmu, c, h);
    for (long k = 1; k <= at; ++k) ASSERT_TRUE(a.Step(k));
    fmi3FMUState state = nullptr;
    ASSERT_EQ(f.GetFMUState(a.instance(), &state), fmi3OK) << LogText();
    std::size_t size = 0;
    ASSERT_EQ(f.SerializedFMUStateSize(a.instance(), state, &size), fmi3OK);
    std::vector<fmi3Byte> bytes(size);
    ASSERT_EQ(f.SerializeFMUState(a.instance(), state, bytes.data(), size), fmi3OK);
    const auto reference = rest(a);
    ASSERT_EQ(reference.size(), static_cast<std::size_t>(steps - at));

    ASSERT_EQ(f.SetFMUState(a.instance(), state), fmi3OK) << LogText();
    EXPECT_EQ(rest(a), reference) << "restored in the same instance";
    CsRun b(fmu, c, h);
    ASSERT_EQ(f.SetFMUState(b.instance(), state), fmi3OK) << LogText();
    EXPECT_EQ(rest(b), reference) << "restored in another instance";
    CsRun d(fmu, c, h);
    fmi3FMUState copy = nullptr;
    ASSERT_EQ(f.DeserializeFMUState(d.instance(), bytes.data(), bytes.size(), &copy), fmi3OK) << LogText();
    ASSERT_EQ(f.SetFMUState(d.instance(), copy), fmi3OK) << LogText();
    EXPECT_EQ(rest(d), reference) << "restored from its bytes";
    EXPECT_EQ(f.FreeFMUState(d.instance(), &copy), fmi3OK);
    EXPECT_EQ(f.FreeFMUState(a.instance(), &state), fmi3OK);
    EXPECT_EQ(state, nullptr);
}

TEST(FmuState, CoSimulationStatesContinueTheRunBitForBit) {
    const CsCase cases[] = {
        {KVO_GSI_LIBRARY, "", {{1, 1.0}, {3, -2.0}}, {{1, -3.0}}, 0.05},
        {KVO_FIXTURE_DIR "/fixture_restart.so", "", {}, {}, 0.03},
    };
    for (const CsCase& c : cases) {
        SCOPED_TRACE(c.library);
        const FmuFolder fmu(c.library, 3);
        ExpectStatesContinueTheRun(fmu, c, 0.001, 12, 30);
    }
}

// Model Exchange (FMI 2): a run of explicit Euler steps and time events,
// saved mid-way in Continuous-Time Mode; the restored instance gives the
// same derivatives, events and new states.
TEST(FmuState, ModelExchangeStatesContinueTheRun) {
    const FmuFolder fmu(KVO_FIXTURE_DIR "/fixture_restart.so", 2);
    const Fmi2& f = F2();
    fmi2Component c = f.Instantiate("me", fmi2ModelExchange, FmuFolder::kToken, fmu.uri().c_str(), &kCallbacks, fmi2False, fmi2False);
    ASSERT_NE(c, nullptr) << LogText();
    ASSERT_EQ(f.EnterInitializationMode(c), fmi2OK);
    ASSERT_EQ(f.ExitInitializationMode(c), fmi2OK);
    fmi2EventInfo info{};
    ASSERT_EQ(f.NewDiscreteStates(c, &info), fmi2OK);
    ASSERT_EQ(f.EnterContinuousTimeMode(c), fmi2OK);
    double t = 0.0, x = 0.0;
    ASSERT_EQ(f.GetContinuousStates(c, &x, 1), fmi2OK);
    // From (t, x) to 0.03 in steps of 1 ms, the values seen on the way.
    const auto run = [&](double& tt, double& xx, long steps) {
        std::vector<double> seen;
        for (long k = 0; k < steps; ++k) {
            double dx = 0.0;
            EXPECT_EQ(f.GetDerivatives(c, &dx, 1), fmi2OK) << LogText();
            tt = std::min(info.nextEventTime, tt + 0.001);
            xx += 0.001 * dx;
            EXPECT_EQ(f.SetTime(c, tt), fmi2OK);
            EXPECT_EQ(f.SetContinuousStates(c, &xx, 1), fmi2OK);
            if (tt >= info.nextEventTime) {
                EXPECT_EQ(f.EnterEventMode(c), fmi2OK);
                EXPECT_EQ(f.NewDiscreteStates(c, &info), fmi2OK);
                EXPECT_EQ(f.GetContinuousStates(c, &xx, 1), fmi2OK);
                EXPECT_EQ(f.EnterContinuousTimeMode(c), fmi2OK);
            }
            seen.insert(seen.end(), {tt, xx, dx, info.nextEventTime});
        }
        return seen;
    };
    run(t, x, 9);
    fmi2FMUstate state = nullptr;
    ASSERT_EQ(f.GetFMUstate(c, &state), fmi2OK) << LogText();
    const fmi2EventInfo savedInfo = info;
    double t0 = t, x0 = x;
    const auto reference = run(t0, x0, 20);
    ASSERT_EQ(f.SetFMUstate(c, state), fmi2OK) << LogText();
    info = savedInfo;
    t0 = t, x0 = x;
    EXPECT_EQ(run(t0, x0, 20), reference);
    EXPECT_EQ(f.FreeFMUstate(c, &state), fmi2OK);
    f.FreeInstance(c);
}

// A state serialized here and restored in a new process (this test program
// run again for the one test below), which continues as this run does.
TEST(FmuState, ASerializedStateContinuesInANewProcess) {
    const char* child = std::getenv("KVO_FMU_STATE_CHILD");  // NOLINT(concurrency-mt-unsafe)
    const std::string folder = child != nullptr ? "" : PrivateFolder("kvo-state");
    const std::string bytesFile = child != nullptr ? child : folder + "/state.bin";
    const FmuFolder fmu(KVO_GSI_LIBRARY, 2);
    const Fmi2& f = F2();
    fmi2Component c = f.Instantiate("cs", fmi2CoSimulation, FmuFolder::kToken, fmu.uri().c_str(), &kCallbacks, fmi2False, fmi2False);
    ASSERT_NE(c, nullptr) << LogText();
    const fmi2ValueReference u1 = fmu.vrInput(1), y0 = fmu.vrOutput(0);
    const auto steps = [&](long from, long to) {
        std::string out;
        for (long k = from; k < to; ++k) {
            EXPECT_EQ(f.DoStep(c, static_cast<double>(k) * 1e-3, 1e-3, fmi2True), fmi2OK) << LogText();
            double y = 0.0;
            EXPECT_EQ(f.GetReal(c, &y0, 1, &y), fmi2OK);
            char text[64];
            std::snprintf(text, sizeof text, "%a\n", y);  // every bit of it
            out += text;
        }
        return out;
    };
    if (child != nullptr) {
        // The child: the bytes from the file, then the steps after them.
        std::ifstream in(bytesFile, std::ios::binary);
        const std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        fmi2FMUstate state = nullptr;
        ASSERT_EQ(f.DeSerializeFMUstate(c, bytes.data(), bytes.size(), &state), fmi2OK) << LogText();
        ASSERT_EQ(f.SetFMUstate(c, state), fmi2OK) << LogText();
        std::ofstream(bytesFile + ".out") << steps(20, 40);
        f.FreeInstance(c);
        return;
    }
    ASSERT_EQ(f.EnterInitializationMode(c), fmi2OK);
    ASSERT_EQ(f.ExitInitializationMode(c), fmi2OK);
    steps(0, 10);
    const double one = 1.0;
    ASSERT_EQ(f.SetReal(c, &u1, 1, &one), fmi2OK);
    steps(10, 20);
    fmi2FMUstate state = nullptr;
    ASSERT_EQ(f.GetFMUstate(c, &state), fmi2OK);
    std::size_t size = 0;
    ASSERT_EQ(f.SerializedFMUstateSize(c, state, &size), fmi2OK);
    std::vector<char> bytes(size);
    ASSERT_EQ(f.SerializeFMUstate(c, state, bytes.data(), size), fmi2OK);
    std::ofstream(bytesFile, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(size));
    const std::string reference = steps(20, 40);
    f.FreeFMUstate(c, &state);
    f.FreeInstance(c);
    const std::string command = "KVO_FMU_STATE_CHILD='" + bytesFile + "' /proc/" + std::to_string(getpid()) +
                                "/exe --gtest_filter=FmuState.ASerializedStateContinuesInANewProcess >/dev/null";
    ASSERT_EQ(std::system(command.c_str()), 0) << command;
    std::ifstream in(bytesFile + ".out");
    const std::string continued((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(continued, reference);
    fs::remove_all(folder);
}

// What is refused, each an error naming the reason, and nothing restored.
TEST(FmuState, WrongStatesAreErrorsNotCrashes) {
    const FmuFolder fmu(KVO_GSI_LIBRARY, 3);
    const FmuFolder other(KVO_GSI_LIBRARY, 3, "", "", "direct", {}, "{another-fmu}");
    const CsCase c{KVO_GSI_LIBRARY, "", {{1, 1.0}}, {}, 0.05};
    CsRun a(fmu, c, 0.001);
    CsRun b(other, c, 0.001, "{another-fmu}");
    const Fmi3& f = F3();
    for (long k = 1; k <= 5; ++k) ASSERT_TRUE(a.Step(k));
    fmi3FMUState state = nullptr;
    ASSERT_EQ(f.GetFMUState(a.instance(), &state), fmi3OK);
    std::size_t size = 0;
    ASSERT_EQ(f.SerializedFMUStateSize(a.instance(), state, &size), fmi3OK);
    std::vector<fmi3Byte> bytes(size);
    ASSERT_EQ(f.SerializeFMUState(a.instance(), state, bytes.data(), size), fmi3OK);

    std::vector<fmi3Byte> newer = bytes, damaged = bytes;
    newer[8] = 99;  // the format version
    damaged[size / 2] ^= 0x40U;
    struct Refusal {
        const char* what;
        std::vector<fmi3Byte> bytes;
        const char* logged;
    };
    const std::vector<Refusal> refusals = {
        {"empty", {}, "cut short"},
        {"a few bytes", {bytes.begin(), bytes.begin() + 5}, "cut short"},
        {"cut at half", {bytes.begin(), bytes.begin() + static_cast<long>(size / 2)}, "checksum"},
        {"the last byte missing", {bytes.begin(), bytes.end() - 1}, "checksum"},
        {"another format version", newer, "format version 99"},
        {"a damaged byte", damaged, "checksum"},
        {"not a state", std::vector<fmi3Byte>(64, 'x'), "not an FMU state"},
    };
    for (const Refusal& r : refusals) {
        SCOPED_TRACE(r.what);
        g_log.clear();
        fmi3FMUState none = nullptr;
        EXPECT_EQ(f.DeserializeFMUState(a.instance(), r.bytes.data(), r.bytes.size(), &none), fmi3Error);
        EXPECT_EQ(none, nullptr);
        EXPECT_TRUE(Logged(r.logged)) << LogText();
    }
    g_log.clear();
    fmi3FMUState foreign = nullptr;
    EXPECT_EQ(f.DeserializeFMUState(b.instance(), bytes.data(), bytes.size(), &foreign), fmi3Error);
    EXPECT_TRUE(Logged("a state of another FMU")) << LogText();
    EXPECT_EQ(f.SetFMUState(b.instance(), state), fmi3Error);  // the handle is live, but of another FMU
    // A refused state leaves each instance running where it was.
    EXPECT_TRUE(a.Step(6) && b.Step(1)) << LogText();

    // Handles that are none: freed, never made, and an FMI 2 one in FMI 3.
    fmi3FMUState freed = state;
    EXPECT_EQ(f.FreeFMUState(a.instance(), &state), fmi3OK);
    EXPECT_EQ(f.SetFMUState(a.instance(), freed), fmi3Error);
    EXPECT_EQ(f.FreeFMUState(a.instance(), &freed), fmi3Error);
    int notAState = 0;
    EXPECT_EQ(f.SetFMUState(a.instance(), &notAState), fmi3Error);
    EXPECT_TRUE(a.Step(7)) << LogText();
}

// A ramp on an input fed with its slope is followed within the integrator's
// tolerance of gsi-host simulate on the same ramp; held, it is a staircase.
TEST(FmuState, InputSlopesFollowARamp) {
    const FmuFolder fmu(KVO_GSI_LIBRARY, 2);
    const double h = 0.001;
    const auto host = AtGrid(HostRows(KVO_GSI_LIBRARY, "--input 1=ramp:0:0.03:0:3 --stop-time 0.03 --interval 0.001", 1), h);
    double lo = 0.0, hi = 0.0;
    for (const auto& [k, y] : host) lo = std::min(lo, y[0]), hi = std::max(hi, y[0]);
    const Fmi2& f = F2();
    for (const bool slopes : {true, false}) {
        fmi2Component c = f.Instantiate("cs", fmi2CoSimulation, FmuFolder::kToken, fmu.uri().c_str(), &kCallbacks, fmi2False, fmi2False);
        ASSERT_NE(c, nullptr) << LogText();
        ASSERT_EQ(f.EnterInitializationMode(c), fmi2OK);
        ASSERT_EQ(f.ExitInitializationMode(c), fmi2OK);
        const fmi2ValueReference u1 = fmu.vrInput(1), y0 = fmu.vrOutput(0);
        const fmi2Integer order = 1;
        const double slope = 100.0;
        double worst = 0.0;
        for (long k = 1; k <= 30; ++k) {
            const double from = static_cast<double>(k - 1) * h;
            const double u = slope * from;
            ASSERT_EQ(f.SetReal(c, &u1, 1, &u), fmi2OK);
            if (slopes) {
                ASSERT_EQ(f.SetRealInputDerivatives(c, &u1, 1, &order, &slope), fmi2OK) << LogText();
            }
            ASSERT_EQ(f.DoStep(c, from, static_cast<double>(k) * h - from, fmi2True), fmi2OK) << LogText();
            double y = 0.0;
            ASSERT_EQ(f.GetReal(c, &y0, 1, &y), fmi2OK);
            worst = std::max(worst, std::abs(y - host.at(k)[0]) / (hi - lo));
        }
        if (slopes) EXPECT_LT(worst, 1e-5);
        else EXPECT_GT(worst, 1e-3);  // the staircase the slopes avoid
        const fmi2Integer second = 2;
        const double zero = 0.0;
        if (slopes) {
            EXPECT_EQ(f.SetRealInputDerivatives(c, &u1, 1, &second, &zero), fmi2Error);
        }
        f.FreeInstance(c);
    }
}

TEST(FmuWrapperBridge, StatesOfTheDllThroughTheBridgeContinueTheRun) {
    const std::string win32 = Win32Build();
    if (win32.empty()) GTEST_SKIP() << "KVO_BRIDGE_WIN32_BUILD names no win32 build (the bridge stage sets it)";
    const FmuFolder fmu(win32 + "/kvo_controller.dll", 3, "", KVO_GSI_LIBRARY, "bridge",
                        {KVO_BRIDGE_CLIENT, win32 + "/bridge/gsi-bridge-server.exe"});
    const CsCase c{KVO_GSI_LIBRARY, "", {{1, 1.0}, {3, -2.0}}, {}, 0.02};
    ExpectStatesContinueTheRun(fmu, c, 0.001, 8, 16);
}
