/*
 * Declares command-line options on CLI11 with the host's own rules for values, wording and help.
 * Numbers and choices arrive as text and go through a callback, which parses and checks them
 * before it writes the caller's variable; files, free texts and flags are bound to that variable
 * directly. Either way the variable is held by reference, so it must outlive the parse, as the
 * shared options struct of AddCheckCommand does. Its value at declaration also counts: numbers and
 * choices show it in the help as the default, and it stays in force when the option is not given.
 */
#include "command_options.h"

#include <algorithm>

#include "arguments.h"
#include "host_error.h"
#include "text_format.h"

namespace kvo {

// Built on the first call and kept, so callers may hold the reference.
const std::string& ExitCodeHelp() {
    static const std::string text = [] {
        // "CODE TEXT" items from the table, joined by "; " and wrapped before 80 columns.
        std::string out = "exit codes:";
        std::size_t lineStart = 0;
        const auto add = [&](const std::string& item, bool last) {
            const std::string piece = " " + item + (last ? "" : ";");
            // Widths count the leading space and the semicolon. After "exit codes:" (11
            // characters) a piece of 67 still fits, giving 78, and one of 68 wraps. Items are
            // never split, so a longer one overruns its line.
            if (out.size() - lineStart + piece.size() > 78) {
                out += "\n ";
                // Points at the indent space just added, not at the newline, so the new line
                // starts with width 1. The piece brings a space of its own, which makes the indent
                // two.
                lineStart = out.size() - 1;
            }
            out += piece;
        };
        for (const ExitCodeRow& row : kExitCodes) add(std::to_string(static_cast<int>(row.code)) + " " + row.help, false);
        add(std::to_string(kSignalBase) + " + N " + kSignalExitHelp, true);
        return out;
    }();
    return text;
}

namespace {

// Keys on two properties: a type size of 0 marks a flag, which takes no value, and a positional is
// shown by its name alone. Both get neither a type name nor a default.
class HelpFormatter : public CLI::Formatter {
public:
    std::string make_option_opts(const CLI::Option* opt) const override {
        if (opt->get_positional() || opt->get_type_size() == 0) return {};
        std::string out = " " + opt->get_type_name();
        if (opt->get_expected_max() == CLI::detail::expected_max_vector_size) out += " ...";
        return out;
    }
    std::string make_option_desc(const CLI::Option* opt) const override {
        const std::string& given = opt->get_default_str();
        if (opt->get_positional() || opt->get_type_size() == 0) return opt->get_description();
        // Required wins over a default, since a default would never apply.
        if (opt->get_required()) return opt->get_description() + " (required)";
        return given.empty() ? opt->get_description() : opt->get_description() + " (default: " + given + ")";
    }
};

}  // namespace

std::shared_ptr<CLI::Formatter> MakeHelpFormatter() { return std::make_shared<HelpFormatter>(); }

const char* const kSignalHelp =
    "SIGNAL: V or const:V, step:T[:FROM:TO], ramp:T0:T1:FROM:TO,\n"
    "  sine:AMPLITUDE:FREQUENCY_HZ[:PHASE_DEG[:OFFSET]]; an index I may be written 3 or u3";

void AddLibraryArgument(CLI::App& command, LibraryArgument& library) {
    command.add_option("LIBRARY", library.path,
                       "the GSI library to load: a native .so, or a 32-bit .dll (run through the bridge under Wine)")
        ->required();
    AddFlag(command, "--isolate", library.route.isolate,
            "run the library in a server process of its own, so that its crash cannot take the host down");
}

// The default string is only text for the help: it does not run the callback, so the initial value
// of target is not checked against the rule.
CLI::Option* AddReal(CLI::App& command, const std::string& name, double& target, NumberRule rule,
                     const std::string& help) {
    return command
        .add_option_function<std::string>(
            name,
            [&target, name, rule](const std::string& text) {
                target = rule == NumberRule::kPositive ? ParsePositiveReal(text, name) : ParseFiniteReal(text, name);
            },
            help)
        ->type_name("X")
        ->default_str(ExactNumber(target));
}

CLI::Option* AddInteger(CLI::App& command, const std::string& name, long& target, long minimum,
                        const std::string& help) {
    return command
        .add_option_function<std::string>(
            name,
            [&target, name, minimum](const std::string& text) {
                const long value = ParseInteger(text, name);
                // Checked before the assignment, so a rejected value leaves target untouched: with
                // minimum 1, "0" throws and "1" is stored.
                if (value < minimum) {
                    throw UsageError(name + ": " + QuotedText(text) + " must be at least " + std::to_string(minimum));
                }
                target = value;
            },
            help)
        ->type_name("N")
        ->default_str(std::to_string(target));
}

// Separate from AddInteger because a long may be too narrow for a 64-bit count.
CLI::Option* AddUnsigned(CLI::App& command, const std::string& name, std::uint64_t& target, std::uint64_t minimum,
                         const std::string& help) {
    return command
        .add_option_function<std::string>(
            name,
            [&target, name, minimum](const std::string& text) {
                const std::uint64_t value = ParseUnsigned(text, name);
                if (value < minimum) {
                    throw UsageError(name + ": " + QuotedText(text) + " must be at least " + std::to_string(minimum));
                }
                target = value;
            },
            help)
        ->type_name("N")
        ->default_str(std::to_string(target));
}

// Each occurrence takes exactly one value, so a positional that follows is not swallowed as
// another; TakeAll then gathers the occurrences in target.
CLI::Option* AddRepeatable(CLI::App& command, const std::string& name, std::vector<std::string>& target,
                           const std::string& typeName, const std::string& help) {
    return command.add_option(name, target, help + " (repeatable)")
        ->type_size(1)
        ->allow_extra_args(false)
        ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll)
        ->type_name(typeName);
}

