// What every parsed set of host input signals promises, whatever the text it
// was parsed from: shared by the fuzz targets of the signal parser and the
// input-table reader. A broken promise prints what broke and aborts.
#ifndef KVO_FUZZ_INPUT_SET_CHECKS_H
#define KVO_FUZZ_INPUT_SET_CHECKS_H

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>
#include <vector>

#include "host_error.h"
#include "input_signals.h"

namespace kvo::fuzz {

[[noreturn]] inline void InputFail(const std::string& what) {
    (void)std::fputs(("input signals: " + what + "\n").c_str(), stderr);
    std::abort();
}

// Runs parse; a usage error (a clean rejection, with a message) is fine, any
// other exception is a finding. Returns whether parse succeeded.
template <class Parse>
bool AcceptsOrRejects(Parse parse) {
    try {
        parse();
        return true;
    } catch (const HostError& e) {
        if (e.code() != ExitCode::kUsage) InputFail(std::string("not a usage error: ") + e.what());
        if (std::string(e.what()).empty()) InputFail("a rejection without a message");
        return false;
    } catch (const std::exception& e) {
        InputFail(std::string("escaped as ") + e.what());
    }
}

// The breakpoints are finite, strictly increasing, and at every breakpoint,
// between two of them and beyond the ends every input is finite, on both
// sides of a jump.
inline void CheckInputSet(const InputSet& inputs) {
    const std::vector<double> breaks = inputs.Breakpoints();
    for (std::size_t k = 0; k < breaks.size(); ++k) {
        if (!std::isfinite(breaks[k])) InputFail("breakpoint not finite");
        if (k > 0 && !(breaks[k] > breaks[k - 1])) InputFail("breakpoints not strictly increasing");
    }
    std::vector<double> times = {0.0, -1.0, 1.0, 1e300};
    for (std::size_t k = 0; k < breaks.size(); ++k) {
        times.push_back(breaks[k]);
        if (k > 0) times.push_back(breaks[k - 1] / 2.0 + breaks[k] / 2.0);  // halves first: no overflow
    }
    if (!breaks.empty()) {
        times.push_back(breaks.front() - 1.0);
        times.push_back(breaks.back() + 1.0);
    }
    std::vector<double> u(static_cast<std::size_t>(inputs.count()));
    for (const double t : times) {
        for (const bool leftLimit : {false, true}) {
            inputs.Values(t, leftLimit, u.data());
            for (std::size_t i = 0; i < u.size(); ++i) {
                if (!std::isfinite(u[i])) {
                    InputFail("input " + std::to_string(i) + " is " + std::to_string(u[i]) + " at t = " +
                              std::to_string(t));
                }
            }
        }
    }
}

}  // namespace kvo::fuzz

#endif  // KVO_FUZZ_INPUT_SET_CHECKS_H
