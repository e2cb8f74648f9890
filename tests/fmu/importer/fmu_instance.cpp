/*
 * Loads the shared library of an FMU and drives it through one Instance interface, whether it
 * speaks FMI 2 or FMI 3. Instance::Create opens the library and picks the subclass by version; the
 * subclass looks up the C functions by name and then instantiates the model. After that the
 * methods forward to those function pointers, convert types and return the FMU's status as an int,
 * whereas failures to load or instantiate throw. Log messages travel the other way, through C
 * loggers that find their Instance by the environment pointer handed over at instantiation.
 */
#include "fmu_instance.h"

#include <dlfcn.h>

#include <cstdarg>
#include <cstdio>
#include <filesystem>
#include <stdexcept>

#include "fmi2FunctionTypes.h"
#include "fmi3FunctionTypes.h"

namespace kvo::importer {

// Static, so that the plain C loggers below can reach Instance::Log with nothing but the pointer
// they were given as environment.
struct Callbacks {
    static void Log(Instance* self, int status, const char* category, const char* message) { self->Log(status, category, message); }
};

namespace {

// F must be the function type that belongs to name, because dlsym carries no type to check it
// against. A missing function throws during construction instead of crashing at its first call.
template <typename F>
F* Symbol(void* library, const char* name) {
    void* symbol = dlsym(library, name);
    if (symbol == nullptr) throw std::runtime_error(std::string("the binary lacks ") + name);
    return reinterpret_cast<F*>(symbol);
}

// FMI 2 fixes the logger's type as a C variadic function.
// NOLINTNEXTLINE(cert-dcl50-cpp)
void Fmi2Logger(fmi2ComponentEnvironment env, fmi2String, fmi2Status status, fmi2String category, fmi2String message, ...) {
    // The message is a printf format followed by its arguments, so it is expanded before it is
    // passed on. Text beyond 4095 characters is cut, and vsnprintf still terminates the buffer.
    char text[4096];
    va_list args;
    va_start(args, message);
    std::vsnprintf(text, sizeof text, message, args);
    va_end(args);
    Callbacks::Log(static_cast<Instance*>(env), static_cast<int>(status), category, text);
}

// FMI 3 delivers the text already formatted, so it needs no buffer and has no length limit here.
void Fmi3Logger(fmi3InstanceEnvironment env, fmi3Status status, fmi3String category, fmi3String message) {
    Callbacks::Log(static_cast<Instance*>(env), static_cast<int>(status), category, message);
}

// An empty identifier means that the FMU does not offer this kind. The returned handle belongs to
// the caller, who has to close it.
void* Open(const std::string& folder, const ModelDescription& md, Kind kind) {
    const std::string& id = kind == Kind::kModelExchange ? md.modelExchangeId : md.coSimulationId;
    if (id.empty()) throw std::runtime_error("the FMU has no " + std::string(kind == Kind::kModelExchange ? "Model Exchange" : "Co-Simulation"));
    // With folder "/tmp/x", FMI 2 and the identifier "Ball" this is
    // "/tmp/x/binaries/linux64/Ball.so". In the load below, RTLD_NOW makes unresolved references
    // fail at once rather than in a later call, and RTLD_LOCAL keeps the function names that FMUs
    // have in common out of the lookups of other libraries.
    const std::string binary = folder + "/binaries/" + ThisPlatform(md.fmiVersion) + "/" + id + ".so";
    // Each load is the same library; the wrapper keeps its instances apart.
    void* library = dlopen(binary.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (library == nullptr) throw std::runtime_error("cannot load " + binary + ": " + dlerror());
    return library;
}

// NOLINTNEXTLINE(bugprone-macro-parentheses): name is declared, not evaluated
#define KVO_FMI3_SLOT(name) fmi3##name##TYPE* name = Symbol<fmi3##name##TYPE>(library_, "fmi3" #name);

// The FMI 2 side. It owns library only once construction has succeeded: if the constructor throws,
// this destructor does not run and Create closes the handle. The object must stay at its address,
// since the FMU holds pointers to it and to callbacks_.
class Fmi2Instance final : public Instance {
public:
    Fmi2Instance(void* library, const std::string& folder, const ModelDescription& md, Kind kind, const std::string& name,
                 const std::string& token, const InstanceOptions& options)
        : Instance(2, library), kind_(kind), callbacks_{options.logger ? Fmi2Logger : nullptr, nullptr, nullptr, nullptr, this} {
        // Has to come first, because Instantiate_ is null until then. It also means that a missing
        // function is noticed before there is a component to free.
        Load();
        const std::string uri = options.resourceLocation.empty() ? "file://" + std::filesystem::absolute(folder).string() + "/resources"
                                                                 : options.resourceLocation;
        component_ = Instantiate_(name.c_str(), kind == Kind::kModelExchange ? fmi2ModelExchange : fmi2CoSimulation,
                                  (token.empty() ? md.token : token).c_str(), uri.c_str(), &callbacks_, fmi2False,
                                  options.loggingOn ? fmi2True : fmi2False);
        // fmi2Instantiate reports failure only as null, so the reason is taken from what the FMU
        // logged during the call. The logger can already be used then, as the base part of the
        // object is complete before this body runs.
        if (component_ == nullptr) throw std::runtime_error("fmi2Instantiate failed: " + LogText());
    }
    ~Fmi2Instance() override {
        // The component goes before the library, because the function that frees it lives in that
        // library.
        if (component_ != nullptr) FreeInstance(component_);
        // dlopen counts its loads and this gives back one of them, so other instances of the same
        // binary keep working.
        dlclose(library_);
    }

    int EnterInitialization(double tolerance, double start, double stop) override {
        // FMI 2 needs two calls here. A status above kWarning from the setup ends the method; a
        // mere warning lets it go on and is replaced by the status of the second call.
        const int s = SetupExperiment(component_, fmi2True, tolerance, start, fmi2True, stop);
        return s > kWarning ? s : EnterInitializationMode(component_);
    }
    int ExitInitialization() override { return ExitInitializationMode(component_); }
    int SetReals(const std::vector<unsigned>& refs, const std::vector<double>& values) override {
        // Only the number of references is passed, so values must hold at least refs.size()
        // numbers.
        return SetReal(component_, refs.data(), refs.size(), values.data());
    }
    int GetReals(const std::vector<unsigned>& refs, std::vector<double>& values) override {
        values.resize(refs.size());
        return GetReal(component_, refs.data(), refs.size(), values.data());
    }
    int SetTime(double t) override { return SetTime_(component_, t); }
    int SetStates(const std::vector<double>& x) override { return SetContinuousStates(component_, x.data(), x.size()); }
    // Unlike GetReals this does not resize: the caller must size x to the number of continuous
    // states beforehand. The same holds for dx in GetDerivatives.
    int GetStates(std::vector<double>& x) override { return GetContinuousStates(component_, x.data(), x.size()); }
    int GetDerivatives(std::vector<double>& dx) override { return GetDerivatives_(component_, dx.data(), dx.size()); }
    int EnterEventMode() override { return EnterEventMode_(component_); }
    int UpdateDiscreteStates(EventUpdate& u) override {
        // Zeroed so that u gets defined contents even if the FMU fails without filling info.
        fmi2EventInfo info{};
        const int s = NewDiscreteStates(component_, &info);
        u = {info.newDiscreteStatesNeeded != 0, info.terminateSimulation != 0, info.valuesOfContinuousStatesChanged != 0,
             info.nextEventTimeDefined != 0, info.nextEventTime};
        return s;
    }
    int EnterContinuousTimeMode() override { return EnterContinuousTimeMode_(component_); }
    int CompletedIntegratorStep(bool& enterEventMode, bool& terminate) override {
        fmi2Boolean event = fmi2False, stop = fmi2False;
        // fmi2True promises the FMU that it will not be set back to a state before this point, so
        // it may drop what it kept for that. DoStep makes the same promise.
        const int s = CompletedIntegratorStep_(component_, fmi2True, &event, &stop);
        enterEventMode = event != 0;
        terminate = stop != 0;
        return s;
    }
    int DoStep(double t, double h, bool& terminate, double& lastTime) override {
        const int s = DoStep_(component_, t, h, fmi2True);
        // The step function returns nothing but a status, so a full step is assumed first: t = 1.0
        // and h = 0.5 give lastTime 1.5.
        terminate = false;
        lastTime = t + h;
        // A discarded step did not reach its end, so the FMU is asked whether it wants to stop and
        // how far it got. If it answers 1.2, that replaces the 1.5 assumed above. The caller still
        // gets the status of the step, not of these queries.
        if (s == kDiscard) {
            fmi2Boolean stopped = fmi2False;
            GetBooleanStatus(component_, fmi2Terminated, &stopped);
            terminate = stopped != 0;
            GetRealStatus(component_, fmi2LastSuccessfulTime, &lastTime);
        }
        return s;
    }
    // Multiplies the partial derivatives of the unknowns with respect to the knowns by seed. With
    // 2 unknowns and 3 knowns, seed needs 3 entries and sensitivity is resized to 2. The FMU is
    // told neither length, so a shorter seed would be read past its end.
    int GetDirectionalDerivative(const std::vector<unsigned>& unknowns, const std::vector<unsigned>& knowns, const std::vector<double>& seed,
                                 std::vector<double>& sensitivity) override {
        sensitivity.resize(unknowns.size());
        return GetDirectionalDerivative_(component_, unknowns.data(), unknowns.size(), knowns.data(), knowns.size(), seed.data(),
                                         sensitivity.data());
    }
    int Terminate() override { return Terminate_(component_); }
    int Reset() override { return Reset_(component_); }

private:
    // Looks up only the functions that the chosen kind needs, so a binary without the others still
    // loads. Their slots stay null, which is why SetTime may be called only on a Model Exchange
    // instance and DoStep only on a Co-Simulation one.
    void Load() {
        Reset_ = Symbol<fmi2ResetTYPE>(library_, "fmi2Reset");
        Instantiate_ = Symbol<fmi2InstantiateTYPE>(library_, "fmi2Instantiate");
        FreeInstance = Symbol<fmi2FreeInstanceTYPE>(library_, "fmi2FreeInstance");
        SetupExperiment = Symbol<fmi2SetupExperimentTYPE>(library_, "fmi2SetupExperiment");
        EnterInitializationMode = Symbol<fmi2EnterInitializationModeTYPE>(library_, "fmi2EnterInitializationMode");
        ExitInitializationMode = Symbol<fmi2ExitInitializationModeTYPE>(library_, "fmi2ExitInitializationMode");
        SetReal = Symbol<fmi2SetRealTYPE>(library_, "fmi2SetReal");
        GetReal = Symbol<fmi2GetRealTYPE>(library_, "fmi2GetReal");
        Terminate_ = Symbol<fmi2TerminateTYPE>(library_, "fmi2Terminate");
        GetDirectionalDerivative_ = Symbol<fmi2GetDirectionalDerivativeTYPE>(library_, "fmi2GetDirectionalDerivative");
        if (kind_ == Kind::kModelExchange) {
            SetTime_ = Symbol<fmi2SetTimeTYPE>(library_, "fmi2SetTime");
            SetContinuousStates = Symbol<fmi2SetContinuousStatesTYPE>(library_, "fmi2SetContinuousStates");
            GetContinuousStates = Symbol<fmi2GetContinuousStatesTYPE>(library_, "fmi2GetContinuousStates");
            GetDerivatives_ = Symbol<fmi2GetDerivativesTYPE>(library_, "fmi2GetDerivatives");
            EnterEventMode_ = Symbol<fmi2EnterEventModeTYPE>(library_, "fmi2EnterEventMode");
            NewDiscreteStates = Symbol<fmi2NewDiscreteStatesTYPE>(library_, "fmi2NewDiscreteStates");
            EnterContinuousTimeMode_ = Symbol<fmi2EnterContinuousTimeModeTYPE>(library_, "fmi2EnterContinuousTimeMode");
            CompletedIntegratorStep_ = Symbol<fmi2CompletedIntegratorStepTYPE>(library_, "fmi2CompletedIntegratorStep");
        } else {
            DoStep_ = Symbol<fmi2DoStepTYPE>(library_, "fmi2DoStep");
            GetBooleanStatus = Symbol<fmi2GetBooleanStatusTYPE>(library_, "fmi2GetBooleanStatus");
            GetRealStatus = Symbol<fmi2GetRealStatusTYPE>(library_, "fmi2GetRealStatus");
        }
    }

    Kind kind_;
    fmi2Component component_ = nullptr;
    // A member rather than a local of the constructor, because the FMU keeps the pointer to it and
    // logs through it until it is freed.
    fmi2CallbackFunctions callbacks_;
    fmi2InstantiateTYPE* Instantiate_ = nullptr;
    fmi2FreeInstanceTYPE* FreeInstance = nullptr;
    fmi2SetupExperimentTYPE* SetupExperiment = nullptr;
    fmi2EnterInitializationModeTYPE* EnterInitializationMode = nullptr;
    fmi2ExitInitializationModeTYPE* ExitInitializationMode = nullptr;
    fmi2SetRealTYPE* SetReal = nullptr;
    fmi2GetRealTYPE* GetReal = nullptr;
    // The trailing underscore keeps a slot from clashing with the method of the same name.
    fmi2TerminateTYPE* Terminate_ = nullptr;
    fmi2ResetTYPE* Reset_ = nullptr;
    fmi2GetDirectionalDerivativeTYPE* GetDirectionalDerivative_ = nullptr;
    // The slots from here to CompletedIntegratorStep_ are set for Model Exchange only, and the
    // three after them for Co-Simulation only.
    fmi2SetTimeTYPE* SetTime_ = nullptr;
    fmi2SetContinuousStatesTYPE* SetContinuousStates = nullptr;
    fmi2GetContinuousStatesTYPE* GetContinuousStates = nullptr;
    fmi2GetDerivativesTYPE* GetDerivatives_ = nullptr;
    fmi2EnterEventModeTYPE* EnterEventMode_ = nullptr;
    fmi2NewDiscreteStatesTYPE* NewDiscreteStates = nullptr;
    fmi2EnterContinuousTimeModeTYPE* EnterContinuousTimeMode_ = nullptr;
    fmi2CompletedIntegratorStepTYPE* CompletedIntegratorStep_ = nullptr;
    fmi2DoStepTYPE* DoStep_ = nullptr;
    fmi2GetBooleanStatusTYPE* GetBooleanStatus = nullptr;
    fmi2GetRealStatusTYPE* GetRealStatus = nullptr;
};

// The FMI 3 side, with the same ownership rule for library. The slots are filled by their default
// initializers, after the base and before the constructor body, so a missing function throws
// before there is an instance to free. They are all required whatever the kind; only the
// instantiate function is looked up by kind.
class Fmi3Instance final : public Instance {
public:
    Fmi3Instance(void* library, const std::string& folder, const ModelDescription& md, Kind kind, const std::string& name,
                 const std::string& token, const InstanceOptions& options)
        : Instance(3, library) {
        // FMI 3 takes a plain path instead of a URI, ending in a separator: "/tmp/x/resources/".
        const std::string resources = options.resourceLocation.empty() ? std::filesystem::absolute(folder).string() + "/resources/"
                                                                       : options.resourceLocation;
        const std::string& t = token.empty() ? md.token : token;
        fmi3LogMessageCallback logger = options.logger ? Fmi3Logger : nullptr;
        if (kind == Kind::kModelExchange) {
            auto* instantiate = Symbol<fmi3InstantiateModelExchangeTYPE>(library_, "fmi3InstantiateModelExchange");
            instance_ = instantiate(name.c_str(), t.c_str(), resources.c_str(), false, options.loggingOn, this, logger);
        } else {
            // No event mode, no early return, no intermediate update: the plainest Co-Simulation importer.
            auto* instantiate = Symbol<fmi3InstantiateCoSimulationTYPE>(library_, "fmi3InstantiateCoSimulation");
            instance_ = instantiate(name.c_str(), t.c_str(), resources.c_str(), false, options.loggingOn, false, false, nullptr, 0, this,
                                    logger, nullptr);
        }
        if (instance_ == nullptr) throw std::runtime_error("fmi3Instantiate failed: " + LogText());
    }
    ~Fmi3Instance() override {
        if (instance_ != nullptr) FreeInstance(instance_);
        dlclose(library_);
    }

    int EnterInitialization(double tolerance, double start, double stop) override {
        // The two true arguments mark the tolerance and the stop time as defined, so callers have
        // to supply meaningful values for both.
        return EnterInitializationMode(instance_, true, tolerance, start, true, stop);
    }
    int ExitInitialization() override { return ExitInitializationMode(instance_); }
    int SetReals(const std::vector<unsigned>& refs, const std::vector<double>& values) override {
        // An FMI 3 variable can be an array, so the number of values is passed separately from the
        // number of references.
        return SetFloat64(instance_, refs.data(), refs.size(), values.data(), values.size());
    }
    int GetReals(const std::vector<unsigned>& refs, std::vector<double>& values) override {
        // Makes room for one double per reference, so refs must name scalar variables.
        values.resize(refs.size());
        return GetFloat64(instance_, refs.data(), refs.size(), values.data(), values.size());
    }
    int SetTime(double t) override { return SetTime_(instance_, t); }
    int SetStates(const std::vector<double>& x) override { return SetContinuousStates(instance_, x.data(), x.size()); }
    int GetStates(std::vector<double>& x) override { return GetContinuousStates(instance_, x.data(), x.size()); }
    int GetDerivatives(std::vector<double>& dx) override { return GetContinuousStateDerivatives(instance_, dx.data(), dx.size()); }
    int EnterEventMode() override { return EnterEventMode_(instance_); }
    int UpdateDiscreteStates(EventUpdate& u) override {
        fmi3Boolean need = false, stop = false, nominals = false, values = false, defined = false;
        double next = 0.0;
        const int s = UpdateDiscreteStates_(instance_, &need, &stop, &nominals, &values, &defined, &next);
        // The nominals flag has no place in EventUpdate and is dropped; the C function just needs
        // somewhere to write it.
        u = {need, stop, values, defined, next};
        return s;
    }
    int EnterContinuousTimeMode() override { return EnterContinuousTimeMode_(instance_); }
    int CompletedIntegratorStep(bool& enterEventMode, bool& terminate) override {
        fmi3Boolean event = false, stop = false;
        const int s = CompletedIntegratorStep_(instance_, true, &event, &stop);
        enterEventMode = event;
        terminate = stop;
        return s;
    }
    int DoStep(double t, double h, bool& terminate, double& lastTime) override {
        fmi3Boolean eventNeeded = false, stop = false, early = false;
        // Preset in case the FMU leaves it unwritten. Otherwise the step call itself reports the
        // time reached and the wish to stop, so no queries follow as they do in FMI 2.
        lastTime = t + h;
        const int s = DoStep_(instance_, t, h, true, &eventNeeded, &stop, &early, &lastTime);
        terminate = stop;
        return s;
    }
    int GetDirectionalDerivative(const std::vector<unsigned>& unknowns, const std::vector<unsigned>& knowns, const std::vector<double>& seed,
                                 std::vector<double>& sensitivity) override {
        sensitivity.resize(unknowns.size());
        // Here the FMU does get the lengths of seed and sensitivity. They equal the counts of
        // knowns and unknowns as long as these are scalars.
        return GetDirectionalDerivative_(instance_, unknowns.data(), unknowns.size(), knowns.data(), knowns.size(), seed.data(), seed.size(),
                                         sensitivity.data(), sensitivity.size());
    }
    int Terminate() override { return Terminate_(instance_); }
    int Reset() override { return Reset_(instance_); }

private:
    fmi3Instance instance_ = nullptr;
    // Written out because the macro would name the slot Reset, which is already a method; the
    // other slots with an underscore are spelled out for the same reason.
    fmi3ResetTYPE* Reset_ = Symbol<fmi3ResetTYPE>(library_, "fmi3Reset");
    // Expands to a member fmi3FreeInstanceTYPE* FreeInstance, initialized with the symbol
    // "fmi3FreeInstance".
    KVO_FMI3_SLOT(FreeInstance)
    KVO_FMI3_SLOT(EnterInitializationMode)
    KVO_FMI3_SLOT(ExitInitializationMode)
    KVO_FMI3_SLOT(SetFloat64)
    KVO_FMI3_SLOT(GetFloat64)
    fmi3SetTimeTYPE* SetTime_ = Symbol<fmi3SetTimeTYPE>(library_, "fmi3SetTime");
    KVO_FMI3_SLOT(SetContinuousStates)
    KVO_FMI3_SLOT(GetContinuousStates)
    KVO_FMI3_SLOT(GetContinuousStateDerivatives)
    fmi3EnterEventModeTYPE* EnterEventMode_ = Symbol<fmi3EnterEventModeTYPE>(library_, "fmi3EnterEventMode");
    fmi3UpdateDiscreteStatesTYPE* UpdateDiscreteStates_ = Symbol<fmi3UpdateDiscreteStatesTYPE>(library_, "fmi3UpdateDiscreteStates");
    fmi3EnterContinuousTimeModeTYPE* EnterContinuousTimeMode_ = Symbol<fmi3EnterContinuousTimeModeTYPE>(library_, "fmi3EnterContinuousTimeMode");
    fmi3CompletedIntegratorStepTYPE* CompletedIntegratorStep_ = Symbol<fmi3CompletedIntegratorStepTYPE>(library_, "fmi3CompletedIntegratorStep");
    fmi3DoStepTYPE* DoStep_ = Symbol<fmi3DoStepTYPE>(library_, "fmi3DoStep");
    fmi3GetDirectionalDerivativeTYPE* GetDirectionalDerivative_ =
        Symbol<fmi3GetDirectionalDerivativeTYPE>(library_, "fmi3GetDirectionalDerivative");
    fmi3TerminateTYPE* Terminate_ = Symbol<fmi3TerminateTYPE>(library_, "fmi3Terminate");
};

}  // namespace

// The two standards name the same platform differently. Any version other than 2 gets the FMI 3
// name, which matches the choice of class in Create.
std::string ThisPlatform(int fmiVersion) { return fmiVersion == 2 ? "linux64" : "x86_64-linux"; }

std::string Instance::LogText() const {
    std::string out;
    // A category "events" with the message "late" becomes the line "[events] late"; an empty log
    // gives an empty string.
    for (const LogLine& line : log_) out += "[" + line.category + "] " + line.message + "\n";
    return out;
}

// The version decides the class, and anything but 2 is treated as FMI 3. Errors from opening the
// library pass straight through, since there is no handle to close yet.
std::unique_ptr<Instance> Instance::Create(const std::string& folder, const ModelDescription& md, Kind kind, const std::string& name,
                                           const std::string& token, const InstanceOptions& options) {
    void* library = Open(folder, md, kind);
    try {
        if (md.fmiVersion == 2) return std::make_unique<Fmi2Instance>(library, folder, md, kind, name, token, options);
        return std::make_unique<Fmi3Instance>(library, folder, md, kind, name, token, options);
    } catch (...) {
        // Reached only if no object was completed, so no destructor has closed the handle and this
        // does not close it twice.
        dlclose(library);
        throw;
    }
}

}  // namespace kvo::importer
