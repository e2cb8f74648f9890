// What an FMU is made from: the facts read from a GSI library, and the
// choices of the export (FMI version, interfaces, platforms, experiment).
// Plain data, so that the description, the settings file and the
// documentation are written from the same values.
#ifndef KVO_FMU_EXPORT_FMU_MODEL_H
#define KVO_FMU_EXPORT_FMU_MODEL_H

#include <optional>
#include <utility>
#include <string>
#include <vector>

#include "fmu_layout.h"

namespace kvo::fmu {

// The platforms an FMU can carry a binary for.
enum class Platform { kLinux64, kWin32, kWin64 };
inline constexpr Platform kAllPlatforms[] = {Platform::kLinux64, Platform::kWin32, Platform::kWin64};

// How a platform's binary reaches the GSI library: loads it itself, or
// through the 32-bit bridge (a server process under Wine or on Windows).
enum class Route { kDirect, kBridge };

// The platform's folder name in binaries/: FMI 2 linux64, win32, win64;
// FMI 3 x86_64-linux, x86-windows, x86_64-windows.
const char* PlatformFolder(Platform platform, int fmiVersion);
// The same name in both FMI versions' spellings, for options and messages.
std::optional<Platform> ParsePlatform(const std::string& name);
// The shared-library suffix of the platform's binaries: ".so" or ".dll".
const char* LibrarySuffix(Platform platform);

struct PlatformPlan {
    Platform platform = Platform::kLinux64;
    Route route = Route::kDirect;
};

struct ModelParameter {
    std::string name;
    double value = 0.0;     // the start value: the library's, or the one given at export
    bool overridden = false; // given at export: the wrapper sets it after GSI_Initialize
};

// Which knowns an unknown (an output or a state derivative) depends on.
struct Dependency {
    std::vector<int> inputs;  // indices into the inputs
    std::vector<int> states;  // indices into the states
};

// What a signal means, from the description file beside the library; an
// empty name keeps the plain one (u0, y0, x0, or the parameter's own).
struct SignalText {
    std::string name, unit, description;
};
struct SignalTexts {
    std::string model;  // what the model is and computes
    std::vector<SignalText> inputs, outputs, states, parameters;  // parameters in the library's order
};

// What the library told about itself at export.
struct ModelFacts {
    std::string modelName;      // GSI_GetModelName, or the file's stem when not offered
    std::string version;        // GSI_GetVersionNumber ("" when not offered)
    std::string creator;        // GSI_GetSourceCreator ("" when not offered)
    std::string libraryFile;    // the library's file name, as it goes into resources/gsi/
    std::string libraryKind;    // "ELF 64-bit x86-64 shared object", "PE32 DLL, Intel 80386"
    int inputs = 0;
    int outputs = 0;
    int states = 0;
    std::vector<double> startStates;          // GSI_GetX after the start values were set
    std::vector<ModelParameter> parameters;   // in the library's order
    bool tunable = false;                      // GSI_SetParameters accepted during a run
    bool partials = false;                     // GSI_GetPartials gives A, B, C and D
    // From the partials, where the library gives them: per output and per
    // state derivative. Absent: every unknown depends on every known.
    std::optional<std::vector<Dependency>> outputDependencies;
    std::optional<std::vector<Dependency>> derivativeDependencies;
    // The eigenvalues of A at the start (the library's linearisation): real
    // and imaginary parts; empty where the linearisation fails.
    std::vector<std::pair<double, double>> eigenvalues;
    SignalTexts signals;  // empty without a description file
    // The probe run over the default experiment: every input steps from 0
    // to 1 at stepAt. Rows of time and outputs; each state's largest
    // magnitude; a note instead when the run could not be made.
    struct Probe {
        bool ran = false;
        double stepAt = 0.0;
        std::string note;
        std::vector<double> times;
        std::vector<std::vector<double>> outputs;  // per output, one value per row
        std::vector<double> stateMagnitudes;
    } probe;
};

enum class Interfaces { kModelExchange = 1, kCoSimulation = 2, kBoth = 3 };
inline bool HasModelExchange(Interfaces i) { return (static_cast<int>(i) & 1) != 0; }
inline bool HasCoSimulation(Interfaces i) { return (static_cast<int>(i) & 2) != 0; }

struct ExportSettings {
    int fmiVersion = 3;                      // 2 or 3
    Interfaces interfaces = Interfaces::kBoth;
    std::string modelIdentifier;
    std::string generationTool;              // "gsi-host 1.0.0"
    double stopTime = 0.25;
    double stepSize = 0.00025;
    double tolerance = 1e-6;
    std::vector<PlatformPlan> platforms;     // in kAllPlatforms order
};

// Value references, the same in both FMI versions: 0 is FMI 3's time, then
// inputs, outputs, states, derivatives and parameters, each block in the
// library's order.
struct ValueReferences {
    explicit ValueReferences(const ModelFacts& facts)
        : inputs(KVO_FMU_VR_FIRST_INPUT), outputs(KVO_FMU_VR_FIRST_OUTPUT(facts.inputs)),
          states(KVO_FMU_VR_FIRST_STATE(facts.inputs, facts.outputs)),
          derivatives(KVO_FMU_VR_FIRST_DERIVATIVE(facts.inputs, facts.outputs, facts.states)),
          parameters(KVO_FMU_VR_FIRST_PARAMETER(facts.inputs, facts.outputs, facts.states)) {}
    unsigned inputs, outputs, states, derivatives, parameters;
};

}  // namespace kvo::fmu

#endif  // KVO_FMU_EXPORT_FMU_MODEL_H
