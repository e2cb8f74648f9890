/*
 * Renders numbers, lists and outside text for messages, and finds the one known name closest to a
 * mistyped word. Quoting shortens the text first and then escapes it, and escaping walks it one
 * UTF-8 sequence at a time, so a byte that starts no valid sequence is shown as hex. The name
 * search scores each candidate by edit distance and gives an empty string when none is near enough
 * or two are equally near. No state is kept between calls, so their order is free.
 */
#include "text_format.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <charconv>

namespace kvo {
namespace {

// Length of the UTF-8 sequence that starts text at i, or 0 if it is not one
// (overlong forms, surrogates and code points beyond U+10FFFF included).
std::size_t Utf8Length(std::string_view text, std::size_t i) {
    // Plain char may be signed; without the cast, bytes from 0x80 up would compare as negative.
    const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
    const unsigned char lead = byte(i);
    std::size_t length = 0;
    unsigned min = 0;
    unsigned code = 0;
    if (lead < 0x80) return 1;
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2, min = 0x80, code = lead & 0x1Fu;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3, min = 0x800, code = lead & 0x0Fu;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4, min = 0x10000, code = lead & 0x07u;
    } else {
        return 0;
    }
    // Must come before the loop, which reads up to length - 1 bytes past the lead.
    if (i + length > text.size()) return 0;
    for (std::size_t k = 1; k < length; ++k) {
        if ((byte(i + k) & 0xC0u) != 0x80u) return 0;
        code = (code << 6u) | (byte(i + k) & 0x3Fu);
    }
    // E0 80 AF decodes to 0x2F, below the 0x800 minimum for three bytes, so it gives 0.
    if (code < min || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return 0;
    return length;
}

}  // namespace

std::string ShortNumber(double value) {
    if (value == 0.0) return "0";  // also for -0.0
    // Ten significant digits hide rounding noise: 0.1 + 0.2 prints as 0.3.
    return fmt::format("{:.10g}", value);
}

std::string Join(const std::vector<std::string>& parts, std::string_view separator) {
    return fmt::format("{}", fmt::join(parts, separator));
}

namespace {
// Edits from a to b: letters changed, added or dropped, neighbours swapped
// (the optimal string alignment distance).
std::size_t EditDistance(std::string_view a, std::string_view b) {
    std::vector<std::vector<std::size_t>> d(a.size() + 1, std::vector<std::size_t>(b.size() + 1));
    for (std::size_t i = 0; i <= a.size(); ++i) d[i][0] = i;
    for (std::size_t j = 0; j <= b.size(); ++j) d[0][j] = j;
    for (std::size_t i = 1; i <= a.size(); ++i) {
        for (std::size_t j = 1; j <= b.size(); ++j) {
            const std::size_t change = a[i - 1] == b[j - 1] ? 0 : 1;
            d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + change});
            // Swapped neighbours cost one edit: "ab" to "ba" is 1, where two letter changes would
            // make 2.
            if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1]) d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
        }
    }
    return d[a.size()][b.size()];
}
}  // namespace

std::string NearestName(std::string_view word, const std::vector<std::string>& names) {
    // Words of outside text are never compared at length: a hint is for typing slips.
    if (word.empty() || word.size() > 64) return {};
    // One edit is allowed up to 5 bytes, two from 6, and 21 at the limit of 64.
    const std::size_t allowed = std::max<std::size_t>(1, word.size() / 3);
    std::string best;
    std::size_t bestDistance = allowed + 1;
    bool tie = false;
    for (const std::string& name : names) {
        const std::size_t distance = EditDistance(word, name);
        if (distance < bestDistance) {
            best = name;
            bestDistance = distance;
            tie = false;
        } else if (distance == bestDistance && name != best) {
            // A name listed twice is no tie, and a nearer name found later clears an earlier one.
            tie = true;
        }
    }
    return bestDistance <= allowed && !tie ? best : std::string();
}

std::string PrintableText(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        const auto c = static_cast<unsigned char>(text[i]);
        const std::size_t length = Utf8Length(text, i);
        // Only the one byte is escaped, so reading resumes at the next: a lone 0xFF becomes \xFF
        // and the text after it survives.
        if (length == 0 || c < 0x20 || c == 0x7F) {
            out += fmt::format("\\x{:02X}", c);
            ++i;
        } else {
            out.append(text.substr(i, length));
            i += length;
        }
    }
    return out;
}

// Bytes from 0x80 up pass unchecked, valid UTF-8 or not.
bool HasControlCharacter(std::string_view text) {
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte == 0x7F) return true;
    }
    return false;
}

std::string QuotedText(std::string_view text) {
    // Counts bytes before escaping; 64 control bytes still print as 256 characters.
    constexpr std::size_t kShown = 64;
    std::size_t cut = text.size();
    if (cut > kShown) {
        // Cut before a UTF-8 continuation byte, so that the prefix ends on a whole character.
        cut = kShown;
        while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
    }
    std::string quoted(1, '\'');
    quoted += PrintableText(text.substr(0, cut));
    quoted += cut < text.size() ? "'..." : "'";
    return quoted;
}

}  // namespace kvo
