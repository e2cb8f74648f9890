/*
 * Runs a GSI library as one FMU instance: it loads the library, passes the importer's calls on and
 * keeps the run's time, states, inputs and outputs. Call is the gate that checks the state and
 * turns exceptions into a Status. Start opens the run once; after it a Model Exchange instance
 * works on t_ and x_ itself, while a Co-Simulation instance leaves both to stepper_. Calls that
 * touch the run go into journal_, and RestoreState returns to a saved point by replaying them into
 * a fresh load, so a new call that changes the library's run must be recorded and replayed too.
 */
#include "gsi_instance.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <limits>
#include <new>
#include <stdexcept>

#include "export_scope.h"
#include "fmu_layout.h"
#include "library_calls.h"
#include "run_error.h"
#include "sim_text.h"

namespace kvo::fmu {
namespace {

constexpr double kInfinity = std::numeric_limits<double>::infinity();

// A wrong argument of the importer: an error that leaves the instance as it was.
class ArgumentError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

std::string At(double t) { return "at t = " + ExactNumber(t); }

// Relative, so it scales with the time: at t = 1000, values up to 1e-9 apart count as equal, while
// 1e-15 is not close to 0.
bool Close(double a, double b) { return std::abs(a - b) <= 1e-12 * std::max(std::abs(a), std::abs(b)); }

// Texts come back without a length: a generous zeroed buffer, read up to its zero.
std::string TextFrom(const std::vector<char>& buffer) {
    return std::string(buffer.data(), strnlen(buffer.data(), buffer.size() - 1));
}
constexpr std::size_t kTextBuffer = 65536;

// The most stretches (one to each of the library's events, or to the step's
// end) one communication step may take: a step of 1e300 s, or of an hour
// of a library with an event every microsecond, would otherwise run for
// ever. A tenth of a second or so in-process, seconds through the bridge.
constexpr long kMaxStretchesPerStep = 100000;

// The importer's inputs between its calls, as the stepper reads them: each
// held, or followed along the slope the importer gave
// (fmi2SetRealInputDerivatives) from the time it was given.
class HeldInputs : public InputSource {
public:
    // Keeps references to the instance's own vectors: a value set later is seen at the next
    // evaluation without a copy, and the vectors must outlive this object.
    HeldInputs(const std::vector<double>& u, const std::vector<double>& slope, const std::vector<double>& from)
        : u_(u), slope_(slope), from_(from) {}
    void Values(double t, bool /*leftLimit*/, double* u) const override {
        // An input of 2 with slope 0.5 given at t = 10 reads 3 at t = 12. A slope of 0 returns the
        // held value itself, with no arithmetic on t.
        for (std::size_t i = 0; i < u_.size(); ++i) u[i] = slope_[i] == 0.0 ? u_[i] : u_[i] + slope_[i] * (t - from_[i]);
    }

private:
    const std::vector<double>& u_;
    const std::vector<double>& slope_;
    const std::vector<double>& from_;
};

}  // namespace

// Names one state, not a mask: an or of several states falls to the default. RestoreState also
// passes the mode of a deserialized state, which can be a number no state has.
const char* StateName(unsigned state) {
    switch (state) {
        case kInstantiated: return "Instantiated";
        case kInitialization: return "Initialization Mode";
        case kEventMode: return "Event Mode";
        case kContinuousTime: return "Continuous-Time Mode";
        case kStepMode: return "Step Mode";
        case kTerminated: return "Terminated";
        case kFailed: return "the error state (a call failed before)";
        default: return "an unknown state";
    }
}

const char* CategoryName(Category category) {
    switch (category) {
        case Category::kCalls: return KVO_FMU_LOG_CALLS;
        case Category::kEvents: return KVO_FMU_LOG_EVENTS;
        case Category::kErrors: return KVO_FMU_LOG_ERRORS;
    }
    return "";
}

// Throws when the instance cannot be used. Settings, FMI version and token are tested before Load,
// so a mismatch is reported without loading the library.
Instance::Instance(Kind kind, int fmiVersion, std::string name, const std::string& token,
                   const std::string& resourcesFolder, LogSink log)
    : kind_(kind),
      fmiVersion_(fmiVersion),
      name_(std::move(name)),
      resourceFolder_(resourcesFolder + "/" + KVO_FMU_RESOURCE_FOLDER),
      log_(std::move(log)) {
    // Some importers name the unpacked FMU's folder instead of its resources/.
    const std::string beside = resourcesFolder + "/resources/" + KVO_FMU_RESOURCE_FOLDER;
    std::error_code ec;
    if (!std::filesystem::exists(resourceFolder_ + "/" + KVO_FMU_SETTINGS_FILE, ec) &&
        std::filesystem::exists(beside + "/" + KVO_FMU_SETTINGS_FILE, ec)) {
        resourceFolder_ = beside;
    }
    settings_ = ReadSettings(resourceFolder_ + "/" + KVO_FMU_SETTINGS_FILE);
    if (settings_.fmiVersion != fmiVersion_) {
        throw std::runtime_error("this FMU is described for FMI " + std::to_string(settings_.fmiVersion) +
                                 ", but was loaded through the FMI " + std::to_string(fmiVersion_) + " functions");
    }
    if (token != settings_.token) {
        throw std::runtime_error(std::string(fmiVersion_ == 2 ? "GUID" : "instantiation token") +
                                 " mismatch: the importer passed '" + token + "', this FMU's modelDescription.xml has '" +
                                 settings_.token + "'");
    }
    Load();
}

Instance::~Instance() {
    stepper_.reset();
    library_.reset();
}

void Instance::Log(Status status, Category category, const std::string& message) const {
    // A replay repeats old calls; its messages, errors included, are dropped, and RestoreState
    // reports the outcome itself.
    if (!log_ || replaying_) return;
    // Errors and warnings (a stop the model asks for) always; the rest as the importer asked.
    if (category != Category::kErrors && status < Status::kWarning) {
        if (!loggingOn_) return;
        if (category == Category::kCalls && !logCalls_) return;
        if (category == Category::kEvents && !logEvents_) return;
    }
    log_(status, category, message);
}

void Instance::SetLogging(bool on, const std::vector<std::string>& categories) {
    loggingOn_ = on;
    if (categories.empty()) {
        logCalls_ = logEvents_ = true;
        return;
    }
    logCalls_ = logEvents_ = false;
    for (const std::string& c : categories) {
        if (c == KVO_FMU_LOG_CALLS) logCalls_ = true;
        else if (c == KVO_FMU_LOG_EVENTS) logEvents_ = true;
        else if (c != KVO_FMU_LOG_ERRORS) throw ArgumentError("unknown log category '" + c + "' (this FMU has " KVO_FMU_LOG_CALLS ", " KVO_FMU_LOG_EVENTS " and " KVO_FMU_LOG_ERRORS ")");
    }
}

// Runs one FMI function. allowed is a mask of states, and a call outside it is refused without
// touching the instance. An ArgumentError keeps the state, so the importer can correct the call
// and go on; the other exceptions caught here leave the instance in kFailed, as the work may have
// stopped halfway.
Status Instance::Call(const char* function, unsigned allowed, const std::function<Status()>& body) {
    Log(Status::kOk, Category::kCalls, function);
    if ((state_ & allowed) == 0) {
        Log(Status::kError, Category::kErrors,
            std::string(function) + " is not allowed in " + StateName(state_));
        return Status::kError;
    }
    // The order of the handlers matters: ArgumentError is itself a runtime_error, so the last
    // handler would take it and fail the instance.
    try {
        return body();
    } catch (const ArgumentError& e) {
        Log(Status::kError, Category::kErrors, std::string(function) + ": " + e.what());
    } catch (const HostError& e) {
        std::string text = e.what();
        // Asking the library for its text may fail too; that second error is swallowed so that the
        // first one is still reported. library_ is null when a fresh load broke off early.
        if (e.code() == ExitCode::kLibrary && library_) {
            // What the library (or the bridge, for a crash) says about it.
            try {
                std::vector<char> buffer(kTextBuffer, '\0');
                int_T code = 0;
                KVO_CALL(library_->lib(), GSI_GetException, &code, buffer.data());
                text += " (GSI_GetException: code " + std::to_string(code) + ", \"" + TextFrom(buffer) + "\")";
            } catch (...) {
            }
        }
        state_ = kFailed;
        Log(Status::kError, Category::kErrors, std::string(function) + ": " + text);
    } catch (const std::bad_alloc&) {
        state_ = kFailed;
        Log(Status::kError, Category::kErrors, std::string(function) + ": out of memory");
    } catch (const std::exception& e) {
        state_ = kFailed;
        Log(Status::kError, Category::kErrors, std::string(function) + ": " + e.what());
    }
    return Status::kError;
}

// Brings up a new library and the buffers sized for it. state_ becomes kInstantiated only at the
// end, so an exception on the way leaves the kFailed that Fresh has set.
void Instance::Load() {
    library_ = std::make_unique<InstanceLibrary>(settings_, resourceFolder_);
    GsiLibrary& lib = library_->lib();
    const std::string what = library_->description();
    int_T status = 0;
    KVO_CALL(lib, GSI_Initialize, &status);
    if (status != 0) {
        std::vector<char> buffer(kTextBuffer, '\0');
        int_T code = 0;
        KVO_CALL(lib, GSI_GetException, &code, buffer.data());
        const std::string exception = TextFrom(buffer);
        std::string hint;
#if !defined(_WIN32)
        // The Linux route to a 32-bit DLL starts its server under Wine; the
        // bridge's own line on standard error names the cause.
        if (library_->bridged() && !BridgeFault(lib).empty()) {
            hint = ": this FMU runs its 32-bit Windows DLL under Wine, which must be installed (the command wine)";
        }
#endif
        throw std::runtime_error("GSI_Initialize of " + what + " failed with status " + std::to_string(status) +
                                 " (GSI_GetException: code " + std::to_string(code) + ", \"" + exception + "\")" + hint);
    }
    // The vectors below, and the value references in the importer's hands, are sized by fmu.ini. A
    // library with other counts could read or write past them, so a difference ends the load.
    const auto count = [&](void (*query)(int_T*, int_T*), const char* exportName, int expected, const char* key) {
        int_T value = 0;
        int_T queryStatus = 0;
        CallExport(exportName, query, &value, &queryStatus);
        RequireSuccess(queryStatus, exportName);
        if (value != expected) {
            throw std::runtime_error(std::string(exportName) + " of " + what + " reports " + std::to_string(value) +
                                     ", the FMU was exported for " + std::to_string(expected) + " (" + key +
                                     " in fmu.ini): not the library this FMU describes");
        }
    };
    count(lib.GSI_GetNumU, "GSI_GetNumU", settings_.numInputs, KVO_FMU_KEY_NUM_INPUTS);
    count(lib.GSI_GetNumY, "GSI_GetNumY", settings_.numOutputs, KVO_FMU_KEY_NUM_OUTPUTS);
    count(lib.GSI_GetNumX, "GSI_GetNumX", settings_.numStates, KVO_FMU_KEY_NUM_STATES);
    count(lib.GSI_GetNumParameters, "GSI_GetNumParameters", settings_.numParameters, KVO_FMU_KEY_NUM_PARAMETERS);
    const auto np = static_cast<std::size_t>(settings_.numParameters);
    parameterNames_.clear();
    std::vector<char> buffer(kTextBuffer, '\0');
    for (int_T i = 0; i < settings_.numParameters; ++i) {
        std::fill(buffer.begin(), buffer.end(), '\0');
        KVO_CALL(lib, GSI_GetParameterName, i, buffer.data(), &status);
        RequireSuccess(status, "GSI_GetParameterName", " for parameter " + std::to_string(i));
        parameterNames_.push_back(TextFrom(buffer));
    }
    // The extra element gives data() storage to point at when the library has no parameters; it is
    // dropped again so that p_.size() is the true count.
    p_.assign(np + 1, 0.0);
    KVO_CALL(lib, GSI_GetParameters, p_.data(), &status);
    RequireSuccess(status, "GSI_GetParameters");
    p_.pop_back();
    bool changed = false;
    // Start values overwrite the library's defaults by name and go out in one call. If a name
    // occurs twice in the settings, the later value stays; a name the library does not have ends
    // the load.
    for (const auto& [parameter, value] : settings_.startValues) {
        const auto it = std::find(parameterNames_.begin(), parameterNames_.end(), parameter);
        if (it == parameterNames_.end()) {
            throw std::runtime_error("fmu.ini gives a start value for '" + parameter + "', which " + what +
                                     " has no parameter of that name");
        }
        p_[static_cast<std::size_t>(it - parameterNames_.begin())] = value;
        changed = true;
    }
    if (changed) ApplyParameters();

    u_.assign(static_cast<std::size_t>(settings_.numInputs), 0.0);
    slope_.assign(u_.size(), 0.0);
    slopeFrom_.assign(u_.size(), 0.0);
    y_.assign(static_cast<std::size_t>(settings_.numOutputs), 0.0);
    dx_.assign(static_cast<std::size_t>(settings_.numStates), 0.0);
    x_ = ReadStates(lib, settings_.numStates, false, "at instantiation");
    t_ = startTime_;
    started_ = yValid_ = dxValid_ = inputsChanged_ = stopRequested_ = false;
    state_ = kInstantiated;
    Log(Status::kOk, Category::kEvents, "loaded " + what);
}

// Sends the whole of p_, not just the changed values, so p_ must be complete and in the library's
// order. Outputs and derivatives computed with the old parameters are void afterwards.
void Instance::ApplyParameters() {
    int_T status = 0;
    KVO_CALL(library_->lib(), GSI_SetParameters, static_cast<int_T>(p_.size()), p_.data(), &status);
    RequireSuccess(status, "GSI_SetParameters");
    yValid_ = dxValid_ = false;
    inputsChanged_ = true;  // the integrator starts afresh on the new right-hand side
}

// In Co-Simulation the stepper holds the time once it exists, and t_ is not advanced.
double Instance::time() const { return stepper_ ? stepper_->time() : t_; }

void Instance::RequireCount(const char* what, std::size_t given, std::size_t expected) const {
    if (given != expected) {
        throw ArgumentError(std::string(what) + ": " + std::to_string(given) + " values given, the model has " +
                            std::to_string(expected));
    }
}

// Checks everything before it stores or records, so a refused call changes nothing. A stop time
// equal to the start is accepted. The stop time and tolerance are recorded even when undefined,
// because the journal entry has a fixed layout; the replay reads their flags back too.
void Instance::SetupExperiment(double startTime, bool stopTimeDefined, double stopTime, bool toleranceDefined,
                               double tolerance) {
    if (!std::isfinite(startTime)) throw ArgumentError("the start time must be finite, not " + ExactNumber(startTime));
    // Written as a negated comparison so that NaN is refused as well; the tolerance test below
    // does the same.
    if (stopTimeDefined && !(stopTime >= startTime)) {
        throw ArgumentError("the stop time " + ExactNumber(stopTime) + " lies before the start time " + ExactNumber(startTime));
    }
    if (toleranceDefined && !(tolerance > 0.0 && tolerance < 1.0)) {
        throw ArgumentError("the tolerance must lie between 0 and 1, not " + ExactNumber(tolerance));
    }
    startTime_ = t_ = startTime;
    stopTimeDefined_ = stopTimeDefined;
    stopTime_ = stopTime;
    // Takes effect when Start hands integrator_ to the stepper, so it must come before the run
    // starts.
    if (toleranceDefined) integrator_.rtol = tolerance;
    ByteWriter w = Record(JournalOp::kSetupExperiment);
    w.F64(startTime);
    w.U8(stopTimeDefined ? 1 : 0);
    w.F64(stopTime);
    w.U8(toleranceDefined ? 1 : 0);
    w.F64(tolerance);
}

Status Instance::EnterInitializationMode() {
    state_ = kInitialization;
    Record(JournalOp::kEnterInitialization);
    return Status::kOk;
}

// The start of the run, as the host makes it: the states (GSI_GetX), the
// first event (GSI_DeltaT), then the outputs (GSI_GetY).
void Instance::Start() {
    // Reading an output or a derivative in Initialization Mode leads here, and so does
    // ExitInitializationMode; the first one starts the run. Start is not recorded itself: the call
    // that led to it is, so the replay starts at the same place among the calls.
    if (started_) return;
    GsiLibrary& lib = library_->lib();
    // At most 1, and the length of the run if that is shorter: a run from 0 to 0.01 gives 0.01,
    // one to 100 gives 1. A run of length 0 gives 0, which is replaced by 1 where the value is
    // used.
    const double scale = stopTimeDefined_ ? std::min(stopTime_ - startTime_, 1.0) : 1.0;
    started_ = true;
    if (kind_ == Kind::kModelExchange) {
        // SetTime may have been called before the start; a time earlier than the start time is
        // raised to it.
        t_ = std::max(t_, startTime_);
        x_ = ReadStates(lib, settings_.numStates, true, "at the start");
        clock_ = std::make_unique<EventClock>(scale > 0.0 ? scale : 1.0);
        tEvent_ = clock_->NextEvent(lib, t_);
        yValid_ = dxValid_ = false;
        EnsureOutputs();
        Log(Status::kOk, Category::kEvents, "started " + At(t_) + "; first event at t = " + ExactNumber(tEvent_));
        return;
    }
    heldInputs_ = std::make_unique<HeldInputs>(u_, slope_, slopeFrom_);
    Stepper::Options options;
    options.timeScale = scale > 0.0 ? scale : 1.0;
    options.integrator = integrator_;
    options.point = [this](RowKind kind) {
        if (kind == RowKind::kOutput) return;
        Log(Status::kOk, Category::kEvents,
            std::string(kind == RowKind::kRestart ? "event with a restart " : "event ") + At(stepper_->time()));
    };
    stepper_ = std::make_unique<Stepper>(lib, settings_.numInputs, settings_.numOutputs, settings_.numStates,
                                         *heldInputs_, std::move(options));
    inputsChanged_ = false;
    // A stop asked for at the first point is only noted here; the next DoStep is refused.
    if (stepper_->Start(startTime_) == Stepper::Outcome::kStopped) NoteStop(stepper_->stopTime());
}

// Start comes before the change of state and the record, so an initialization that throws is
// neither journaled nor followed by a running state.
Status Instance::ExitInitializationMode() {
    Start();
    state_ = kind_ == Kind::kModelExchange ? kEventMode : kStepMode;
    Record(JournalOp::kExitInitialization);
    return Status::kOk;
}

Status Instance::EnterEventMode() {
    state_ = kEventMode;
    Record(JournalOp::kEnterEventMode);
    return Status::kOk;
}

Status Instance::EnterContinuousTimeMode() {
    state_ = kContinuousTime;
    Record(JournalOp::kEnterContinuousTime);
    return Status::kOk;
}

// The library is not called after a failure, when its own state is unknown. A nonzero status gives
// a warning only: the instance ends in kTerminated either way.
Status Instance::Terminate() {
    int_T status = 0;
    if (library_ && (state_ & kFailed) == 0) {
        KVO_CALL(library_->lib(), GSI_Terminate, &status);
        if (status != 0) Log(Status::kWarning, Category::kEvents, "GSI_Terminate returned status " + std::to_string(status));
    }
    state_ = kTerminated;
    Record(JournalOp::kTerminate);
    return status == 0 ? Status::kOk : Status::kWarning;
}

Status Instance::Reset() {
    journal_ = std::make_shared<Journal>();  // states saved before keep the old one
    Fresh();
    return Status::kOk;
}

void Instance::Fresh() {
    // A GSI library keeps its run in statics: a fresh start is a fresh load.
    stepper_.reset();
    // The stepper refers to the held inputs and the library, so it went first. The old library
    // goes before Load brings in the new one, so that this instance does not hold two at once.
    heldInputs_.reset();
    clock_.reset();
    library_.reset();
    state_ = kFailed;  // until the new load has succeeded
    startTime_ = 0.0;
    stopTimeDefined_ = false;
    integrator_ = IntegratorSettings{};
    Load();
}

void Instance::NoteStop(double t) {
    // The first stop counts; a later report does not move stopAt_.
    if (stopRequested_) return;
    // The bridge answers a crash, an exit or a hang of the library with
    // status 1 and a text of its own: a failure, not the model's stop.
    if (library_->bridged() && !BridgeFault(library_->lib()).empty()) {
        throw HostError(ExitCode::kLibrary, "the library's server failed " + At(t));
    }
    std::vector<char> buffer(kTextBuffer, '\0');
    int_T code = 0;
    KVO_CALL(library_->lib(), GSI_GetException, &code, buffer.data());
    const std::string exception = TextFrom(buffer);
    stopRequested_ = true;
    stopAt_ = t;
    Log(Status::kWarning, Category::kEvents,
        "the model asked to stop " + At(t) + " (GSI_GetException: code " + std::to_string(code) + ", \"" + exception + "\")");
}

void Instance::LibraryFailure(const char* exportName, int status, const std::string& when) {
    RequireSuccess(status, exportName, " " + when);
    throw HostError(ExitCode::kLibrary, std::string(exportName) + " failed " + when);
}

// Computes y_ for the current t_, u_ and x_ in Model Exchange, once for each point: a change of
// time, inputs, states or parameters clears yValid_. The flag is set before the status is looked
// at, so after a stop the outputs are not asked for again at that point.
void Instance::EnsureOutputs() {
    if (yValid_) return;
    int_T status = 0;
    KVO_CALL(library_->lib(), GSI_GetY, t_, u_.data(), x_.data(), y_.data(), &status);
    yValid_ = yFromGetY_ = true;
    dxValid_ = false;
    if (status != 0) NoteStop(t_);
}

void Instance::EnsureDerivatives() {
    if (dxValid_) return;
    // Outputs first, then derivatives, at the same point: the library's
    // derivatives reuse what its outputs step computed (an event's outputs
    // come from GSI_GetDiscY, which is not that step).
    if (!yFromGetY_) yValid_ = false;
    EnsureOutputs();
    int_T status = 0;
    KVO_CALL(library_->lib(), GSI_GetDX, t_, u_.data(), x_.data(), dx_.data(), &status);
    if (status != 0) LibraryFailure("GSI_GetDX", status, At(t_));
    dxValid_ = true;
}

// Walks the blocks from the lowest reference up, so each test needs only the end of its block.
// With 4 inputs, 1 output, 1 state and 2 parameters: 1 to 4 are inputs, 5 the output, 6 the state,
// 7 its derivative, 8 and 9 parameters, 10 nothing. An empty block has the same start as the next
// one and matches no reference.
Instance::Ref Instance::Find(std::uint32_t vr) const {
    const unsigned nu = static_cast<unsigned>(settings_.numInputs), ny = static_cast<unsigned>(settings_.numOutputs),
                   nx = static_cast<unsigned>(settings_.numStates), np = static_cast<unsigned>(settings_.numParameters);
    if (vr == KVO_FMU_VR_TIME) return {fmiVersion_ == 3 ? Block::kTime : Block::kNone, 0};
    if (vr < KVO_FMU_VR_FIRST_OUTPUT(nu)) return {Block::kInput, vr - KVO_FMU_VR_FIRST_INPUT};
    if (vr < KVO_FMU_VR_FIRST_STATE(nu, ny)) return {Block::kOutput, vr - KVO_FMU_VR_FIRST_OUTPUT(nu)};
    if (vr < KVO_FMU_VR_FIRST_DERIVATIVE(nu, ny, nx)) return {Block::kState, vr - KVO_FMU_VR_FIRST_STATE(nu, ny)};
    if (vr < KVO_FMU_VR_FIRST_PARAMETER(nu, ny, nx)) {
        return {Block::kDerivative, vr - KVO_FMU_VR_FIRST_DERIVATIVE(nu, ny, nx)};
    }
    if (vr < KVO_FMU_VR_END(nu, ny, nx, np)) return {Block::kParameter, vr - KVO_FMU_VR_FIRST_PARAMETER(nu, ny, nx)};
    return {};
}

std::string Instance::RefName(std::uint32_t vr) const {
    const Ref r = Find(vr);
    const int i = static_cast<int>(r.index);
    switch (r.block) {
        case Block::kTime: return "time";
        case Block::kInput: return SignalLabel('u', i);
        case Block::kOutput: return SignalLabel('y', i);
        case Block::kState: return SignalLabel('x', i);
        case Block::kDerivative: return "der(" + SignalLabel('x', i) + ")";
        case Block::kParameter: return parameterNames_[r.index];
        case Block::kNone: break;
    }
    return "value reference " + std::to_string(vr);
}

// Reads variables in the order given. While a run is under way, an output or derivative is brought
// up to date for the current point, which may start the run and call the library.
Status Instance::GetReal(const std::uint32_t* vr, std::size_t n, double* values) {
    if (n > 0 && (vr == nullptr || values == nullptr)) throw ArgumentError("null array for " + std::to_string(n) + " values");
    // Checked first, so that a bad reference late in the list fails before anything is recorded or
    // evaluated.
    for (std::size_t k = 0; k < n; ++k) {
        if (Find(vr[k]).block == Block::kNone) throw ArgumentError("no variable has the value reference " + std::to_string(vr[k]));
    }
    // Values are evaluated where a run is under way; otherwise the last ones are given.
    const bool evaluate = (state_ & (kInitialization | kRunning)) != 0;
    if (evaluate && n > 0) {
        // Outputs and derivatives call the library: the replay calls it alike.
        ByteWriter w = Record(JournalOp::kGetReal);
        // Recorded before the work, in contrast to SetReal: if the evaluation fails in the
        // library, Call puts the instance in kFailed, where SaveState refuses, so no state ends
        // with such an entry.
        w.U32(static_cast<std::uint32_t>(n));
        for (std::size_t k = 0; k < n; ++k) w.U32(vr[k]);
    }
    for (std::size_t k = 0; k < n; ++k) {
        const Ref r = Find(vr[k]);
        double& out = values[k];
        switch (r.block) {
            case Block::kTime: out = time(); break;
            case Block::kInput: out = u_[r.index]; break;
            case Block::kParameter: out = p_[r.index]; break;
            case Block::kOutput:
                if (evaluate) {
                    Start();
                    if (stepper_) {
                        // The stepper's outputs are recomputed only for changed inputs.
                        // inputsChanged_ stays set, since the integrator has not restarted; DoStep
                        // does that and clears it.
                        if (inputsChanged_ && !stopRequested_ && !stepper_->Outputs()) NoteStop(stepper_->time());
                        out = stepper_->y()[r.index];
                        break;
                    }
                    EnsureOutputs();
                }
                out = stepper_ ? stepper_->y()[r.index] : y_[r.index];
                break;
            case Block::kState: out = stepper_ ? stepper_->x()[r.index] : x_[r.index]; break;
            case Block::kDerivative:
                if (evaluate) {
                    Start();
                    if (stepper_) {
                        // The stepper's point, outputs first (into a scratch array), then derivatives.
                        std::vector<double> x = stepper_->x();
                        std::vector<double> y(y_.size() + 1, 0.0), dx(dx_.size() + 1, 0.0);
                        const double t = stepper_->time();
                        int_T status = 0;
                        KVO_CALL(library_->lib(), GSI_GetY, t, u_.data(), x.data(), y.data(), &status);
                        if (status != 0) NoteStop(t);
                        KVO_CALL(library_->lib(), GSI_GetDX, t, u_.data(), x.data(), dx.data(), &status);
                        if (status != 0) LibraryFailure("GSI_GetDX", status, At(t));
                        std::copy(dx.begin(), dx.end() - 1, dx_.begin());
                    } else {
                        EnsureDerivatives();
                    }
                }
                out = dx_[r.index];
                break;
            case Block::kNone: break;
        }
    }
    return Status::kOk;
}

// Parameters are applied before the inputs are stored: only they call the library, and if that
// fails, p_ gets its old values and the inputs keep theirs. If a reference occurs twice, the last
// value wins.
Status Instance::SetReal(const std::uint32_t* vr, std::size_t n, const double* values) {
    if (n > 0 && (vr == nullptr || values == nullptr)) throw ArgumentError("null array for " + std::to_string(n) + " values");
    // Before the run every parameter may be set. During it the tunable flag of the whole FMU
    // decides, and even then the instance must be in Event Mode or Step Mode.
    const bool beforeRun = (state_ & (kInstantiated | kInitialization)) != 0;
    bool parameters = false;
    // Every value is checked before any is set: all or none.
    for (std::size_t k = 0; k < n; ++k) {
        const Ref r = Find(vr[k]);
        if (r.block != Block::kInput && r.block != Block::kParameter) {
            throw ArgumentError(RefName(vr[k]) + " cannot be set" +
                                (r.block == Block::kNone ? std::string(": no variable has that value reference")
                                                         : std::string(": only inputs and parameters can")));
        }
        if (!std::isfinite(values[k])) {
            throw ArgumentError(RefName(vr[k]) + " = " + ExactNumber(values[k]) + ": a value must be a finite number");
        }
        if (r.block == Block::kParameter) {
            if (!beforeRun && !settings_.tunable) {
                throw ArgumentError("the parameter " + RefName(vr[k]) +
                                    " is fixed: the library does not allow GSI_SetParameters during a run");
            }
            if (!beforeRun && state_ != kEventMode && state_ != kStepMode) {
                throw ArgumentError("the parameter " + RefName(vr[k]) + " can change in Event Mode or Step Mode only");
            }
            parameters = true;
        }
    }
    std::vector<double> p = p_;
    for (std::size_t k = 0; k < n; ++k) {
        const Ref r = Find(vr[k]);
        if (r.block == Block::kParameter) p[r.index] = values[k];
    }
    if (parameters) {
        const std::vector<double> before = p_;
        p_ = p;
        try {
            ApplyParameters();
        } catch (...) {
            p_ = before;
            throw;
        }
    }
    for (std::size_t k = 0; k < n; ++k) {
        const Ref r = Find(vr[k]);
        // Setting the value u_ already has changes nothing while the input is held, so the
        // integrator is not restarted for it. With a slope it does count: the input may have moved
        // away from u_ since.
        if (r.block == Block::kInput && (u_[r.index] != values[k] || slope_[r.index] != 0.0)) {
            // A new value starts held: a slope is given after it, for the step that follows.
            u_[r.index] = values[k];
            slope_[r.index] = 0.0;
            yValid_ = dxValid_ = false;
            inputsChanged_ = true;
        }
    }
    if (n > 0) {
        // Written last, so a refused or failed call is not in the journal. References and values
        // follow in pairs of 12 bytes, which Replay counts on.
        ByteWriter w = Record(JournalOp::kSetReal);
        w.U32(static_cast<std::uint32_t>(n));
        for (std::size_t k = 0; k < n; ++k) {
            w.U32(vr[k]);
            w.F64(values[k]);
        }
    }
    return Status::kOk;
}

void Instance::RequireModelExchange() const {
    if (kind_ != Kind::kModelExchange) throw ArgumentError("a Model Exchange function, but this instance is for Co-Simulation");
}

Status Instance::SetTime(double t) {
    RequireModelExchange();
    if (!std::isfinite(t)) throw ArgumentError("the time must be finite, not " + ExactNumber(t));
    // Setting the same time again keeps the cached outputs and derivatives and adds nothing to the
    // journal.
    if (t != t_) {
        t_ = t;
        yValid_ = dxValid_ = false;
        Record(JournalOp::kSetTime).F64(t);
    }
    return Status::kOk;
}

Status Instance::SetContinuousStates(const double* x, std::size_t n) {
    RequireModelExchange();
    RequireCount("continuous states", n, x_.size());
    if (n > 0 && x == nullptr) throw ArgumentError("null array of states");
    for (std::size_t i = 0; i < n; ++i) {
        if (!std::isfinite(x[i])) throw ArgumentError(SignalLabel('x', static_cast<int>(i)) + " = " + ExactNumber(x[i]) + ": a state must be a finite number");
    }
    // Exact comparison: an importer that passes back the states it has just read causes neither a
    // new evaluation nor a journal entry.
    if (!std::equal(x_.begin(), x_.end(), x)) {
        std::copy(x, x + n, x_.begin());
        yValid_ = dxValid_ = false;
        ByteWriter w = Record(JournalOp::kSetStates);
        w.U32(static_cast<std::uint32_t>(n));
        for (std::size_t i = 0; i < n; ++i) w.F64(x[i]);
    }
    return Status::kOk;
}

Status Instance::GetContinuousStates(double* x, std::size_t n) {
    RequireCount("continuous states", n, x_.size());
    if (n > 0 && x == nullptr) throw ArgumentError("null array of states");
    std::copy(x_.begin(), x_.end(), x);
    return Status::kOk;
}

Status Instance::GetDerivatives(double* dx, std::size_t n) {
    RequireCount("derivatives", n, dx_.size());
    if (n > 0 && dx == nullptr) throw ArgumentError("null array of derivatives");
    RequireModelExchange();
    if (n > 0) {
        Record(JournalOp::kGetDerivatives);
        Start();
        EnsureDerivatives();
        std::copy(dx_.begin(), dx_.end(), dx);
    }
    return Status::kOk;
}

Status Instance::GetNominals(double* nominals, std::size_t n) {
    RequireCount("nominals", n, x_.size());
    if (n > 0 && nominals == nullptr) throw ArgumentError("null array of nominals");
    // From the states' magnitude along the export's probe run (fmu.ini), else 1.
    for (std::size_t i = 0; i < n; ++i) {
        const auto it = settings_.nominals.find(static_cast<int>(i));
        nominals[i] = it != settings_.nominals.end() ? it->second : 1.0;
    }
    return Status::kOk;
}

// Handles a due event and reports the next event time from tEvent_. It is recorded even when no
// event is due, as the replay makes the same decision from the same t_ and tEvent_.
Status Instance::UpdateDiscreteStates(EventFlags& flags) {
    flags = EventFlags{};
    RequireModelExchange();
    Record(JournalOp::kUpdateDiscreteStates);
    if (!stopRequested_ && (t_ >= tEvent_ || Close(t_, tEvent_))) {
        // The calls of a discrete event, then the next event from GSI_DeltaT.
        GsiLibrary& lib = library_->lib();
        // Kept for the comparison below: the importer is told of new states only if a restart
        // really changed them.
        const std::vector<double> before = x_;
        const EventResult event = DiscreteEvent(lib, t_, u_.data(), x_, y_.data(), nullptr);
        yValid_ = true;  // the event's outputs are those of GSI_GetDiscY
        yFromGetY_ = dxValid_ = false;
        if (event.stopped) {
            NoteStop(t_);
        } else {
            flags.valuesOfContinuousStatesChanged = event.restart && x_ != before;
            Log(Status::kOk, Category::kEvents,
                std::string(event.restart ? "event with a restart " : "event ") + At(t_) +
                    (flags.valuesOfContinuousStatesChanged ? ": new continuous states" : ""));
            tEvent_ = clock_->NextEvent(lib, t_);
        }
    }
    // Also reached on later calls after a stop, so the importer gets the same answer each time.
    if (stopRequested_) {
        flags.terminateSimulation = true;
        return Status::kOk;
    }
    flags.nextEventTimeDefined = true;
    flags.nextEventTime = tEvent_;
    return Status::kOk;
}

// Makes no library call and records nothing: the importer learns of events through nextEventTime.
// Only a stop noted before is passed on.
Status Instance::CompletedIntegratorStep(bool& enterEventMode, bool& terminateSimulation) {
    enterEventMode = false;
    terminateSimulation = stopRequested_;
    return Status::kOk;
}

// Co-Simulation only, after Start has made the stepper. Moves it by stretches towards the end of
// the communication step. When the model asks to stop on the way, the result is kDiscard and holds
// the time of the stop.
Status Instance::DoStep(double currentCommunicationPoint, double communicationStepSize, StepResult& result) {
    Stepper& st = *stepper_;
    result = StepResult{false, st.time()};
    if (stopRequested_) {
        throw ArgumentError("the model asked to stop " + At(stopAt_) + ": no step can follow");
    }
    const double now = st.time();
    // The importer may add up its own step sizes, so its time can be off by rounding. At t = 0.5 a
    // difference up to 1e-9 is accepted, at t = 1000 up to 1e-6; beyond that the step is refused
    // and the instance stays as it was.
    if (!std::isfinite(currentCommunicationPoint) ||
        (!Close(currentCommunicationPoint, now) &&
         std::abs(currentCommunicationPoint - now) > 1e-9 * std::max(1.0, std::abs(now)))) {
        throw ArgumentError("the step starts at t = " + ExactNumber(currentCommunicationPoint) +
                            ", but the instance is at t = " + ExactNumber(now));
    }
    if (!(communicationStepSize >= 0.0) || !std::isfinite(communicationStepSize)) {
        throw ArgumentError("the step size must be a finite number of 0 or more, not " + ExactNumber(communicationStepSize));
    }
    // Built on the importer's time, not on st.time(), so the small difference accepted above does
    // not add up over the steps.
    const double target = currentCommunicationPoint + communicationStepSize;
    {
        // Recorded after the checks, as a refused step did nothing, and before the work, so that a
        // step cut off by a stop of the model is replayed as well.
        ByteWriter w = Record(JournalOp::kDoStep);
        w.F64(currentCommunicationPoint);
        w.F64(communicationStepSize);
    }
    if (inputsChanged_) {
        // The inputs jumped at the communication point: a fresh integrator start.
        st.InputsChanged();
        inputsChanged_ = false;
    }
    // A step may go past the declared stop time: with a stop at 10 and a target of 10.5 the limit
    // is 10.5.
    const double limit = stopTimeDefined_ ? std::max(stopTime_, target) : kInfinity;  // NOLINT(bugprone-narrowing-conversions): double to double
    // As gsi-host simulate: CVODE stops at every event and at the end of the
    // run, and passes the communication points by interpolation.
    for (long stretches = 0; !(st.time() >= target || Close(st.time(), target)); ++stretches) {
        // Reached after 100000 stretches have been taken. This is a runtime_error and not an
        // ArgumentError, because time has moved and Call must put the instance in kFailed.
        if (stretches == kMaxStretchesPerStep) {
            // The instance stands inside the step: it cannot go on from there.
            throw std::runtime_error("the step of " + ExactNumber(communicationStepSize) + " s from t = " +
                                     ExactNumber(currentCommunicationPoint) + " reached only t = " + ExactNumber(st.time()) +
                                     " in " + std::to_string(kMaxStretchesPerStep) +
                                     " stretches between the library's events, the most one step may take: take smaller steps");
        }
        const double segmentEnd = st.SegmentEnd(limit);
        const bool toTarget = target < segmentEnd && !Close(target, segmentEnd);
        const double tout = toTarget ? target : segmentEnd;
        if (st.AdvanceTo(tout, segmentEnd, Close(target, tout)) == Stepper::Outcome::kStopped) {
            // NoteStop throws instead if the bridge's server has failed; kDiscard is only returned
            // for a stop of the model itself.
            NoteStop(st.stopTime());
            result = StepResult{true, st.stopTime()};
            lastStep_ = result;
            return Status::kDiscard;
        }
    }
    result.lastSuccessfulTime = st.time();
    lastStep_ = result;
    return Status::kOk;
}

// Gives inputs a slope from the current time on. All arguments are checked before the first is
// used. orders may be null, as Replay passes it; each slope is then taken as a first derivative.
Status Instance::SetInputDerivatives(const std::uint32_t* vr, std::size_t n, const int* orders, const double* slopes) {
    if (kind_ != Kind::kCoSimulation) throw ArgumentError("input derivatives are for Co-Simulation, this instance is for Model Exchange");
    if (n > 0 && (vr == nullptr || slopes == nullptr)) throw ArgumentError("null array for " + std::to_string(n) + " values");
    for (std::size_t k = 0; k < n; ++k) {
        if (Find(vr[k]).block != Block::kInput) throw ArgumentError(RefName(vr[k]) + " is not an input: only inputs take derivatives");
        if (orders != nullptr && orders[k] != 1) {
            throw ArgumentError(RefName(vr[k]) + ": derivative order " + std::to_string(orders[k]) +
                                ", this FMU takes the first derivative only (maxInputDerivativeOrder 1)");
        }
        if (!std::isfinite(slopes[k])) throw ArgumentError(RefName(vr[k]) + "' = " + ExactNumber(slopes[k]) + ": a slope must be finite");
    }
    const double now = time();
    // Computed for all inputs before any is changed. An input at 2 with slope 0.5 since t = 10
    // that gets slope -1 at t = 12 goes on from 3, without a jump.
    std::vector<double> held(u_.size());
    if (heldInputs_) heldInputs_->Values(now, false, held.data());
    else held = u_;
    for (std::size_t k = 0; k < n; ++k) {
        const std::size_t i = Find(vr[k]).index;
        // The ramp starts here, from the value the input has now.
        u_[i] = held[i];
        slope_[i] = slopes[k];
        slopeFrom_[i] = now;
        // The input may have a kink here, so DoStep must restart the integrator even though the
        // value itself did not jump.
        inputsChanged_ = true;
    }
    if (n > 0) {
        ByteWriter w = Record(JournalOp::kSetInputDerivatives);
        w.U32(static_cast<std::uint32_t>(n));
        for (std::size_t k = 0; k < n; ++k) {
            w.U32(vr[k]);
            w.F64(slopes[k]);
        }
    }
    return Status::kOk;
}

// Multiplies the library's partial derivative matrix by seed, or its transpose if adjoint is set.
// Unknowns are the rows, knowns the columns: forward needs one seed for each known and gives one
// result for each unknown, adjoint the other way round.
Status Instance::Derivative(const std::uint32_t* unknowns, std::size_t nUnknowns, const std::uint32_t* knowns,
                            std::size_t nKnowns, const double* seed, double* sensitivity, bool adjoint) {
    if ((nUnknowns > 0 && unknowns == nullptr) || (nKnowns > 0 && knowns == nullptr)) throw ArgumentError("null array of value references");
    const std::size_t nSeed = adjoint ? nUnknowns : nKnowns;
    const std::size_t nOut = adjoint ? nKnowns : nUnknowns;
    if ((nSeed > 0 && seed == nullptr) || (nOut > 0 && sensitivity == nullptr)) throw ArgumentError("null seed or sensitivity array");
    std::vector<Ref> rows(nUnknowns), cols(nKnowns);
    for (std::size_t i = 0; i < nUnknowns; ++i) {
        rows[i] = Find(unknowns[i]);
        if (rows[i].block != Block::kDerivative && rows[i].block != Block::kOutput) {
            throw ArgumentError("the unknown " + RefName(unknowns[i]) + " is neither a derivative nor an output: GSI_GetPartials gives only those");
        }
    }
    for (std::size_t j = 0; j < nKnowns; ++j) {
        cols[j] = Find(knowns[j]);
        if (cols[j].block != Block::kState && cols[j].block != Block::kInput) {
            throw ArgumentError("the known " + RefName(knowns[j]) + " is neither a state nor an input: GSI_GetPartials gives only those");
        }
    }
    {
        // Seed and direction are left out: the library calls below do not depend on them, and
        // repeating those calls is what the replay needs.
        ByteWriter w = Record(JournalOp::kDerivative);
        w.U32(static_cast<std::uint32_t>(nUnknowns));
        for (std::size_t i = 0; i < nUnknowns; ++i) w.U32(unknowns[i]);
        w.U32(static_cast<std::uint32_t>(nKnowns));
        for (std::size_t j = 0; j < nKnowns; ++j) w.U32(knowns[j]);
    }
    Start();
    const auto nx = static_cast<std::size_t>(settings_.numStates), nu = static_cast<std::size_t>(settings_.numInputs),
               ny = static_cast<std::size_t>(settings_.numOutputs);
    const double t = time();
    std::vector<double> u = u_;
    std::vector<double> x = stepper_ ? stepper_->x() : x_;
    struct Matrix {
        char which;
        std::size_t rows, cols;
        std::vector<double> values;
    };
    Matrix m[4] = {{'A', nx, nx, {}}, {'B', nx, nu, {}}, {'C', ny, nx, {}}, {'D', ny, nu, {}}};
    for (Matrix& b : m) {
        // The spare element gives an empty matrix storage to point at. All four are asked for each
        // time, whichever the importer needs.
        b.values.assign(b.rows * b.cols + 1, 0.0);
        int_T status = 0;
        KVO_CALL(library_->lib(), GSI_GetPartials, t, u.data(), x.data(), b.values.data(), b.which, b.which == 'A' ? 1 : 0,
                 &status);
        if (status != 0) LibraryFailure("GSI_GetPartials", status, std::string("for matrix ") + b.which + " " + At(t));
    }
    // The library evaluated itself at other points: outputs and derivatives are due afresh.
    yValid_ = dxValid_ = false;
    const auto entry = [&](const Ref& row, const Ref& col) {
        // Outputs add 2 and inputs add 1: an output by an input is 3, matrix D. In column-major
        // order, row 1 and column 3 of a matrix with 2 rows is element 1 + 3 * 2 = 7.
        const Matrix& b = m[(row.block == Block::kOutput ? 2 : 0) + (col.block == Block::kInput ? 1 : 0)];
        return b.values[row.index + col.index * b.rows];  // column-major
    };
    std::fill(sensitivity, sensitivity + nOut, 0.0);
    for (std::size_t i = 0; i < nUnknowns; ++i) {
        for (std::size_t j = 0; j < nKnowns; ++j) {
            const double d = entry(rows[i], cols[j]);
            if (adjoint) sensitivity[j] += d * seed[i];
            else sensitivity[i] += d * seed[j];
        }
    }
    return Status::kOk;
}

// Opens a journal entry with its op byte; the caller appends the arguments in the layout JournalOp
// gives. During a replay the entries go to scratch_, which is emptied each time: the replayed
// journal may be journal_ itself, and must not grow while it is read.
ByteWriter Instance::Record(JournalOp op) {
    Journal& journal = replaying_ ? scratch_ : *journal_;
    if (replaying_) journal.clear();
    ByteWriter w(journal);
    w.U8(static_cast<std::uint8_t>(op));
    return w;
}

// The journal is shared, not copied, and length marks how much of it belongs to this state. Later
// entries do not disturb it, as they are appended behind that length and nothing already written
// is altered.
std::unique_ptr<SavedState> Instance::SaveState() const {
    if (state_ == kFailed) throw ArgumentError("no state can be saved after a failed call: the run is not one to return to");
    auto saved = std::make_unique<SavedState>();
    saved->token = settings_.token;
    saved->fmiVersion = fmiVersion_;
    saved->kind = kind_ == Kind::kModelExchange ? 0 : 1;
    saved->journal = journal_;
    saved->length = journal_->size();
    saved->mode = state_;
    saved->time = time();
    saved->x = stepper_ ? stepper_->x() : x_;
    return saved;
}

std::vector<std::uint8_t> Instance::Serialize(const SavedState& state) const { return SerializeState(state); }

std::unique_ptr<SavedState> Instance::Deserialize(const std::uint8_t* data, std::size_t size) const {
    // Bad bytes are a wrong argument of the importer, so they must not fail the instance; Call
    // would do that for a plain runtime_error.
    try {
        return std::make_unique<SavedState>(
            DeserializeState(data, size, settings_.token, fmiVersion_, kind_ == Kind::kModelExchange ? 0 : 1));
    } catch (const std::runtime_error& e) {
        throw ArgumentError(e.what());
    }
}

// Goes to a saved point by replaying its journal into a new load. A state that does not match this
// FMU is refused before the present run is given up; after Fresh that run is lost, and a failure
// leaves kFailed.
Status Instance::RestoreState(const SavedState& state) {
    const int ours = kind_ == Kind::kModelExchange ? 0 : 1;
    if (state.token != settings_.token || state.fmiVersion != fmiVersion_ || state.kind != ours) {
        throw ArgumentError("a state of another FMU, FMI version or interface (token '" + state.token + "')");
    }
    // The mode is compared too: after a failed call the journal may be the same, but the library
    // still has to be loaded afresh.
    if (state.journal.get() == journal_.get() && state.length == journal_->size() && state.mode == state_) {
        return Status::kOk;  // nothing happened since it was saved
    }
    const std::size_t length = state.length;
    const std::shared_ptr<const Journal> journal = state.journal;  // the state may be this instance's own
    Fresh();
    // Set after Fresh, so the load can still be logged; from here Record writes to scratch_ and
    // Log is silent until one of the two exits below clears the flag.
    replaying_ = true;
    try {
        Replay(*journal, length);
    } catch (const std::exception& e) {
        replaying_ = false;
        state_ = kFailed;
        throw std::runtime_error(std::string("the saved run did not replay: ") + e.what());
    }
    replaying_ = false;
    const std::vector<double>& x = stepper_ ? stepper_->x() : x_;
    // Compared exactly, with no tolerance: the same calls on the same library must give the same
    // numbers, and even a small difference means that the run does not repeat.
    if (state_ != state.mode || time() != state.time || x != state.x) {
        const unsigned reached = state_;
        state_ = kFailed;
        throw std::runtime_error("the replayed run reached t = " + ExactNumber(time()) + " in " + StateName(reached) +
                                 ", the state was saved at t = " + ExactNumber(state.time) + " in " +
                                 StateName(state.mode) + ": the library does not run deterministically");
    }
    // A copy of the prefix, not the saved journal itself: that may be longer and is shared with
    // other states. If a state was saved at 100 bytes and the run went on to 250, the restored run
    // must append after byte 100 without disturbing the rest.
    journal_ = std::make_shared<Journal>(journal->begin(), journal->begin() + static_cast<std::ptrdiff_t>(length));
    Log(Status::kOk, Category::kEvents, "state restored " + At(time()));
    return Status::kOk;
}

// Calls the methods directly and not through Call, so an exception ends the replay and reaches
// RestoreState, which reports it. The results go to scratch arrays and are dropped; only the
// effect on the library and the instance counts.
void Instance::Replay(const Journal& journal, std::size_t length) {
    ByteReader r(journal.data(), length);
    std::vector<std::uint32_t> refs, refs2;
    std::vector<double> values, scratch;
    const auto readRefs = [&r](std::vector<std::uint32_t>& out) {
        out.resize(r.Count(4));
        std::generate(out.begin(), out.end(), [&r] { return r.U32(); });
    };
    while (!r.done()) {
        const auto op = static_cast<JournalOp>(r.U8());
        switch (op) {
            case JournalOp::kSetupExperiment: {
                const double start = r.F64();
                const bool stopDefined = r.U8() != 0;
                const double stop = r.F64();
                const bool toleranceDefined = r.U8() != 0;
                const double tolerance = r.F64();
                SetupExperiment(start, stopDefined, stop, toleranceDefined, tolerance);
                break;
            }
            case JournalOp::kEnterInitialization: EnterInitializationMode(); break;
            case JournalOp::kExitInitialization: ExitInitializationMode(); break;
            case JournalOp::kEnterEventMode: EnterEventMode(); break;
            case JournalOp::kEnterContinuousTime: EnterContinuousTimeMode(); break;
            case JournalOp::kTerminate: Terminate(); break;
            case JournalOp::kSetReal:
            case JournalOp::kSetInputDerivatives: {
                // 4 bytes of reference and 8 of value for each item. The two ops share this layout
                // and differ only in the method called.
                refs.resize(r.Count(12));
                values.resize(refs.size());
                for (std::size_t k = 0; k < refs.size(); ++k) {
                    refs[k] = r.U32();
                    values[k] = r.F64();
                }
                if (op == JournalOp::kSetReal) SetReal(refs.data(), refs.size(), values.data());
                else SetInputDerivatives(refs.data(), refs.size(), nullptr, values.data());
                break;
            }
            case JournalOp::kGetReal:
                readRefs(refs);
                scratch.resize(refs.size());
                GetReal(refs.data(), refs.size(), scratch.data());
                break;
            case JournalOp::kSetTime: SetTime(r.F64()); break;
            case JournalOp::kSetStates:
                values.resize(r.Count(8));
                std::generate(values.begin(), values.end(), [&r] { return r.F64(); });
                SetContinuousStates(values.data(), values.size());
                break;
            case JournalOp::kGetDerivatives:
                // The entry carries no count, as GetDerivatives accepts nothing but the number of
                // states.
                scratch.resize(dx_.size());
                GetDerivatives(scratch.data(), scratch.size());
                break;
            case JournalOp::kUpdateDiscreteStates: {
                EventFlags flags;
                UpdateDiscreteStates(flags);
                break;
            }
            case JournalOp::kDoStep: {
                const double point = r.F64();
                const double h = r.F64();
                StepResult result;
                // A kDiscard is not an error here: the saved run may have stopped in the same
                // step.
                DoStep(point, h, result);
                break;
            }
            case JournalOp::kDerivative: {
                readRefs(refs);
                readRefs(refs2);
                // Zero seeds, forward: the results do not matter, the GSI_GetPartials calls do.
                values.assign(refs2.size(), 0.0);
                scratch.resize(refs.size());
                Derivative(refs.data(), refs.size(), refs2.data(), refs2.size(), values.data(), scratch.data(), false);
                break;
            }
            default: throw std::runtime_error("an unknown call " + std::to_string(static_cast<int>(op)) + " in the journal");
        }
    }
}

const SavedState& Instance::LiveState(void* handle) const {
    const SavedState* found = StateRegistry::Get().Find(handle);
    if (found == nullptr) throw ArgumentError("not an FMU state of this process (freed, or never made by this FMU)");
    return *found;
}

Status Instance::GetStateHandle(void** handle) {
    if (handle == nullptr) throw ArgumentError("null pointer for the state");
    std::unique_ptr<SavedState> saved = SaveState();
    // A handle that is still alive is reused: its contents are replaced and the pointer stays the
    // same. Any other value, null or stale, is overwritten with a new handle.
    if (*handle != nullptr && StateRegistry::Get().Find(*handle) != nullptr) {
        *static_cast<SavedState*>(*handle) = std::move(*saved);
    } else {
        *handle = StateRegistry::Get().Add(std::move(saved));
    }
    return Status::kOk;
}

Status Instance::SetStateHandle(void* handle) { return RestoreState(LiveState(handle)); }

Status Instance::FreeStateHandle(void** handle) {
    // Freeing null is allowed. The pointer is cleared after the removal, so a second call with the
    // same variable does nothing.
    if (handle == nullptr || *handle == nullptr) return Status::kOk;
    if (!StateRegistry::Get().Remove(*handle)) throw ArgumentError("not an FMU state of this process (freed already?)");
    *handle = nullptr;
    return Status::kOk;
}

// Serializes the whole state to learn its size; the journal grows with the run, so this takes
// longer late in it.
Status Instance::SerializedStateSize(void* handle, std::size_t* size) {
    if (size == nullptr) throw ArgumentError("null pointer for the size");
    *size = Serialize(LiveState(handle)).size();
    return Status::kOk;
}

Status Instance::SerializeStateHandle(void* handle, std::uint8_t* bytes, std::size_t size) {
    const std::vector<std::uint8_t> data = Serialize(LiveState(handle));
    // A larger buffer is fine; the bytes behind the state are left as they were.
    if (bytes == nullptr || size < data.size()) {
        throw ArgumentError("the state takes " + std::to_string(data.size()) + " bytes, the buffer holds " +
                            std::to_string(bytes == nullptr ? 0 : size));
    }
    std::copy(data.begin(), data.end(), bytes);
    return Status::kOk;
}

// Only checks and stores the state; the library is not touched until SetStateHandle replays it.
// The importer gives the handle back with FreeStateHandle.
Status Instance::DeserializeStateHandle(const std::uint8_t* bytes, std::size_t size, void** handle) {
    if (handle == nullptr) throw ArgumentError("null pointer for the state");
    *handle = StateRegistry::Get().Add(Deserialize(bytes, size));
    return Status::kOk;
}

}  // namespace kvo::fmu
