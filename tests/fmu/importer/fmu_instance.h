// One instance of an unpacked FMU's binary, FMI 2 or FMI 3 behind one
// interface: the binary for this platform loaded with dlopen, every function
// found by name, the importer's logger collecting the messages.
#ifndef KVO_TESTS_FMU_IMPORTER_FMU_INSTANCE_H
#define KVO_TESTS_FMU_IMPORTER_FMU_INSTANCE_H

#include <memory>
#include <string>
#include <vector>

#include "model_description.h"

namespace kvo::importer {

// The FMI statuses, numbered alike in both versions.
enum Status { kOK = 0, kWarning = 1, kDiscard = 2, kError = 3, kFatal = 4 };

enum class Kind { kModelExchange, kCoSimulation };

// What an event update reports (FMI 2 fmi2EventInfo, FMI 3 the out-arguments
// of fmi3UpdateDiscreteStates).
struct EventUpdate {
    bool needsUpdate = false;
    bool terminate = false;
    bool valuesChanged = false;
    bool nextTimeDefined = false;
    double nextTime = 0.0;
};

struct LogLine {
    int status = 0;
    std::string category, message;
};

// How an importer instantiates: with a logger or none, logging on or off,
// and the resource location in its own spelling (empty: a file:// URI
// without a trailing slash in FMI 2, a plain path with one in FMI 3).
struct InstanceOptions {
    bool logger = true;
    bool loggingOn = true;
    std::string resourceLocation;
};

class Instance {
public:
    // Loads binaries/<platform>/<modelIdentifier>.so from the unpacked FMU at
    // folder and instantiates it; throws std::runtime_error when the binary,
    // a function or the instance cannot be had (the log says why).
    static std::unique_ptr<Instance> Create(const std::string& folder, const ModelDescription& md, Kind kind,
                                            const std::string& name, const std::string& token = "",
                                            const InstanceOptions& options = {});
    virtual ~Instance() = default;
    Instance(const Instance&) = delete;
    Instance& operator=(const Instance&) = delete;

    virtual int EnterInitialization(double tolerance, double start, double stop) = 0;
    virtual int ExitInitialization() = 0;
    virtual int SetReals(const std::vector<unsigned>& refs, const std::vector<double>& values) = 0;
    virtual int GetReals(const std::vector<unsigned>& refs, std::vector<double>& values) = 0;
    // Model Exchange.
    virtual int SetTime(double t) = 0;
    virtual int SetStates(const std::vector<double>& x) = 0;
    virtual int GetStates(std::vector<double>& x) = 0;
    virtual int GetDerivatives(std::vector<double>& dx) = 0;
    virtual int EnterEventMode() = 0;
    virtual int UpdateDiscreteStates(EventUpdate& update) = 0;
    virtual int EnterContinuousTimeMode() = 0;
    virtual int CompletedIntegratorStep(bool& enterEventMode, bool& terminate) = 0;
    // Co-Simulation: one step; terminate and lastTime as the FMU reports a stop.
    virtual int DoStep(double t, double h, bool& terminate, double& lastTime) = 0;
    virtual int GetDirectionalDerivative(const std::vector<unsigned>& unknowns, const std::vector<unsigned>& knowns,
                                         const std::vector<double>& seed, std::vector<double>& sensitivity) = 0;
    virtual int Terminate() = 0;
    // Back to the state after instantiation, for a second run.
    virtual int Reset() = 0;

    int fmiVersion() const { return fmiVersion_; }
    const std::vector<LogLine>& log() const { return log_; }
    std::string LogText() const;

protected:
    Instance(int fmiVersion, void* library) : library_(library), fmiVersion_(fmiVersion) {}
    void Log(int status, const char* category, const char* message) { log_.push_back({status, category ? category : "", message ? message : ""}); }

    void* library_;

private:
    friend struct Callbacks;
    int fmiVersion_;
    std::vector<LogLine> log_;
};

// The platform folder of binaries/ for this build, in the version's spelling.
std::string ThisPlatform(int fmiVersion);

}  // namespace kvo::importer

#endif  // KVO_TESTS_FMU_IMPORTER_FMU_INSTANCE_H
