// Call-sequence fuzzer, in-process: the library's objects are linked into
// the fuzzer, and every static is put back as it is at load before each
// input (ResetToLoad), so one process plays millions of inputs with flat
// memory. It reads the same inputs and checks the same promises as the
// black-box target (call_sequence_fuzzer.cpp), through the same player.
#include <cstdint>

#include "call_player.h"
#include "reset_to_load.h"

extern "C" int LLVMFuzzerInitialize(int* /*argc*/, char*** /*argv*/) { return 0; }

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const kvo::fuzz::ExportTable kExports = kvo::LinkedGsiFunctions();
    kvo::ResetToLoad();
    kvo::fuzz::PlayCalls(kExports, data, size);
    // Gives back the Jacobian blocks the input left held, so that every input
    // releases what it obtained and the leak checks stay exact.
    kvo::ResetToLoad();
    return 0;
}
