// The FMI 2.0 functions (common, Model Exchange, Co-Simulation) over
// kvo::fmu::Instance: each checks its instance and states in one place
// (Instance::Call) and converts between FMI 2 types and the instance's.
#include <cstdio>
#include <string>
#include <vector>

#include "fmi2Functions.h"
#include "gsi_instance.h"
#include "instance_registry.h"
#include "resource_location.h"

namespace {

using kvo::fmu::Category;
using kvo::fmu::Instance;
using kvo::fmu::InstanceRegistry;
using kvo::fmu::Status;
namespace f = kvo::fmu;

// The cast goes by number, so the enumerators of Status must have the same values as those of
// fmi2Status. A value added to one needs its counterpart in the other.
fmi2Status ToFmi2(Status s) { return static_cast<fmi2Status>(static_cast<int>(s)); }

// The importer's logger takes a printf format: the message goes with its % doubled.
std::string Escaped(const std::string& message) {
    // The message "50% done" goes out as "50%% done". With a single % the importer's logger would
    // look for an argument that is not passed.
    std::string out;
    for (char c : message) {
        out += c;
        if (c == '%') out += '%';
    }
    return out;
}

// Wraps the importer's C logger in a sink. Without callbacks or a logger the sink is empty and
// must be tested before use, as fmi2Instantiate does. The lambda holds copies of the logger, the
// environment and the name, so it does not read the callback structure again later.
f::LogSink LoggerOf(const fmi2CallbackFunctions* functions, const std::string& name) {
    if (functions == nullptr || functions->logger == nullptr) return {};
    const fmi2CallbackLogger logger = functions->logger;
    const fmi2ComponentEnvironment environment = functions->componentEnvironment;
    return [logger, environment, name](Status status, Category category, const std::string& message) {
        logger(environment, name.c_str(), ToFmi2(status), kvo::fmu::CategoryName(category), Escaped(message).c_str());
    };
}

// The states each group of functions may be called in.
constexpr unsigned kAll = f::kAnyState;
constexpr unsigned kSettable = f::kInstantiated | f::kInitialization | f::kRunning;
// kEvaluated leaves out kStepMode, as it serves Model Exchange. kReadable adds the terminated and
// failed states, so the last values can still be fetched after the end.
constexpr unsigned kEvaluated = f::kInitialization | f::kEventMode | f::kContinuousTime;
constexpr unsigned kReadable = kEvaluated | f::kTerminated | f::kFailed;

// Runs body on the live instance c, or answers fmi2Error for a pointer that is none.
template <typename Body>
fmi2Status With(fmi2Component c, const char* function, unsigned allowed, Body body) {
    // The handle is looked up in the registry before it is used as an Instance, so one the
    // registry does not hold gives fmi2Error without being dereferenced. Nothing is logged then,
    // as the logger belongs to an instance. The bodies capture the entry point's arguments by
    // reference and must not outlive the call.
    Instance* instance = InstanceRegistry::Get().Find(c);
    if (instance == nullptr) return fmi2Error;
    return ToFmi2(instance->Call(function, allowed, [&]() -> Status { return body(*instance); }));
}

// An absent capability: an error with the reason, whatever the state.
fmi2Status Absent(fmi2Component c, const char* function, const char* reason) {
    return With(c, function, kAll, [&](const Instance& i) {
        i.Log(Status::kError, Category::kErrors, std::string(function) + ": " + reason);
        return Status::kError;
    });
}

// Variables of a type the FMU has none of: only an empty request succeeds.
fmi2Status NoneOfType(fmi2Component c, const char* function, size_t nvr, const char* type) {
    // An importer may go through all types with a count of 0, which is no error. The arrays are
    // not passed in, so nvr alone decides.
    return With(c, function, kAll, [&](const Instance& i) {
        if (nvr == 0) return Status::kOk;
        i.Log(Status::kError, Category::kErrors, std::string(function) + ": this FMU has no " + type + " variables");
        return Status::kError;
    });
}

}  // namespace

