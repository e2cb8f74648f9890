// The importer's two runs, as an FMI importer makes them:
// Model Exchange integrated with CVODE (BDF, Newton, dense) or explicit Euler, stopping at
// every time event and input jump for the event iteration; Co-Simulation
// with a fixed communication step or given communication points. Both read
// the states, derivatives, parameters (and FMI 3's time) by value reference
// in each mode as importers do, and fail where they disagree with what the
// dedicated calls give.
#ifndef KVO_TESTS_FMU_IMPORTER_SIMULATION_H
#define KVO_TESTS_FMU_IMPORTER_SIMULATION_H

#include <stdexcept>
#include <string>
#include <vector>

#include "fmu_instance.h"
#include "model_description.h"
#include "recorder.h"

namespace kvo::importer {

struct RunSettings {
    double stopTime = 0.25;
    double step = 0.00025;      // output interval (ME) and communication step (CS)
    double tolerance = 1e-6;    // CVODE's relative tolerance
    double absoluteTolerance = 1e-10;
    bool explicitEuler = false; // Model Exchange: fixed steps of explicit Euler (at most `step`) instead of CVODE
    InputTable inputs;          // by input name; inputs it lacks stay at their start value
    // Co-Simulation: the communication points in turn, when given (any
    // spacing, on or beside the events); else every step up to stopTime.
    std::vector<double> communicationTimes;
};

// An FMI call that failed, with the instance's log.
class RunError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

Results SimulateModelExchange(Instance& fmu, const ModelDescription& md, const RunSettings& settings);
Results SimulateCoSimulation(Instance& fmu, const ModelDescription& md, const RunSettings& settings);

}  // namespace kvo::importer

#endif  // KVO_TESTS_FMU_IMPORTER_SIMULATION_H
