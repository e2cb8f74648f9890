// Runs N iterations of one of the benchmarks' host loops, for counting
// instructions: the difference between two runs with different N is the cost
// of the iterations alone, free of loading and start-up.
//
//   kvo_point_driver limit <limit library> <N>     integration points of the limit
//   kvo_point_driver point <GSI library> <N>       integration points
//   kvo_point_driver twenty <GSI library> <N>      20 evaluations made directly
//   kvo_point_driver partials <GSI library> <N>    linearisations
//   kvo_point_driver heap <GSI library> <N>        a linearisation's heap traffic alone
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>

#include "host_loop.h"

namespace kvo {
namespace {

enum class Loop { kLimit, kPoint, kTwenty, kPartials, kHeap };

bool ParseLoop(const char* name, Loop& loop) {
    const struct {
        const char* name;
        Loop loop;
    } kLoops[] = {{"limit", Loop::kLimit}, {"point", Loop::kPoint}, {"twenty", Loop::kTwenty},
                  {"partials", Loop::kPartials}, {"heap", Loop::kHeap}};
    for (const auto& l : kLoops) {
        if (std::strcmp(name, l.name) == 0) {
            loop = l.loop;
            return true;
        }
    }
    return false;
}

int Run(Loop loop, const char* library, long long iterations) {
    HostPoint p;
    if (loop == Loop::kLimit) {
        const LimitLibrary limit(library);
        for (long long n = 0; n < iterations; ++n) LimitPoint(limit.KvoLimitPoint, p);
    } else if (loop == Loop::kHeap) {
        for (long long n = 0; n < iterations; ++n) LinearisationHeapTraffic();
    } else {
        const GsiLibrary lib(library);
        int_T status = -1;
        lib.GSI_Initialize(&status);
        Matrices m{};
        if (loop == Loop::kPoint) {
            for (long long n = 0; n < iterations; ++n) GsiPoint(lib, p);
        } else if (loop == Loop::kTwenty) {
            for (long long n = 0; n < iterations; ++n) GsiTwentyEvaluations(lib, p);
        } else {
            for (long long n = 0; n < iterations; ++n) GsiLinearisation(lib, p, m);
        }
    }
    std::printf("%.17g %.17g\n", p.y[0], p.x[0]);
    return 0;
}

}  // namespace
}  // namespace kvo

int main(int argc, char** argv) {
    using namespace kvo;
    Loop loop{};
    char* end = nullptr;
    const long long iterations = argc == 4 ? std::strtoll(argv[3], &end, 10) : -1;
    if (argc != 4 || !ParseLoop(argv[1], loop) || *end != '\0' || iterations < 0) {
        std::fprintf(stderr, "usage: %s limit|point|twenty|partials|heap <library> <iterations>\n", argv[0]);
        return 2;
    }
    try {
        return Run(loop, argv[2], iterations);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s\n", e.what());
        return 1;
    }
}
