// Call-sequence fuzzer, black-box: every input is played by the call player
// (call_player.h) on a freshly loaded copy of the library named by
// GSI_LIBRARY, so each input starts from a real load. It sees what only a
// load shows (the export table, the library's own start-up of its statics)
// at some hundreds of inputs per second; linked_call_fuzzer.cpp plays the
// same inputs in-process, far faster.
//
// Built with libFuzzer, and without it into the regression driver
// (replay_main.cpp), which replays the corpus on every target.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "call_player.h"
#include "gsi_library.h"

namespace {

std::string& LibraryFile() {
    static std::string file;
    return file;
}

// The library of the input being played. It stays loaded until the next
// input starts, because the fuzzer reads the library's coverage counters
// after each input returns.
std::unique_ptr<kvo::GsiLibrary>& Current() {
    static std::unique_ptr<kvo::GsiLibrary> lib;
    return lib;
}

// A fresh copy of the library. Copying the file can be cut short by the
// fuzzer's own timer signal (EINTR, which std::filesystem::copy_file passes
// on): a load gets three attempts before it counts as a finding.
std::unique_ptr<kvo::GsiLibrary> FreshLoad() {
    for (int attempt = 1;; ++attempt) {
        try {
            return kvo::GsiLibrary::FreshCopy(LibraryFile());
        } catch (const kvo::GsiLoadError& e) {
            if (attempt == 3) {
                (void)std::fputs((std::string("cannot load the library: ") + e.what() + "\n").c_str(), stderr);
                std::abort();
            }
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* /*argc*/, char*** /*argv*/) {
    // Runs once, before any input and before any other thread.
    const char* file = std::getenv("GSI_LIBRARY");  // NOLINT(concurrency-mt-unsafe)
    if (file == nullptr || *file == '\0') {
        (void)std::fputs("set GSI_LIBRARY to the library to fuzz\n", stderr);
        std::exit(2);  // NOLINT(concurrency-mt-unsafe)
    }
    LibraryFile() = file;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto& lib = Current();
    lib.reset();
    lib = FreshLoad();
    kvo::fuzz::PlayCalls(*lib, data, size);
    return 0;
}