extern "C" {

const char* fmi2GetTypesPlatform(void) { return fmi2TypesPlatform; }
const char* fmi2GetVersion(void) { return fmi2Version; }

fmi2Status fmi2SetDebugLogging(fmi2Component c, fmi2Boolean loggingOn, size_t nCategories, const fmi2String categories[]) {
    return With(c, "fmi2SetDebugLogging", kAll, [&](Instance& i) {
        std::vector<std::string> names;
        // Null categories count as an empty list whatever nCategories says, and null entries are
        // skipped, as a std::string must not be made from a null pointer. The names are copied, so
        // the importer keeps its array.
        for (size_t k = 0; categories != nullptr && k < nCategories; ++k) {
            if (categories[k] != nullptr) names.emplace_back(categories[k]);
        }
        i.SetLogging(loggingOn != fmi2False, names);
        return Status::kOk;
    });
}

// A std::exception thrown inside the try block is logged and becomes a null result, since it must
// not pass through the C interface. log is made before the block so that the handler can use it.
// The returned handle is what With looks up in later calls, until fmi2FreeInstance.
fmi2Component fmi2Instantiate(fmi2String instanceName, fmi2Type fmuType, fmi2String fmuGUID,
                              fmi2String fmuResourceLocation, const fmi2CallbackFunctions* functions,
                              fmi2Boolean /*visible*/, fmi2Boolean loggingOn) {
    const std::string name = instanceName != nullptr ? instanceName : "";
    const f::LogSink log = LoggerOf(functions, name);
    try {
        // Without this check, an unknown number would be taken for Co-Simulation where the Kind is
        // chosen below.
        if (fmuType != fmi2ModelExchange && fmuType != fmi2CoSimulation) {
            throw std::runtime_error("unknown fmuType " + std::to_string(static_cast<int>(fmuType)));
        }
        const std::string resources = fmuResourceLocation != nullptr && *fmuResourceLocation != '\0'
                                          ? f::PathFromFileUri(fmuResourceLocation)
                                          : f::ResourcesBesideBinary();
        auto instance = std::make_unique<Instance>(
            fmuType == fmi2ModelExchange ? f::Kind::kModelExchange : f::Kind::kCoSimulation, 2, name,
            fmuGUID != nullptr ? fmuGUID : "", resources, log);
        // Logging is set before the instance goes to the registry, so it is already configured
        // when its handle can first be found. The move hands ownership to the registry.
        instance->SetLogging(loggingOn != fmi2False, {});
        return InstanceRegistry::Get().Add(std::move(instance));
    } catch (const std::exception& e) {
        if (log) log(Status::kError, Category::kErrors, std::string("fmi2Instantiate: ") + e.what());
        return nullptr;
    }
}

// This does not go through With: there is no status to return and no state in which freeing is
// refused.
void fmi2FreeInstance(fmi2Component c) { InstanceRegistry::Get().Remove(c); }

fmi2Status fmi2SetupExperiment(fmi2Component c, fmi2Boolean toleranceDefined, fmi2Real tolerance, fmi2Real startTime,
                               fmi2Boolean stopTimeDefined, fmi2Real stopTime) {
    return With(c, "fmi2SetupExperiment", f::kInstantiated, [&](Instance& i) {
        // The order changes here: the importer gives the tolerance first, the instance takes start
        // and stop first. fmi2Boolean is an int, so the comparison with fmi2False takes any
        // nonzero value as true. stopTime and tolerance count only with their flags set.
        i.SetupExperiment(startTime, stopTimeDefined != fmi2False, stopTime, toleranceDefined != fmi2False, tolerance);
        return Status::kOk;
    });
}

fmi2Status fmi2EnterInitializationMode(fmi2Component c) {
    return With(c, "fmi2EnterInitializationMode", f::kInstantiated, [](Instance& i) { return i.EnterInitializationMode(); });
}
fmi2Status fmi2ExitInitializationMode(fmi2Component c) {
    return With(c, "fmi2ExitInitializationMode", f::kInitialization, [](Instance& i) { return i.ExitInitializationMode(); });
}
fmi2Status fmi2Terminate(fmi2Component c) {
    return With(c, "fmi2Terminate", f::kRunning | f::kFailed, [](Instance& i) { return i.Terminate(); });
}
fmi2Status fmi2Reset(fmi2Component c) {
    return With(c, "fmi2Reset", kAll, [](Instance& i) { return i.Reset(); });
}

fmi2Status fmi2GetReal(fmi2Component c, const fmi2ValueReference vr[], size_t nvr, fmi2Real value[]) {
    // The casts of the references rest on both types being the same unsigned integer. This
    // assertion stops the build where the widths differ, and so covers the casts in the functions
    // below too.
    static_assert(sizeof(fmi2ValueReference) == sizeof(std::uint32_t));
    return With(c, "fmi2GetReal", kAll, [&](Instance& i) {
        return i.GetReal(reinterpret_cast<const std::uint32_t*>(vr), nvr, value);  // NOLINT: same type
    });
}
fmi2Status fmi2SetReal(fmi2Component c, const fmi2ValueReference vr[], size_t nvr, const fmi2Real value[]) {
    return With(c, "fmi2SetReal", kSettable, [&](Instance& i) {
        return i.SetReal(reinterpret_cast<const std::uint32_t*>(vr), nvr, value);  // NOLINT: same type
    });
}
fmi2Status fmi2GetInteger(fmi2Component c, const fmi2ValueReference[], size_t nvr, fmi2Integer[]) {
    return NoneOfType(c, "fmi2GetInteger", nvr, "Integer");
}
fmi2Status fmi2GetBoolean(fmi2Component c, const fmi2ValueReference[], size_t nvr, fmi2Boolean[]) {
    return NoneOfType(c, "fmi2GetBoolean", nvr, "Boolean");
}
fmi2Status fmi2GetString(fmi2Component c, const fmi2ValueReference[], size_t nvr, fmi2String[]) {
    return NoneOfType(c, "fmi2GetString", nvr, "String");
}
fmi2Status fmi2SetInteger(fmi2Component c, const fmi2ValueReference[], size_t nvr, const fmi2Integer[]) {
    return NoneOfType(c, "fmi2SetInteger", nvr, "Integer");
}
fmi2Status fmi2SetBoolean(fmi2Component c, const fmi2ValueReference[], size_t nvr, const fmi2Boolean[]) {
    return NoneOfType(c, "fmi2SetBoolean", nvr, "Boolean");
}
fmi2Status fmi2SetString(fmi2Component c, const fmi2ValueReference[], size_t nvr, const fmi2String[]) {
    return NoneOfType(c, "fmi2SetString", nvr, "String");
}

// FMU states (gsi_instance.h): saved in any state but the error state, restored in any.
constexpr unsigned kSavable = kAll & ~f::kFailed;
fmi2Status fmi2GetFMUstate(fmi2Component c, fmi2FMUstate* state) {
    return With(c, "fmi2GetFMUstate", kSavable, [&](Instance& i) { return i.GetStateHandle(state); });
}
// kAll includes the failed state, so an importer can try to go back to a saved state after an
// error.
fmi2Status fmi2SetFMUstate(fmi2Component c, fmi2FMUstate state) {
    return With(c, "fmi2SetFMUstate", kAll, [&](Instance& i) { return i.SetStateHandle(state); });
}
fmi2Status fmi2FreeFMUstate(fmi2Component c, fmi2FMUstate* state) {
    return With(c, "fmi2FreeFMUstate", kAll, [&](Instance& i) { return i.FreeStateHandle(state); });
}
// The importer asks for the size first, passes a buffer of that size to fmi2SerializeFMUstate, and
// can later turn the bytes back into a state with fmi2DeSerializeFMUstate.
fmi2Status fmi2SerializedFMUstateSize(fmi2Component c, fmi2FMUstate state, size_t* size) {
    return With(c, "fmi2SerializedFMUstateSize", kAll, [&](Instance& i) { return i.SerializedStateSize(state, size); });
}
fmi2Status fmi2SerializeFMUstate(fmi2Component c, fmi2FMUstate state, fmi2Byte serializedState[], size_t size) {
    return With(c, "fmi2SerializeFMUstate", kAll, [&](Instance& i) {
        return i.SerializeStateHandle(state, reinterpret_cast<std::uint8_t*>(serializedState), size);  // NOLINT: bytes
    });
}
fmi2Status fmi2DeSerializeFMUstate(fmi2Component c, const fmi2Byte serializedState[], size_t size, fmi2FMUstate* state) {
    return With(c, "fmi2DeSerializeFMUstate", kAll, [&](Instance& i) {
        return i.DeserializeStateHandle(reinterpret_cast<const std::uint8_t*>(serializedState), size, state);  // NOLINT: bytes
    });
}

fmi2Status fmi2GetDirectionalDerivative(fmi2Component c, const fmi2ValueReference vUnknown_ref[], size_t nUnknown,
                                        const fmi2ValueReference vKnown_ref[], size_t nKnown, const fmi2Real dvKnown[],
                                        fmi2Real dvUnknown[]) {
    // dvKnown holds nKnown values and dvUnknown has room for nUnknown. The model description
    // offers this function where facts.partials is set; the mask checks the state alone.
    return With(c, "fmi2GetDirectionalDerivative", f::kInitialization | f::kRunning, [&](Instance& i) {
        return i.Derivative(reinterpret_cast<const std::uint32_t*>(vUnknown_ref), nUnknown,  // NOLINT: same type
                            reinterpret_cast<const std::uint32_t*>(vKnown_ref), nKnown, dvKnown, dvUnknown, false);  // NOLINT
    });
}

// ---- Model Exchange ----

fmi2Status fmi2EnterEventMode(fmi2Component c) {
    // The two modes alternate: this call is allowed in continuous-time mode,
    // fmi2EnterContinuousTimeMode in event mode. In between, the importer repeats
    // fmi2NewDiscreteStates until newDiscreteStatesNeeded is false.
    return With(c, "fmi2EnterEventMode", f::kContinuousTime, [](Instance& i) { return i.EnterEventMode(); });
}

fmi2Status fmi2NewDiscreteStates(fmi2Component c, fmi2EventInfo* eventInfo) {
    return With(c, "fmi2NewDiscreteStates", f::kEventMode, [&](Instance& i) {
        // Tested before UpdateDiscreteStates, so that a null pointer fails before the event is
        // processed.
        if (eventInfo == nullptr) {
            i.Log(Status::kError, Category::kErrors, "fmi2NewDiscreteStates: null fmi2EventInfo");
            return Status::kError;
        }
        f::EventFlags flags;
        // The structure is filled whatever status comes back, so s is returned at the end and not
        // tested here. nextEventTime has a meaning only if nextEventTimeDefined is true.
        const Status s = i.UpdateDiscreteStates(flags);
        eventInfo->newDiscreteStatesNeeded = flags.discreteStatesNeedUpdate ? fmi2True : fmi2False;
        eventInfo->terminateSimulation = flags.terminateSimulation ? fmi2True : fmi2False;
        eventInfo->nominalsOfContinuousStatesChanged = fmi2False;
        eventInfo->valuesOfContinuousStatesChanged = flags.valuesOfContinuousStatesChanged ? fmi2True : fmi2False;
        eventInfo->nextEventTimeDefined = flags.nextEventTimeDefined ? fmi2True : fmi2False;
        eventInfo->nextEventTime = flags.nextEventTime;
        return s;
    });
}

fmi2Status fmi2EnterContinuousTimeMode(fmi2Component c) {
    return With(c, "fmi2EnterContinuousTimeMode", f::kEventMode, [](Instance& i) { return i.EnterContinuousTimeMode(); });
}

fmi2Status fmi2CompletedIntegratorStep(fmi2Component c, fmi2Boolean /*noSetFMUStatePriorToCurrentPoint*/,
                                       fmi2Boolean* enterEventMode, fmi2Boolean* terminateSimulation) {
    return With(c, "fmi2CompletedIntegratorStep", f::kContinuousTime, [&](Instance& i) {
        // Both flags start as false, and a null pointer for either result is accepted. The model
        // description declares this call not needed, so an importer may leave it out.
        bool enter = false, terminate = false;
        const Status s = i.CompletedIntegratorStep(enter, terminate);
        if (enterEventMode != nullptr) *enterEventMode = enter ? fmi2True : fmi2False;
        if (terminateSimulation != nullptr) *terminateSimulation = terminate ? fmi2True : fmi2False;
        return s;
    });
}

fmi2Status fmi2SetTime(fmi2Component c, fmi2Real time) {
    return With(c, "fmi2SetTime", f::kEventMode | f::kContinuousTime, [&](Instance& i) { return i.SetTime(time); });
}
fmi2Status fmi2SetContinuousStates(fmi2Component c, const fmi2Real x[], size_t nx) {
    return With(c, "fmi2SetContinuousStates", f::kContinuousTime, [&](Instance& i) { return i.SetContinuousStates(x, nx); });
}
fmi2Status fmi2GetDerivatives(fmi2Component c, fmi2Real derivatives[], size_t nx) {
    return With(c, "fmi2GetDerivatives", kEvaluated, [&](Instance& i) { return i.GetDerivatives(derivatives, nx); });
}
fmi2Status fmi2GetEventIndicators(fmi2Component c, fmi2Real[], size_t ni) {
    return With(c, "fmi2GetEventIndicators", kReadable, [&](Instance& i) {
        // The model description declares 0 event indicators, so 0 is the matching count and there
        // is nothing to write into the array.
        i.RequireCount("event indicators", ni, 0);
        return Status::kOk;
    });
}
fmi2Status fmi2GetContinuousStates(fmi2Component c, fmi2Real x[], size_t nx) {
    return With(c, "fmi2GetContinuousStates", kReadable, [&](Instance& i) { return i.GetContinuousStates(x, nx); });
}
fmi2Status fmi2GetNominalsOfContinuousStates(fmi2Component c, fmi2Real x_nominal[], size_t nx) {
    return With(c, "fmi2GetNominalsOfContinuousStates", kReadable, [&](Instance& i) { return i.GetNominals(x_nominal, nx); });
}

// ---- Co-Simulation ----

fmi2Status fmi2SetRealInputDerivatives(fmi2Component c, const fmi2ValueReference vr[], size_t nvr,
                                       const fmi2Integer order[], const fmi2Real value[]) {
    static_assert(sizeof(fmi2Integer) == sizeof(int));
    return With(c, "fmi2SetRealInputDerivatives", f::kInstantiated | f::kInitialization | f::kStepMode, [&](Instance& i) {
        // With a count of 0 a null array is fine, as there is no order to read.
        if (nvr > 0 && order == nullptr) {
            i.Log(Status::kError, Category::kErrors, "fmi2SetRealInputDerivatives: null array of orders");
            return Status::kError;
        }
        return i.SetInputDerivatives(reinterpret_cast<const std::uint32_t*>(vr), nvr, order, value);  // NOLINT: same type
    });
}
fmi2Status fmi2GetRealOutputDerivatives(fmi2Component c, const fmi2ValueReference[], size_t nvr, const fmi2Integer[],
                                        fmi2Real[]) {
    if (nvr == 0) return With(c, "fmi2GetRealOutputDerivatives", kAll, [](Instance&) { return Status::kOk; });
    return Absent(c, "fmi2GetRealOutputDerivatives", "maxOutputDerivativeOrder is 0");
}

fmi2Status fmi2DoStep(fmi2Component c, fmi2Real currentCommunicationPoint, fmi2Real communicationStepSize,
                      fmi2Boolean /*noSetFMUStatePriorToCurrentPoint*/) {
    return With(c, "fmi2DoStep", f::kStepMode, [&](Instance& i) {
        // result is not passed on, since fmi2DoStep has no output besides its status. The importer
        // learns more from fmi2GetStatus, fmi2GetRealStatus and fmi2GetBooleanStatus, which read
        // lastStep().
        f::StepResult result;
        return i.DoStep(currentCommunicationPoint, communicationStepSize, result);
    });
}
fmi2Status fmi2CancelStep(fmi2Component c) {
    return Absent(c, "fmi2CancelStep", "canRunAsynchronuously is false: a step has ended when fmi2DoStep returns");
}

fmi2Status fmi2GetStatus(fmi2Component c, const fmi2StatusKind s, fmi2Status* value) {
    return With(c, "fmi2GetStatus", f::kStepMode | f::kTerminated | f::kFailed, [&](Instance& i) {
        // Two statuses are in play: the returned one says whether the question could be answered,
        // *value how the last step ended. Another kind or a null pointer gives fmi2Discard and
        // writes nothing.
        if (s != fmi2DoStepStatus || value == nullptr) return Status::kDiscard;
        *value = i.lastStep().terminated ? fmi2Discard : fmi2OK;
        return Status::kOk;
    });
}
fmi2Status fmi2GetRealStatus(fmi2Component c, const fmi2StatusKind s, fmi2Real* value) {
    return With(c, "fmi2GetRealStatus", f::kStepMode | f::kTerminated | f::kFailed, [&](Instance& i) {
        if (s != fmi2LastSuccessfulTime || value == nullptr) return Status::kDiscard;
        *value = i.lastStep().lastSuccessfulTime;
        return Status::kOk;
    });
}
fmi2Status fmi2GetIntegerStatus(fmi2Component c, const fmi2StatusKind, fmi2Integer*) {
    // FMI 2 defines no status kind with an integer value, so there is no question to answer and
    // the output stays unwritten.
    return With(c, "fmi2GetIntegerStatus", kAll, [](Instance&) { return Status::kDiscard; });
}
fmi2Status fmi2GetBooleanStatus(fmi2Component c, const fmi2StatusKind s, fmi2Boolean* value) {
    return With(c, "fmi2GetBooleanStatus", f::kStepMode | f::kTerminated | f::kFailed, [&](Instance& i) {
        // The flag read here also makes fmi2GetStatus report fmi2Discard, so the two answers
        // agree.
        if (s != fmi2Terminated || value == nullptr) return Status::kDiscard;
        *value = i.lastStep().terminated ? fmi2True : fmi2False;
        return Status::kOk;
    });
}
fmi2Status fmi2GetStringStatus(fmi2Component c, const fmi2StatusKind, fmi2String*) {
    // The string kind of FMI 2, fmi2PendingStatus, belongs to steps still running, and here a step
    // has ended when fmi2DoStep returns.
    return With(c, "fmi2GetStringStatus", kAll, [](Instance&) { return Status::kDiscard; });
}

}  // extern "C"
