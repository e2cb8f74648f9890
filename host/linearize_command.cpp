// gsi-host linearize: the library's A, B, C, D beside the host's own
// estimate with an error bound, eigenvalues and steady-state gain of both.
#include <memory>

#include "arguments.h"
#include "command_options.h"
#include "commands.h"
#include "gsi_session.h"
#include "host_error.h"
#include "input_signals.h"
#include "linearization.h"
#include "linearize_report.h"
#include "output.h"
#include "text_format.h"

namespace kvo {
namespace {

// The values of one command line. The signal and assignment lists stay raw text until RunLinearize
// has opened the library, because an index can be checked only once the numbers of states and
// inputs are known.
struct LinearizeOptions {
    LibraryArgument library;
    std::string signals;
    double time = 0.0;
    std::vector<std::string> states, inputs, params;
    bool json = false;
};

// The start state with the --state assignments applied, each state at most once.
std::vector<double> OperatingState(GsiSession& session, const std::vector<std::string>& assignments) {
    const int nx = session.numStates();
    std::vector<double> x = session.States(true, "at the start");
    std::vector<bool> given(x.size(), false);
    for (const auto& assignment : assignments) {
        const auto [indexText, valueText] = SplitAssignment(assignment, "state");
        // The index may carry the label's letter: "x2=5" and "2=5" both set state 2.
        const std::string_view digits =
            !indexText.empty() && indexText.front() == 'x' ? std::string_view(indexText).substr(1) : indexText;
        const std::string shown = PrintableText(assignment);
        const long index = ParseInteger(digits, "--state '" + shown + "': state index");
        // Must come before the cast to std::size_t, which would turn -1 into a huge index. With 3
        // states, 0 to 2 pass.
        if (index < 0 || index >= nx) {
            throw UsageError("--state " + shown + ": state index " + std::to_string(index) +
                             " is beyond the library's " + std::to_string(nx) + " states");
        }
        const auto k = static_cast<std::size_t>(index);
        // Marked by index, not by text, so "2=1" followed by "x2=4" is refused too.
        if (given[k]) throw UsageError("--state " + shown + ": state " + std::to_string(index) + " is given twice");
        given[k] = true;
        x[k] = ParseFiniteReal(valueText, "--state " + PrintableText(indexText));
    }
    return x;
}

int RunLinearize(const LinearizeOptions& o) {
    GsiSession session(o.library.path, o.library.route);
    // The overrides come first, so that the start state and every evaluation below are taken with
    // them in place.
    session.ApplyParameterOverrides(o.params);
    InputSet inputs(session.numInputs());
    for (const auto& input : o.inputs) inputs.AddSignal(input);
    std::vector<double> u(static_cast<std::size_t>(session.numInputs()));
    // Each signal is reduced to its value at o.time; Linearize gets these numbers and never the
    // signals themselves.
    inputs.Values(o.time, false, u.data());
    const std::vector<double> x = OperatingState(session, o.states);

    const Linearization lin = Linearize(session, o.time, u, x);
    const SignalTexts names =
        ReadSignalTexts(o.library.path, session.numInputs(), session.numOutputs(), session.numStates(), session.parameterNames(), o.signals);
    // The report is built whole and written before Terminate, so a failure in Linearize leaves
    // standard output empty, while one in Terminate comes after the report is out. Entries that
    // disagree show only in the report: the result is still 0.
    WriteStdout(o.json ? LinearizationJson(lin, session.path(), &names) : LinearizationText(lin, session.DisplayName(), &names));
    session.Terminate();
    return 0;
}

}  // namespace

void AddLinearizeCommand(CLI::App& app, int& exitCode) {
    auto o = std::make_shared<LinearizeOptions>();
    CLI::App* command = app.add_subcommand(
        "linearize",
        "A, B, C, D from GSI_GetPartials beside the host's own estimate with an error bound per entry, eigenvalues "
        "of A and steady-state gain -C A^-1 B + D of both");
    command->alias("linearise");
    AddLibraryArgument(*command, o->library);
    AddSignalsOption(*command, o->signals);
    AddReal(*command, "--time", o->time, NumberRule::kFinite, "time of the operating point");
    AddRepeatable(*command, "--state", o->states, "I=V", "state I (default: the library's start state)");
    AddRepeatable(*command, "--input", o->inputs, "I=SIGNAL", "input I at the time of the operating point (default 0)");
    AddRepeatable(*command, "--param", o->params, "NAME=VALUE", "overrides a parameter by name");
    AddFlag(*command, "--json", o->json, "machine-readable output");
    command->footer(std::string(kSignalHelp) + "\n\n" + ExitCodeHelp());
    // Runs while the command line is parsed, after this function has returned. The captured
    // shared_ptr keeps the options alive until then; exitCode is held by reference, so the
    // caller's variable must outlive the parse.
    command->callback([o, &exitCode] { exitCode = RunLinearize(*o); });
}

}  // namespace kvo
