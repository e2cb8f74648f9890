/*
 * Loads one GSI library, asks it about itself and prints the answers as JSON or as labelled lines.
 * RunInfo fetches the texts, index, start state and parameter values before it builds any output,
 * then collects the output in one string written by a single fputs. An exception thrown while the
 * library is being asked therefore leaves standard output empty. The helpers turn a text that
 * comes with a nonzero status into a remark or a JSON null, so one refused text does not end the
 * command.
 */
#include "info.h"

#include <cstdio>

#include "arguments.h"
#include "gsi_session.h"
#include "host_error.h"
#include "text_format.h"

namespace kvo {
namespace {

// The status decides before the text is looked at: status 3 gives "(not offered, status 3)", while
// status 0 with no characters gives "(empty)", so the two cases stay distinct.
std::string Shown(const TextAnswer& answer) {
    if (answer.status != 0) return "(not offered, status " + std::to_string(answer.status) + ")";
    return answer.text.empty() ? "(empty)" : answer.text;
}

// A refused text becomes null, but an offered empty text stays a JSON string, so a reader of the
// JSON can tell them apart.
std::string JsonText(const TextAnswer& answer) { return answer.status != 0 ? "null" : JsonString(answer.text); }

std::string JsonArray(const std::vector<double>& values) {
    std::string out = "[";
    for (std::size_t i = 0; i < values.size(); ++i) out += (i ? ", " : "") + JsonNumber(values[i]);
    return out + "]";
}

}  // namespace

int RunInfo(const std::vector<std::string>& args) {
    const ParsedArguments a = ParseArguments(args, OptionTable{{}, {"json"}, {}}, "info");
    // Checked before the session is opened: with no argument or with two, no library is loaded.
    if (a.positional.size() != 1) throw UsageError("info: expected one LIBRARY argument (see gsi-host --help)");
    GsiSession session(a.positional[0]);
    GsiLibrary& lib = session.lib();
    const TextAnswer model = session.ModelName();
    const TextAnswer version = session.VersionNumber();
    const TextAnswer creator = session.SourceCreator();
    const TextAnswer hostName = session.HostModelName();
    int_T index = 0;
    int_T status = 0;
    lib.GSI_GetIndex(&index, &status);
    const std::vector<double> values = session.ParameterValues();
    const std::vector<double> x0 = session.States();
    const auto& names = session.parameterNames();

    std::string out;
    if (a.Has("json")) {
        out += "{\n  \"library\": " + JsonString(session.path()) + ",\n";
        out += "  \"model_name\": " + JsonText(model) + ",\n";
        out += "  \"version\": " + JsonText(version) + ",\n";
        out += "  \"source_creator\": " + JsonText(creator) + ",\n";
        out += "  \"host_model_name\": " + JsonText(hostName) + ",\n";
        out += "  \"index\": " + std::to_string(index) + ",\n";
        out += "  \"inputs\": " + std::to_string(session.numInputs()) + ",\n";
        out += "  \"outputs\": " + std::to_string(session.numOutputs()) + ",\n";
        out += "  \"states\": " + std::to_string(session.numStates()) + ",\n";
        out += "  \"discrete_values\": " + std::to_string(session.numDiscrete()) + ",\n";
        out += "  \"start_state\": " + JsonArray(x0) + ",\n";
        out += "  \"parameters\": [";
        for (std::size_t i = 0; i < names.size(); ++i) {
            // The std::string around the separator is required: two plain character pointers
            // cannot be joined with +. Names and values are paired by index, so both vectors must
            // keep the same order and length.
            out += std::string(i ? ",\n" : "\n") + "    {\"index\": " + std::to_string(i) +
                   ", \"name\": " + JsonString(names[i]) + ", \"value\": " + JsonNumber(values[i]) + "}";
        }
        // Without parameters the bracket closes at once as "[]"; otherwise it goes on a line of
        // its own below the last record.
        out += names.empty() ? "]\n}\n" : "\n  ]\n}\n";
    } else {
        const auto line = [&out](const char* label, const std::string& value) {
            char head[32];
            // Only the label passes through the fixed buffer. The longest labels have 15
            // characters, so a width of 16 leaves at least one blank before the value, which is
            // appended at its full length.
            std::snprintf(head, sizeof head, "%-16s", label);
            out += head + value + "\n";
        };
        line("library", session.path());
        line("model name", Shown(model));
        line("version", Shown(version));
        line("source creator", Shown(creator));
        line("host model name", Shown(hostName));
        line("index", std::to_string(index));
        line("inputs", std::to_string(session.numInputs()));
        line("outputs", std::to_string(session.numOutputs()));
        line("states", std::to_string(session.numStates()));
        std::string start;
        for (std::size_t i = 0; i < x0.size(); ++i) start += (i ? ", " : "") + ExactNumber(x0[i]);
        line("start state", x0.empty() ? "(none)" : start);
        line("discrete values", std::to_string(session.numDiscrete()));
        line("parameters", std::to_string(names.size()));
        for (std::size_t i = 0; i < names.size(); ++i) {
            char row[256];
            std::snprintf(row, sizeof row, "  %3zu  %-24s %s\n", i, names[i].c_str(), ExactNumber(values[i]).c_str());
            out += row;
        }
    }
    std::fputs(out.c_str(), stdout);
    return 0;
}

}  // namespace kvo
