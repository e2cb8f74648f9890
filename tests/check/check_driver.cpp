// A stand-in for gsi-host check where the host is not at hand:
// check_driver LIBRARY [--json] [--quick]; exit 0, 1 for failures, 2 usage.
#include <cstdio>
#include <cstring>
#include <exception>
#include <string>

#include "kvo_check.h"

// Turns the arguments into options and one library path, runs the checks on it and prints the
// report as text or JSON. Flags may stand before or after the path.
int main(int argc, char** argv) {
    kvo::check::CheckOptions options;
    bool json = false;
    std::string library;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--json") == 0) json = true;
        else if (std::strcmp(argv[i], "--quick") == 0) options.quick = true;
        else if (library.empty()) library = argv[i];
        else { std::fputs("usage: check_driver LIBRARY [--json] [--quick]\n", stderr); return 2; }
    }
    // Also catches an empty path argument, which leaves library empty.
    if (library.empty()) { std::fputs("usage: check_driver LIBRARY [--json] [--quick]\n", stderr); return 2; }
    try {
        const kvo::check::Report report = kvo::check::RunChecks(library, options);
        const std::string text = json ? kvo::check::FormatJson(report) : kvo::check::FormatText(report);
        // The text is complete before printing, so an exception from the checks or the formatting
        // leaves standard output empty.
        std::fputs(text.c_str(), stdout);
        return report.Failed() ? 1 : 0;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "check_driver: %s\n", e.what());
        // Shares exit code 1 with failed checks; only the message on standard error tells them
        // apart.
        return 1;
    }
}
