// Calls the exports through declarations of the same stack size as the
// natural ones but other argument types, as hosts may declare them, and
// compares every result with the same calls made through the natural
// declarations on a second, equally fresh load. Only i386 passes all
// arguments in 32-bit stack slots, so only there do these declarations meet.
#include <array>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include <gtest/gtest.h>

#include "gsi_library.h"

namespace kvo {
namespace {

static_assert(sizeof(void*) == 4, "the slot layout tested here is that of i386");

using Word = std::uint32_t;
// 8 ignored bytes, as one double or as two 32-bit words.
using TriggerAsDouble = void(GSI_CALL*)(double, real_T*, int_T*);
using TriggerAsWords = void(GSI_CALL*)(Word, Word, real_T*, int_T*);
using ActionAsDouble = void(GSI_CALL*)(double, int_T*, int_T*);
using ActionAsWords = void(GSI_CALL*)(Word, Word, int_T*, int_T*);
// One ignored 32-bit slot, as a pointer or as an integer.
using SlotAsPointer = void(GSI_CALL*)(const void*, int_T*);
using SlotAsInteger = void(GSI_CALL*)(Word, int_T*);
using SensorActionAsPointer = void(GSI_CALL*)(int_T*, const char*, const void*, int_T*);
using SensorActionAsInteger = void(GSI_CALL*)(int_T*, const char*, Word, int_T*);
// The char selector in a full 32-bit slot.
using PartialsWithWideSelector = void(GSI_CALL*)(real_T, real_T*, real_T*, real_T*, Word, int_T, int_T*);
// real_T by value as its two 32-bit halves, low word first.
using OutputsWithSplitTime = void(GSI_CALL*)(Word, Word, const real_T*, const real_T*, real_T*, int_T*);
using DeltaTWithSplitTime = void(GSI_CALL*)(Word, Word, real_T*, int_T*);

// Garbage for the slots the library must not read.
constexpr Word kGarbage = 0xDEADBEEFu;
const void* const kGarbagePointer = reinterpret_cast<const void*>(std::uintptr_t{0xDEADBEE0u});

std::array<Word, 2> Halves(real_T v) {
    std::array<Word, 2> words;
    std::memcpy(words.data(), &v, sizeof v);
    return words;
}

std::uint64_t Bits(real_T v) {
    std::uint64_t bits;
    std::memcpy(&bits, &v, sizeof v);
    return bits;
}

template <class Fn>
Fn Resolve(const GsiLibrary& lib, const char* name) {
    void* const symbol = lib.FindSymbol(name);
    EXPECT_NE(symbol, nullptr) << name;
    return reinterpret_cast<Fn>(symbol);
}

std::unique_ptr<GsiLibrary> StartedCopy() {
    auto lib = GsiLibrary::FreshCopy(std::getenv("GSI_LIBRARY"));
    int_T status = -1;
    lib->GSI_Initialize(&status);
    EXPECT_EQ(status, 0);
    return lib;
}

// Raises a pending restart: with x and y the same array, the outputs step
// overwrites the host's state, which then disagrees with the model's.
void RaiseRestart(GsiLibrary& lib) {
    const real_T u[4] = {0.1, 0.2, 0.3, 0.4};
    real_T xy[1] = {1.0};
    int_T status = -1;
    lib.GSI_GetY(0.0, u, xy, xy, &status);
}

class Abi : public ::testing::Test {
protected:
    std::unique_ptr<GsiLibrary> natural = StartedCopy();
    std::unique_ptr<GsiLibrary> other = StartedCopy();
};

// What the restart signalling reports through one pair of trigger and action
// calls: before, while and after a pending restart, values and status.
template <class Trigger, class Action>
std::vector<double> RestartSignals(GsiLibrary& lib, Trigger trigger, Action action) {
    std::vector<double> seen;
    const auto probe = [&] {
        real_T value = 99.0;
        int_T status = 7, acted = 7;
        trigger(&value, &status);
        seen.insert(seen.end(), {value, double(status)});
        status = 7;
        action(&acted, &status);
        seen.insert(seen.end(), {double(acted), double(status)});
    };
    probe();
    RaiseRestart(lib);
    real_T value = 99.0;
    int_T status = 7;
    trigger(&value, &status);
    seen.insert(seen.end(), {value, double(status)});
    probe();  // the action acknowledges the restart, so the trigger is back
    probe();
    return seen;
}

TEST_F(Abi, EightIgnoredBytesAsOneDoubleOrTwoWords) {
    GsiLibrary& n = *natural;
    const auto expected = RestartSignals(
        n, [&](real_T* v, int_T* s) { n.GSI_GetSensorTrigger(0.0, v, s); },
        [&](int_T* a, int_T* s) { n.GSI_GetUserAction(0.0, a, s); });
    // Both branches of the signalling are in the reference.
    ASSERT_EQ(expected.size(), 14u);
    EXPECT_EQ(expected[0], -1.0);
    EXPECT_EQ(expected[4], 1.0);
    EXPECT_EQ(expected[8], 1.0);

    {
        SCOPED_TRACE("one double");
        GsiLibrary& lib = *other;
        const auto trigger = Resolve<TriggerAsDouble>(lib, "GSI_GetSensorTrigger");
        const auto action = Resolve<ActionAsDouble>(lib, "GSI_GetUserAction");
        const double junk = -1.5e300;
        EXPECT_EQ(RestartSignals(
                      lib, [&](real_T* v, int_T* s) { trigger(junk, v, s); },
                      [&](int_T* a, int_T* s) { action(junk, a, s); }),
                  expected);
    }
    {
        SCOPED_TRACE("two words");
        auto lib = StartedCopy();
        const auto trigger = Resolve<TriggerAsWords>(*lib, "GSI_GetSensorTrigger");
        const auto action = Resolve<ActionAsWords>(*lib, "GSI_GetUserAction");
        EXPECT_EQ(RestartSignals(
                      *lib, [&](real_T* v, int_T* s) { trigger(kGarbage, ~kGarbage, v, s); },
                      [&](int_T* a, int_T* s) { action(kGarbage, ~kGarbage, a, s); }),
                  expected);
    }
}

TEST_F(Abi, IgnoredSlotAsPointerOrInteger) {
    struct Case {
        const char* name;
        decltype(&::GSI_PutXdot) GsiLibrary::*declared;
        int_T status;
    };
    for (const Case& c : {Case{"GSI_PutXdot", &GsiLibrary::GSI_PutXdot, 0},
                          Case{"GSI_GetErrorTol", &GsiLibrary::GSI_GetErrorTol, 1}}) {
        SCOPED_TRACE(c.name);
        int_T viaNatural = 7, viaPointer = 7, viaInteger = 7;
        ((*natural).*c.declared)(0, &viaNatural);
        Resolve<SlotAsPointer>(*other, c.name)(kGarbagePointer, &viaPointer);
        Resolve<SlotAsInteger>(*other, c.name)(kGarbage, &viaInteger);
        EXPECT_EQ(viaNatural, c.status);
        EXPECT_EQ(viaPointer, viaNatural);
        EXPECT_EQ(viaInteger, viaNatural);
    }

    const auto asPointer = Resolve<SensorActionAsPointer>(*other, "GSI_GetSensorAction");
    const auto asInteger = Resolve<SensorActionAsInteger>(*other, "GSI_GetSensorAction");
    for (const char* name : {"restart", "stop", ""}) {
        SCOPED_TRACE(name);
        int_T flag[3] = {7, 7, 7}, status[3] = {7, 7, 7};
        natural->GSI_GetSensorAction(&flag[0], name, 0, &status[0]);
        asPointer(&flag[1], name, kGarbagePointer, &status[1]);
        asInteger(&flag[2], name, kGarbage, &status[2]);
        EXPECT_EQ(flag[0], std::strcmp(name, "restart") == 0 ? 1 : 0);
        EXPECT_EQ(status[0], 0);
        for (int k = 1; k < 3; ++k) {
            EXPECT_EQ(flag[k], flag[0]);
            EXPECT_EQ(status[k], status[0]);
        }
    }
}

// The four Jacobian blocks and the status of each call, B computed first and
// the others handed out after it, with a sentinel wherever nothing was written.
template <class Partials>
std::vector<std::uint64_t> Linearisation(Partials partials) {
    real_T u[4] = {0.5, -1.25, 2.0, 0.75};
    real_T x[1] = {0.125};
    std::vector<std::uint64_t> seen;
    const char order[] = {'B', 'A', 'C', 'D'};
    for (int k = 0; k < 4; ++k) {
        std::array<real_T, 4> matrix;
        matrix.fill(-777.0);
        int_T status = 7;
        partials(0.25, u, x, matrix.data(), order[k], k == 0 ? 1 : 0, &status);
        for (real_T v : matrix) seen.push_back(Bits(v));
        seen.push_back(static_cast<std::uint64_t>(status));
    }
    for (real_T v : u) seen.push_back(Bits(v));
    seen.push_back(Bits(x[0]));
    return seen;
}

TEST_F(Abi, PartialsSelectorReadFromTheLowByteOfItsSlotOnly) {
    GsiLibrary& n = *natural;
    const auto expected = Linearisation([&](real_T t, real_T* u, real_T* x, real_T* m, char which, int_T compute,
                                            int_T* status) { n.GSI_GetPartials(t, u, x, m, which, compute, status); });
    // Every block was handed out: B has 4 entries, A 1 after it.
    EXPECT_NE(expected[3], Bits(-777.0));
    EXPECT_NE(expected[5], Bits(-777.0));

    const auto wide = Resolve<PartialsWithWideSelector>(*other, "GSI_GetPartials");
    const auto actual = Linearisation([&](real_T t, real_T* u, real_T* x, real_T* m, char which, int_T compute,
                                          int_T* status) {
        wide(t, u, x, m, 0xABCDEF00u | static_cast<unsigned char>(which), compute, status);
    });
    EXPECT_EQ(actual, expected);
}

TEST_F(Abi, RealByValueAsTwoWords) {
    const real_T t = 0.0123456789;  // both halves nonzero
    const auto [lo, hi] = Halves(t);
    ASSERT_NE(lo, 0u);
    const real_T u[4] = {0.5, -1.25, 2.0, 0.75};
    const real_T x[1] = {0.125};

    struct Seen {
        real_T y, modelTime, dt;
        int_T status[3];
    };
    Seen viaNatural{}, viaWords{};
    natural->GSI_GetY(t, u, x, &viaNatural.y, &viaNatural.status[0]);
    natural->GSI_GetDiscX(&viaNatural.modelTime, &viaNatural.status[1]);
    natural->GSI_DeltaT(t, &viaNatural.dt, &viaNatural.status[2]);

    Resolve<OutputsWithSplitTime>(*other, "GSI_GetY")(lo, hi, u, x, &viaWords.y, &viaWords.status[0]);
    other->GSI_GetDiscX(&viaWords.modelTime, &viaWords.status[1]);
    Resolve<DeltaTWithSplitTime>(*other, "GSI_DeltaT")(lo, hi, &viaWords.dt, &viaWords.status[2]);

    EXPECT_EQ(Bits(viaNatural.modelTime), Bits(t));
    EXPECT_EQ(Bits(viaWords.modelTime), Bits(viaNatural.modelTime));
    EXPECT_EQ(Bits(viaWords.y), Bits(viaNatural.y));
    EXPECT_EQ(Bits(viaWords.dt), Bits(viaNatural.dt));
    for (int k = 0; k < 3; ++k) EXPECT_EQ(viaWords.status[k], viaNatural.status[k]) << k;
}

}  // namespace
}  // namespace kvo
