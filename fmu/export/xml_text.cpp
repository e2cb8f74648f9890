#include "xml_text.h"

#include <charconv>
#include <utility>

namespace kvo::fmu {
namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// Length of the valid UTF-8 sequence at text[at], 0 if none starts there;
// the character's code in code.
std::size_t Utf8Length(std::string_view text, std::size_t at, unsigned& code) {
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    const unsigned char lead = byte(at);
    std::size_t length = 0;
    unsigned minimum = 0;
    code = lead;
    if (lead < 0x80) return 1;
    if (lead >= 0xC2 && lead <= 0xDF) { length = 2; minimum = 0x80; }
    else if (lead >= 0xE0 && lead <= 0xEF) { length = 3; minimum = 0x800; }
    else if (lead >= 0xF0 && lead <= 0xF4) { length = 4; minimum = 0x10000; }
    else return 0;
    if (at + length > text.size()) return 0;
    code = lead & (0x7F >> length);
    for (std::size_t i = 1; i < length; ++i) {
        if ((byte(at + i) & 0xC0) != 0x80) return 0;
        code = (code << 6) | (byte(at + i) & 0x3F);
    }
    if (code < minimum || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return 0;
    return length;
}

// A character a text of the FMU may carry: what XML 1.0 allows in a
// document (no C0 controls, no U+FFFE or U+FFFF), and neither the C1
// controls nor the noncharacters (U+FDD0 to U+FDEF, the last two of every
// plane), which XML discourages and importers' parsers refuse.
bool IsTextCharacter(unsigned code) {
    if (code < 0x20 || (code >= 0x7F && code <= 0x9F)) return false;
    if (code >= 0xFDD0 && code <= 0xFDEF) return false;
    return (code & 0xFFFE) != 0xFFFE;
}

// The character at text[at]: its length in bytes (1 for a byte that starts
// no UTF-8 sequence), and whether a text of the FMU may carry it.
std::pair<std::size_t, bool> At(std::string_view text, std::size_t at) {
    unsigned code = 0;
    const std::size_t length = Utf8Length(text, at, code);
    if (length == 0) return {1, false};
    return {length, IsTextCharacter(code)};
}

}  // namespace

std::string XmlAttribute(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t at = 0; at < text.size();) {
        const auto [length, clean] = At(text, at);
        if (!clean) {
            // One replacement for a forbidden character, one for each byte that is no UTF-8.
            out += kReplacement;
            at += length;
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
        const auto [length, clean] = At(text, at);
        if (!clean) return false;
        at += length;
    }
    return true;
}

}  // namespace kvo::fmu
