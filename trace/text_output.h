// Text for the tools: numbers formatted without the C library's varargs, and
// output gathered into chunks for a sink (gsi-host's checked standard output,
// a test's string).
#ifndef KVO_TRACE_TEXT_OUTPUT_H
#define KVO_TRACE_TEXT_OUTPUT_H

#include <charconv>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace kvo::trace {

using TextSink = std::function<void(std::string_view)>;

// v with the given number of decimals.
inline std::string Fixed(double v, int decimals) {
    char text[64];
    const auto r = std::to_chars(text, text + sizeof text, v, std::chars_format::fixed, decimals);
    return r.ec == std::errc() ? std::string(text, r.ptr) : std::string("?");
}

// v as 0x and 16 hexadecimal digits.
inline std::string Hex64(std::uint64_t v) {
    char digits[16];
    const auto r = std::to_chars(digits, digits + sizeof digits, v, 16);
    const std::string text(digits, r.ptr);
    return "0x" + std::string(16 - text.size(), '0') + text;
}

// text padded with spaces to width: on the left for numbers (right-aligned).
inline std::string PadLeft(const std::string& text, std::size_t width) {
    return text.size() >= width ? text : std::string(width - text.size(), ' ') + text;
}
inline std::string PadRight(const std::string& text, std::size_t width) {
    return text.size() >= width ? text : text + std::string(width - text.size(), ' ');
}

// Gathers lines and hands them to the sink in chunks; Flush hands over the rest.
class TextOutput {
public:
    explicit TextOutput(const TextSink& sink) : sink_(sink) {}

    void Line(std::string_view text) {
        buffer_ += text;
        buffer_ += '\n';
        if (buffer_.size() >= kChunk) Flush();
    }
    void Flush() {
        if (buffer_.empty()) return;
        sink_(buffer_);
        buffer_.clear();
    }

private:
    static constexpr std::size_t kChunk = std::size_t{64} * 1024;
    const TextSink& sink_;
    std::string buffer_;
};

}  // namespace kvo::trace

#endif  // KVO_TRACE_TEXT_OUTPUT_H
