// gsi-host info: what a GSI library says about itself.
#include <fmt/format.h>

#include <algorithm>
#include <memory>

#include "command_options.h"
#include "commands.h"
#include "gsi_session.h"
#include "json_output.h"
#include "settings_file.h"
#include "signal_texts.h"
#include "sim_text.h"
#include "output.h"
#include "text_format.h"

namespace kvo {
namespace {

// Filled while the command line is parsed and read only when the callback runs RunInfo.
struct InfoOptions {
    LibraryArgument library;
    std::string signals;
    bool json = false;
};

// A failed status wins over any text. Status 2 shows as "(not offered, status 2)", while status 0
// with no text shows as "(empty)", so a reader can tell the two apart.
std::string Shown(const TextAnswer& answer) {
    if (answer.status != 0) return "(not offered, status " + std::to_string(answer.status) + ")";
    return answer.text.empty() ? "(empty)" : PrintableText(answer.text);
}

// The JSON counterpart of Shown: a failed query becomes null and its status number is dropped,
// while an answered text stays a text even when it is empty.
Json TextJson(const TextAnswer& answer) { return answer.status != 0 ? Json(nullptr) : JsonText(answer.text); }

// Asks the library for everything first, then builds the whole report in one string and writes it
// once. An error thrown by a query therefore leaves no half report on standard output.
int RunInfo(const InfoOptions& options) {
    GsiSession session(options.library.path, options.library.route);
    const TextAnswer model = session.ModelName();
    const TextAnswer version = session.VersionNumber();
    const TextAnswer creator = session.SourceCreator();
    const TextAnswer hostName = session.HostModelName();
    int_T index = 0;
    int_T indexStatus = 0;
    // A nonzero indexStatus does not end the command: the index is then shown as null in JSON and
    // as "(not offered, ...)" in text.
    KVO_CALL(session.lib(), GSI_GetIndex, &index, &indexStatus);
    // Runs parallel to the parameter names: values[i] belongs to names[i], and the loops of both
    // formats index the two together.
    const std::vector<double> values = session.ParameterValues();
    // A description shows the start state as it is, NaN included.
    const std::vector<double> x0 = session.States(false, "");
    const auto& names = session.parameterNames();
    // An empty texts.file means there is no description. Otherwise the lists are indexed below up
    // to the counts passed here, without a further bounds check.
    const SignalTexts texts =
        ReadSignalTexts(options.library.path, session.numInputs(), session.numOutputs(), session.numStates(), names, options.signals);

    std::string out;
    if (options.json) {
        Json doc;
        doc["library"] = JsonText(session.path());
        doc["model_name"] = TextJson(model);
        doc["version"] = TextJson(version);
        doc["source_creator"] = TextJson(creator);
        doc["host_model_name"] = TextJson(hostName);
        doc["index"] = indexStatus == 0 ? Json(index) : Json(nullptr);
        doc["inputs"] = session.numInputs();
        doc["outputs"] = session.numOutputs();
        doc["states"] = session.numStates();
        doc["discrete_values"] = session.numDiscrete();
        doc["start_state"] = JsonReals(x0);
        doc["parameters"] = Json::array();
        for (std::size_t i = 0; i < names.size(); ++i) {
            doc["parameters"].push_back(Json{{"index", i}, {"name", JsonText(names[i])}, {"value", JsonReal(values[i])}});
        }
        // These keys, and the unit and description of each parameter, exist only when a
        // description was found, so a reader of the JSON must treat them as optional.
        if (!texts.file.empty()) {
            // The description file beside the library: what each signal is.
            Json signals = Json::array();
            // One flat array in the order inputs, outputs, states, each kind counting from 0. Two
            // inputs, one output and one state give four entries: u 0, u 1, y 0, x 0.
            for (const auto& [kind, count] : {std::pair{'u', session.numInputs()}, std::pair{'y', session.numOutputs()},
                                              std::pair{'x', session.numStates()}}) {
                const std::vector<fmu::SignalText>& list = kind == 'u' ? texts.texts.inputs : kind == 'y' ? texts.texts.outputs : texts.texts.states;
                for (int i = 0; i < count; ++i) {
                    const fmu::SignalText& t = list[static_cast<std::size_t>(i)];
                    signals.push_back(Json{{"signal", SignalLabel(kind, i)}, {"name", texts.Name(kind, i)}, {"unit", t.unit}, {"description", t.description}});
                }
            }
            doc["description_file"] = JsonText(settings::FileNameOf(texts.file));  // beside the library
            doc["model"] = texts.texts.model;
            doc["signals"] = signals;
            // Extends the parameter objects pushed above, found by the same index, so this has to
            // come after the loop that creates them.
            for (std::size_t i = 0; i < names.size(); ++i) {
                doc["parameters"][i]["unit"] = texts.texts.parameters[i].unit;
                doc["parameters"][i]["description"] = texts.texts.parameters[i].description;
            }
        }
        out = DumpJson(doc);
    } else {
        // Pads the label to 16 columns. The longest labels, such as "discrete values", have 15
        // characters; one of 16 or more would run into its value.
        const auto line = [&out](const char* label, const std::string& value) {
            out += fmt::format("{:<16}{}\n", label, value);
        };
        // Sized up front because std::transform writes into existing elements and does not append.
        std::vector<std::string> start(x0.size());
        std::transform(x0.begin(), x0.end(), start.begin(), ExactNumber);
        line("library", PrintableText(session.path()));
        line("model name", Shown(model));
        line("version", Shown(version));
        line("source creator", Shown(creator));
        line("host model name", Shown(hostName));
        line("index", indexStatus == 0 ? std::to_string(index) : "(not offered, status " + std::to_string(indexStatus) + ")");
        line("inputs", std::to_string(session.numInputs()));
        line("outputs", std::to_string(session.numOutputs()));
        line("states", std::to_string(session.numStates()));
        line("start state", x0.empty() ? "(none)" : Join(start, ", "));
        line("discrete values", std::to_string(session.numDiscrete()));
        line("parameters", std::to_string(names.size()));
        for (std::size_t i = 0; i < names.size(); ++i) {
            // The widths are minimums: a name longer than 24 characters is printed whole and
            // pushes its value to the right.
            out += fmt::format("  {:>3}  {:<24} {}", i, PrintableText(names[i]), ExactNumber(values[i]));
            if (!texts.file.empty()) {
                const fmu::SignalText& t = texts.texts.parameters[i];
                // The unit follows after one space and the description after two, each left out
                // with its spaces when empty. A value 2 with unit V and description "loop gain"
                // ends as "2 V  loop gain".
                out += fmt::format("{}{}", t.unit.empty() ? "" : " " + t.unit, t.description.empty() ? "" : "  " + t.description);
            }
            out += "\n";
        }
        if (!texts.file.empty()) {
            // Text output gives the description file as texts.file holds it, whereas the JSON
            // gives only its file name.
            line("described in", PrintableText(texts.file));
            if (!texts.texts.model.empty()) line("model", texts.texts.model);
            for (const auto& [kind, count] : {std::pair{'u', session.numInputs()}, std::pair{'y', session.numOutputs()},
                                              std::pair{'x', session.numStates()}}) {
                const std::vector<fmu::SignalText>& list = kind == 'u' ? texts.texts.inputs : kind == 'y' ? texts.texts.outputs : texts.texts.states;
                for (int i = 0; i < count; ++i) {
                    const fmu::SignalText& t = list[static_cast<std::size_t>(i)];
                    out += fmt::format("  {:<4} {:<24} {:<8} {}\n", SignalLabel(kind, i), texts.Name(kind, i), t.unit, t.description);
                }
            }
        }
    }
    // The report goes out before GSI_Terminate, so a failure there, which is only a warning,
    // cannot cost the user the output.
    WriteStdout(out);
    session.Terminate();
    return 0;
}

}  // namespace

// The parser keeps references to the option fields after this function returns, so they live in a
// shared object that the callback's copy of the pointer keeps alive. The caller's exitCode is held
// by reference and must outlive the parsing.
void AddInfoCommand(CLI::App& app, int& exitCode) {
    auto options = std::make_shared<InfoOptions>();
    CLI::App* command = app.add_subcommand("info", "identity texts, sizes, start state and parameters of a library");
    AddLibraryArgument(*command, options->library);
    AddSignalsOption(*command, options->signals);
    AddFlag(*command, "--json", options->json, "machine-readable output");
    command->footer(ExitCodeHelp());
    // Runs only when the info subcommand was given, after its options have been filled; otherwise
    // exitCode is left as it was.
    command->callback([options, &exitCode] { exitCode = RunInfo(*options); });
}

}  // namespace kvo
