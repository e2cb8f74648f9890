/*
 * Drives an FMU from initialization to its stop time and collects its outputs as rows. Both runs
 * build a Layout that ties value references to input table columns, then loop over setting inputs,
 * advancing, cross-checking values and recording. For Model Exchange the integration happens here:
 * Rhs supplies derivatives to CVODE or to explicit Euler, and MeContext carries the states between
 * Rhs and the main loop. For Co-Simulation the FMU advances itself through DoStep. The FMU's mode
 * decides which calls it accepts, so the order of the enter and exit calls matters.
 */
#include "simulation.h"

#include <cvode/cvode.h>
#include <nvector/nvector_serial.h>
#include <sundials/sundials_context.h>
#include <sunlinsol/sunlinsol_dense.h>
#include <sunmatrix/sunmatrix_dense.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>
#include <optional>

namespace kvo::importer {
namespace {

// Bounds the updates at one instant, so an FMU that keeps asking for another one ends in a
// RunError instead of an endless loop.
constexpr int kMaxEventIterations = 100;

// The value references of the inputs, outputs and states, and where each
// input is in the input table.
struct Layout {
    // inputs, column and start are parallel: index i is the same input in all three. With model
    // inputs u1, u2, u3 and table names u1, u3, column becomes 0, -1, 1, where -1 means the table
    // has no such input and the start value stays in force.
    explicit Layout(const ModelDescription& md, const InputTable& table) {
        for (const Variable* v : md.WithCausality("input")) {
            inputs.push_back(v->valueReference);
            const auto at = std::find(table.names().begin(), table.names().end(), v->name);
            column.push_back(at == table.names().end() ? -1 : static_cast<int>(at - table.names().begin()));
            start.push_back(v->start.value_or(0.0));
        }
        for (const Variable* v : md.WithCausality("output")) {
            outputs.push_back(v->valueReference);
            names.push_back(v->name);
        }
        states = md.States().size();
        // CrossRead compares what it reads through these references element by element with the
        // state and derivative vectors of the dedicated calls, so the order here must be the FMU's
        // own state order.
        for (const Variable* v : md.States()) stateRefs.push_back(v->valueReference);
        for (const Variable* v : md.Derivatives()) derivativeRefs.push_back(v->valueReference);
        for (const Variable* v : md.WithCausality("parameter")) parameterRefs.push_back(v->valueReference);
        // For FMI 2 timeRef stays empty, which turns off the time check in CrossRead. An FMI 3
        // description without an independent variable makes at(0) throw std::out_of_range.
        if (md.fmiVersion == 3) timeRef = md.WithCausality("independent").at(0)->valueReference;
    }
    std::vector<unsigned> inputs, outputs, stateRefs, derivativeRefs, parameterRefs;
    std::optional<unsigned> timeRef;
    std::vector<int> column;
    std::vector<double> start;
    std::vector<std::string> names;
    std::size_t states = 0;
};

// A warning passes. The log is added at the moment of failure, so the exception carries the FMU's
// own reason along with the name of the call.
void Check(const Instance& fmu, int status, const std::string& call) {
    if (status > kWarning) throw RunError(call + " returned status " + std::to_string(status) + "\n" + fmu.LogText());
}

// Starts from the start values and overwrites those that have a table column, then sets all inputs
// in one call. leftLimit matters at a jump: with rows (0.1, 0) and (0.1, 1), t = 0.1 gives 0 when
// it is true and 1 when it is false.
void SetInputs(Instance& fmu, const Layout& layout, const InputTable& table, double t, bool leftLimit) {
    if (layout.inputs.empty()) return;
    const std::vector<double> row = table.Values(t, leftLimit);
    std::vector<double> u = layout.start;
    for (std::size_t i = 0; i < u.size(); ++i) {
        if (layout.column[i] >= 0) u[i] = row[static_cast<std::size_t>(layout.column[i])];
    }
    Check(fmu, fmu.SetReals(layout.inputs, u), "set inputs");
}

// Reads the outputs at whatever point the FMU is in; t and event merely label the row. The caller
// must have brought the FMU to t first.
void Record(Instance& fmu, const Layout& layout, Results& results, double t, bool event) {
    std::vector<double> y;
    Check(fmu, fmu.GetReals(layout.outputs, y), "get outputs");
    results.rows.push_back({t, event, y});
}

// The variables an importer reads by value reference in any mode: the
// parameters, the states, and where given the derivatives (against the
// dedicated call) and FMI 3's time.
void CrossRead(Instance& fmu, const Layout& layout, const std::vector<double>* x, const std::optional<double>& t, const std::string& mode) {
    std::vector<double> values;
    Check(fmu, fmu.GetReals(layout.parameterRefs, values), "get parameters in " + mode);
    Check(fmu, fmu.GetReals(layout.stateRefs, values), "get states by value reference in " + mode);
    // The comparison is exact, since these states were set just before and no arithmetic lies
    // between. Callers outside Continuous-Time Mode pass a null x, and then the reads need only
    // succeed.
    if (x != nullptr && values != *x) throw RunError("the states read by value reference differ from those set, in " + mode);
    if (x == nullptr) Check(fmu, fmu.GetReals(layout.derivativeRefs, values), "get derivatives by value reference in " + mode);
    if (x != nullptr) {
        std::vector<double> dx(layout.states), byReference;
        Check(fmu, fmu.GetDerivatives(dx), "get derivatives in " + mode);
        Check(fmu, fmu.GetReals(layout.derivativeRefs, byReference), "get derivatives by value reference in " + mode);
        if (byReference != dx) throw RunError("the derivatives read by value reference differ from fmiGetDerivatives', in " + mode);
    }
    if (layout.timeRef && t) {
        Check(fmu, fmu.GetReals({*layout.timeRef}, values), "get time in " + mode);
        // t + h of a step may differ from the importer's own grid time in the last bit.
        if (std::abs(values[0] - *t) > 1e-12 * std::max(1.0, std::abs(*t))) throw RunError("time reads " + std::to_string(values[0]) + ", not " + std::to_string(*t) + ", in " + mode);
    }
}

// The event iteration: updates until the FMU needs no more; false when it
// asks to stop.
bool IterateEvents(Instance& fmu, EventUpdate& update, bool& statesChanged) {
    statesChanged = false;
    for (int i = 0; i < kMaxEventIterations; ++i) {
        Check(fmu, fmu.UpdateDiscreteStates(update), "event update");
        // Gathers the flag over all updates: if the first reports new states and the second does
        // not, the caller must still read the states again.
        statesChanged = statesChanged || update.valuesChanged;
        if (update.terminate) return false;
        if (!update.needsUpdate) return true;
    }
    throw RunError("the event iteration did not end within " + std::to_string(kMaxEventIterations) + " updates");
}

// The pointers are borrowed, and CVODE keeps the address of this object as its user data, so it
// must stay in place while the solver lives. x holds the states last handed to the FMU, dx the
// derivatives last read.
struct MeContext {
    Instance* fmu;
    const Layout* layout;
    const InputTable* table;
    std::vector<double> x, dx;
};

// With y null (explicit Euler), at the context's own states, derivatives into its dx.
int Rhs(sunrealtype t, N_Vector y, N_Vector ydot, void* data) {
    auto* c = static_cast<MeContext*>(data);
    if (y != nullptr) {
        const double* x = N_VGetArrayPointer(y);
        std::copy(x, x + c->x.size(), c->x.begin());
    }
    try {
        // Time, inputs and states must all be set before the derivatives are read, because CVODE
        // calls this at trial points of its own choosing.
        Check(*c->fmu, c->fmu->SetTime(t), "set time");
        // Inside a segment the inputs take their values before the jump that may end it.
        SetInputs(*c->fmu, *c->layout, *c->table, t, true);
        Check(*c->fmu, c->fmu->SetStates(c->x), "set states");
        Check(*c->fmu, c->fmu->GetDerivatives(c->dx), "get derivatives");
    } catch (const RunError&) {
        // An exception must not travel through CVODE's C code. A negative return is an
        // unrecoverable failure to CVODE, which then gives a negative flag to the main loop.
        return -1;
    }
    if (ydot != nullptr) std::copy(c->dx.begin(), c->dx.end(), N_VGetArrayPointer(ydot));
    return 0;
}

// Owns the SUNDIALS objects of one integration, starting from the context's current states.
// Copying is deleted because two owners would free the same handles twice.
struct Cvode {
    Cvode(MeContext& context, double t0, double rtol, double atol) {
        if (SUNContext_Create(nullptr, &sun) != 0) throw RunError("SUNContext_Create failed");
        const auto n = static_cast<sunindextype>(context.x.size());
        y = N_VNew_Serial(n, sun);
        std::copy(context.x.begin(), context.x.end(), N_VGetArrayPointer(y));
        memory = CVodeCreate(CV_BDF, sun);
        matrix = SUNDenseMatrix(n, n, sun);
        solver = SUNLinSol_Dense(y, matrix, sun);
        // The order counts: CVodeInit must come before the other settings, and the chain stops at
        // the first failure. The step limit applies to one CVode call. The null error file
        // silences CVODE's own messages, leaving the returned flags as the report.
        if (memory == nullptr || CVodeInit(memory, Rhs, t0, y) != 0 || CVodeSStolerances(memory, rtol, atol) != 0 ||
            CVodeSetUserData(memory, &context) != 0 || CVodeSetLinearSolver(memory, solver, matrix) != 0 ||
            CVodeSetMaxNumSteps(memory, 100000) != 0 || CVodeSetErrFile(memory, nullptr) != 0) {
            throw RunError("CVODE could not be set up");
        }
    }
    ~Cvode() {
        CVodeFree(&memory);
        SUNLinSolFree(solver);
        SUNMatDestroy(matrix);
        N_VDestroy(y);
        // Freed last, because the other objects were created from this context.
        SUNContext_Free(&sun);
    }
    Cvode(const Cvode&) = delete;
    Cvode& operator=(const Cvode&) = delete;
    SUNContext sun = nullptr;
    N_Vector y = nullptr;
    void* memory = nullptr;
    SUNMatrix matrix = nullptr;
    SUNLinearSolver solver = nullptr;
};

// Output time k of the grid, computed, not accumulated.
double GridTime(long k, const RunSettings& s) { return std::min(static_cast<double>(k) * s.step, s.stopTime); }

}  // namespace

Results SimulateModelExchange(Instance& fmu, const ModelDescription& md, const RunSettings& s) {
    const Layout layout(md, s.inputs);
    Results results;
    results.names = layout.names;
    Check(fmu, fmu.EnterInitialization(s.tolerance, 0.0, s.stopTime), "enter initialization mode");
    // With leftLimit false, a jump at time 0 counts as already taken.
    SetInputs(fmu, layout, s.inputs, 0.0, false);
    CrossRead(fmu, layout, nullptr, 0.0, "initialization mode");
    Check(fmu, fmu.ExitInitialization(), "exit initialization mode");
    // Initialisation ends in Event Mode: the first event iteration.
    EventUpdate update;
    bool changed = false;
    if (!IterateEvents(fmu, update, changed)) {
        results.terminated = true;
        return results;
    }
    Check(fmu, fmu.EnterContinuousTimeMode(), "enter continuous-time mode");

    MeContext context{&fmu, &layout, &s.inputs, std::vector<double>(layout.states), std::vector<double>(layout.states)};
    // Read after the first event iteration, which may have changed the states, so the changed flag
    // needs no look here.
    Check(fmu, fmu.GetStates(context.x), "get states");
    Record(fmu, layout, results, 0.0, false);
    if (context.x.empty()) throw RunError("a model without continuous states is not supported by this importer");
    std::optional<Cvode> cvode;
    if (!s.explicitEuler) cvode.emplace(context, 0.0, s.tolerance, s.absoluteTolerance);

    double t = 0.0;
    // Index of the next output time; the row for time 0 is already recorded.
    long k = 1;
    // The searches below need these times in ascending order. The two equal times of a jump do no
    // harm, as upper_bound passes both.
    std::vector<double> breaks = s.inputs.times();
    while (t < s.stopTime) {
        const double tOut = GridTime(k, s);
        // The segment ends at the earliest of the output time, the FMU's next event and the next
        // table row. With a step of 0.005, t = 0.01 and an event at 0.0123, tNext is 0.0123; k
        // stays at 3, so the following segment aims for 0.015. Considering just times beyond t
        // keeps the segment from having zero length.
        double tNext = tOut;
        if (update.nextTimeDefined && update.nextTime > t) tNext = std::min(tNext, update.nextTime);
        const auto nextBreak = std::upper_bound(breaks.begin(), breaks.end(), t);
        if (nextBreak != breaks.end()) tNext = std::min(tNext, *nextBreak);
        if (s.explicitEuler) {
            // One step of explicit Euler from t to tNext, as fixed-step importers make it.
            if (Rhs(t, nullptr, nullptr, &context) != 0) throw RunError("get derivatives failed at t = " + std::to_string(t) + "\n" + fmu.LogText());
            for (std::size_t i = 0; i < context.x.size(); ++i) context.x[i] += (tNext - t) * context.dx[i];
            // Checked before the states reach the FMU, so the error names the divergence itself.
            for (const double v : context.x) {
                if (!std::isfinite(v)) throw RunError("explicit Euler diverged: a state is " + std::to_string(v) + " at t = " + std::to_string(tNext));
            }
        }
        double reached = t;
        int flag = 0;
        if (cvode) {
            // Without a stop time, CV_NORMAL may step past tNext and interpolate back, which would
            // evaluate derivatives beyond an event or a jump. It is set anew for each segment.
            CVodeSetStopTime(cvode->memory, tNext);
            flag = CVode(cvode->memory, tNext, cvode->y, &reached, CV_NORMAL);
        }
        // The FMU refused a derivative: a stop it asks for shows at the next event update.
        if (flag < 0 && fmu.EnterEventMode() <= kWarning) {
            EventUpdate stop;
            if (fmu.UpdateDiscreteStates(stop) <= kWarning && stop.terminate) {
                results.terminated = true;
                results.endTime = reached;
                return results;
            }
        }
        if (flag < 0) throw RunError("CVode failed with flag " + std::to_string(flag) + " at t = " + std::to_string(reached) + "\n" + fmu.LogText());
        // Takes tNext itself, not the time CVODE reports, because the tests against tOut and the
        // table times below rely on exact equality.
        t = tNext;
        // During integration context.x was overwritten with trial points by Rhs, so the accepted
        // solution has to be copied back.
        if (cvode) std::copy(N_VGetArrayPointer(cvode->y), N_VGetArrayPointer(cvode->y) + context.x.size(), context.x.begin());
        // The last derivative call may have left the FMU at another point. Time, inputs and states
        // are put back to the end of the step before it is checked and completed, still with the
        // inputs before any jump at t.
        Check(fmu, fmu.SetTime(t), "set time");
        SetInputs(fmu, layout, s.inputs, t, true);
        Check(fmu, fmu.SetStates(context.x), "set states");
        CrossRead(fmu, layout, &context.x, t, "continuous-time mode");
        bool stepEvent = false, terminate = false;
        Check(fmu, fmu.CompletedIntegratorStep(stepEvent, terminate), "completed integrator step");
        if (terminate) {
            results.terminated = true;
            Record(fmu, layout, results, t, false);
            break;
        }
        // Must be worked out before IterateEvents, which overwrites update with the time of the
        // following event.
        const bool timeEvent = update.nextTimeDefined && t >= update.nextTime;
        const bool inputEvent = std::binary_search(breaks.begin(), breaks.end(), t);
        if (timeEvent || inputEvent || stepEvent) {
            Check(fmu, fmu.EnterEventMode(), "enter event mode");
            // In Event Mode the inputs move to their values after the jump.
            SetInputs(fmu, layout, s.inputs, t, false);
            if (!IterateEvents(fmu, update, changed)) {
                results.terminated = true;
                Record(fmu, layout, results, t, true);
                break;
            }
            CrossRead(fmu, layout, nullptr, t, "event mode");
            Check(fmu, fmu.EnterContinuousTimeMode(), "enter continuous-time mode");
            if (changed) Check(fmu, fmu.GetStates(context.x), "get states");
            if (cvode) {
                // CVODE's multistep history describes the solution before the event, so it
                // restarts from t with the current states, changed or not.
                std::copy(context.x.begin(), context.x.end(), N_VGetArrayPointer(cvode->y));
                if (CVodeReInit(cvode->memory, t, cvode->y) != 0) throw RunError("CVodeReInit failed");
            }
        }
        // Recorded after any event handling, so the row shows the values after the event. Where an
        // event falls on an output time there is one row, marked as an event.
        if (t == tOut || timeEvent) Record(fmu, layout, results, t, timeEvent);
        if (t == tOut) ++k;
    }
    results.endTime = t;
    Check(fmu, fmu.Terminate(), "terminate");
    return results;
}

Results SimulateCoSimulation(Instance& fmu, const ModelDescription& md, const RunSettings& s) {
    const Layout layout(md, s.inputs);
    Results results;
    results.names = layout.names;
    Check(fmu, fmu.EnterInitialization(s.tolerance, 0.0, s.stopTime), "enter initialization mode");
    SetInputs(fmu, layout, s.inputs, 0.0, false);
    CrossRead(fmu, layout, nullptr, 0.0, "initialization mode");
    Check(fmu, fmu.ExitInitialization(), "exit initialization mode");
    Record(fmu, layout, results, 0.0, false);
    double t = 0.0;
    for (long k = 1; t < s.stopTime; ++k) {
        const bool given = !s.communicationTimes.empty();
        // The given points may end before stopTime. With 0.1 and 0.3, the steps run from 0 to 0.1
        // and from 0.1 to 0.3, and k = 3 ends the loop.
        if (given && static_cast<std::size_t>(k) > s.communicationTimes.size()) break;
        const double next = given ? s.communicationTimes[static_cast<std::size_t>(k - 1)] : GridTime(k, s);
        // Inputs are set for the start of the step, after any jump there.
        SetInputs(fmu, layout, s.inputs, t, false);
        bool terminate = false;
        double last = next;
        const int status = fmu.DoStep(t, next - t, terminate, last);
        // Tested before Check, which would throw on a discard, although FMI 2 reports a requested
        // stop in just that way. The run then ends at the time the FMU reached, not at the planned
        // point.
        if (terminate && status <= kDiscard) {
            results.terminated = true;
            results.endTime = last;
            Record(fmu, layout, results, last, false);
            return results;
        }
        Check(fmu, status, "do step");
        t = next;
        CrossRead(fmu, layout, nullptr, t, "step mode");
        Record(fmu, layout, results, t, false);
    }
    results.endTime = t;
    Check(fmu, fmu.Terminate(), "terminate");
    return results;
}

}  // namespace kvo::importer
