/*
 * Builds the Cross-Check submission of an exported FMU: reference results, an input table when
 * signals are given, an options file and a README for each interface and platform.
 * CheckCrossCheckInputs is the early gate on the signals; WriteCrossCheck does the rest. It opens
 * its own session, simulates into a scratch directory, turns the results into the reference text
 * in memory and only then makes folders. The run, the options file and the README all draw on the
 * same export settings, so a change to one of the three has to be carried into the others.
 */
#include "fmu_cross_check.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <numeric>
#include <sstream>

#include <fmt/format.h>

#include "arguments.h"
#include "event_loop.h"
#include "gsi_session.h"
#include "model_description.h"
#include "host_error.h"
#include "input_signals.h"
#include "output.h"
#include "output_files.h"
#include "text_format.h"

namespace kvo {
namespace {

// The rules cap a results file at 1 MB.
constexpr std::size_t kMaxCsvBytes = 1000000;

// Makes the path one level at a time, parents first: out/fmus/2.0 tries out, then out/fmus, then
// the whole path, where find returns npos and the loop ends. The search starts one past the
// previous slash, so /a/b begins with /a and not with an empty prefix.
void MakeDirectories(const std::string& path) {
    for (std::size_t at = 0; at != std::string::npos;) {
        const std::size_t next = path.find('/', at + 1);
        const std::string partial = path.substr(0, next);
        at = next;
        if (partial.empty() || partial == ".") continue;
        // EEXIST is accepted because parents are often there already, and a second platform's
        // folder shares most of its path with the first. errno is copied at once, since building
        // the message may change it.
        if (mkdir(partial.c_str(), 0777) != 0 && errno != EEXIST) {
            const int error = errno;
            throw HostError(ExitCode::kOutput, "--cross-check: cannot make " + PrintableText(partial) + ": " + std::strerror(error));
        }
        // mkdir also reports EEXIST when a plain file has this name, so the kind is looked up.
        // stat follows symbolic links, so a link to a directory passes.
        struct stat info {};
        if (stat(partial.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) {
            throw HostError(ExitCode::kOutput, "--cross-check: " + PrintableText(partial) + " is not a directory");
        }
    }
}

// Commit stands last, so it is not reached when WriteAll throws. The text in what only names the
// file in messages.
void WriteFile(const std::string& path, const std::string& bytes, const std::string& what) {
    OutputTarget target(path, what);
    WriteAll(target.fd(), bytes, target.description());
    target.Commit();
}

std::string Quoted(const std::string& name) { return "\"" + name + "\""; }

// <Model>_in.csv: the inputs at 0, at every jump or kink (the values just
// before and from it) and at the stop time; linear between the rows, as the
// rules read them, this is the signal itself.
std::string InputTable(const InputSet& inputs, double stopTime, const fmu::ModelFacts& facts) {
    std::string out = "\"time\"";
    for (int i = 0; i < inputs.count(); ++i) out += "," + Quoted(fmu::SignalName(facts, 'u', i));
    out += "\n";
    std::vector<double> u(static_cast<std::size_t>(inputs.count()));
    // Formats the inputs at t as one line; leftLimit picks the values just before t instead of
    // those from t on. The buffer u is shared by all rows, so each row is turned into text before
    // the next call.
    const auto row = [&](double t, bool leftLimit) {
        inputs.Values(t, leftLimit, u.data());
        std::string line = ExactNumber(t);
        for (const double v : u) line += "," + ExactNumber(v);
        return line + "\n";
    };
    std::string last;
    // Drops a row equal to the one before. A step at 1 from 0 to 2 gives two rows at time 1, one
    // with 0 and one with 2, while a kink has the same value on both sides and leaves one row.
    const auto add = [&](const std::string& line) {
        if (line != last) out += line;
        last = line;
    };
    add(row(0.0, false));
    for (const double t : inputs.Breakpoints()) {
        // Breakpoints at or outside the ends are skipped, as the first and last rows cover the
        // ends.
        if (t <= 0.0 || t >= stopTime) continue;
        add(row(t, true));
        add(row(t, false));
    }
    // The left limit keeps a jump that falls exactly on the stop time out of the table.
    add(row(stopTime, true));
    return out;
}

// <Model>_ref.csv from the results gsi-host simulate writes: the time and
// the outputs, the header quoted.
std::string ReferenceHeader(const fmu::ModelFacts& facts) {
    std::string out = "\"time\"";
    for (int j = 0; j < facts.outputs; ++j) out += "," + Quoted(fmu::SignalName(facts, 'y', j));
    return out + "\n";
}

std::string ReferenceTable(const std::string& resultsPath, const fmu::ModelFacts& facts) {
    std::ifstream in(resultsPath);
    std::string line;
    std::getline(in, line);
    std::string out = ReferenceHeader(facts);
    // A results row holds time, event kind, inputs, states, outputs. With 1 input and 2 states the
    // outputs start at cell 5; cell 0, the time, is copied separately. The order has to match what
    // ResultsWriter writes.
    const std::size_t firstOutput = 2 + static_cast<std::size_t>(facts.inputs + facts.states);
    while (std::getline(in, line)) {
        const std::vector<std::string> cells = Split(line, ',');
        out += cells[0];
        for (std::size_t c = firstOutput; c < cells.size(); ++c) out += "," + cells[c];
        out += "\n";
    }
    return out;
}

// The step of the export settings appears as the output interval for both interfaces, but as the
// step size for Co-Simulation only. The tolerance is the one the reference run is given.
std::string OptionsFile(const fmu::ExportSettings& settings, bool modelExchange) {
    std::string out = "StartTime, 0.0\n";
    out += fmt::format("StopTime, {}\n", ExactNumber(settings.stopTime));
    // Model Exchange is integrated with a variable step; its rows come every step.
    out += fmt::format("StepSize, {}\n", modelExchange ? "0.0" : ExactNumber(settings.stepSize));
    out += fmt::format("RelTol, {}\n", ExactNumber(settings.tolerance));
    out += fmt::format("OutputIntervalLength, {}\n", ExactNumber(settings.stepSize));
    return out;
}

std::string ReadMe(const CrossCheckRequest& request, const fmu::ModelFacts& facts, const fmu::ExportSettings& settings,
                   bool modelExchange, bool inputs) {
    std::string out = fmt::format("# {}\n\n", settings.modelIdentifier);
    out += fmt::format("FMI {}.0 {} FMU of the GSI library `{}` (model `{}`), exported by {}:\n\n    {}\n\n", settings.fmiVersion,
                       modelExchange ? "Model Exchange" : "Co-Simulation", facts.libraryFile, facts.modelName,
                       settings.generationTool, request.commandLine);
    out += fmt::format("`{}_ref.csv` holds the outputs as `gsi-host simulate` computes them from the library itself (CVODE, BDF, "
                       "relative tolerance {}, a row every {} s and at every discrete event of the library), from 0 to {} s.\n",
                       settings.modelIdentifier, ExactNumber(settings.tolerance), ExactNumber(settings.stepSize),
                       ExactNumber(settings.stopTime));
    out += inputs ? fmt::format("The inputs are in `{}_in.csv` (linear between rows; a jump is two rows at one time).\n",
                                settings.modelIdentifier)
                  : "The inputs stay at their start value 0.\n";
    out += "The outputs agree with the reference within 1e-4 of their range when the importer's tolerance is as tight.\n";
    return out;
}

}  // namespace

void CheckCrossCheckInputs(const std::vector<std::string>& inputs, int numInputs) {
    // This set is thrown away at the end. It exists so that AddSignal sees every assignment
    // against the library's number of inputs before a long run starts.
    InputSet check(numInputs);
    for (const std::string& input : inputs) {
        const auto [index, signal] = SplitAssignment(input, "input");
        const Waveform w = ParseWaveform(signal, "--input " + PrintableText(index));
        // The test lists the kinds that are allowed, so a waveform kind added later is refused
        // here until it is shown to be linear between breakpoints.
        if (w.kind != Waveform::Kind::kConstant && w.kind != Waveform::Kind::kStep && w.kind != Waveform::Kind::kRamp) {
            throw UsageError("--input " + PrintableText(input) +
                             ": a cross-check input table is interpolated linearly; give constants, steps and ramps only");
        }
        check.AddSignal(input);
    }
}

void WriteCrossCheck(const CrossCheckRequest& request, const fmu::ModelFacts& facts, const fmu::ExportSettings& settings) {
    // The reference first: nothing is written when the run fails.
    GsiSession session(request.libraryPath, request.route);
    InputSet inputs(session.numInputs());
    for (const std::string& input : request.inputs) inputs.AddSignal(input);
    session.ApplyParameterOverrides(request.params);
    // Declared before results, so the directory is destroyed after the target that lies in it.
    const PrivateDirectory scratch;
    OutputTarget results = OutputTarget::Scratch(scratch.File("results.csv"), "the reference results");
    RunSummary summary;
    {
        // The inner block ends the writer's life before its file is read back below.
        ResultsWriter writer({&results});
        writer.Header(session.numInputs(), session.numStates(), session.numOutputs());
        // The reference's size, row by row as ReferenceTable writes it: a run
        // whose reference outgrows the limit ends there, not at its stop time
        // (a long run with frequent events could take hours and the disk).
        std::size_t referenceBytes = ReferenceHeader(facts).size();
        // The count is captured by reference and so grows over the whole run, starting from the
        // header's size. Throwing from the observer is what ends the run early.
        writer.Observe([&referenceBytes](double t, const std::vector<double>& y) {
            // The time takes its digits plus one byte for the newline, each output one comma plus
            // its digits: a row 0.5,1,2 counts 3 + 1 + 2 + 2 = 8 bytes.
            referenceBytes = std::accumulate(y.begin(), y.end(), referenceBytes + ExactNumber(t).size() + 1,
                                             [](std::size_t sum, double v) { return sum + 1 + ExactNumber(v).size(); });
            if (referenceBytes > kMaxCsvBytes) {
                throw UsageError(fmt::format("--cross-check: the reference would take over {} bytes by t = {}, over the 1 MB the rules "
                                             "allow; use a larger --step or a shorter --stop-time",
                                             kMaxCsvBytes, ExactNumber(t)));
            }
        });
        RunSettings run;
        run.stopTime = settings.stopTime;
        // Has to stay the value OptionsFile and ReadMe print as the output interval.
        run.interval = settings.stepSize;
        run.integrator.rtol = settings.tolerance;
        run.progress = false;
        summary = RunSimulation(session, inputs, run, writer);
        // The rows must be in the file before ReferenceTable opens it.
        writer.Flush();
    }
    session.Terminate();
    // A model that stops early leaves a reference shorter than the StopTime in the options file,
    // so it is refused instead of submitted.
    if (summary.stopped) {
        throw HostError(ExitCode::kModelStop, "--cross-check: the reference run stopped at t = " + ExactNumber(summary.endTime) + ": " +
                                                  summary.stopText);
    }
    const std::string reference = ReferenceTable(results.readablePath(), facts);
    // Measures the finished text, whereas the observer only kept a running count; this is the last
    // check before folders are made.
    if (reference.size() > kMaxCsvBytes) {
        throw UsageError(fmt::format("--cross-check: the reference would take {} bytes, over the 1 MB the rules allow; use a larger --step",
                                     reference.size()));
    }
    // An empty table stands for no inputs: it suppresses the _in.csv file and makes the README say
    // that the inputs stay at 0.
    const std::string table = request.inputs.empty() ? "" : InputTable(inputs, settings.stopTime, facts);

    const std::string model = settings.modelIdentifier;
    // Takes what follows the first space of the tool's name. Without a space, npos + 1 wraps to 0
    // and the whole text becomes the folder name.
    const std::string version = settings.generationTool.substr(settings.generationTool.find(' ') + 1);
    // Both passes write the same FMU, reference and table; only the options file and the README
    // depend on the interface.
    for (const bool modelExchange : {true, false}) {
        if (modelExchange ? !fmu::HasModelExchange(settings.interfaces) : !fmu::HasCoSimulation(settings.interfaces)) continue;
        for (const fmu::PlatformPlan& plan : settings.platforms) {
            // The 2 is fixed on purpose of the layout: folders carry the FMI 2 platform names even
            // for an FMI 3 FMU, whose version shows only in the folder above.
            const std::string folder = fmt::format("{}/fmus/{}.0/{}/{}/gsi-host/{}/{}", request.directory, settings.fmiVersion,
                                                   modelExchange ? "me" : "cs", fmu::PlatformFolder(plan.platform, 2), version, model);
            MakeDirectories(folder);
            WriteFile(folder + "/" + model + ".fmu", request.fmuBytes, "the FMU");
            WriteFile(folder + "/" + model + "_ref.csv", reference, "the reference results");
            WriteFile(folder + "/" + model + "_ref.opt", OptionsFile(settings, modelExchange), "the reference options");
            if (!table.empty()) WriteFile(folder + "/" + model + "_in.csv", table, "the input table");
            WriteFile(folder + "/README.md", ReadMe(request, facts, settings, modelExchange, !table.empty()), "the ReadMe");
        }
    }
}

}  // namespace kvo
