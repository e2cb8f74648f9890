// Runs N integration points of the limit or of a GSI library, for counting
// instructions: the difference between two runs with different N is the cost
// of the points alone, free of loading and start-up.
//
//   kvo_point_driver limit <limit library> <N>
//   kvo_point_driver gsi <GSI library> <N>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>

#include "host_loop.h"

int main(int argc, char** argv) {
    using namespace kvo;
    if (argc != 4) {
        std::fprintf(stderr, "usage: %s limit|gsi <library> <points>\n", argv[0]);
        return 2;
    }
    const std::string kind = argv[1];
    char* end = nullptr;
    const long long points = std::strtoll(argv[3], &end, 10);
    if (*end != '\0' || points < 0 || (kind != "limit" && kind != "gsi")) {
        std::fprintf(stderr, "usage: %s limit|gsi <library> <points>\n", argv[0]);
        return 2;
    }
    try {
        HostPoint p;
        if (kind == "limit") {
            const LimitLibrary limit(argv[2]);
            for (long long n = 0; n < points; ++n) LimitPoint(limit.KvoLimitPoint, p);
        } else {
            const GsiLibrary lib(argv[2]);
            int_T status = -1;
            lib.GSI_Initialize(&status);
            for (long long n = 0; n < points; ++n) GsiPoint(lib, p);
        }
        std::printf("%.17g %.17g\n", p.y[0], p.x[0]);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s\n", e.what());
        return 1;
    }
    return 0;
}
