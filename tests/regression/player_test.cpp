// The call player catches a library that breaks a promise: each case plays
// a short input on the linked library with one export replaced by a faulty
// one, and expects the player to stop with the promise it found broken. The
// same inputs on the library itself play through.
#include <cmath>
#include <cstdint>
#include <vector>

#include <gtest/gtest.h>

#include "call_player.h"
#include "gsi_exports.h"
#include "reset_to_load.h"

namespace {

using kvo::fuzz::ExportTable;

ExportTable Linked() { return kvo::LinkedGsiFunctions(); }

// Faulty exports, each the library's own with one fault added.
void WritesBeyondY(real_T t, const real_T* u, const real_T* x, real_T* y, int_T* status) {
    GSI_GetY(t, u, x, y, status);
    y[1] = 0.0;
}
void WrongVersion(char* version, int_T* status) {
    GSI_GetVersionNumber(version, status);
    if (version != nullptr) version[4] = '2';
}
void DtOneUlpOff(real_T t, real_T* dt, int_T* status) {
    GSI_DeltaT(t, dt, status);
    *dt = std::nextafter(*dt, 1.0);
}
void NeverReportsRestart(real_T unused, real_T* value, int_T* status) {
    GSI_GetSensorTrigger(unused, value, status);
    *value = -1.0;
}
void WritesOneParameter(real_T* values, int_T* status) {
    real_T both[2];
    GSI_GetParameters(both, status);
    values[0] = both[0];
}
void KeepsPerturbedInput(real_T t, real_T* u, real_T* x, real_T* matrix, char which, int_T compute, int_T* status) {
    GSI_GetPartials(t, u, x, matrix, which, compute, status);
    u[0] += 1e-9;
}

struct Case {
    const char* name;  // cppcheck-suppress unusedStructMember ; the test names, read by the name generator
    void (*corrupt)(ExportTable&);
    std::vector<std::uint8_t> input;  // export bytes and arguments, as call_player.h reads them
    const char* broken;               // what the player reports
};

// Export bytes: 0 GetVersionNumber, 2 Initialize, 14 GetParameters, 19 GetY,
// 22 DeltaT, 23 GetSensorTrigger, 27 GetPartials; 131 (128 + 3, 19 modulo 28) is GetY
// with x and y one array.
const Case kCases[] = {
    {"WriteBeyondTheOutputs", [](ExportTable& t) { t.GSI_GetY = WritesBeyondY; },
     {2, 19, 0, 0, 0, 0, 0, 2}, "GSI_GetY: wrote beyond the buffer"},
    {"WrongText", [](ExportTable& t) { t.GSI_GetVersionNumber = WrongVersion; }, {0, 0},
     "GSI_GetVersionNumber: text is not \"02.01\""},
    {"WrongTimeStep", [](ExportTable& t) { t.GSI_DeltaT = DtOneUlpOff; }, {2, 22, 0},
     "GSI_DeltaT: dt is not the next hit time minus t"},
    {"RestartNotReported", [](ExportTable& t) { t.GSI_GetSensorTrigger = NeverReportsRestart; },
     {2, 131, 0, 0, 0, 0, 0, 2, 23, 0}, "GSI_GetSensorTrigger: pending restart not reported"},
    {"ArrayWrittenInPart", [](ExportTable& t) { t.GSI_GetParameters = WritesOneParameter; }, {14},
     "GSI_GetParameters: entry 1 not written"},
    {"InputNotGivenBack", [](ExportTable& t) { t.GSI_GetPartials = KeepsPerturbedInput; },
     {2, 27, 0, 0, 0, 0, 0, 2, 'A', 1}, "GSI_GetPartials: u not given back as it was"},
};

void Play(const ExportTable& table, const std::vector<std::uint8_t>& input) {
    kvo::ResetToLoad();
    kvo::fuzz::PlayCalls(table, input.data(), input.size());
    kvo::ResetToLoad();
}

class PlayerCatches : public ::testing::TestWithParam<Case> {};

TEST_P(PlayerCatches, TheFault) {
    const Case& c = GetParam();
    ExportTable faulty = Linked();
    c.corrupt(faulty);
    EXPECT_DEATH(Play(faulty, c.input), c.broken);
}

TEST_P(PlayerCatches, NothingOnTheLibraryItself) { Play(Linked(), GetParam().input); }

INSTANTIATE_TEST_SUITE_P(Mutants, PlayerCatches, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case>& param) { return param.param.name; });

}  // namespace
