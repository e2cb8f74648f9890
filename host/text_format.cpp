#include "text_format.h"

#include <array>
#include <charconv>
#include <cmath>
#include <cstdio>

namespace kvo {

std::string ExactNumber(double value) {
    std::array<char, 32> buffer{};
    const auto result = std::to_chars(buffer.data(), buffer.data() + buffer.size(), value);
    return std::string(buffer.data(), result.ptr);
}

std::string ShortNumber(double value) {
    if (value == 0.0) return "0";  // also for -0.0
    std::array<char, 32> buffer{};
    std::snprintf(buffer.data(), buffer.size(), "%.10g", value);
    return buffer.data();
}

std::string JsonNumber(double value) { return std::isfinite(value) ? ExactNumber(value) : "null"; }

std::string JsonString(const std::string& text) {
    std::string out = "\"";
    for (const char c : text) {
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\t': out += "\\t"; break;
            case '\r': out += "\\r"; break;
            default:
                if (static_cast<unsigned char>(c) < 0x20) {
                    std::array<char, 8> esc{};
                    std::snprintf(esc.data(), esc.size(), "\\u%04x", static_cast<unsigned>(c));
                    out += esc.data();
                } else {
                    out += c;
                }
        }
    }
    return out + "\"";
}

}  // namespace kvo
