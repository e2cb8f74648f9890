/*
 * Walks text one UTF-8 sequence at a time, either to escape it for XML or to judge it. Both walks
 * rely on Utf8Length and IsControl, so IsCleanText is true exactly when XmlAttribute would replace
 * nothing.
 */
#include "xml_text.h"

#include <charconv>

namespace kvo::fmu {
namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// Length of the valid UTF-8 sequence at text[at], 0 if none starts there.
std::size_t Utf8Length(std::string_view text, std::size_t at) {
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    const unsigned char lead = byte(at);
    std::size_t length = 0;
    unsigned minimum = 0;
    if (lead < 0x80) return 1;
    if (lead >= 0xC2 && lead <= 0xDF) { length = 2; minimum = 0x80; }
    else if (lead >= 0xE0 && lead <= 0xEF) { length = 3; minimum = 0x800; }
    else if (lead >= 0xF0 && lead <= 0xF4) { length = 4; minimum = 0x10000; }
    else return 0;
    if (at + length > text.size()) return 0;
    // The mask keeps the payload bits of the lead byte. For C3 A9 it is 0x1F, giving 3, and the
    // next byte makes it (3 << 6) | 0x29 = 0xE9.
    unsigned code = lead & (0x7F >> length);
    for (std::size_t i = 1; i < length; ++i) {
        if ((byte(at + i) & 0xC0) != 0x80) return 0;
        code = (code << 6) | (byte(at + i) & 0x3F);
    }
    // Rejects overlong forms such as E0 80 80, which decodes to 0, below the minimum 0x800, as
    // well as surrogates.
    if (code < minimum || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return 0;
    return length;
}

bool IsControl(unsigned char c) { return c < 0x20 || c == 0x7F; }

}  // namespace

std::string XmlAttribute(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t at = 0; at < text.size();) {
        const std::size_t length = Utf8Length(text, at);
        if (length == 0 || (length == 1 && IsControl(static_cast<unsigned char>(text[at])))) {
            out += kReplacement;
            // Only one byte is skipped, so reading resumes at the next possible lead byte. A
            // cut-off E2 82 at the end yields two replacement characters.
            ++at;
            continue;
        }
        if (length == 1) {
            switch (text[at]) {
                case '&': out += "&amp;"; break;
                case '<': out += "&lt;"; break;
                case '>': out += "&gt;"; break;
                case '"': out += "&quot;"; break;
                default: out += text[at];
            }
        } else {
            out.append(text.substr(at, length));
        }
        at += length;
    }
    return out;
}

std::string ExactReal(double value) {
    char buffer[64];
    // to_chars ignores the locale and writes no terminating zero, so the string ends at
    // result.ptr.
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
    return {buffer, result.ptr};
}

bool IsCleanText(std::string_view text) {
    for (std::size_t at = 0; at < text.size();) {
        const std::size_t length = Utf8Length(text, at);
        if (length == 0 || (length == 1 && IsControl(static_cast<unsigned char>(text[at])))) return false;
        at += length;
    }
    return true;
}

}  // namespace kvo::fmu
