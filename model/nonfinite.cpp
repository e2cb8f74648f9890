// Infinity and NaN, built from their IEEE-754 bit patterns.
#include <cmath>
#include <cstring>

#include "model.h"

real_T InfValue;
real_T MinusInfValue;
real_T NaNValue;
real32_T InfValueF;
real32_T MinusInfValueF;
real32_T NaNValueF;

namespace {
constexpr uint32_T kSignBitF = 0x80000000u;

// sign (1 bit), exponent (8 bits), fraction (23 bits)
uint32_T SingleWord(uint32_T sign, uint32_T exponent, uint32_T fraction) {
    return (sign << 31) | ((exponent & 0xFFu) << 23) | (fraction & 0x7FFFFFu);
}

real32_T SingleFromWord(uint32_T word) {
    real32_T value = 0.0F;
    std::memcpy(&value, &word, sizeof value);
    return value;
}

uint32_T WordFromSingle(real32_T value) {
    uint32_T word = 0;
    std::memcpy(&word, &value, sizeof word);
    return word;
}

// A double stored as two 32-bit words: the word with sign, exponent and the
// upper 20 fraction bits comes second in memory on a little-endian machine.
real_T DoubleFromWords(uint32_T high, uint32_T low, bool littleEndian) {
    const uint32_T words[2] = {littleEndian ? low : high, littleEndian ? high : low};
    real_T value = 0.0;
    static_assert(sizeof words == sizeof value);
    std::memcpy(&value, words, sizeof value);
    return value;
}
}  // namespace

void InitNonFinites(int_T realSize) {
    // Byte order: the first byte of the 16-bit integer 1.
    const uint16_T one = 1;
    unsigned char firstByte = 0;
    std::memcpy(&firstByte, &one, 1);
    const bool littleEndian = firstByte == 1;

    const uint32_T infF = SingleWord(0, 0xFFu, 0);
    InfValueF = SingleFromWord(infF);
    MinusInfValueF = SingleFromWord(WordFromSingle(InfValueF) | kSignBitF);
    NaNValueF = SingleFromWord(WordFromSingle(InfValueF) | 0x7FFFFFu);

    if (realSize == 4) {
        // real_T is single precision: the same three patterns fill the double slots.
        const uint32_T patterns[3] = {WordFromSingle(InfValueF), WordFromSingle(MinusInfValueF),
                                      WordFromSingle(NaNValueF)};
        real_T* const targets[3] = {&InfValue, &MinusInfValue, &NaNValue};
        for (int i = 0; i < 3; ++i) {
            *targets[i] = 0.0;
            std::memcpy(targets[i], &patterns[i], sizeof patterns[i]);
        }
        return;
    }

    // sign 0, 11-bit exponent all ones, 52-bit fraction: upper 20 bits in the high word.
    const uint32_T infHigh = 0x7FFu << 20;
    InfValue = DoubleFromWords(infHigh, 0u, littleEndian);
    MinusInfValue = DoubleFromWords(infHigh | 0x80000000u, 0u, littleEndian);
    NaNValue = DoubleFromWords(infHigh | 0xFFFFFu, 0xFFFFFFFFu, littleEndian);
}

boolean_T IsInf(real_T value) { return (value == InfValue || value == MinusInfValue) ? 1 : 0; }

boolean_T IsInfF(real32_T value) { return (value == InfValueF || value == MinusInfValueF) ? 1 : 0; }

boolean_T IsNaN(real_T value) { return std::isnan(value) ? 1 : 0; }

boolean_T IsNaNF(real32_T value) { return IsNaN(static_cast<real_T>(value)); }
