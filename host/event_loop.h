// The run of a GSI library over time: the host's calling order, CVODE between
// the stops, a row at every output time and discrete event.
#ifndef KVO_HOST_EVENT_LOOP_H
#define KVO_HOST_EVENT_LOOP_H

#include <string>
#include <vector>

#include "gsi_session.h"
#include "input_signals.h"
#include "integrator.h"
#include "results_writer.h"
#include "stepper.h"

namespace kvo {

// Most rows a run writes, output rows and event rows together.
inline constexpr long kMaxRows = 100000000;

struct RunSettings {
    double stopTime = 0.25;
    double interval = 0.0;  // 0: a thousandth of the stop time
    IntegratorSettings integrator;
    bool progress = true;
};

// Range and count of the values of one signal over the rows of a run.
struct SignalStats {
    double min = 0.0, max = 0.0, final = 0.0;
    long finite = 0;     // rows with a finite value (min and max are theirs)
    long nonFinite = 0;  // rows with a NaN or an infinity
    void Add(double value);
};

struct RunSummary {
    long events = 0;
    long restarts = 0;  // asked for by the library
    long reinits = 0;   // integrator restarts, for events and input jumps
    long steps = 0;
    long rhsEvaluations = 0;
    double endTime = 0.0;
    bool stopped = false;
    std::string stopText;
    std::vector<SignalStats> outputs, inputs;
};

// Runs the session from t = 0 to settings.stopTime. Throws HostError: kLibrary
// for a failed status or an impossible value from the library (named, with
// the time), kIntegrator for CVODE, 128 + N for a stop signal. A stop the
// model asks for ends the run normally, with summary.stopped.
RunSummary RunSimulation(GsiSession& session, const InputSet& inputs, const RunSettings& settings,
                         ResultsWriter& writer);

}  // namespace kvo

#endif  // KVO_HOST_EVENT_LOOP_H
