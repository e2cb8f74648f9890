// A double as the shortest text that reads back as exactly the same double:
// the one formatter of the host's results, the trace tools, the checker's
// evidence and the bridge's messages. Header-only, free of exceptions.
#ifndef KVO_RUNTIME_NUMBER_TEXT_H
#define KVO_RUNTIME_NUMBER_TEXT_H

#include <charconv>
#include <string>
#include <system_error>

namespace kvo {

inline std::string ExactNumber(double value) {
    char text[32];  // the longest shortest form, -2.2250738585072014e-308, has 24 characters
    const auto [end, error] = std::to_chars(text, text + sizeof text, value);
    return error == std::errc() ? std::string(text, end) : std::string("?");
}

}  // namespace kvo

#endif  // KVO_RUNTIME_NUMBER_TEXT_H
