// The FMU tests' Windows importer: loads an unpacked FMU's Windows binary
// (32- or 64-bit, under Wine in the tests) and runs it as an importer does,
// Model Exchange with an exponential Euler step and the event iteration at
// every time event, then Co-Simulation with a fixed step, both from the
// inputs of a table. It writes time,event,<outputs> rows of each that the
// Linux side compares with gsi-host.
//
//   kvo_fmu_run_windows FMI BINARY RESOURCES TOKEN INPUT_VRS OUTPUT_VRS TABLE STOP STEP NX ME_OUT CS_OUT
//     FMI 2 or 3; RESOURCES the resources folder (Windows path); *_VRS comma lists;
//     TABLE "time",u0,... rows (linear, two rows at one time a jump) or "-"; NX the number of states
#include <windows.h>

#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "fmi2FunctionTypes.h"
#include "fmi3FunctionTypes.h"

namespace {

// Ends the process with exit code 1 after printing the reason. std::exit does not unwind the
// stack, so live FMU instances are not freed one by one. The [[noreturn]] lets Iterate end in a
// call of this without a return value.
[[noreturn]] void Fail(const std::string& what) {
    std::fprintf(stderr, "kvo_fmu_run_windows: %s\n", what.c_str());
    std::exit(1);
}

// Splits a comma list into value references, keeping its order, which later ties each input to a
// table column and each output to a y column. Empty cells are dropped: "" gives no references,
// "1,,3" gives 1 and 3.
std::vector<unsigned> References(const std::string& list) {
    std::vector<unsigned> out;
    std::stringstream in(list);
    for (std::string cell; std::getline(in, cell, ',');) {
        if (!cell.empty()) out.push_back(static_cast<unsigned>(std::strtoul(cell.c_str(), nullptr, 10)));
    }
    return out;
}

// times[i] is the time of rows[i], and rows[i] holds the values without the time. The two vectors
// grow together in ReadTable and must keep one length, with times that never decrease.
struct Table {
    std::vector<double> times;
    std::vector<std::vector<double>> rows;
    // The values from t on (after a jump at t).
    std::vector<double> At(double t, std::size_t n) const {
        // Only this case uses n. With rows present, the result is as wide as the file's rows,
        // whatever n is, so callers resize what they get.
        if (rows.empty()) return std::vector<double>(n, 0.0);
        // hi becomes the first row later than t. Because the scan also passes rows at t itself, a
        // jump gives its second row: with times 0, 1, 1, 2 and t = 1, hi is 3 and lo is 2.
        std::size_t hi = 0;
        while (hi < times.size() && times[hi] <= t) ++hi;
        // Outside the table nothing is extrapolated: before the first time the first row holds,
        // and from the last time on the last row does.
        if (hi == 0) return rows.front();
        if (hi == times.size()) return rows.back();
        const std::size_t lo = hi - 1;
        // The divisor is above zero, since times[lo] <= t < times[hi]. With times 0 and 2 and t =
        // 0.5 the share is 0.25, so a value going from 10 to 20 gives 12.5.
        const double share = (t - times[lo]) / (times[hi] - times[lo]);
        std::vector<double> out(rows[lo].size());
        for (std::size_t c = 0; c < out.size(); ++c) out[c] = rows[lo][c] + (rows[hi][c] - rows[lo][c]) * share;
        return out;
    }
};

// Reads the whole table into memory. The path "-" gives an empty table, which At turns into zeros
// for every input.
Table ReadTable(const std::string& path) {
    Table table;
    if (path == "-") return table;
    std::ifstream in(path);
    if (!in) Fail("cannot read " + path);
    std::string line;
    // The first line holds the column names and is dropped, so a file without a header would lose
    // its first row.
    std::getline(in, line);
    while (std::getline(in, line)) {
        std::stringstream cells(line);
        std::vector<double> row;
        for (std::string cell; std::getline(cells, cell, ',');) row.push_back(std::strtod(cell.c_str(), nullptr));
        // A blank line gives no cells, and row.front() below needs at least one.
        if (row.empty()) continue;
        table.times.push_back(row.front());
        table.rows.emplace_back(row.begin() + 1, row.end());
    }
    return table;
}

// Looks up an export and casts it to its FMI function type. A missing one ends the program, so
// callers use the pointer without a null check. F has to match the export's real signature, which
// nothing here can verify.
template <typename F>
F* Symbol(HMODULE module, const char* name) {
    FARPROC p = GetProcAddress(module, name);
    if (p == nullptr) Fail(std::string("the binary lacks ") + name);
    // The way through void* avoids a direct cast between unrelated function types, which compilers
    // can warn about.
    return reinterpret_cast<F*>(reinterpret_cast<void*>(p));
}

// FMI 2 fixes the logger's type as a C variadic function.
// NOLINTNEXTLINE(cert-dcl50-cpp)
void Logger2(fmi2ComponentEnvironment, fmi2String, fmi2Status status, fmi2String category, fmi2String message, ...) {
    // vsnprintf cuts a longer message to 2047 characters and still ends it with a null.
    char text[2048];
    va_list args;
    va_start(args, message);
    std::vsnprintf(text, sizeof text, message, args);
    va_end(args);
    // The status values rise with severity, so this prints from fmi2Discard on and keeps OK and
    // warning messages quiet.
    if (status > fmi2Warning) std::fprintf(stderr, "[%s] %s\n", category, text);
}

// FMI 3 hands over finished text, so unlike Logger2 there is nothing to format, and a percent sign
// in the message is printed as it is.
void Logger3(fmi3InstanceEnvironment, fmi3Status status, fmi3String category, fmi3String message) {
    if (status > fmi3Warning) std::fprintf(stderr, "[%s] %s\n", category, message);
}

// What both runs need from the command line. Run2 and Run3 read it by reference, also from inside
// their lambdas, so it must outlive the runs.
struct Settings {
    std::string resources, token;
    std::vector<unsigned> inputs, outputs;
    Table table;
    double stop = 0.0, step = 0.0;
    // Sizes the vectors whose lengths go to the FMU's state and derivative calls, so it has to
    // equal the model's own number of states.
    std::size_t states = 0;
};

// Takes an int so that the status enumerations of both FMI versions convert to it. In both, 0 is
// OK and 1 a warning, which pass; from 2 (discard) on the run ends.
void Check(int status, const char* call) {
    if (status > 1) Fail(std::string(call) + " returned " + std::to_string(status));
}

// Makes one line of output: Row(0.5, {2.0}, true) gives "0.5,1,2". Seventeen significant digits
// are enough to read back the same double, so the comparison loses nothing to printing.
std::string Row(double t, const std::vector<double>& y, bool event = false) {
    char number[64];
    std::snprintf(number, sizeof number, "%.17g", t);
    std::string line = number;
    line += event ? ",1" : ",0";
    for (const double v : y) {
        std::snprintf(number, sizeof number, ",%.17g", v);
        line += number;
    }
    return line + "\n";
}

// A Model Exchange instance's calls, the same for both versions once bound.
struct MeCalls {
    // Each function returns the FMI status as an int for Check. Those bound in Run2 and Run3 hold
    // references to locals there, the instance among them, and must not be called once it is
    // freed.
    std::function<int(double)> setTime;
    std::function<int(const std::vector<double>&)> setInputs, setStates;
    std::function<int(std::vector<double>&)> getStates, getDerivatives, getOutputs;
    std::function<int()> enterEventMode, enterContinuousTimeMode;
    // One event update: more updates needed, stop, states changed, next time event (or none).
    std::function<int(bool&, bool&, bool&, bool&, double&)> update;
    std::function<int()> completedIntegratorStep;
};

// The event iteration; false when the FMU asks to stop.
bool Iterate(const MeCalls& c, bool& changed, bool& defined, double& next) {
    // changed gathers over all rounds of this iteration, while defined and next end up as the last
    // round left them.
    changed = false;
    // The limit keeps an FMU that asks for another update each time from hanging the run.
    for (int i = 0; i < 100; ++i) {
        bool more = false, stop = false, values = false;
        Check(c.update(more, stop, values, defined, next), "event update");
        // States may change in the first round and not in the second. Without the "or" the caller
        // would miss that and integrate on from old states.
        changed = changed || values;
        if (stop) return false;
        if (!more) return true;
    }
    Fail("the event iteration did not end");
}

// From the start to the stop time: exponential Euler steps with the
// Jacobian's diagonal (exact for a linear state of its own, stable for any
// stiff lag), to every output time and time event, where the event
// iteration runs and a restart's states are read.
std::string RunModelExchange(const MeCalls& c, const Settings& s) {
    // Sets all inputs from the table at t. The resize fills missing columns with zeros and cuts
    // surplus ones, since the setter reads exactly one value per input reference.
    const auto inputs = [&](double t) {
        std::vector<double> u = s.table.At(t, s.inputs.size());
        u.resize(s.inputs.size());
        Check(c.setInputs(u), "set inputs");
    };
    // Leaving Initialization Mode puts a Model Exchange instance in Event Mode, so the inputs and
    // a first event iteration come before Continuous-Time Mode.
    inputs(0.0);
    bool changed = false, defined = false;
    double nextEvent = 0.0;
    std::vector<double> x(s.states), f(s.states), g(s.states), y(s.outputs.size());
    if (!Iterate(c, changed, defined, nextEvent)) Fail("the FMU stopped at the start");
    Check(c.enterContinuousTimeMode(), "enter continuous-time mode");
    Check(c.getStates(x), "get states");
    Check(c.getOutputs(y), "get outputs");
    std::string out = Row(0.0, y);
    double t = 0.0;
    // k advances only at the loop's end and only when an output time is reached, because a time
    // event can split one output interval into several steps.
    for (long k = 1; t < s.stop;) {
        // Multiplying k instead of adding up steps keeps rounding from piling up. With a step of
        // 0.1 and a stop at 0.25 the output times are 0.1, 0.2 and 0.25.
        const double grid = std::fmin(static_cast<double>(k) * s.step, s.stop);
        // An event is a target only when it lies strictly between t and the output time. From t =
        // 0.2 with output at 0.3 and an event at 0.25, one step goes to 0.25 and the next to 0.3
        // with the same k.
        const double to = defined && nextEvent > t && nextEvent < grid ? nextEvent : grid;
        const double h = to - t;
        // The step's inputs are those from t on; the table's jumps fall on output times.
        inputs(t);
        Check(c.setTime(t), "set time");
        Check(c.setStates(x), "set states");
        Check(c.getDerivatives(f), "get derivatives");
        for (std::size_t i = 0; i < x.size(); ++i) {
            // The shift grows with the state but has a floor: x = 50 moves by 5e-6, x = 0 by 1e-7,
            // so it never becomes zero.
            const double delta = 1e-7 * std::fmax(1.0, std::fabs(x[i]));
            std::vector<double> moved = x;
            moved[i] += delta;
            Check(c.setStates(moved), "set states");
            Check(c.getDerivatives(g), "get derivatives");
            // z is the step times the estimated diagonal entry of the Jacobian, that is, how
            // strongly the state acts on its own derivative.
            const double z = h * (g[i] - f[i]) / delta;
            // For x' = -100 x with x = 1 and h = 0.01, f is -100 and z is -1; the factor is 0.632
            // and x becomes 0.368, which is exp(-1). Near z = 0 the factor tends to 1, and the
            // branch avoids 0 / 0. expm1 keeps the digits that exp(z) - 1 would lose.
            x[i] += h * f[i] * (std::fabs(z) < 1e-12 ? 1.0 : std::expm1(z) / z);
        }
        // Copied, not computed as t + h, so that the comparison with grid below holds exactly.
        t = to;
        inputs(t);
        Check(c.setTime(t), "set time");
        // The perturbed evaluations left the FMU at a shifted state and the old time. Time, inputs
        // and states of the new point must all be in place before the step is reported complete.
        Check(c.setStates(x), "set states");
        Check(c.completedIntegratorStep(), "completed integrator step");
        // Also true when the event falls on the output time itself, where the step's target was
        // grid. It is kept in a variable because Iterate overwrites nextEvent.
        const bool event = defined && t >= nextEvent;
        if (event) {
            Check(c.enterEventMode(), "enter event mode");
            if (!Iterate(c, changed, defined, nextEvent)) Fail("the FMU stopped at t = " + std::to_string(t));
            Check(c.enterContinuousTimeMode(), "enter continuous-time mode");
            // After a restart the FMU holds the valid states, and the next setStates would
            // otherwise write the old ones over them.
            if (changed) Check(c.getStates(x), "get states");
        }
        // An event between output times adds a row of its own. One that falls on an output time
        // gives a single row, marked 1, with the outputs after the event.
        if (t == grid || event) {
            Check(c.getOutputs(y), "get outputs");
            out += Row(t, y, event);
        }
        if (t == grid) ++k;
    }
    return out;
}

// Runs a Model Exchange instance, then a Co-Simulation one, through the FMI 2 functions. The first
// one's rows go out through meRows, the second one's are returned.
std::string Run2(HMODULE m, const Settings& s, std::string& meRows) {
    auto* instantiate = Symbol<fmi2InstantiateTYPE>(m, "fmi2Instantiate");
    auto* free = Symbol<fmi2FreeInstanceTYPE>(m, "fmi2FreeInstance");
    auto* setup = Symbol<fmi2SetupExperimentTYPE>(m, "fmi2SetupExperiment");
    auto* enter = Symbol<fmi2EnterInitializationModeTYPE>(m, "fmi2EnterInitializationMode");
    auto* exit = Symbol<fmi2ExitInitializationModeTYPE>(m, "fmi2ExitInitializationMode");
    auto* setReal = Symbol<fmi2SetRealTYPE>(m, "fmi2SetReal");
    auto* getReal = Symbol<fmi2GetRealTYPE>(m, "fmi2GetReal");
    auto* doStep = Symbol<fmi2DoStepTYPE>(m, "fmi2DoStep");
    auto* newDiscrete = Symbol<fmi2NewDiscreteStatesTYPE>(m, "fmi2NewDiscreteStates");
    auto* derivatives = Symbol<fmi2GetDerivativesTYPE>(m, "fmi2GetDerivatives");
    auto* terminate = Symbol<fmi2TerminateTYPE>(m, "fmi2Terminate");
    // FMI 2 takes the resources as a URI, FMI 3 as a plain path, so only this run adds the prefix.
    const std::string uri = "file:///" + s.resources;
    // Both instances get a pointer to this struct, so it stays in scope until the second is freed.
    const fmi2CallbackFunctions callbacks{Logger2, nullptr, nullptr, nullptr, nullptr};

    fmi2Component me = instantiate("me", fmi2ModelExchange, s.token.c_str(), uri.c_str(), &callbacks, fmi2False, fmi2False);
    if (me == nullptr) Fail("fmi2Instantiate (Model Exchange) failed");
    Check(setup(me, fmi2True, 1e-6, 0.0, fmi2True, s.stop), "fmi2SetupExperiment");
    Check(enter(me), "fmi2EnterInitializationMode");
    {
        // Set in Initialization Mode, so that the initial outputs already follow from the table's
        // values at 0.
        std::vector<double> u = s.table.At(0.0, s.inputs.size());
        u.resize(s.inputs.size());
        Check(setReal(me, s.inputs.data(), s.inputs.size(), u.data()), "fmi2SetReal");
    }
    Check(exit(me), "fmi2ExitInitializationMode");
    auto* setTime = Symbol<fmi2SetTimeTYPE>(m, "fmi2SetTime");
    auto* setStates = Symbol<fmi2SetContinuousStatesTYPE>(m, "fmi2SetContinuousStates");
    auto* getStates = Symbol<fmi2GetContinuousStatesTYPE>(m, "fmi2GetContinuousStates");
    auto* enterEvent = Symbol<fmi2EnterEventModeTYPE>(m, "fmi2EnterEventMode");
    auto* enterContinuous = Symbol<fmi2EnterContinuousTimeModeTYPE>(m, "fmi2EnterContinuousTimeMode");
    auto* completed = Symbol<fmi2CompletedIntegratorStepTYPE>(m, "fmi2CompletedIntegratorStep");
    MeCalls calls;
    calls.setTime = [&](double t) { return setTime(me, t); };
    calls.setInputs = [&](const std::vector<double>& u) { return setReal(me, s.inputs.data(), s.inputs.size(), u.data()); };
    calls.setStates = [&](const std::vector<double>& x) { return setStates(me, x.data(), x.size()); };
    calls.getStates = [&](std::vector<double>& x) { return getStates(me, x.data(), x.size()); };
    calls.getDerivatives = [&](std::vector<double>& dx) { return derivatives(me, dx.data(), dx.size()); };
    calls.getOutputs = [&](std::vector<double>& y) { return getReal(me, s.outputs.data(), s.outputs.size(), y.data()); };
    calls.enterEventMode = [&] { return enterEvent(me); };
    calls.enterContinuousTimeMode = [&] { return enterContinuous(me); };
    calls.update = [&](bool& more, bool& stop, bool& values, bool& defined, double& next) {
        // Zeroed, so the flags copied below are defined even when the call fails and its status
        // ends the run in Check.
        fmi2EventInfo info{};
        const int status = newDiscrete(me, &info);
        more = info.newDiscreteStatesNeeded != 0;
        stop = info.terminateSimulation != 0;
        values = info.valuesOfContinuousStatesChanged != 0;
        defined = info.nextEventTimeDefined != 0;
        next = info.nextEventTime;
        return status;
    };
    calls.completedIntegratorStep = [&] {
        // The fmi2True says that no earlier FMU state will be restored, which holds because this
        // runner never steps back in time.
        fmi2Boolean event = fmi2False, stop = fmi2False;
        return completed(me, fmi2True, &event, &stop);
    };
    meRows = RunModelExchange(calls, s);
    Check(terminate(me), "fmi2Terminate");
    free(me);

    fmi2Component cs = instantiate("cs", fmi2CoSimulation, s.token.c_str(), uri.c_str(), &callbacks, fmi2False, fmi2False);
    if (cs == nullptr) Fail("fmi2Instantiate (Co-Simulation) failed");
    Check(setup(cs, fmi2True, 1e-6, 0.0, fmi2True, s.stop), "fmi2SetupExperiment");
    Check(enter(cs), "fmi2EnterInitializationMode");
    std::vector<double> u = s.table.At(0.0, s.inputs.size()), y(s.outputs.size());
    u.resize(s.inputs.size());
    Check(setReal(cs, s.inputs.data(), s.inputs.size(), u.data()), "fmi2SetReal");
    Check(exit(cs), "fmi2ExitInitializationMode");
    Check(getReal(cs, s.outputs.data(), s.outputs.size(), y.data()), "fmi2GetReal");
    std::string out = Row(0.0, y);
    double t = 0.0;
    for (long k = 1; t < s.stop; ++k) {
        const double next = std::fmin(static_cast<double>(k) * s.step, s.stop);
        // The inputs are set once per step, from its start: with u = t and a step of 0.1, the step
        // from 0.2 to 0.3 is given 0.2.
        u = s.table.At(t, s.inputs.size());
        u.resize(s.inputs.size());
        Check(setReal(cs, s.inputs.data(), s.inputs.size(), u.data()), "fmi2SetReal");
        // The size is taken from the two times because the last step can be shorter than s.step. A
        // discarded step counts as a failure in Check.
        Check(doStep(cs, t, next - t, fmi2True), "fmi2DoStep");
        t = next;
        Check(getReal(cs, s.outputs.data(), s.outputs.size(), y.data()), "fmi2GetReal");
        out += Row(t, y);
    }
    Check(terminate(cs), "fmi2Terminate");
    free(cs);
    return out;
}

// Follows Run2 step for step. The differences are those of FMI 3: an instantiate function per
// kind, times and tolerance passed on entering Initialization Mode, and setters and getters that
// also take the number of values.
std::string Run3(HMODULE m, const Settings& s, std::string& meRows) {
    auto* instantiateMe = Symbol<fmi3InstantiateModelExchangeTYPE>(m, "fmi3InstantiateModelExchange");
    auto* instantiateCs = Symbol<fmi3InstantiateCoSimulationTYPE>(m, "fmi3InstantiateCoSimulation");
    auto* free = Symbol<fmi3FreeInstanceTYPE>(m, "fmi3FreeInstance");
    auto* enter = Symbol<fmi3EnterInitializationModeTYPE>(m, "fmi3EnterInitializationMode");
    auto* exit = Symbol<fmi3ExitInitializationModeTYPE>(m, "fmi3ExitInitializationMode");
    auto* setFloat = Symbol<fmi3SetFloat64TYPE>(m, "fmi3SetFloat64");
    auto* getFloat = Symbol<fmi3GetFloat64TYPE>(m, "fmi3GetFloat64");
    auto* doStep = Symbol<fmi3DoStepTYPE>(m, "fmi3DoStep");
    auto* update = Symbol<fmi3UpdateDiscreteStatesTYPE>(m, "fmi3UpdateDiscreteStates");
    auto* derivatives = Symbol<fmi3GetContinuousStateDerivativesTYPE>(m, "fmi3GetContinuousStateDerivatives");
    auto* terminate = Symbol<fmi3TerminateTYPE>(m, "fmi3Terminate");

    fmi3Instance me = instantiateMe("me", s.token.c_str(), s.resources.c_str(), false, false, nullptr, Logger3);
    if (me == nullptr) Fail("fmi3InstantiateModelExchange failed");
    Check(enter(me, true, 1e-6, 0.0, true, s.stop), "fmi3EnterInitializationMode");
    {
        std::vector<double> u = s.table.At(0.0, s.inputs.size());
        u.resize(s.inputs.size());
        // FMI 3 variables can be arrays, hence separate counts for references and values. Here
        // each variable is a scalar and both counts are equal.
        Check(setFloat(me, s.inputs.data(), s.inputs.size(), u.data(), u.size()), "fmi3SetFloat64");
    }
    Check(exit(me), "fmi3ExitInitializationMode");
    auto* setTime = Symbol<fmi3SetTimeTYPE>(m, "fmi3SetTime");
    auto* setStates = Symbol<fmi3SetContinuousStatesTYPE>(m, "fmi3SetContinuousStates");
    auto* getStates = Symbol<fmi3GetContinuousStatesTYPE>(m, "fmi3GetContinuousStates");
    auto* enterEvent = Symbol<fmi3EnterEventModeTYPE>(m, "fmi3EnterEventMode");
    auto* enterContinuous = Symbol<fmi3EnterContinuousTimeModeTYPE>(m, "fmi3EnterContinuousTimeMode");
    auto* completed = Symbol<fmi3CompletedIntegratorStepTYPE>(m, "fmi3CompletedIntegratorStep");
    MeCalls calls;
    calls.setTime = [&](double t) { return setTime(me, t); };
    calls.setInputs = [&](const std::vector<double>& u) { return setFloat(me, s.inputs.data(), s.inputs.size(), u.data(), u.size()); };
    calls.setStates = [&](const std::vector<double>& x) { return setStates(me, x.data(), x.size()); };
    calls.getStates = [&](std::vector<double>& x) { return getStates(me, x.data(), x.size()); };
    calls.getDerivatives = [&](std::vector<double>& dx) { return derivatives(me, dx.data(), dx.size()); };
    calls.getOutputs = [&](std::vector<double>& y) { return getFloat(me, s.outputs.data(), s.outputs.size(), y.data(), y.size()); };
    calls.enterEventMode = [&] { return enterEvent(me); };
    calls.enterContinuousTimeMode = [&] { return enterContinuous(me); };
    calls.update = [&](bool& more, bool& stop, bool& values, bool& defined, double& next) {
        // The change of nominal values has to be received but is not passed on, as this integrator
        // uses no nominals. next is written by the FMU directly and is used only while defined is
        // true.
        fmi3Boolean need = false, terminated = false, nominals = false, changed = false, timeDefined = false;
        const int status = update(me, &need, &terminated, &nominals, &changed, &timeDefined, &next);
        more = need;
        stop = terminated;
        values = changed;
        defined = timeDefined;
        return status;
    };
    calls.completedIntegratorStep = [&] {
        fmi3Boolean event = false, stop = false;
        return completed(me, true, &event, &stop);
    };
    meRows = RunModelExchange(calls, s);
    Check(terminate(me), "fmi3Terminate");
    free(me);

    // Event mode and early return are both declined, so the FMU handles events inside a step and
    // each step should run to its end.
    fmi3Instance cs = instantiateCs("cs", s.token.c_str(), s.resources.c_str(), false, false, false, false, nullptr, 0, nullptr, Logger3, nullptr);
    if (cs == nullptr) Fail("fmi3InstantiateCoSimulation failed");
    Check(enter(cs, true, 1e-6, 0.0, true, s.stop), "fmi3EnterInitializationMode");
    std::vector<double> u = s.table.At(0.0, s.inputs.size()), y(s.outputs.size());
    u.resize(s.inputs.size());
    Check(setFloat(cs, s.inputs.data(), s.inputs.size(), u.data(), u.size()), "fmi3SetFloat64");
    Check(exit(cs), "fmi3ExitInitializationMode");
    Check(getFloat(cs, s.outputs.data(), s.outputs.size(), y.data(), y.size()), "fmi3GetFloat64");
    std::string out = Row(0.0, y);
    double t = 0.0;
    for (long k = 1; t < s.stop; ++k) {
        const double next = std::fmin(static_cast<double>(k) * s.step, s.stop);
        u = s.table.At(t, s.inputs.size());
        u.resize(s.inputs.size());
        Check(setFloat(cs, s.inputs.data(), s.inputs.size(), u.data(), u.size()), "fmi3SetFloat64");
        fmi3Boolean eventNeeded = false, terminated = false, early = false;
        double last = next;
        Check(doStep(cs, t, next - t, true, &eventNeeded, &terminated, &early, &last), "fmi3DoStep");
        // FMI 3 reports a wish to stop through this flag, not through the status, so Check alone
        // would not notice it.
        if (terminated) Fail("the FMU stopped at t = " + std::to_string(last));
        t = next;
        Check(getFloat(cs, s.outputs.data(), s.outputs.size(), y.data(), y.size()), "fmi3GetFloat64");
        out += Row(t, y);
    }
    Check(terminate(cs), "fmi3Terminate");
    free(cs);
    return out;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 13) Fail("usage: FMI BINARY RESOURCES TOKEN INPUT_VRS OUTPUT_VRS TABLE STOP STEP NX ME_OUT CS_OUT");
    Settings s;
    const int fmi = std::atoi(argv[1]);
    s.resources = argv[3];
    s.token = argv[4];
    s.inputs = References(argv[5]);
    s.outputs = References(argv[6]);
    s.table = ReadTable(argv[7]);
    s.stop = std::strtod(argv[8], nullptr);
    s.step = std::strtod(argv[9], nullptr);
    s.states = static_cast<std::size_t>(std::strtoul(argv[10], nullptr, 10));
    // A process can only load a DLL of its own bitness, so the 32-bit and the 64-bit FMU binaries
    // each need a build of this program to match.
    HMODULE module = LoadLibraryA(argv[2]);
    if (module == nullptr) Fail(std::string("cannot load ") + argv[2] + ": error " + std::to_string(GetLastError()));
    std::string header = "time,event";
    for (std::size_t j = 0; j < s.outputs.size(); ++j) header += ",y" + std::to_string(j);
    std::string me;
    const std::string cs = fmi == 2 ? Run2(module, s, me) : Run3(module, s, me);
    // Reached only after both runs succeeded, since a failure exits at once; a failed run
    // therefore writes neither file. Binary mode keeps "\n" from becoming "\r\n" on Windows.
    for (const auto& [file, rows] : {std::pair{argv[11], me}, std::pair{argv[12], cs}}) {
        std::ofstream out(file, std::ios::binary);
        out << header << "\n" << rows;
        if (!out) Fail(std::string("cannot write ") + file);
    }
    // Both instances are freed by now. The function pointers taken from the module are dead after
    // this.
    FreeLibrary(module);
    return 0;
}
