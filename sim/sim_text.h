// The number and label texts of a run's messages, shared by gsi-host and the
// FMU wrapper so that both name times and signals alike.
#ifndef KVO_SIM_SIM_TEXT_H
#define KVO_SIM_SIM_TEXT_H

#include <array>
#include <charconv>
#include <string>

#include "number_text.h"  // ExactNumber: the shortest text that reads back as exactly the same double

namespace kvo {

// "u0", "x1", "y2": the library reports no signal names.
inline std::string SignalLabel(char kind, int index) {
    std::array<char, 16> buffer{};
    buffer[0] = kind;
    const auto result = std::to_chars(buffer.data() + 1, buffer.data() + buffer.size(), index);
    return std::string(buffer.data(), result.ptr);
}

}  // namespace kvo

#endif  // KVO_SIM_SIM_TEXT_H
