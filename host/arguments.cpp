/*
 * Turns the text of option values and table cells into numbers and pieces. The number parsers trim
 * the text, convert it with std::from_chars and accept only when the conversion used all of it;
 * otherwise they throw a UsageError that quotes the text as it came. The real parsers stack:
 * positive calls finite, which calls plain.
 */
#include "arguments.h"

#include <charconv>
#include <cmath>

#include "host_error.h"
#include "text_format.h"

namespace kvo {

double ParseReal(std::string_view text, const std::string& what) {
    const std::string_view trimmed = Trim(text);
    double value = 0.0;
    const char* first = trimmed.data();
    const char* last = first + trimmed.size();
    // from_chars takes a leading minus but no plus, so "+2.5" is converted from its second
    // character.
    if (first != last && *first == '+') ++first;
    const auto result = std::from_chars(first, last, value);
    // The pointer test refuses a tail: "1.5x" stops at the x. "inf" and "nan" pass here and are
    // left to ParseFiniteReal.
    if (trimmed.empty() || result.ec != std::errc() || result.ptr != last) {
        throw UsageError(what + ": " + QuotedText(text) + " is not a number");
    }
    return value;
}

double ParseFiniteReal(std::string_view text, const std::string& what) {
    const double value = ParseReal(text, what);
    if (!std::isfinite(value)) throw UsageError(what + ": " + QuotedText(text) + " is not a finite number");
    return value;
}

double ParsePositiveReal(std::string_view text, const std::string& what) {
    const double value = ParseFiniteReal(text, what);
    if (!(value > 0.0)) throw UsageError(what + ": " + QuotedText(text) + " must be greater than zero");
    return value;
}

long ParseInteger(std::string_view text, const std::string& what) {
    const std::string_view trimmed = Trim(text);
    long value = 0;
    const auto result = std::from_chars(trimmed.data(), trimmed.data() + trimmed.size(), value);
    if (trimmed.empty() || result.ec != std::errc() || result.ptr != trimmed.data() + trimmed.size()) {
        throw UsageError(what + ": " + QuotedText(text) + " is not an integer");
    }
    return value;
}

// For an unsigned type from_chars knows no minus sign, so "-1" is refused instead of wrapping to a
// huge number.
std::uint64_t ParseUnsigned(std::string_view text, const std::string& what) {
    const std::string_view trimmed = Trim(text);
    std::uint64_t value = 0;
    const auto result = std::from_chars(trimmed.data(), trimmed.data() + trimmed.size(), value);
    if (trimmed.empty() || result.ec != std::errc() || result.ptr != trimmed.data() + trimmed.size()) {
        throw UsageError(what + ": " + QuotedText(text) + " is not a whole number from 0 to 18446744073709551615");
    }
    return value;
}

std::vector<std::string> Split(std::string_view text, char separator) {
    std::vector<std::string> fields;
    std::size_t start = 0;
    // "a::b" gives a, an empty field and b; an empty text gives one empty field.
    while (true) {
        const std::size_t end = text.find(separator, start);
        fields.emplace_back(text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
        if (end == std::string_view::npos) break;
        start = end + 1;
    }
    return fields;
}

// The result points into the caller's text, which must outlive it.
std::string_view Trim(std::string_view text) {
    const auto space = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
    while (!text.empty() && space(text.front())) text.remove_prefix(1);
    while (!text.empty() && space(text.back())) text.remove_suffix(1);
    return text;
}

std::pair<std::string, std::string> SplitAssignment(const std::string& text, const std::string& option) {
    // Only the first '=' divides, so "1=a=b" gives 1 and a=b; the value may be empty, the name may
    // not.
    const auto eq = text.find('=');
    if (eq == std::string::npos || eq == 0) {
        throw UsageError("--" + option + " " + QuotedText(text) + ": expected NAME=VALUE");
    }
    return {text.substr(0, eq), text.substr(eq + 1)};
}

}  // namespace kvo
