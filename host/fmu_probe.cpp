/*
 * Learns what an FMU's description needs by loading the library and running it. ProbeLibrary uses
 * two sessions: the first reads names, sizes, parameters and start states and tests whether
 * parameters can be set during a run, the second linearises from a fresh start to find
 * dependencies. ProbeStepResponse opens another session and simulates a step on every input. All
 * results go into one ModelFacts. A library that cannot be described in FMI is refused with an
 * error, while a failed linearisation or step run mostly just leaves its facts out.
 */
#include "fmu_probe.h"

#include <algorithm>
#include <cmath>
#include <bit>
#include <cstdint>
#include <set>

#include <fmt/format.h>

#include "arguments.h"
#include "event_loop.h"
#include "file_names.h"
#include "input_signals.h"
#include "gsi_session.h"
#include "host_error.h"
#include "linearization.h"
#include "model_description.h"
#include "run_guard.h"
#include "signal_texts.h"
#include "text_format.h"
#include "xml_text.h"

namespace kvo {
namespace {

// Never returns, so callers need no else: the code after a call may rely on the condition having
// been false.
[[noreturn]] void CannotMap(const std::string& shown, const std::string& what) {
    throw HostError(ExitCode::kLibrary, "cannot export " + shown + " as an FMU: " + what);
}

// Parameter names become FMI variable names beside u0.., y0.., x0..,
// der(x0).. and time: each must be a clean text, and unique.
void CheckParameterNames(const std::string& shown, const fmu::ModelFacts& facts) {
    // The set starts with the names the FMU itself will use and then takes each parameter, so one
    // insert catches both kinds of clash. With one input a parameter called u0 is refused; with no
    // inputs the same name is accepted.
    std::set<std::string> taken{"time"};
    for (int i = 0; i < facts.inputs; ++i) taken.insert(fmu::InputName(i));
    for (int j = 0; j < facts.outputs; ++j) taken.insert(fmu::OutputName(j));
    for (int s = 0; s < facts.states; ++s) {
        taken.insert(fmu::StateName(s));
        taken.insert(fmu::DerivativeName(s));
    }
    for (const fmu::ModelParameter& p : facts.parameters) {
        const std::string name = "'" + PrintableText(p.name) + "'";
        // Has to come first, because front() and back() below are undefined on an empty string.
        if (p.name.empty()) CannotMap(shown, "a parameter has an empty name, which an FMI variable cannot have");
        if (!fmu::IsCleanText(p.name)) CannotMap(shown, "parameter " + name + " has control characters or bytes that are not UTF-8 in its name");
        if (p.name.find_first_of("=#") != std::string::npos || p.name.front() == ' ' || p.name.back() == ' ') {
            CannotMap(shown, "parameter " + name + " has '=', '#' or an outer space in its name, which the FMU's settings file cannot carry");
        }
        if (!taken.insert(p.name).second) {
            CannotMap(shown, "parameter " + name + " has the name of another variable of the FMU (names must be unique)");
        }
        // NaN and both infinities are refused here, on the values after overrides.
        if (!std::isfinite(p.value)) {
            CannotMap(shown, "parameter " + name + " is " + ExactNumber(p.value) + ": an FMI start value must be a finite number");
        }
    }
}

// True when the library takes its own parameter values back during a run
// (after an evaluation and an event), reading back the same values.
bool ParametersTunable(GsiSession& session, const std::vector<double>& x) {
    const std::vector<double> before = session.ParameterValues();
    // Without parameters there is nothing the library could refuse.
    if (before.empty()) return true;
    // The extra element keeps data() pointing at real storage when the library has no inputs,
    // outputs or states.
    std::vector<double> u(static_cast<std::size_t>(session.numInputs()) + 1, 0.0);
    std::vector<double> y(static_cast<std::size_t>(session.numOutputs()) + 1, 0.0);
    // Works on a copy, since the caller's start states are used again for the linearisation.
    std::vector<double> state = x;
    state.push_back(0.0);
    int_T status = 0;
    // The order matters: an output evaluation and then an event put the library into the middle of
    // a run before its parameters are set. A non-zero status at any step answers false instead of
    // throwing.
    KVO_CALL(session.lib(), GSI_GetY, 0.0, u.data(), state.data(), y.data(), &status);
    if (status != 0) return false;
    double dt = 0.0;
    KVO_CALL(session.lib(), GSI_DeltaT, 0.0, &dt, &status);
    if (status != 0) return false;
    KVO_CALL(session.lib(), GSI_SetParameters, static_cast<int_T>(before.size()), before.data(), &status);
    if (status != 0) return false;
    const std::vector<double> after = session.ParameterValues();
    // Compares bit patterns, so 0.0 read back as -0.0 counts as a change. The four-iterator form
    // also answers false when the number of values differs.
    return std::equal(before.begin(), before.end(), after.begin(), after.end(),
                      [](double a, double b) { return std::bit_cast<std::uint64_t>(a) == std::bit_cast<std::uint64_t>(b); });
}

// Adds the knowns that the entries of one row of a block show a dependency on.
void AddRow(const Block& b, int row, std::vector<int>& into) {
    for (int c = 0; c < b.cols; ++c) {
        const std::size_t k = Entry(row, c, b.rows);
        // Either matrix is enough to record the dependency. A NaN entry compares unequal to 0 and
        // so counts as one too, which errs towards declaring more.
        if (b.library[k] != 0.0 || b.host[k] != 0.0) into.push_back(c);
    }
}

// The dependencies the linearisation shows at two operating points (the
// start, and every variable moved off it): an entry that is zero at both,
// in the library's matrices and in the host's estimate, is no dependency.
void ReadDependencies(GsiSession& session, const std::vector<double>& x0, fmu::ModelFacts& facts) {
    std::vector<double> u0(static_cast<std::size_t>(facts.inputs), 0.0);
    std::vector<double> x1 = x0, u1(u0.size(), 1.0);
    // Moves every state, also one at zero: 0 becomes 1, 3 becomes 7 and -2 becomes 1. The second
    // point is needed because terms can vanish at the start: for a derivative u * x with both at
    // 0, the partials u and x are 0 there and 1 at the second point.
    for (double& v : x1) v += 1.0 + std::fabs(v);
    std::vector<fmu::Dependency> outputs(static_cast<std::size_t>(facts.outputs)), derivatives(static_cast<std::size_t>(facts.states));
    bool start = true;
    for (const auto& [u, x] : {std::pair{u0, x0}, std::pair{u1, x1}}) {
        const Linearization lin = Linearize(session, 0.0, u, x);
        if (start) {
            // Only the start point supplies eigenvalues. They go into facts at once, so the caller
            // has to clear them if the second linearisation throws.
            for (const std::complex<double>& e : lin.library.eigenvalues) facts.eigenvalues.emplace_back(e.real(), e.imag());
            start = false;
        }
        for (int s = 0; s < facts.states; ++s) {
            // Blocks 0 and 1 hold the derivatives by states and by inputs, blocks 2 and 3 the
            // outputs by states and by inputs.
            AddRow(lin.blocks[0], s, derivatives[static_cast<std::size_t>(s)].states);
            AddRow(lin.blocks[1], s, derivatives[static_cast<std::size_t>(s)].inputs);
        }
        for (int j = 0; j < facts.outputs; ++j) {
            AddRow(lin.blocks[2], j, outputs[static_cast<std::size_t>(j)].states);
            AddRow(lin.blocks[3], j, outputs[static_cast<std::size_t>(j)].inputs);
        }
    }
    for (auto* list : {&outputs, &derivatives}) {
        for (fmu::Dependency& d : *list) {
            for (auto* v : {&d.inputs, &d.states}) {
                // Both points append to the same lists, so a dependency seen twice is there twice,
                // and the second point's columns start again from the lowest.
                std::sort(v->begin(), v->end());
                v->erase(std::unique(v->begin(), v->end()), v->end());
            }
        }
    }
    // Stored only after both points succeeded, so facts never holds lists from one point alone.
    facts.outputDependencies = std::move(outputs);
    facts.derivativeDependencies = std::move(derivatives);
}

// A run's rows as numbers (time, event kind, inputs, states, outputs), no file written.
std::vector<double> KeptRows(GsiSession& session, const InputSet& inputs, const RunSettings& run, RunSummary& summary) {
    // The rows come back as one flat vector without separators; the caller has to work out the row
    // width from the session's sizes. Flush comes before the return so that the last rows are
    // included.
    std::vector<double> rows;
    ResultsWriter writer({});
    writer.KeepRows(&rows);
    writer.Header(session.numInputs(), session.numStates(), session.numOutputs());
    summary = RunSimulation(session, inputs, run, writer);
    writer.Flush();
    return rows;
}

std::string FileName(const std::string& path) {
    const auto slash = path.find_last_of('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace

fmu::ModelFacts ProbeLibrary(const std::string& path, const LibraryRouteOptions& route, const std::vector<std::string>& params,
                             const std::string& signals) {
    const std::string shown = PrintableText(path);
    fmu::ModelFacts facts;
    facts.libraryFile = FileName(path);
    // Tested before the library is loaded, so a name that cannot be packed costs no session.
    if (const std::string why = fmu::LibraryFileNameProblem(facts.libraryFile); !why.empty()) {
        CannotMap(shown, "its file name cannot go into the FMU: " + why + "; rename it");
    }
    {
        GsiSession session(path, route);
        const TextAnswer model = session.ModelName();
        const TextAnswer version = session.VersionNumber();
        const TextAnswer creator = session.SourceCreator();
        // Falls back to the file name up to its last dot when the library gives no name:
        // tank.v2.dll becomes tank.v2. Without a dot, rfind returns npos and the whole name is
        // kept.
        facts.modelName = model.status == 0 && !model.text.empty() ? model.text : facts.libraryFile.substr(0, facts.libraryFile.rfind('.'));
        if (version.status == 0) facts.version = version.text;
        if (creator.status == 0) facts.creator = creator.text;
        facts.inputs = session.numInputs();
        facts.outputs = session.numOutputs();
        facts.states = session.numStates();

        // Remembers which parameters the user set, since the values read back below no longer show
        // whether they are defaults.
        std::set<std::string> given;
        for (const std::string& assignment : params) given.insert(SplitAssignment(assignment, "param").first);
        session.ApplyParameterOverrides(params);
        // Read after the overrides, so the FMU's start values include them. Names and values are
        // matched by index.
        const std::vector<double> values = session.ParameterValues();
        for (std::size_t p = 0; p < values.size(); ++p) {
            const std::string& name = session.parameterNames()[p];
            facts.parameters.push_back({name, values[p], given.count(name) > 0});
        }
        // Must be read before ParametersTunable, whose event call can move the session away from
        // its start.
        facts.startStates = session.States(true, "at the start");
        facts.signals = ReadSignalTexts(path, facts.inputs, facts.outputs, facts.states, session.parameterNames(), signals).texts;
        // Ahead of the tunability test, so a library that will be refused anyway is not driven
        // into a run.
        CheckParameterNames(shown, facts);
        facts.tunable = ParametersTunable(session, facts.startStates);
        session.Terminate();
    }
    // The linearisation on a fresh start: the tunability probe moved the
    // first session on by an event.
    try {
        GsiSession session(path, route);
        session.ApplyParameterOverrides(params);
        ReadDependencies(session, facts.startStates, facts);
        // Set inside the try: should Terminate fail with one of the codes handled below, the
        // handler takes it back.
        facts.partials = true;
        session.Terminate();
    } catch (const HostError& e) {
        // A library whose linearisation fails exports without directional
        // derivatives, every unknown depending on every known.
        if (e.code() != ExitCode::kLibrary && e.code() != ExitCode::kModelStop) throw;
        facts.partials = false;
        // An absent value is not the same as an empty list: an empty list would claim that the
        // unknown depends on nothing.
        facts.outputDependencies.reset();
        facts.derivativeDependencies.reset();
        facts.eigenvalues.clear();
    }
    return facts;
}

void ProbeStepResponse(const std::string& path, const LibraryRouteOptions& route, const std::vector<std::string>& params,
                       double stopTime, double interval, fmu::ModelFacts& facts) {
    fmu::ModelFacts::Probe& probe = facts.probe;
    // Clears what an earlier call left, since times and outputs are appended to below.
    probe = {};
    // The first tenth of the run shows the model before the step: with a stop time of 20 the
    // inputs jump at 2.
    probe.stepAt = stopTime / 10.0;
    try {
        GsiSession session(path, route);
        session.ApplyParameterOverrides(params);
        InputSet inputs(session.numInputs());
        // Every input steps at the same moment, so the response is to all of them together and not
        // to one input alone.
        for (int i = 0; i < session.numInputs(); ++i) inputs.AddSignal(fmt::format("{}=step:{}:0:1", i, ExactNumber(probe.stepAt)));
        RunSettings run;
        run.stopTime = stopTime;
        run.interval = interval;
        run.progress = false;
        RunSummary summary;
        const std::vector<double> rows = KeptRows(session, inputs, run, summary);
        const int nu = session.numInputs(), nx = session.numStates(), ny = session.numOutputs();
        session.Terminate();
        // Rows of time, event kind, inputs, states, outputs.
        const auto states = static_cast<std::size_t>(nx), outputs = static_cast<std::size_t>(ny);
        // With 1 input, 2 states and 1 output, states start at 3, the output is at 5 and a row is
        // 6 numbers wide. This has to follow the column order of ResultsWriter.
        const std::size_t firstState = 2 + static_cast<std::size_t>(nu), firstOutput = firstState + states;
        const std::size_t width = firstOutput + outputs;
        probe.outputs.assign(outputs, {});
        probe.stateMagnitudes.assign(states, 0.0);
        // The bound takes whole rows only, so no index passes the end of the vector.
        for (std::size_t r = 0; r + width <= rows.size(); r += width) {
            probe.times.push_back(rows[r]);
            // Keeps the largest absolute value of each state over the run. A NaN leaves the
            // maximum as it was, because it compares false.
            for (std::size_t s = 0; s < states; ++s) probe.stateMagnitudes[s] = std::max(probe.stateMagnitudes[s], std::fabs(rows[r + firstState + s]));
            for (std::size_t j = 0; j < outputs; ++j) probe.outputs[j].push_back(rows[r + firstOutput + j]);
        }
        // A run the model stopped early still counts as run: its rows up to the stop are kept and
        // the note says why they end.
        probe.ran = true;
        if (summary.stopped) probe.note = "the model asked to stop at t = " + ExactNumber(summary.endTime) + ": " + summary.stopText;
    } catch (const HostError& e) {
        // An integrator failure is tolerated here as well, unlike in ProbeLibrary. The probe is
        // then emptied, stepAt included, so that ran is not set beside partial data and the note
        // carries the reason.
        if (e.code() != ExitCode::kLibrary && e.code() != ExitCode::kModelStop && e.code() != ExitCode::kIntegrator) throw;
        probe = {};
        probe.note = e.what();
    }
}

}  // namespace kvo
