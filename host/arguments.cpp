#include "arguments.h"

#include <algorithm>
#include <charconv>
#include <cmath>

#include "host_error.h"

namespace kvo {

bool ParsedArguments::Has(const std::string& flag) const {
    return std::find(flags.begin(), flags.end(), flag) != flags.end();
}

std::string ParsedArguments::Last(const std::string& name, const std::string& fallback) const {
    const auto range = values.equal_range(name);
    if (range.first == range.second) return fallback;
    return std::prev(range.second)->second;
}

std::vector<std::string> ParsedArguments::All(const std::string& name) const {
    std::vector<std::string> out;
    const auto range = values.equal_range(name);
    for (auto it = range.first; it != range.second; ++it) out.push_back(it->second);
    return out;
}

ParsedArguments ParseArguments(const std::vector<std::string>& args, const OptionTable& table,
                               const std::string& command) {
    ParsedArguments parsed;
    const auto known = [](const std::vector<std::string>& list, const std::string& name) {
        return std::find(list.begin(), list.end(), name) != list.end();
    };
    for (std::size_t i = 0; i < args.size(); ++i) {
        std::string arg = args[i];
        for (const auto& [shortName, longName] : table.shortNames) {
            if (arg == shortName) arg = "--" + longName;
        }
        if (arg.size() < 3 || arg.compare(0, 2, "--") != 0) {
            if (arg.size() > 1 && arg[0] == '-' && arg != "-") {
                throw UsageError(command + ": unknown option '" + arg + "' (see gsi-host --help)");
            }
            parsed.positional.push_back(arg);
            continue;
        }
        std::string name = arg.substr(2);
        std::string value;
        bool inlineValue = false;
        if (const auto eq = name.find('='); eq != std::string::npos) {
            value = name.substr(eq + 1);
            name.resize(eq);
            inlineValue = true;
        }
        if (known(table.flags, name)) {
            if (inlineValue) throw UsageError(command + ": option --" + name + " takes no value");
            parsed.flags.push_back(name);
        } else if (known(table.withValue, name)) {
            if (!inlineValue) {
                if (i + 1 >= args.size()) throw UsageError(command + ": option --" + name + " needs a value");
                value = args[++i];
            }
            parsed.values.emplace(name, value);
        } else {
            throw UsageError(command + ": unknown option '--" + name + "' (see gsi-host --help)");
        }
    }
    return parsed;
}

double ParseReal(std::string_view text, const std::string& what) {
    const std::string_view trimmed = Trim(text);
    double value = 0.0;
    const char* first = trimmed.data();
    const char* last = first + trimmed.size();
    if (first != last && *first == '+') ++first;
    const auto result = std::from_chars(first, last, value);
    if (trimmed.empty() || result.ec != std::errc() || result.ptr != last) {
        throw UsageError(what + ": '" + std::string(text) + "' is not a number");
    }
    return value;
}

double ParseFiniteReal(std::string_view text, const std::string& what) {
    const double value = ParseReal(text, what);
    if (!std::isfinite(value)) throw UsageError(what + ": '" + std::string(text) + "' is not a finite number");
    return value;
}

double ParsePositiveReal(std::string_view text, const std::string& what) {
    const double value = ParseFiniteReal(text, what);
    if (!(value > 0.0)) throw UsageError(what + ": '" + std::string(text) + "' must be greater than zero");
    return value;
}

long ParseInteger(std::string_view text, const std::string& what) {
    const std::string_view trimmed = Trim(text);
    long value = 0;
    const auto result = std::from_chars(trimmed.data(), trimmed.data() + trimmed.size(), value);
    if (trimmed.empty() || result.ec != std::errc() || result.ptr != trimmed.data() + trimmed.size()) {
        throw UsageError(what + ": '" + std::string(text) + "' is not an integer");
    }
    return value;
}

std::vector<std::string> Split(std::string_view text, char separator) {
    std::vector<std::string> fields;
    std::size_t start = 0;
    while (true) {
        const std::size_t end = text.find(separator, start);
        fields.emplace_back(text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
        if (end == std::string_view::npos) break;
        start = end + 1;
    }
    return fields;
}

std::string_view Trim(std::string_view text) {
    const auto space = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
    while (!text.empty() && space(text.front())) text.remove_prefix(1);
    while (!text.empty() && space(text.back())) text.remove_suffix(1);
    return text;
}

std::pair<std::string, std::string> SplitAssignment(const std::string& text, const std::string& option) {
    const auto eq = text.find('=');
    if (eq == std::string::npos || eq == 0) {
        throw UsageError("--" + option + " '" + text + "': expected NAME=VALUE");
    }
    return {text.substr(0, eq), text.substr(eq + 1)};
}

}  // namespace kvo
