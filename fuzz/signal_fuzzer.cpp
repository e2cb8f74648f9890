// Fuzzes the host's option value parsers: every input is the text of an
// --input SIGNAL value and of the number options (the parsers themselves, and
// options declared through command_options.h, parsed by CLI11). Each text either parses into
// values that keep their promises (finite numbers, a positive number greater
// than zero, a signal finite everywhere with increasing breakpoints) or is
// rejected with a usage error; never a crash, a hang or undefined behaviour.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>

#include "arguments.h"
#include "command_options.h"
#include "input_set_checks.h"

namespace {

constexpr int kInputs = 4;

// Parses a command line as gsi-host does: a command-line error is a usage error.
void ParseOptions(CLI::App& app, std::vector<std::string> args) {
    std::reverse(args.begin(), args.end());  // CLI11 takes the arguments last first
    try {
        app.parse(args);
    } catch (const CLI::ParseError& e) {
        throw kvo::UsageError(std::string("command line: ") + e.what());
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* /*argc*/, char*** /*argv*/) { return 0; }

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using kvo::fuzz::AcceptsOrRejects;
    using kvo::fuzz::InputFail;
    const std::string text(reinterpret_cast<const char*>(data), size);  // NOLINT(cppcoreguidelines-pro-type-reinterpret-cast)

    (void)AcceptsOrRejects([&] { (void)kvo::ParseReal(text, "value"); });
    (void)AcceptsOrRejects([&] {
        if (!std::isfinite(kvo::ParseFiniteReal(text, "value"))) InputFail("ParseFiniteReal: not finite");
    });
    (void)AcceptsOrRejects([&] {
        const double v = kvo::ParsePositiveReal(text, "value");
        if (!std::isfinite(v) || !(v > 0.0)) InputFail("ParsePositiveReal: not a finite number above zero");
    });
    (void)AcceptsOrRejects([&] { (void)kvo::ParseInteger(text, "value"); });

    // As the value of number options declared as the subcommands declare theirs.
    (void)AcceptsOrRejects([&] {
        CLI::App app("options");
        double value = 0.0;
        kvo::AddReal(app, "--finite", value, kvo::NumberRule::kFinite, "a finite number");
        ParseOptions(app, {"--finite", text});
        if (!std::isfinite(value)) InputFail("--finite: not finite");
    });
    (void)AcceptsOrRejects([&] {
        CLI::App app("options");
        double value = 1.0;
        kvo::AddReal(app, "--positive", value, kvo::NumberRule::kPositive, "a number above zero");
        ParseOptions(app, {"--positive", text});
        if (!std::isfinite(value) || !(value > 0.0)) InputFail("--positive: not a finite number above zero");
    });
    (void)AcceptsOrRejects([&] {
        CLI::App app("options");
        long value = 1;
        kvo::AddInteger(app, "--count", value, 1, "a count");
        ParseOptions(app, {"--count", text});
        if (value < 1) InputFail("--count: below its minimum");
    });

    // As a waveform alone, and as a whole --input I=SIGNAL assignment.
    (void)AcceptsOrRejects([&] {
        kvo::InputSet inputs(kInputs);
        inputs.AddSignal("1=" + text);
        kvo::fuzz::CheckInputSet(inputs);
    });
    (void)AcceptsOrRejects([&] {
        kvo::InputSet inputs(kInputs);
        inputs.AddSignal(text);
        kvo::fuzz::CheckInputSet(inputs);
    });
    return 0;
}
