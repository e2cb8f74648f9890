// The FMI 3.0 functions, all of fmi3Functions.h, over kvo::fmu::Instance:
// each checks its instance and states in one place (Instance::Call); the
// capabilities this FMU lacks answer fmi3Error with the reason in the log.
#include <string>
#include <vector>

#include "fmi3Functions.h"
#include "gsi_instance.h"
#include "instance_registry.h"
#include "resource_location.h"

namespace {

using kvo::fmu::Category;
using kvo::fmu::Instance;
using kvo::fmu::InstanceRegistry;
using kvo::fmu::Status;
namespace f = kvo::fmu;

// Converts by number, not by name, so the enumerators of Status must keep the values of
// fmi3Status. For example, Status::kError has to be 3 to come out as fmi3Error; reordering either
// side would change the results of the whole interface without a compile error.
fmi3Status ToFmi3(Status s) { return static_cast<fmi3Status>(static_cast<int>(s)); }

// Wraps the importer's C callback in the sink an instance logs through. The callback and its
// environment are captured by value, so the sink stays usable after the instantiating call has
// returned; the environment is only handed back, never looked into. The message pointer comes from
// a std::string owned by the sender, so it holds only for the duration of the callback.
f::LogSink LoggerOf(fmi3LogMessageCallback logMessage, fmi3InstanceEnvironment environment) {
    // An empty sink stands for "no callback". It has to be tested before it is called, as
    // Instantiate does, because calling an empty std::function throws.
    if (logMessage == nullptr) return {};
    return [logMessage, environment](Status status, Category category, const std::string& message) {
        logMessage(environment, ToFmi3(status), kvo::fmu::CategoryName(category), message.c_str());
    };
}

// State masks, one bit set per call group, passed to With as the states a function is allowed in.
// Functions that should answer whatever the state use kAll.
constexpr unsigned kAll = f::kAnyState;
constexpr unsigned kSettable = f::kInstantiated | f::kInitialization | f::kRunning;
// The states in which fmi3GetContinuousStateDerivatives answers. Step Mode is not among them, so
// the Model Exchange getters built on this mask and on kReadable are refused there.
constexpr unsigned kEvaluated = f::kInitialization | f::kEventMode | f::kContinuousTime;
// Adds the two end states, so that the last states and nominals can still be read after
// termination or a failure, while derivatives cannot.
constexpr unsigned kReadable = kEvaluated | f::kTerminated | f::kFailed;

// The common path of the functions that work on an existing instance: look the handle up in the
// registry, let Instance::Call check the state against the allowed mask and run the body, then
// convert the status. The body gets a live Instance and returns a Status, so it needs no lookup or
// state check of its own. The function name is passed along for messages.
template <typename Body>
fmi3Status With(fmi3Instance instance, const char* function, unsigned allowed, Body body) {
    Instance* i = InstanceRegistry::Get().Find(instance);
    // Without an instance there is no logger to give the reason to, so the status is the only
    // answer.
    if (i == nullptr) return fmi3Error;
    return ToFmi3(i->Call(function, allowed, [&]() -> Status { return body(*i); }));
}

// Answers for a capability the FMU does not have. The mask is kAll so that the caller reads the
// real reason in the log instead of a complaint about the state. The log line is the function
// name, a colon and the reason, as in "fmi3GetShiftDecimal: this FMU has no clocks".
fmi3Status Absent(fmi3Instance instance, const char* function, const char* reason) {
    return With(instance, function, kAll, [&](const Instance& i) {
        i.Log(Status::kError, Category::kErrors, std::string(function) + ": " + reason);
        return Status::kError;
    });
}

// Answers a getter or setter of a type without variables. Asking for nothing succeeds, so an
// importer may loop over all types with their counts: fmi3GetInt32 with 0 references gives fmi3OK,
// while with 2 it logs "fmi3GetInt32: this FMU has no Int32 variables" and gives fmi3Error. The
// value arrays are not passed in and so stay untouched.
fmi3Status NoneOfType(fmi3Instance instance, const char* function, size_t nValueReferences, const char* type) {
    return With(instance, function, kAll, [&](const Instance& i) {
        if (nValueReferences == 0) return Status::kOk;
        i.Log(Status::kError, Category::kErrors, std::string(function) + ": this FMU has no " + type + " variables");
        return Status::kError;
    });
}

// Shared by the three instantiating functions. The failures arrive here as exceptions, which must
// not cross into the C caller, so they are caught, logged and turned into a null handle. A
// non-null refusal makes the call fail on purpose with that text.
fmi3Instance Instantiate(f::Kind kind, const char* function, fmi3String instanceName, fmi3String instantiationToken,
                         fmi3String resourcePath, fmi3Boolean loggingOn, const f::LogSink& log,
                         const char* refusal = nullptr) {
    try {
        // Thrown inside the try block so that a refusal takes the same way out as a real failure,
        // with the function name before it in the log, and before any path is resolved or instance
        // built.
        if (refusal != nullptr) throw std::runtime_error(refusal);
        // An importer may give no resource path; both null and an empty string then fall back to
        // the resources found from the place of the binary.
        const std::string resources = resourcePath != nullptr && *resourcePath != '\0'
                                          ? f::PathFromResourcePath(resourcePath)
                                          : f::ResourcesBesideBinary();
        // A null name or token is replaced by an empty string, so the constructor is not handed a
        // null pointer.
        auto instance = std::make_unique<Instance>(kind, 3, instanceName != nullptr ? instanceName : "",
                                                   instantiationToken != nullptr ? instantiationToken : "", resources, log);
        // Instantiation carries only the on/off flag, so the category list is empty here;
        // fmi3SetDebugLogging passes its names through the same method later.
        instance->SetLogging(loggingOn, {});
        // The registry takes ownership here, and the handle it returns is what the importer holds
        // from now on. Later calls find the instance through With, and fmi3FreeInstance gives it
        // up through Remove.
        return InstanceRegistry::Get().Add(std::move(instance));
    } catch (const std::exception& e) {
        // No usable instance exists at this point, so the sink is called directly. This message
        // therefore goes out even when loggingOn is false, since the importer has no other way to
        // learn why it got null.
        if (log) log(Status::kError, Category::kErrors, std::string(function) + ": " + e.what());
        return nullptr;
    }
}

}  // namespace