CLI::Option* AddFile(CLI::App& command, const std::string& name, std::string& target, const std::string& help) {
    // A validator answers with the error message; an empty answer accepts the value.
    const CLI::Validator notEmpty(
        [](const std::string& text) { return text.empty() ? std::string("an empty file name") : std::string(); },
        "");
    return command.add_option(name, target, help)
        ->multi_option_policy(CLI::MultiOptionPolicy::Throw)
        ->check(notEmpty)
        ->type_name("FILE");
}

// The match is exact, case included. The list is copied into the callback, so the caller's vector
// may go away before the parse.
CLI::Option* AddChoice(CLI::App& command, const std::string& name, std::string& target, const std::vector<std::string>& choices,
                       const std::string& help) {
    return command
        .add_option_function<std::string>(
            name,
            [&target, name, choices](const std::string& text) {
                if (std::find(choices.begin(), choices.end(), text) == choices.end()) {
                    throw UsageError(name + ": '" + PrintableText(text) + "' is none of " + Join(choices, ", "));
                }
                target = text;
            },
            help)
        ->multi_option_policy(CLI::MultiOptionPolicy::Throw)
        ->type_name(Join(choices, "|"))
        ->default_str(target);
}

CLI::Option* AddText(CLI::App& command, const std::string& name, std::string& target, const std::string& typeName,
                     const std::string& help) {
    const CLI::Validator notEmpty([](const std::string& text) { return text.empty() ? std::string("an empty value") : std::string(); }, "");
    return command.add_option(name, target, help)
        ->multi_option_policy(CLI::MultiOptionPolicy::Throw)
        ->check(notEmpty)
        ->type_name(typeName);
}

// With Throw a repeated flag is an error instead of being silently merged.
CLI::Option* AddFlag(CLI::App& command, const std::string& name, bool& target, const std::string& help) {
    return command.add_flag(name, target, help)->multi_option_policy(CLI::MultiOptionPolicy::Throw);
}

// Only declares the option: when it is absent target stays as it was, and finding the default file
// is left to the caller.
CLI::Option* AddSignalsOption(CLI::App& command, std::string& target) {
    return AddFile(command, "--signals", target,
                   "the description file of the library's signals (names, units, descriptions); default: <stem>.signals beside the "
                   "library, where there is one");
}

}  // namespace kvo
