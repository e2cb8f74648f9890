// One FMU instance over a GSI library, for either FMI version: the state
// machine, the value references, Model Exchange in the host's calling order
// and Co-Simulation on the simulation library's stepper. The fmi2*/fmi3*
// functions are thin layers over it (fmi2_functions.cpp, fmi3_functions.cpp).
#ifndef KVO_FMU_GSI_INSTANCE_H
#define KVO_FMU_GSI_INSTANCE_H

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "fmu_settings.h"
#include "fmu_state.h"
#include "instance_library.h"
#include "stepper.h"

namespace kvo::fmu {

enum class Kind { kModelExchange, kCoSimulation };

// The states of the FMI state machines, as bits: each function names the
// states it may be called in.
enum State : unsigned {
    kInstantiated = 1U << 0U,
    kInitialization = 1U << 1U,
    kEventMode = 1U << 2U,
    kContinuousTime = 1U << 3U,
    kStepMode = 1U << 4U,
    kTerminated = 1U << 5U,
    kFailed = 1U << 6U,  // after an error of the library: only freeing, resetting and reading are left
};
inline constexpr unsigned kRunning = kEventMode | kContinuousTime | kStepMode;
inline constexpr unsigned kAnyState = ~0U;
const char* StateName(unsigned state);

// The same order as both FMI versions' status enumerations.
enum class Status { kOk = 0, kWarning = 1, kDiscard = 2, kError = 3, kFatal = 4 };
enum class Category { kCalls, kEvents, kErrors };
const char* CategoryName(Category category);

using LogSink = std::function<void(Status, Category, const std::string&)>;

struct EventFlags {
    bool discreteStatesNeedUpdate = false;
    bool terminateSimulation = false;
    bool valuesOfContinuousStatesChanged = false;
    bool nextEventTimeDefined = false;
    double nextEventTime = 0.0;
};

struct StepResult {
    bool terminated = false;           // the model asked to stop inside the step
    double lastSuccessfulTime = 0.0;   // where the step ended
};

class Instance {
public:
    // Reads fmu.ini in resourcesFolder/gsi, checks the token (a mismatch names
    // both), loads the library privately, starts it (GSI_Initialize), checks
    // its sizes against the description and applies the start values.
    // Throws std::runtime_error with the reason.
    Instance(Kind kind, int fmiVersion, std::string name, const std::string& token, const std::string& resourcesFolder,
             LogSink log);
    ~Instance();
    Instance(const Instance&) = delete;
    Instance& operator=(const Instance&) = delete;
    Instance(Instance&&) = delete;
    Instance& operator=(Instance&&) = delete;

    // Every FMI function enters here: a call outside `allowed` is an error
    // naming the function and the state, and body does not run; an exception
    // from body is an error with its text, and one from the library leaves
    // the instance failed. Returns what body returns, or kError.
    Status Call(const char* function, unsigned allowed, const std::function<Status()>& body);

    void Log(Status status, Category category, const std::string& message) const;
    void SetLogging(bool on, const std::vector<std::string>& categories);

    Kind kind() const { return kind_; }
    unsigned state() const { return state_; }
    const std::string& name() const { return name_; }
    int numStates() const { return settings_.numStates; }
    double time() const;

    void SetupExperiment(double startTime, bool stopTimeDefined, double stopTime, bool toleranceDefined,
                         double tolerance);
    Status EnterInitializationMode();
    Status ExitInitializationMode();
    Status EnterEventMode();
    Status EnterContinuousTimeMode();
    Status Terminate();
    Status Reset();

    // Float64 / Real values by value reference (fmu_layout.h); an unknown or
    // read-only reference is an error naming it, and nothing is set.
    Status GetReal(const std::uint32_t* vr, std::size_t n, double* values);
    Status SetReal(const std::uint32_t* vr, std::size_t n, const double* values);

    // Model Exchange.
    Status SetTime(double t);
    Status SetContinuousStates(const double* x, std::size_t n);
    Status GetContinuousStates(double* x, std::size_t n);
    Status GetDerivatives(double* dx, std::size_t n);
    Status GetNominals(double* nominals, std::size_t n);
    Status UpdateDiscreteStates(EventFlags& flags);
    Status CompletedIntegratorStep(bool& enterEventMode, bool& terminateSimulation);

    // Co-Simulation.
    Status DoStep(double currentCommunicationPoint, double communicationStepSize, StepResult& result);
    const StepResult& lastStep() const { return lastStep_; }
    // First derivatives of inputs (orders: each 1; null for all 1): from the
    // current time on, each input follows its value plus slope · elapsed time,
    // until a new value or slope is set.
    Status SetInputDerivatives(const std::uint32_t* vr, std::size_t n, const int* orders, const double* slopes);