extern "C" {

// Needs no instance, so it can be called before anything is instantiated.
const char* fmi3GetVersion(void) { return fmi3Version; }

// Copies the category names into strings before passing them on, so the method works on its own
// list rather than on the importer's array.
fmi3Status fmi3SetDebugLogging(fmi3Instance instance, fmi3Boolean loggingOn, size_t nCategories,
                               const fmi3String categories[]) {
    return With(instance, "fmi3SetDebugLogging", kAll, [&](Instance& i) {
        std::vector<std::string> names;
        // A null array is treated as an empty list whatever nCategories says, and null entries are
        // skipped because a string cannot be built from them.
        for (size_t k = 0; categories != nullptr && k < nCategories; ++k) {
            if (categories[k] != nullptr) names.emplace_back(categories[k]);
        }
        i.SetLogging(loggingOn, names);
        return Status::kOk;
    });
}

fmi3Instance fmi3InstantiateModelExchange(fmi3String instanceName, fmi3String instantiationToken,
                                          fmi3String resourcePath, fmi3Boolean /*visible*/, fmi3Boolean loggingOn,
                                          fmi3InstanceEnvironment instanceEnvironment,
                                          fmi3LogMessageCallback logMessage) {
    return Instantiate(f::Kind::kModelExchange, "fmi3InstantiateModelExchange", instanceName, instantiationToken,
                       resourcePath, loggingOn, LoggerOf(logMessage, instanceEnvironment));
}

fmi3Instance fmi3InstantiateCoSimulation(fmi3String instanceName, fmi3String instantiationToken,
                                         fmi3String resourcePath, fmi3Boolean /*visible*/, fmi3Boolean loggingOn,
                                         fmi3Boolean eventModeUsed, fmi3Boolean /*earlyReturnAllowed*/,
                                         const fmi3ValueReference[] /*requiredIntermediateVariables*/,
                                         size_t /*nRequiredIntermediateVariables*/,
                                         fmi3InstanceEnvironment instanceEnvironment,
                                         fmi3LogMessageCallback logMessage,
                                         fmi3IntermediateUpdateCallback /*intermediateUpdate*/) {
    // Asking for Event Mode is refused at once with a null handle, rather than creating an
    // instance that would answer in another way than the importer expects. With eventModeUsed
    // false the refusal is null and instantiation goes on as for Model Exchange, only with the
    // other kind.
    return Instantiate(f::Kind::kCoSimulation, "fmi3InstantiateCoSimulation", instanceName, instantiationToken,
                       resourcePath, loggingOn, LoggerOf(logMessage, instanceEnvironment),
                       eventModeUsed ? "eventModeUsed is not possible: hasEventMode is false, the FMU handles every "
                                       "event inside fmi3DoStep"
                                     : nullptr);
}

fmi3Instance fmi3InstantiateScheduledExecution(fmi3String instanceName, fmi3String instantiationToken,
                                               fmi3String resourcePath, fmi3Boolean /*visible*/, fmi3Boolean loggingOn,
                                               fmi3InstanceEnvironment instanceEnvironment,
                                               fmi3LogMessageCallback logMessage, fmi3ClockUpdateCallback,
                                               fmi3LockPreemptionCallback, fmi3UnlockPreemptionCallback) {
    // The kind is only a filler for the parameter: the refusal is set on every call, so
    // Instantiate throws before it uses the kind, and the result is null with the reason logged.
    return Instantiate(f::Kind::kCoSimulation, "fmi3InstantiateScheduledExecution", instanceName, instantiationToken,
                       resourcePath, loggingOn, LoggerOf(logMessage, instanceEnvironment),
                       "this FMU offers Model Exchange and Co-Simulation, not Scheduled Execution");
}

// Goes through the registry because Add gave it the ownership. It bypasses With, so no state is
// checked, and as a void function it has no status to report.
void fmi3FreeInstance(fmi3Instance instance) { InstanceRegistry::Get().Remove(instance); }

fmi3Status fmi3EnterInitializationMode(fmi3Instance instance, fmi3Boolean toleranceDefined, fmi3Float64 tolerance,
                                       fmi3Float64 startTime, fmi3Boolean stopTimeDefined, fmi3Float64 stopTime) {
    // The experiment is set up first, so that start time, stop time and tolerance are already in
    // place when the mode is entered. The two flags travel with their values, because a stop time
    // or tolerance counts only when its flag is true.
    return With(instance, "fmi3EnterInitializationMode", f::kInstantiated, [&](Instance& i) {
        i.SetupExperiment(startTime, stopTimeDefined, stopTime, toleranceDefined, tolerance);
        return i.EnterInitializationMode();
    });
}
fmi3Status fmi3ExitInitializationMode(fmi3Instance instance) {
    return With(instance, "fmi3ExitInitializationMode", f::kInitialization, [](Instance& i) { return i.ExitInitializationMode(); });
}
fmi3Status fmi3EnterEventMode(fmi3Instance instance) {
    return With(instance, "fmi3EnterEventMode", f::kContinuousTime, [](Instance& i) { return i.EnterEventMode(); });
}
fmi3Status fmi3Terminate(fmi3Instance instance) {
    // The failed state is allowed as well, so an importer can still end an instance in order after
    // an error.
    return With(instance, "fmi3Terminate", f::kRunning | f::kFailed, [](Instance& i) { return i.Terminate(); });
}
fmi3Status fmi3Reset(fmi3Instance instance) {
    // Open in every state, the failed one included, so a broken instance can be started over
    // without being freed.
    return With(instance, "fmi3Reset", kAll, [](Instance& i) { return i.Reset(); });
}

fmi3Status fmi3GetFloat64(fmi3Instance instance, const fmi3ValueReference valueReferences[], size_t nValueReferences,
                          fmi3Float64 values[], size_t nValues) {
    // Reading is allowed in every state, wider than the kSettable mask of the setter.
    return With(instance, "fmi3GetFloat64", kAll, [&](Instance& i) {
        // GetReal receives a single count, so the two lengths must be compared before it writes.
        // As every variable is a scalar, they must be equal: 3 references need room for exactly 3
        // values.
        i.RequireCount("fmi3GetFloat64 (every variable is a scalar)", nValues, nValueReferences);
        return i.GetReal(valueReferences, nValueReferences, values);
    });
}
fmi3Status fmi3SetFloat64(fmi3Instance instance, const fmi3ValueReference valueReferences[], size_t nValueReferences,
                          const fmi3Float64 values[], size_t nValues) {
    return With(instance, "fmi3SetFloat64", kSettable, [&](Instance& i) {
        // Checked before SetReal for the same reason as in the getter: only the number of
        // references is passed on, and it also bounds the reads from values.
        i.RequireCount("fmi3SetFloat64 (every variable is a scalar)", nValues, nValueReferences);
        return i.SetReal(valueReferences, nValueReferences, values);
    });
}

// The typed getters and setters of the types this FMU has no variables of.
#define KVO_FMI3_NONE_OF_TYPE(T)                                                                              \
    fmi3Status fmi3Get##T(fmi3Instance instance, const fmi3ValueReference[], size_t nValueReferences, fmi3##T[], \
                          size_t) {                                                                           \
        return NoneOfType(instance, "fmi3Get" #T, nValueReferences, #T);                                      \
    }                                                                                                         \
    fmi3Status fmi3Set##T(fmi3Instance instance, const fmi3ValueReference[], size_t nValueReferences,         \
                          const fmi3##T[], size_t) {                                                          \
        return NoneOfType(instance, "fmi3Set" #T, nValueReferences, #T);                                      \
    }
// Each line expands to a getter and a setter, here fmi3GetFloat32 and fmi3SetFloat32, and the type
// name also becomes the text of the log message. Float64 is left out because it has real functions
// above; Binary and Clock are written by hand below because their parameter lists differ: Binary
// has an extra array of sizes, Clock has no count of values.
KVO_FMI3_NONE_OF_TYPE(Float32)
KVO_FMI3_NONE_OF_TYPE(Int8)
KVO_FMI3_NONE_OF_TYPE(UInt8)
KVO_FMI3_NONE_OF_TYPE(Int16)
KVO_FMI3_NONE_OF_TYPE(UInt16)
KVO_FMI3_NONE_OF_TYPE(Int32)
KVO_FMI3_NONE_OF_TYPE(UInt32)
KVO_FMI3_NONE_OF_TYPE(Int64)
KVO_FMI3_NONE_OF_TYPE(UInt64)
KVO_FMI3_NONE_OF_TYPE(Boolean)
KVO_FMI3_NONE_OF_TYPE(String)
#undef KVO_FMI3_NONE_OF_TYPE

fmi3Status fmi3GetBinary(fmi3Instance instance, const fmi3ValueReference[], size_t nValueReferences, size_t[],
                         fmi3Binary[], size_t) {
    return NoneOfType(instance, "fmi3GetBinary", nValueReferences, "Binary");
}
fmi3Status fmi3SetBinary(fmi3Instance instance, const fmi3ValueReference[], size_t nValueReferences, const size_t[],
                         const fmi3Binary[], size_t) {
    return NoneOfType(instance, "fmi3SetBinary", nValueReferences, "Binary");
}
// Unlike the interval and shift functions below, an empty request succeeds here, because clocks
// are treated as one more type without variables.
fmi3Status fmi3GetClock(fmi3Instance instance, const fmi3ValueReference[], size_t nValueReferences, fmi3Clock[]) {
    return NoneOfType(instance, "fmi3GetClock", nValueReferences, "Clock");
}
fmi3Status fmi3SetClock(fmi3Instance instance, const fmi3ValueReference[], size_t nValueReferences, const fmi3Clock[]) {
    return NoneOfType(instance, "fmi3SetClock", nValueReferences, "Clock");
}

// Shared by both dependency functions, which fail on every call and leave their output arguments
// unwritten.
#define KVO_NO_DEPENDENCIES "the dependencies are those of ModelStructure in modelDescription.xml; they are not given at run time"
fmi3Status fmi3GetNumberOfVariableDependencies(fmi3Instance instance, fmi3ValueReference, size_t*) {
    return Absent(instance, "fmi3GetNumberOfVariableDependencies", KVO_NO_DEPENDENCIES);
}
fmi3Status fmi3GetVariableDependencies(fmi3Instance instance, fmi3ValueReference, size_t[], fmi3ValueReference[],
                                       size_t[], fmi3DependencyKind[], size_t) {
    return Absent(instance, "fmi3GetVariableDependencies", KVO_NO_DEPENDENCIES);
}

// FMU states (gsi_instance.h): saved in any state but the error state, restored in any.
constexpr unsigned kSavable = kAll & ~f::kFailed;
fmi3Status fmi3GetFMUState(fmi3Instance instance, fmi3FMUState* state) {
    // The address of the importer's handle is passed on, because the saved state is handed back
    // through it.
    return With(instance, "fmi3GetFMUState", kSavable, [&](Instance& i) { return i.GetStateHandle(state); });
}
fmi3Status fmi3SetFMUState(fmi3Instance instance, fmi3FMUState state) {
    // The mask includes the failed state, which makes a state saved earlier a way back after an
    // error.
    return With(instance, "fmi3SetFMUState", kAll, [&](Instance& i) { return i.SetStateHandle(state); });
}
fmi3Status fmi3FreeFMUState(fmi3Instance instance, fmi3FMUState* state) {
    return With(instance, "fmi3FreeFMUState", kAll, [&](Instance& i) { return i.FreeStateHandle(state); });
}
fmi3Status fmi3SerializedFMUStateSize(fmi3Instance instance, fmi3FMUState state, size_t* size) {
    // The importer asks for this size first, allocates a buffer of it, and then passes both to
    // fmi3SerializeFMUState.
    return With(instance, "fmi3SerializedFMUStateSize", kAll, [&](Instance& i) { return i.SerializedStateSize(state, size); });
}
fmi3Status fmi3SerializeFMUState(fmi3Instance instance, fmi3FMUState state, fmi3Byte serializedState[], size_t size) {
    return With(instance, "fmi3SerializeFMUState", kAll, [&](Instance& i) { return i.SerializeStateHandle(state, serializedState, size); });
}
fmi3Status fmi3DeserializeFMUState(fmi3Instance instance, const fmi3Byte serializedState[], size_t size, fmi3FMUState* state) {
    // Turns bytes back into a state handle, written through the last argument. The instance takes
    // on that state only when the handle is given to fmi3SetFMUState.
    return With(instance, "fmi3DeserializeFMUState", kAll,
                [&](Instance& i) { return i.DeserializeStateHandle(serializedState, size, state); });
}

fmi3Status fmi3GetDirectionalDerivative(fmi3Instance instance, const fmi3ValueReference unknowns[], size_t nUnknowns,
                                        const fmi3ValueReference knowns[], size_t nKnowns, const fmi3Float64 seed[],
                                        size_t nSeed, fmi3Float64 sensitivity[], size_t nSensitivity) {
    // Computes the Jacobian of the unknowns by the knowns times the seed. With 2 unknowns and 3
    // knowns the seed must have 3 entries and the sensitivity room for 2; both are checked first,
    // as Derivative is not given these two lengths.
    return With(instance, "fmi3GetDirectionalDerivative", f::kInitialization | f::kRunning, [&](Instance& i) {
        i.RequireCount("seed (one per known)", nSeed, nKnowns);
        i.RequireCount("sensitivity (one per unknown)", nSensitivity, nUnknowns);
        return i.Derivative(unknowns, nUnknowns, knowns, nKnowns, seed, sensitivity, false);
    });
}
fmi3Status fmi3GetAdjointDerivative(fmi3Instance instance, const fmi3ValueReference unknowns[], size_t nUnknowns,
                                    const fmi3ValueReference knowns[], size_t nKnowns, const fmi3Float64 seed[],
                                    size_t nSeed, fmi3Float64 sensitivity[], size_t nSensitivity) {
    // The transposed product, through the same Derivative with its last argument true, so the
    // lengths change places: with 2 unknowns and 3 knowns the seed has 2 entries and the
    // sensitivity 3. Unknowns and knowns themselves keep their order in the call; only the flag
    // tells the two directions apart.
    return With(instance, "fmi3GetAdjointDerivative", f::kInitialization | f::kRunning, [&](Instance& i) {
        i.RequireCount("seed (one per unknown)", nSeed, nUnknowns);
        i.RequireCount("sensitivity (one per known)", nSensitivity, nKnowns);
        return i.Derivative(unknowns, nUnknowns, knowns, nKnowns, seed, sensitivity, true);
    });
}

// Configuration Mode exists for changing structural parameters, so without them both entering and
// leaving it are refused.
#define KVO_NO_CONFIGURATION "this FMU has no structural parameters"
fmi3Status fmi3EnterConfigurationMode(fmi3Instance instance) {
    return Absent(instance, "fmi3EnterConfigurationMode", KVO_NO_CONFIGURATION);
}
fmi3Status fmi3ExitConfigurationMode(fmi3Instance instance) {
    return Absent(instance, "fmi3ExitConfigurationMode", KVO_NO_CONFIGURATION);
}

// The reason given by the interval and shift functions and by fmi3EvaluateDiscreteStates. They go
// through Absent, so they report an error even when the number of references is 0.
#define KVO_NO_CLOCKS "this FMU has no clocks"
fmi3Status fmi3GetIntervalDecimal(fmi3Instance instance, const fmi3ValueReference[], size_t, fmi3Float64[],
                                  fmi3IntervalQualifier[]) {
    return Absent(instance, "fmi3GetIntervalDecimal", KVO_NO_CLOCKS);
}
fmi3Status fmi3GetIntervalFraction(fmi3Instance instance, const fmi3ValueReference[], size_t, fmi3UInt64[],
                                   fmi3UInt64[], fmi3IntervalQualifier[]) {
    return Absent(instance, "fmi3GetIntervalFraction", KVO_NO_CLOCKS);
}
fmi3Status fmi3GetShiftDecimal(fmi3Instance instance, const fmi3ValueReference[], size_t, fmi3Float64[]) {
    return Absent(instance, "fmi3GetShiftDecimal", KVO_NO_CLOCKS);
}
fmi3Status fmi3GetShiftFraction(fmi3Instance instance, const fmi3ValueReference[], size_t, fmi3UInt64[], fmi3UInt64[]) {
    return Absent(instance, "fmi3GetShiftFraction", KVO_NO_CLOCKS);
}
fmi3Status fmi3SetIntervalDecimal(fmi3Instance instance, const fmi3ValueReference[], size_t, const fmi3Float64[]) {
    return Absent(instance, "fmi3SetIntervalDecimal", KVO_NO_CLOCKS);
}
fmi3Status fmi3SetIntervalFraction(fmi3Instance instance, const fmi3ValueReference[], size_t, const fmi3UInt64[],
                                   const fmi3UInt64[]) {
    return Absent(instance, "fmi3SetIntervalFraction", KVO_NO_CLOCKS);
}
fmi3Status fmi3SetShiftDecimal(fmi3Instance instance, const fmi3ValueReference[], size_t, const fmi3Float64[]) {
    return Absent(instance, "fmi3SetShiftDecimal", KVO_NO_CLOCKS);
}
fmi3Status fmi3SetShiftFraction(fmi3Instance instance, const fmi3ValueReference[], size_t, const fmi3UInt64[],
                                const fmi3UInt64[]) {
    return Absent(instance, "fmi3SetShiftFraction", KVO_NO_CLOCKS);
}
fmi3Status fmi3EvaluateDiscreteStates(fmi3Instance instance) {
    return Absent(instance, "fmi3EvaluateDiscreteStates", KVO_NO_CLOCKS);
}
fmi3Status fmi3ActivateModelPartition(fmi3Instance instance, fmi3ValueReference, fmi3Float64) {
    return Absent(instance, "fmi3ActivateModelPartition", "this FMU offers no Scheduled Execution");
}

fmi3Status fmi3UpdateDiscreteStates(fmi3Instance instance, fmi3Boolean* discreteStatesNeedUpdate,
                                    fmi3Boolean* terminateSimulation, fmi3Boolean* nominalsOfContinuousStatesChanged,
                                    fmi3Boolean* valuesOfContinuousStatesChanged, fmi3Boolean* nextEventTimeDefined,
                                    fmi3Float64* nextEventTime) {
    // Allowed in Event Mode only. The importer repeats the call while discreteStatesNeedUpdate
    // comes back true, and then enters Continuous-Time Mode.
    return With(instance, "fmi3UpdateDiscreteStates", f::kEventMode, [&](Instance& i) {
        f::EventFlags flags;
        const Status s = i.UpdateDiscreteStates(flags);
        // The flags are collected in a local object, so each output pointer may be null on its
        // own. They are copied before the status is returned, whatever that status is.
        if (discreteStatesNeedUpdate != nullptr) *discreteStatesNeedUpdate = flags.discreteStatesNeedUpdate;
        if (terminateSimulation != nullptr) *terminateSimulation = flags.terminateSimulation;
        // A constant: this function never announces changed nominals, so it gives the importer no
        // cause to read them again.
        if (nominalsOfContinuousStatesChanged != nullptr) *nominalsOfContinuousStatesChanged = false;
        if (valuesOfContinuousStatesChanged != nullptr) *valuesOfContinuousStatesChanged = flags.valuesOfContinuousStatesChanged;
        if (nextEventTimeDefined != nullptr) *nextEventTimeDefined = flags.nextEventTimeDefined;
        // Written even when no next event is defined, so the value has a meaning only together
        // with nextEventTimeDefined.
        if (nextEventTime != nullptr) *nextEventTime = flags.nextEventTime;
        return s;
    });
}

// ---- Model Exchange ----

fmi3Status fmi3EnterContinuousTimeMode(fmi3Instance instance) {
    // Counterpart of fmi3EnterEventMode: each of the two is allowed only in the mode the other one
    // leads to.
    return With(instance, "fmi3EnterContinuousTimeMode", f::kEventMode, [](Instance& i) { return i.EnterContinuousTimeMode(); });
}
fmi3Status fmi3CompletedIntegratorStep(fmi3Instance instance, fmi3Boolean /*noSetFMUStatePriorToCurrentPoint*/,
                                       fmi3Boolean* enterEventMode, fmi3Boolean* terminateSimulation) {
    return With(instance, "fmi3CompletedIntegratorStep", f::kContinuousTime, [&](Instance& i) {
        // Local variables, because the method fills references while the importer's pointers may
        // be null. Both start as false, so an output is defined even if the method leaves it
        // alone.
        bool enter = false, terminate = false;
        const Status s = i.CompletedIntegratorStep(enter, terminate);
        if (enterEventMode != nullptr) *enterEventMode = enter;
        if (terminateSimulation != nullptr) *terminateSimulation = terminate;
        return s;
    });
}
fmi3Status fmi3SetTime(fmi3Instance instance, fmi3Float64 time) {
    // Time may be set in both modes, while the continuous states can be set in Continuous-Time
    // Mode only.
    return With(instance, "fmi3SetTime", f::kEventMode | f::kContinuousTime, [&](Instance& i) { return i.SetTime(time); });
}
fmi3Status fmi3SetContinuousStates(fmi3Instance instance, const fmi3Float64 continuousStates[], size_t nContinuousStates) {
    return With(instance, "fmi3SetContinuousStates", f::kContinuousTime,
                [&](Instance& i) { return i.SetContinuousStates(continuousStates, nContinuousStates); });
}
fmi3Status fmi3GetContinuousStateDerivatives(fmi3Instance instance, fmi3Float64 derivatives[], size_t nContinuousStates) {
    // Uses the narrower mask: derivatives have to be evaluated from the model, so they are refused
    // after termination or failure, where the states and nominals can still be read.
    return With(instance, "fmi3GetContinuousStateDerivatives", kEvaluated,
                [&](Instance& i) { return i.GetDerivatives(derivatives, nContinuousStates); });
}
fmi3Status fmi3GetEventIndicators(fmi3Instance instance, fmi3Float64[], size_t nEventIndicators) {
    return With(instance, "fmi3GetEventIndicators", kReadable, [&](Instance& i) {
        // The only accepted length is 0, which agrees with fmi3GetNumberOfEventIndicators. A call
        // with 0 succeeds without touching the array; events reach the importer through
        // nextEventTime and enterEventMode instead.
        i.RequireCount("event indicators", nEventIndicators, 0);
        return Status::kOk;
    });
}
fmi3Status fmi3GetContinuousStates(fmi3Instance instance, fmi3Float64 continuousStates[], size_t nContinuousStates) {
    return With(instance, "fmi3GetContinuousStates", kReadable,
                [&](Instance& i) { return i.GetContinuousStates(continuousStates, nContinuousStates); });
}
fmi3Status fmi3GetNominalsOfContinuousStates(fmi3Instance instance, fmi3Float64 nominals[], size_t nContinuousStates) {
    return With(instance, "fmi3GetNominalsOfContinuousStates", kReadable,
                [&](Instance& i) { return i.GetNominals(nominals, nContinuousStates); });
}
fmi3Status fmi3GetNumberOfEventIndicators(fmi3Instance instance, size_t* nEventIndicators) {
    return With(instance, "fmi3GetNumberOfEventIndicators", kAll, [&](Instance&) {
        // Must stay in step with the count that fmi3GetEventIndicators requires; changing one
        // alone would make importers that size their arrays from here fail there.
        if (nEventIndicators != nullptr) *nEventIndicators = 0;
        return Status::kOk;
    });
}
fmi3Status fmi3GetNumberOfContinuousStates(fmi3Instance instance, size_t* nContinuousStates) {
    // Open in every state, because an importer needs the number to size its arrays for states,
    // derivatives and nominals before the simulation begins.
    return With(instance, "fmi3GetNumberOfContinuousStates", kAll, [&](Instance& i) {
        if (nContinuousStates != nullptr) *nContinuousStates = static_cast<size_t>(i.numStates());
        return Status::kOk;
    });
}

// ---- Co-Simulation ----

fmi3Status fmi3EnterStepMode(fmi3Instance instance) {
    // An error even for an instance that is already in Step Mode: with no Event Mode to come back
    // from, there is no transition to make.
    return Absent(instance, "fmi3EnterStepMode", "hasEventMode is false: the instance is in Step Mode after initialization");
}
fmi3Status fmi3GetOutputDerivatives(fmi3Instance instance, const fmi3ValueReference[], size_t nValueReferences,
                                    const fmi3Int32[], fmi3Float64[], size_t) {
    // An empty request succeeds in any state, as with the typed getters; one or more references
    // always fail, whatever order is asked for.
    if (nValueReferences == 0) return With(instance, "fmi3GetOutputDerivatives", kAll, [](Instance&) { return Status::kOk; });
    return Absent(instance, "fmi3GetOutputDerivatives", "maxOutputDerivativeOrder is 0");
}

fmi3Status fmi3DoStep(fmi3Instance instance, fmi3Float64 currentCommunicationPoint, fmi3Float64 communicationStepSize,
                      fmi3Boolean /*noSetFMUStatePriorToCurrentPoint*/, fmi3Boolean* eventHandlingNeeded,
                      fmi3Boolean* terminateSimulation, fmi3Boolean* earlyReturn, fmi3Float64* lastSuccessfulTime) {
    // Advances the model by one communication step. Take a step from 2.0 of size 0.5 in which the
    // model stops itself at 2.3: terminateSimulation is true, lastSuccessfulTime tells how far it
    // came, and a kDiscard from DoStep is returned as fmi3OK.
    return With(instance, "fmi3DoStep", f::kStepMode, [&](Instance& i) {
        f::StepResult result;
        const Status s = i.DoStep(currentCommunicationPoint, communicationStepSize, result);
        // Constant, in line with the refusal of eventModeUsed at instantiation: events are handled
        // inside the step, so the importer is never asked to do it. The same goes for earlyReturn
        // below, as this function does not offer it.
        if (eventHandlingNeeded != nullptr) *eventHandlingNeeded = false;
        if (earlyReturn != nullptr) *earlyReturn = false;
        if (terminateSimulation != nullptr) *terminateSimulation = result.terminated;
        if (lastSuccessfulTime != nullptr) *lastSuccessfulTime = result.lastSuccessfulTime;
        // The model's stop is told by terminateSimulation: the step itself succeeded up to it.
        return s == Status::kDiscard ? Status::kOk : s;
    });
}

}  // extern "C"
