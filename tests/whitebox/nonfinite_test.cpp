// The non-finite constants' bit patterns, and the four predicates.
#include <array>
#include <cstring>
#include <limits>

#include "static_state.h"

namespace kvo {
namespace {

// Checks the stored special values and the predicates that read them at two moments: right after
// InitNonFinites, and after the start. The first two tests overwrite the slots, refill them for a
// real_T size of 8 or 4, and compare bit patterns. The last runs after the start has put plus and
// minus 1e37 in the double infinity slots, so IsInf then answers for 1e37 and no longer for a true
// infinity, while the single-precision slot keeps its pattern.
constexpr real_T kInf = std::numeric_limits<real_T>::infinity();
constexpr real32_T kInfF = std::numeric_limits<real32_T>::infinity();

template <typename T>
std::array<unsigned char, sizeof(T)> Bytes(const T& value) {
    // Copied in memory order, so the lists compared with it depend on the machine's byte order.
    std::array<unsigned char, sizeof(T)> bytes;
    std::memcpy(bytes.data(), &value, sizeof(T));
    return bytes;
}

void Garble() {
    // An ordinary number in each slot, so a pattern found later must have been written by
    // InitNonFinites.
    InfValue = MinusInfValue = NaNValue = 3.25;
    InfValueF = MinusInfValueF = NaNValueF = 3.25f;
}

TEST_F(AtLoad, DoublePatternsForRealSize8) {
    Garble();
    InitNonFinites(8);
    EXPECT_EQ(Bits(InfValue), 0x7FF0000000000000u);
    EXPECT_EQ(Bits(MinusInfValue), 0xFFF0000000000000u);
    // Compared as bits because a NaN is unequal even to itself.
    EXPECT_EQ(Bits(NaNValue), 0x7FFFFFFFFFFFFFFFu);
    EXPECT_EQ(Bits(InfValueF), 0x7F800000u);
    EXPECT_EQ(Bits(MinusInfValueF), 0xFF800000u);
    EXPECT_EQ(Bits(NaNValueF), 0x7FFFFFFFu);
    if constexpr (std::endian::native == std::endian::little) {
        using B8 = std::array<unsigned char, 8>;
        using B4 = std::array<unsigned char, 4>;
        // The extra parentheses keep the commas inside the braces from splitting the macro's
        // arguments.
        EXPECT_EQ(Bytes(InfValue), (B8{0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0xF0, 0x7F}));
        EXPECT_EQ(Bytes(MinusInfValue), (B8{0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0xF0, 0xFF}));
        EXPECT_EQ(Bytes(NaNValue), (B8{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x7F}));
        EXPECT_EQ(Bytes(InfValueF), (B4{0x00, 0x00, 0x80, 0x7F}));
    }
    // The true infinities, before the start replaces them.
    EXPECT_EQ(IsInf(kInf), 1);
    EXPECT_EQ(IsInf(-kInf), 1);
    EXPECT_EQ(IsInf(1e37), 0);
    EXPECT_EQ(IsInf(NaNValue), 0);
}

// real_T as single precision: the double slots take the single patterns in
// their first four bytes, and the rest of each slot is cleared.
TEST_F(AtLoad, SinglePatternsForRealSize4) {
    // As a double, 3.25 is 0x400A000000000000; on a little-endian machine its second word is
    // nonzero, so the zero expected there shows real clearing.
    Garble();
    InitNonFinites(4);
    struct Case {
        const char* label;
        const real_T* slot;
        std::uint32_t pattern;
    };
    const Case kCases[] = {{"inf", &InfValue, 0x7F800000u},
                           {"-inf", &MinusInfValue, 0xFF800000u},
                           {"nan", &NaNValue, 0x7FFFFFFFu}};
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.label);
        std::uint32_t words[2];
        std::memcpy(words, c.slot, sizeof words);
        EXPECT_EQ(words[0], c.pattern);
        EXPECT_EQ(words[1], 0u);
    }
    EXPECT_EQ(Bits(InfValueF), 0x7F800000u);
    EXPECT_EQ(Bits(MinusInfValueF), 0xFF800000u);
    EXPECT_EQ(Bits(NaNValueF), 0x7FFFFFFFu);
}

TEST_F(StartedRun, PredicatesAfterTheStart) {
    EXPECT_EQ(InfValue, 1e37);
    EXPECT_EQ(MinusInfValue, -1e37);
    EXPECT_EQ(Bits(NaNValue), 0x7FFFFFFFFFFFFFFFu);
    EXPECT_EQ(Bits(InfValueF), 0x7F800000u);

    struct DoubleCase {
        real_T value;
        boolean_T isInf;
        boolean_T isNaN;
    };
    // The infinities match neither predicate here: IsInf now goes by 1e37, and they are not NaN.
    const DoubleCase kDoubles[] = {
        {1e37, 1, 0},  {-1e37, 1, 0},         {kInf, 0, 0}, {-kInf, 0, 0},
        {0.0, 0, 0},   {NaNValue, 0, 1},      {-NaNValue, 0, 1},
        {std::numeric_limits<real_T>::quiet_NaN(), 0, 1},
    };
    for (const auto& c : kDoubles) {
        SCOPED_TRACE(c.value);
        EXPECT_EQ(IsInf(c.value), c.isInf);
        EXPECT_EQ(IsNaN(c.value), c.isNaN);
    }

    struct SingleCase {
        real32_T value;
        boolean_T isInf;
        boolean_T isNaN;
    };
    // 1e37f is an ordinary finite value here, because the start leaves the single-precision
    // infinity as it was.
    const SingleCase kSingles[] = {
        {kInfF, 1, 0}, {-kInfF, 1, 0}, {1e37f, 0, 0}, {InfValueF, 1, 0}, {NaNValueF, 0, 1}, {0.0f, 0, 0},
    };
    for (const auto& c : kSingles) {
        SCOPED_TRACE(c.value);
        EXPECT_EQ(IsInfF(c.value), c.isInf);
        EXPECT_EQ(IsNaNF(c.value), c.isNaN);
    }
}

}  // namespace
}  // namespace kvo
