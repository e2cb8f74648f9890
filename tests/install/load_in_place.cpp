// load_in_place LIBRARY: loads the library from its own file, starts it and
// prints its model name; exit 1 with the cause on a failed status.
#include <cstdio>
#include <exception>

#include "gsi_library.h"

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fputs("usage: kvo_load_in_place LIBRARY\n", stderr);
        return 2;
    }
    try {
        kvo::GsiLibrary lib(argv[1]);
        int_T status = 0;
        char name[64] = {};
        lib.GSI_Initialize(&status);
        if (status == 0) lib.GSI_GetModelName(name, &status);
        if (status != 0) {
            char message[81] = {};
            lib.GSI_GetException(&status, message);
            std::fprintf(stderr, "kvo_load_in_place: status 1: %s\n", message);
            return 1;
        }
        std::printf("%s\n", name);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "kvo_load_in_place: %s\n", e.what());
        return 1;
    }
    return 0;
}
