// Fuzzes the host's option value parsers: every input is the text of an
// --input SIGNAL value and of a number option. Each text either parses into
// values that keep their promises (finite numbers, a positive number greater
// than zero, a signal finite everywhere with increasing breakpoints) or is
// rejected with a usage error; never a crash, a hang or undefined behaviour.
#include <cmath>
#include <cstdint>
#include <string>

#include "arguments.h"
#include "input_set_checks.h"

namespace {

constexpr int kInputs = 4;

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