    // d(unknowns)/d(knowns) · seed (adjoint: seedᵀ · d(unknowns)/d(knowns))
    // from GSI_GetPartials' A, B, C and D at the current point.
    Status Derivative(const std::uint32_t* unknowns, std::size_t nUnknowns, const std::uint32_t* knowns,
                      std::size_t nKnowns, const double* seed, double* sensitivity, bool adjoint);

    // FMU state (fmu_state.h). Saving is refused after a failure; a state
    // restores into any instance of the same FMU, version and kind: a fresh
    // load of the library and the journal replayed into it, the point reached
    // checked against the one saved.
    std::unique_ptr<SavedState> SaveState() const;
    Status RestoreState(const SavedState& state);
    std::vector<std::uint8_t> Serialize(const SavedState& state) const;
    // Throws an error that leaves the instance as it was: a state of another
    // FMU, of another format version, cut short or damaged.
    std::unique_ptr<SavedState> Deserialize(const std::uint8_t* data, std::size_t size) const;

    // The FMI functions' forms, on handles of the process's StateRegistry: a
    // handle that is none is an error, never a crash. GetStateHandle saves
    // into *handle when it is a live state, else into a new one.
    Status GetStateHandle(void** handle);
    Status SetStateHandle(void* handle);
    Status FreeStateHandle(void** handle);
    Status SerializedStateSize(void* handle, std::size_t* size);
    Status SerializeStateHandle(void* handle, std::uint8_t* bytes, std::size_t size);
    Status DeserializeStateHandle(const std::uint8_t* bytes, std::size_t size, void** handle);

    // Checks a count an importer passes against the library's.
    void RequireCount(const char* what, std::size_t given, std::size_t expected) const;

private:
    enum class Block { kNone, kTime, kInput, kOutput, kState, kDerivative, kParameter };
    struct Ref {
        Block block = Block::kNone;
        std::size_t index = 0;
    };
    Ref Find(std::uint32_t vr) const;
    std::string RefName(std::uint32_t vr) const;

    void Load();
    void RequireModelExchange() const;
    void Start();
    void EnsureOutputs();
    void EnsureDerivatives();
    void NoteStop(double t);
    // A failed library status: the export, the time and GSI_GetException's text.
    [[noreturn]] void LibraryFailure(const char* exportName, int status, const std::string& when);
    void ApplyParameters();
    // A fresh load and start values, the experiment forgotten (fmi Reset).
    void Fresh();
    // The journal of the calls that changed the run since the load.
    ByteWriter Record(JournalOp op);
    void Replay(const Journal& journal, std::size_t length);
    const SavedState& LiveState(void* handle) const;

    Kind kind_;
    int fmiVersion_;
    std::string name_;
    std::string resourceFolder_;
    FmuSettings settings_;
    LogSink log_;
    bool loggingOn_ = false;
    bool logCalls_ = true, logEvents_ = true;
    std::unique_ptr<InstanceLibrary> library_;
    unsigned state_ = kInstantiated;
    std::vector<std::string> parameterNames_;

    double startTime_ = 0.0;
    bool stopTimeDefined_ = false;
    double stopTime_ = 0.0;
    IntegratorSettings integrator_;

    // The current point: time, inputs, states, parameters; outputs and
    // derivatives once evaluated there.
    double t_ = 0.0;
    std::vector<double> u_, x_, y_, dx_, p_;
    std::vector<double> slope_, slopeFrom_;  // the inputs' slopes and where each ramp starts (Co-Simulation)
    bool started_ = false;
    bool yValid_ = false, dxValid_ = false;
    bool yFromGetY_ = false;  // y_ is GSI_GetY's at the current point (not GSI_GetDiscY's)
    bool inputsChanged_ = false;
    double tEvent_ = 0.0;
    std::unique_ptr<EventClock> clock_;
    bool stopRequested_ = false;
    double stopAt_ = 0.0;

    std::unique_ptr<InputSource> heldInputs_;
    std::unique_ptr<Stepper> stepper_;
    StepResult lastStep_;

    std::shared_ptr<Journal> journal_ = std::make_shared<Journal>();
    Journal scratch_;  // what replayed calls record, dropped
    bool replaying_ = false;
};

}  // namespace kvo::fmu

#endif  // KVO_FMU_GSI_INSTANCE_H
