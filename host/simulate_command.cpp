// gsi-host simulate: the typical run of a GSI library, integrated by CVODE.
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <iterator>
#include <memory>
#include <optional>

#include "command_options.h"
#include "commands.h"
#include "event_loop.h"
#include "gsi_session.h"
#include "host_error.h"
#include "input_signals.h"
#include "output_files.h"
#include "plot.h"
#include "results_writer.h"
#include "run_guard.h"
#include "text_format.h"

namespace kvo {
namespace {

// Filled in by the command line parser; the defaults stand for options not given. An output of "-"
// means standard output, and an empty plot means that none is drawn.
struct SimulateOptions {
    LibraryArgument library;
    std::string signals;
    RunSettings run;
    std::vector<std::string> inputs, tables, params;
    std::string output = "-";
    std::string plot;
    bool quiet = false;
};

// Holds the checks that need only the command line, so that a mistake there is reported before the
// library is loaded.
void Validate(const SimulateOptions& o) {
    // An interval that is not positive means that none was given. A stop time of 10 s with an
    // interval of 1e-8 s would give 1e9 rows, which is over the limit.
    if (o.run.interval > 0.0 && o.run.stopTime / o.run.interval > static_cast<double>(kMaxRows)) {
        throw UsageError("--interval: " + ExactNumber(o.run.interval) + " s would give more than 1e8 rows");
    }
    if (!o.plot.empty() && !IsPlotFileName(o.plot)) {
        throw UsageError("--plot: '" + PrintableText(o.plot) + "' must end in .svg or .png");
    }
    std::vector<NamedPath> inputs{{"LIBRARY", o.library.path}, {"--signals", o.signals}};
    // Each table becomes an entry of its own, so the files the run reads are checked one by one
    // along with the two it writes.
    std::transform(o.tables.begin(), o.tables.end(), std::back_inserter(inputs),
                   [](const std::string& table) { return NamedPath{"--table", table}; });
    CheckDistinctFiles(inputs, {{"--output", o.output}, {"--plot", o.plot}});
}

std::string Range(const SignalStats& s) {
    // Without a single finite value there is no minimum or maximum to show, so the text says so
    // instead.
    if (s.finite == 0) return "min and max: no finite values";
    return "min " + ShortNumber(s.min) + ", max " + ShortNumber(s.max);
}

void PrintSummary(GsiSession& session, const SimulateOptions& o, const InputSet& inputs, const RunSummary& summary,
                  const ResultsWriter& writer, const OutputTarget& output, double seconds, const SignalTexts& texts) {
    std::string text = fmt::format("simulated {} ({}): inputs {}, states {}, outputs {}\n", session.DisplayName(),
                                   PrintableText(session.path()), session.numInputs(), session.numStates(),
                                   session.numOutputs());
    const std::vector<std::string> given = inputs.Describe();
    text += fmt::format("  t = 0 to {} s, rtol {}, atol {}; inputs: {}\n", ExactNumber(summary.endTime),
                        ExactNumber(o.run.integrator.rtol), ExactNumber(o.run.integrator.atol),
                        given.empty() ? "all zero" : PrintableText(Join(given, ", ")));
    text += fmt::format("  discrete events {}, restarts asked for by the library {}, integrator restarts {}\n",
                        summary.events, summary.restarts, summary.reinits);
    text += fmt::format("  CVODE steps {}, right-hand sides {}; wall time {:.3f} s\n", summary.steps,
                        summary.rhsEvaluations, seconds);
    for (std::size_t j = 0; j < summary.outputs.size(); ++j) {
        const SignalStats& s = summary.outputs[j];
        text += fmt::format("  {}: final {}, {}\n", texts.Label('y', static_cast<int>(j)), ShortNumber(s.final), Range(s));
    }
    text += fmt::format("  rows {} written to {}\n", writer.rows(), output.shown());
    // The summary goes to standard error because standard output may be carrying the CSV rows.
    std::fputs(text.c_str(), stderr);
}

// NaN and infinite outputs are reported whatever --quiet says: the rows hold them.
void WarnNonFinite(const RunSummary& summary) {
    // The counts add up to the rows seen: 3 values that are not finite and 998 finite ones read as
    // "3 of 1001 rows". This uses the plain label, such as y0, not the name from the description
    // file.
    for (std::size_t j = 0; j < summary.outputs.size(); ++j) {
        const SignalStats& s = summary.outputs[j];
        if (s.nonFinite == 0) continue;
        std::fputs(fmt::format("gsi-host: warning: {} is NaN or infinite in {} of {} rows\n",
                               SignalLabel('y', static_cast<int>(j)), s.nonFinite, s.nonFinite + s.finite)
                       .c_str(),
                   stderr);
    }
}

// Runs the whole command in a fixed order: check the options, load the library, read the texts and
// inputs, open the files, integrate, commit the results, then print the summary and draw the plot.
// Failures leave as exceptions, so a return means success. The options are changed on the way, as
// --quiet is passed on to the library's route and the progress setting.
int RunSimulate(SimulateOptions& o) {
    Validate(o);
    o.library.route.quiet = o.quiet;
    GsiSession session(o.library.path, o.library.route);
    // Comes after the session is open, since the keys a description file may use depend on the
    // library's sizes and parameter names.
    const SignalTexts texts =
        ReadSignalTexts(o.library.path, session.numInputs(), session.numOutputs(), session.numStates(), session.parameterNames(), o.signals);
    InputSet inputs(session.numInputs());
    for (const auto& file : o.tables) inputs.AddTable(file);
    for (const auto& input : o.inputs) inputs.AddSignal(input);
    session.ApplyParameterOverrides(o.params);
    o.run.progress = !o.quiet;

    // Every file is opened before the run: a plot that cannot be written
    // fails now, not after the run. Without gnuplot the run is made and its
    // results written, and the missing plot is the error at the end.
    OutputTarget output(o.output, "results");
    // Declared before plotCopy, whose file lies in this folder: locals are destroyed in reverse
    // order, so the copy is closed before its folder goes.
    std::optional<PrivateDirectory> plotFolder;
    std::optional<OutputTarget> plotCopy, plotImage;
    std::vector<OutputTarget*> targets{&output};
    if (!o.plot.empty()) {
        plotImage.emplace(o.plot, "the plot");
        plotFolder.emplace();
        // The plot is drawn from this copy, which makes it work just as well when the results go
        // to standard output and cannot be read back.
        plotCopy.emplace(OutputTarget::Scratch(plotFolder->File("results.csv"), "the plot's copy of the results"));
        targets.push_back(&*plotCopy);
    }

    // Stays in force to the end of the function, so a stop signal is also caught while the summary
    // is printed and the plot drawn.
    const StopSignalScope signals;
    // The writer keeps bare pointers to output and plotCopy; both are declared above it and so
    // outlive it.
    ResultsWriter writer(targets);
    const auto started = std::chrono::steady_clock::now();
    RunSummary summary;
    try {
        writer.Header(session.numInputs(), session.numStates(), session.numOutputs(), &texts);
        summary = RunSimulation(session, inputs, o.run, writer);
        // Part of the try block because the last rows are still in the buffer, and a failure to
        // write them must be handled like one during the run.
        writer.Flush();
    } catch (const HostError& e) {
        // The whole rows up to the failure are the record of the run; only
        // results that could not be written leave the target as it was.
        if (e.code() == ExitCode::kOutput) throw;
        // An error in this rescue is caught here, so that it does not take the place of the one
        // that ended the run.
        try {
            writer.Flush();
            // The header alone is not worth keeping: a run that failed before its first row
            // commits nothing.
            if (writer.rows() > 0) output.Commit();
        } catch (const HostError&) {
            output.Discard();
        }
        if (writer.rows() > 0 && e.code() != ExitCode::kUsage) {
            throw HostError(e.code(), std::string(e.what()) + fmt::format("; {} rows up to t = {} written to {}",
                                                                          writer.rows(), ExactNumber(writer.lastTime()),
                                                                          output.shown()));
        }
        throw;
    }
    // Comes before Terminate and the plot, so an error thrown by either finds the results already
    // in place.
    output.Commit();
    // Covers the header, the integration, the flush and the commit, but not the loading of the
    // library.
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    session.Terminate();

    if (!o.quiet) PrintSummary(session, o, inputs, summary, writer, output, seconds, texts);
    WarnNonFinite(summary);
    if (!o.plot.empty()) {
        // The two empty lists are the input ranges filled in below. The layout only points to
        // texts, which must live until the plot is drawn.
        PlotLayout layout{session.numInputs(), session.numStates(), session.numOutputs(),
                          session.DisplayName() + ": outputs and inputs", {}, {}, &texts};
        for (const SignalStats& s : summary.inputs) {
            // An input without finite values has no usable range, so 0 to 0 stands in for it.
            layout.inputMin.push_back(s.finite > 0 ? s.min : 0.0);
            layout.inputMax.push_back(s.finite > 0 ? s.max : 0.0);
        }
        // Catches a signal that arrived after the run last looked for one. It ends the command
        // with 128 + N, so 130 for SIGINT, before gnuplot is started.
        ThrowIfStopSignal("before the plot");
        try {
            RequireGnuplot(o.plot);
            PlotResults(*plotFolder, "results.csv", o.plot, *plotImage, layout);
        } catch (const HostError& e) {
            // Ctrl-C reaches gnuplot too: the signal, not gnuplot's death, is the cause.
            ThrowIfStopSignal("while drawing the plot");
            // The results stand without their plot.
            throw HostError(e.code(), std::string(e.what()) + (o.output == "-" ? "; the results are written to standard output"
                                                                                : "; the results are written to " + output.shown()));
        }
        // The plot may have been finished in spite of a signal; the command still ends with the
        // signal's exit code then.
        ThrowIfStopSignal("while drawing the plot");
        if (!o.quiet) std::fprintf(stderr, "  plot written to %s\n", PrintableText(o.plot).c_str());
    }
    // A stop by the model is no success, but it is thrown last so that the results, the summary
    // and the plot are complete by then.
    if (summary.stopped) throw HostError(ExitCode::kModelStop, summary.stopText);
    return 0;
}

}  // namespace

// The options live in a shared pointer because parsing happens after this function has returned:
// the parser's bindings refer to its fields, and the callback's copy keeps them alive.
void AddSimulateCommand(CLI::App& app, int& exitCode) {
    auto o = std::make_shared<SimulateOptions>();
    CLI::App* command = app.add_subcommand(
        "simulate",
        "integrates the continuous states with CVODE (BDF, Newton, dense) and stops at every discrete event the "
        "library announces");
    AddLibraryArgument(*command, o->library);
    AddSignalsOption(*command, o->signals);
    AddReal(*command, "--stop-time", o->run.stopTime, NumberRule::kPositive, "end of the run in seconds");
    AddRepeatable(*command, "--input", o->inputs, "I=SIGNAL", "input I as SIGNAL (see below); inputs not given are 0");
    AddRepeatable(*command, "--table", o->tables, "FILE",
                  "inputs from a CSV table: header time,u<I>[:hold],... then rows of numbers; linear between rows, "
                  "or held from each row on with :hold");
    AddRepeatable(*command, "--param", o->params, "NAME=VALUE", "overrides a parameter by name");
    AddReal(*command, "--rtol", o->run.integrator.rtol, NumberRule::kPositive, "CVODE's relative tolerance");
    AddReal(*command, "--atol", o->run.integrator.atol, NumberRule::kPositive, "CVODE's absolute tolerance");
    // The default follows the stop time, so a run of 10 s gets rows 0.01 s apart. The empty
    // default_str keeps the help from showing the field's initial value as if it were the default.
    AddReal(*command, "--interval", o->run.interval, NumberRule::kPositive,
            "output rows every X seconds, at the grid times k X written as decimals (default: stop time / 1000); every discrete event gets a row as well")
        ->default_str("");
    AddInteger(*command, "--max-steps", o->run.integrator.maxSteps, 1, "CVODE steps allowed between two stops");
    AddFile(*command, "-o,--output", o->output,
            "results CSV (default: standard output): columns time, event (0 output row, 1 event, 2 event with "
            "restart), inputs, states, outputs; written to a temporary file beside it and renamed into place");
    AddFile(*command, "--plot", o->plot, "draws outputs and inputs with gnuplot into FILE.svg or FILE.png");
    AddFlag(*command, "--quiet", o->quiet, "no summary and no progress bar on standard error");
    command->footer(std::string(kSignalHelp) + "\n\n" + ExitCodeHelp());
    // exitCode is captured by reference and must outlive the parsing. If RunSimulate throws, it
    // keeps the value it had.
    command->callback([o, &exitCode] { exitCode = RunSimulate(*o); });
}

}  // namespace kvo
