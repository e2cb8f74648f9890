// gsi-host fmu: a GSI library as an FMI 2.0 or 3.0 FMU for Model Exchange
// and Co-Simulation.
#include <fmt/format.h>

#include <algorithm>
#include <cstdio>
#include <memory>

#include "binary_file.h"
#include "command_options.h"
#include "commands.h"
#include "experiment.h"
#include "file_kind.h"
#include "file_names.h"
#include "fmu_cross_check.h"
#include "fmu_package.h"
#include "fmu_parts.h"
#include "fmu_probe.h"
#include "host_error.h"
#include "kvo_version.h"
#include "output.h"
#include "output_files.h"
#include "text_format.h"

namespace kvo {
namespace {

// Filled while the command line is parsed and read by RunFmu afterwards. The initial values are
// the defaults that hold when an option is absent, and an empty string or list means the option
// was not given.
struct FmuOptions {
    LibraryArgument library;
    std::string signals;
    std::string output;
    std::string fmi = "3";
    std::string interfaces = "both";
    std::vector<std::string> params, platforms, inputs;
    std::string modelIdentifier;
    double stopTime = 0.25;
    double step = 0.0;  // 0: a thousandth of the stop time
    std::string crossCheck;
};

// The platforms asked for, each one the library can run on; all of them
// when none is named.
std::vector<fmu::PlatformPlan> ChoosePlatforms(const std::vector<fmu::PlatformPlan>& possible, const std::vector<std::string>& asked,
                                               const std::string& shown) {
    // Without --platform the plans pass through in the order they came; the sort below applies to
    // a chosen subset only.
    if (asked.empty()) return possible;
    std::vector<fmu::PlatformPlan> chosen;
    std::vector<std::string> names(possible.size());
    // The names serve the error message alone and use the FMI 3 folder names, whichever FMI
    // version is exported.
    std::transform(possible.begin(), possible.end(), names.begin(),
                   [](const fmu::PlatformPlan& plan) { return std::string(fmu::PlatformFolder(plan.platform, 3)); });
    for (const std::string& name : asked) {
        const auto platform = fmu::ParsePlatform(name);
        if (!platform) {
            throw UsageError("--platform: unknown platform '" + PrintableText(name) +
                             "' (use x86_64-linux, x86-windows, x86_64-windows, or linux64, win32, win64)");
        }
        const auto it = std::find_if(possible.begin(), possible.end(), [&](const fmu::PlatformPlan& p) { return p.platform == *platform; });
        if (it == possible.end()) {
            throw UsageError("--platform " + PrintableText(name) + ": " + shown + " cannot run there (it can on " + Join(names, ", ") + ")");
        }
        // Duplicates are compared after parsing, so two spellings of one platform, such as linux64
        // and x86_64-linux, count as given twice.
        if (std::any_of(chosen.begin(), chosen.end(), [&](const fmu::PlatformPlan& p) { return p.platform == *platform; })) {
            throw UsageError("--platform: " + PrintableText(name) + " is given twice");
        }
        // The entry is copied from the possible plans and not built from the name, because it also
        // carries the route, native or bridge, that the library needs on that platform.
        chosen.push_back(*it);
    }
    // Always in the same order, so the FMU does not depend on the order of the options.
    std::sort(chosen.begin(), chosen.end(), [](const auto& a, const auto& b) { return a.platform < b.platform; });
    return chosen;
}

// The export's command, for the cross-check ReadMe: the library by its file
// name, the FMU by the name the rules give it.
std::string CommandLine(const FmuOptions& o, const fmu::ModelFacts& facts, const fmu::ExportSettings& settings) {
    // Uses the settled values, not the raw options: the identifier and the step are written out
    // even when they were derived, so the line shows what this export used. It must therefore be
    // called after RunFmu has fixed both.
    std::string line = fmt::format("gsi-host fmu {} -o {}.fmu --fmi {} --interface {} --model-identifier {}", facts.libraryFile,
                                   settings.modelIdentifier, o.fmi, o.interfaces, settings.modelIdentifier);
    for (const std::string& p : o.params) line += " --param " + PrintableText(p);
    for (const std::string& p : o.platforms) line += " --platform " + PrintableText(p);
    line += " --stop-time " + ExactNumber(settings.stopTime) + " --step " + ExactNumber(settings.stepSize);
    for (const std::string& i : o.inputs) line += " --input " + PrintableText(i);
    return line + (o.library.route.isolate ? " --isolate" : "") + " --cross-check DIR";
}

// Goes from cheap to costly: option checks first, then the file's header and platforms, then the
// probe of the library, and only then any output. Later steps read what earlier ones put into
// settings and facts, so the order matters. Failures leave by exception.
int RunFmu(const FmuOptions& o) {
    const std::string shown = PrintableText(o.library.path);
    fmu::ExportSettings settings;
    // AddChoice admits only the listed words, so the last branch here and in the interface choice
    // below stands for exactly one value, 3 and both.
    settings.fmiVersion = o.fmi == "2" ? 2 : 3;
    settings.interfaces = o.interfaces == "me" ? fmu::Interfaces::kModelExchange
                          : o.interfaces == "cs" ? fmu::Interfaces::kCoSimulation
                                                 : fmu::Interfaces::kBoth;
    settings.generationTool = std::string("gsi-host ") + KVO_VERSION;
    settings.stopTime = o.stopTime;
    // A first value, 0.00025 s for a stop time of 0.25 s. Without --step it is replaced once the
    // probe has delivered the facts that DefaultStepSize needs.
    settings.stepSize = o.step > 0.0 ? o.step : o.stopTime / 1000.0;
    // Only a given --step can fail here, as a thousandth of the stop time is never longer than the
    // run. A step equal to the stop time passes.
    if (settings.stepSize > settings.stopTime) {
        throw UsageError("--step: " + ExactNumber(settings.stepSize) + " s is longer than the run (--stop-time " + ExactNumber(o.stopTime) + ")");
    }
    if (!o.modelIdentifier.empty()) {
        if (const std::string why = fmu::ModelIdentifierProblem(o.modelIdentifier); !why.empty()) {
            throw UsageError("--model-identifier: '" + PrintableText(o.modelIdentifier) + "': " + why);
        }
    }
    if (!o.inputs.empty() && o.crossCheck.empty()) throw UsageError("--input: only the cross-check run takes inputs (give --cross-check DIR)");
    CheckDistinctFiles({{"LIBRARY", o.library.path}, {"--signals", o.signals}}, {{"--output", o.output}});
    // Importers take an FMU by its suffix: another name would be a file no one opens as one.
    if (!o.output.ends_with(".fmu")) {
        throw UsageError("--output: '" + PrintableText(o.output) + "' must end in .fmu (FMI importers open an FMU by that suffix)");
    }
    // Comes before the full read, so that a study, table or trace given as LIBRARY is answered
    // with the command that takes it.
    RejectOtherKindOfFile(o.library.path, "export");

    const check::BinaryFile binary = check::ReadBinary(o.library.path);
    const std::vector<fmu::PlatformPlan> possible = PlatformsFor(binary);
    // Settled before the probe, so a mistyped or impossible --platform is refused without the
    // library being probed.
    settings.platforms = ChoosePlatforms(possible, o.platforms, shown);

    // The facts gathered here feed the step size, the identifier, the input check and the FMU
    // itself; the step response below adds to the same object.
    fmu::ModelFacts facts = ProbeLibrary(o.library.path, o.library.route, o.params, o.signals);
    facts.libraryKind = binary.Describe();
    // The step from the linearisation unless given; a given one above
    // explicit Euler's limit is kept, with a warning.
    if (o.step <= 0.0) {
        // Tests o.step and not settings.stepSize, which is already positive by now. The else
        // branch is thus reached only with a given step, and a step exactly at the limit is warned
        // about too.
        settings.stepSize = fmu::DefaultStepSize(facts, o.stopTime);
    } else if (const double limit = fmu::ExplicitEulerLimit(facts); settings.stepSize >= limit) {
        std::fprintf(stderr, "gsi-host: warning: --step %s s is not below explicit Euler's stability limit %s s for this model: "
                             "fixed-step explicit importers diverge at the default experiment's step\n",
                     ExactNumber(settings.stepSize).c_str(), ExactNumber(limit).c_str());
    }
    // At most about 2000 rows: the page's curve and the states' size need no more.
    ProbeStepResponse(o.library.path, o.library.route, o.params, settings.stopTime, std::max(settings.stepSize, settings.stopTime / 2000.0),
                      facts);
    // Must be set before the parts are collected and the command line is composed, since both are
    // handed these settings. A given identifier was validated above.
    settings.modelIdentifier = o.modelIdentifier.empty() ? fmu::IdentifierFromFileName(facts.libraryFile) : o.modelIdentifier;
    // Waits until here because the number of inputs is known only from the probe, yet still runs
    // before anything is written.
    if (!o.crossCheck.empty()) CheckCrossCheckInputs(o.inputs, facts.inputs);

    const fmu::FmuParts parts = CollectParts(o.library.path, binary, settings);
    std::string bytes;
    try {
        // The whole archive is built in memory, so a failure to assemble it comes before the
        // output is opened. The same bytes then go to the output file and to the cross-check.
        bytes = fmu::ZipArchive(fmu::AssembleFmu(facts, settings, parts));
    } catch (const std::runtime_error& e) {
        throw HostError(ExitCode::kOutput, std::string("cannot make the FMU: ") + e.what());
    }
    // The FMU is written before the cross-check files and put in place after
    // them: a failure on the way leaves an existing FMU as it was.
    OutputTarget target(o.output, "the FMU");
    WriteAll(target.fd(), bytes, target.description());
    if (!o.crossCheck.empty()) {
        CrossCheckRequest request{o.crossCheck, o.library.path, o.library.route, o.params, o.inputs, bytes, CommandLine(o, facts, settings)};
        WriteCrossCheck(request, facts, settings);
    }
    target.Commit();

    std::vector<std::string> platforms(settings.platforms.size());
    // Folder names depend on the FMI version, linux64 in FMI 2 against x86_64-linux in FMI 3, so
    // the summary names the folders inside this FMU.
    std::transform(settings.platforms.begin(), settings.platforms.end(), platforms.begin(), [&settings](const fmu::PlatformPlan& plan) {
        return std::string(fmu::PlatformFolder(plan.platform, settings.fmiVersion)) + (plan.route == fmu::Route::kBridge ? " (bridge)" : "");
    });
    std::fprintf(stderr, "gsi-host: wrote %s: FMI %d.0 %s, model identifier %s, platforms %s; inputs %d, outputs %d, states %d, parameters %zu (%s)\n",
                 PrintableText(o.output).c_str(), settings.fmiVersion, o.interfaces == "both" ? "ME and CS" : o.interfaces == "me" ? "ME" : "CS",
                 settings.modelIdentifier.c_str(), Join(platforms, ", ").c_str(), facts.inputs, facts.outputs, facts.states,
                 facts.parameters.size(), facts.tunable ? "tunable" : "fixed");
    return 0;
}

}  // namespace

// The parser writes into the options long after this function has returned, so they live in a
// shared_ptr that the callback holds by value. exitCode is held by reference and must outlive the
// parsing.
void AddFmuCommand(CLI::App& app, int& exitCode) {
    auto o = std::make_shared<FmuOptions>();
    CLI::App* command = app.add_subcommand("fmu", "exports the library as an FMI 2.0 or 3.0 FMU (Model Exchange and Co-Simulation)");
    AddLibraryArgument(*command, o->library);
    AddSignalsOption(*command, o->signals);
    AddFile(*command, "-o,--output", o->output, "the FMU to write (NAME.fmu); written to a temporary file beside it and renamed into place")
        ->required();
    AddChoice(*command, "--fmi", o->fmi, {"2", "3"}, "FMI version");
    AddChoice(*command, "--interface", o->interfaces, {"me", "cs", "both"}, "Model Exchange, Co-Simulation or both");
    AddRepeatable(*command, "--param", o->params, "NAME=VALUE", "a new start value for a parameter");
    AddText(*command, "--model-identifier", o->modelIdentifier, "ID",
            "names the binaries (default: the library's file name without its suffix)");
    AddRepeatable(*command, "--platform", o->platforms, "PLATFORM",
                  "a platform to include: x86_64-linux, x86-windows, x86_64-windows (or linux64, win32, win64); default every "
                  "platform that can run the library");
    AddReal(*command, "--stop-time", o->stopTime, NumberRule::kPositive, "the DefaultExperiment's stop time in seconds");
    // The stored 0 only marks a step that was not given, so the default text is blanked and the
    // real rule stands in the help words.
    AddReal(*command, "--step", o->step, NumberRule::kPositive,
            "the DefaultExperiment's step size (default: stop time / 1000, or half explicit Euler's stability limit where that is "
            "smaller); the output interval of the cross-check reference")
        ->default_str("");
    // Declared through AddFile for its once-only and not-empty rules, but the value is a
    // directory, hence the changed type name.
    AddFile(*command, "--cross-check", o->crossCheck,
            "also writes the FMI Cross-Check files into DIR/fmus/<version>/<me|cs>/<platform>/gsi-host/<version>/<model>/")
        ->type_name("DIR");
    AddRepeatable(*command, "--input", o->inputs, "I=SIGNAL",
                  "an input of the cross-check reference run: const, step or ramp (see gsi-host simulate --help)");
    command->footer(ExitCodeHelp());
    command->callback([o, &exitCode] { exitCode = RunFmu(*o); });
}

}  // namespace kvo
