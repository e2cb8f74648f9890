// Reads the arguments of a call sequence from a byte string: missing bytes
// read as zero, so every byte string is an input. Shared by the call player
// (call_player.cpp) and the bridge's differential test (tests/bridge), which
// read their sequences alike.
#ifndef KVO_FUZZ_CALL_READER_H
#define KVO_FUZZ_CALL_READER_H

#include <bit>
#include <cstddef>
#include <cstdint>
#include <limits>

#include "gsi_exports.h"

namespace kvo::fuzz {

// A signalling NaN with a payload no arithmetic produces: an output entry
// still holding it was not written.
inline constexpr std::uint64_t kUnwritten = 0x7FF4DEADBEEF0001ULL;

// The arguments' values, in and out of every range the exports know.
class Reader {
public:
    Reader(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
    [[nodiscard]] bool Done() const { return pos_ >= size_; }
    [[nodiscard]] std::size_t Position() const { return pos_ < size_ ? pos_ : size_; }

    std::uint8_t Byte() { return pos_ < size_ ? data_[pos_++] : 0; }

    // Mostly small values, in and out of every range the exports know;
    // 0x80 brings a raw 32-bit value.
    int_T Int() {
        const std::uint8_t b = Byte();
        if (b != 0x80) return static_cast<std::int8_t>(b);
        std::uint32_t raw = 0;
        for (int k = 0; k < 4; ++k) raw = raw << 8 | Byte();
        return std::bit_cast<int_T>(raw);
    }

    // A value from the table of awkward doubles, or (high bit set) raw bits.
    // The raw bits of the unwritten marker read as the next payload down, so
    // that a value copied through the library is never taken for no write.
    real_T Real() {
        const std::uint8_t b = Byte();
        if ((b & 0x80) != 0) {
            std::uint64_t raw = 0;
            for (int k = 0; k < 8; ++k) raw = raw << 8 | Byte();
            return std::bit_cast<real_T>(raw == kUnwritten ? raw - 1 : raw);
        }
        return kAwkward[b % kAwkwardCount];
    }

private:
    static constexpr std::size_t kAwkwardCount = 28;
    static constexpr real_T kAwkward[kAwkwardCount] = {
        0.0, -0.0, 1.0, -1.0, 0.5, 0.02, 0.005, 0.01, 0.3, 1e-9, 1e-8, 2e-8, 1e-10, 1e11,
        1e37, -1e37, 1e308, -1e308,
        std::numeric_limits<real_T>::max(), std::numeric_limits<real_T>::lowest(),
        std::numeric_limits<real_T>::min(), std::numeric_limits<real_T>::denorm_min(),
        -std::numeric_limits<real_T>::denorm_min(),
        std::numeric_limits<real_T>::infinity(), -std::numeric_limits<real_T>::infinity(),
        std::numeric_limits<real_T>::quiet_NaN(), -std::numeric_limits<real_T>::quiet_NaN(),
        std::numeric_limits<real_T>::signaling_NaN()};

    const std::uint8_t* data_;
    std::size_t size_;
    std::size_t pos_ = 0;
};

}  // namespace kvo::fuzz

#endif  // KVO_FUZZ_CALL_READER_H
