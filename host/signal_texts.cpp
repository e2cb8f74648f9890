/*
 * Reads an optional description file into names, units and descriptions, and answers lookups by
 * signal kind and index with a plain label where no name was given. ReadSignalTexts first lists
 * the keys possible for this library's sizes and parameters and has the settings reader check the
 * file against them. It then sorts each value into its slot, relying on that check when it takes
 * the keys apart. The lookups go through Find, which turns anything out of range into a null
 * pointer.
 */
#include "signal_texts.h"

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <set>
#include <string_view>

#include "host_error.h"
#include "settings_file.h"
#include "sim_text.h"
#include "text_format.h"
#include "xml_text.h"

namespace kvo {
namespace {

// The list of inputs, outputs or states of t (const or not, as t is).
template <typename Texts>
auto* ListOf(Texts& t, char kind) {
    return kind == 'u' ? &t.inputs : kind == 'y' ? &t.outputs : kind == 'x' ? &t.states : nullptr;
}

// An unknown kind, a negative index and one past the end give nullptr. Without a description file
// the lists are empty, so each lookup falls back.
const fmu::SignalText* Find(const fmu::SignalTexts& t, char kind, int index) {
    const auto* list = ListOf(t, kind);
    if (list == nullptr || index < 0 || static_cast<std::size_t>(index) >= list->size()) return nullptr;
    return &(*list)[static_cast<std::size_t>(index)];
}

// The unsigned char casts are needed because the ctype functions do not accept negative values,
// which bytes above 127 can be as plain char.
bool IsIdentifier(const std::string& s) {
    if (s.empty() || s.size() > 64 || std::isdigit(static_cast<unsigned char>(s.front())) != 0) return false;
    return std::all_of(s.begin(), s.end(), [](unsigned char c) { return std::isalnum(c) != 0 || c == '_'; });
}

// Exponents are plain digits: "m2" and "N.s/m" pass, while "m^2" and "N s" fail.
bool IsUnit(const std::string& s) {
    if (s.empty() || s.size() > 32) return false;
    return std::all_of(s.begin(), s.end(), [](unsigned char c) { return std::isalnum(c) != 0 || c == '.' || c == '/' || c == '-'; });
}

}  // namespace

std::string SignalTexts::Name(char kind, int index) const {
    const fmu::SignalText* t = Find(texts, kind, index);
    return t != nullptr && !t->name.empty() ? t->name : SignalLabel(kind, index);
}

std::string SignalTexts::Unit(char kind, int index) const {
    const fmu::SignalText* t = Find(texts, kind, index);
    return t != nullptr ? t->unit : "";
}

std::string SignalTexts::Label(char kind, int index) const {
    const std::string unit = Unit(kind, index);
    return Name(kind, index) + (unit.empty() ? "" : " [" + unit + "]");
}

SignalTexts ReadSignalTexts(const std::string& libraryPath, int nu, int ny, int nx, const std::vector<std::string>& parameterNames,
                            const std::string& given) {
    SignalTexts out;
    const std::string file =
        !given.empty() ? given : settings::Beside(settings::DirectoryOf(libraryPath), settings::StemOf(libraryPath) + ".signals");
    // A look without opening it: most libraries have no such file, and a
    // process short of file descriptors must not fail over one that is absent.
    std::error_code ec;
    // If the check itself fails, ec is set and the file goes on to the reader instead of counting
    // as absent. A file named by the caller skips this shortcut, so that its absence is reported
    // below.
    if (given.empty() && !std::filesystem::exists(file, ec) && !ec) return out;
    std::vector<std::string> keys{"model"};
    for (const auto& [kind, count] : {std::pair{'u', nu}, std::pair{'y', ny}, std::pair{'x', nx}}) {
        for (int i = 0; i < count; ++i) {
            const std::string signal = SignalLabel(kind, i);
            keys.insert(keys.end(), {signal + ".name", signal + ".unit", signal + ".description"});
        }
    }
    for (const std::string& p : parameterNames) keys.insert(keys.end(), {"parameter." + p + ".unit", "parameter." + p + ".description"});
    // The views point into the strings of keys, so they are made only once keys has stopped
    // growing.
    const std::vector<std::string_view> views(keys.begin(), keys.end());
    const settings::SettingsFile read = settings::ReadSettingsFile(file, views);
    if (!read.found()) {
        if (!given.empty()) throw HostError(ExitCode::kUsage, "--signals: " + PrintableText(given) + " does not exist");
        return out;
    }
    const std::string shown = PrintableText(file);
    if (!read.problems.empty()) throw HostError(ExitCode::kUsage, "the description file " + PrintableText(read.problems.front()));
    out.file = file;
    // The lists get their full size before the loop, which writes to them by index and keeps
    // pointers into them.
    out.texts.inputs.resize(static_cast<std::size_t>(nu));
    out.texts.outputs.resize(static_cast<std::size_t>(ny));
    out.texts.states.resize(static_cast<std::size_t>(nx));
    out.texts.parameters.resize(parameterNames.size());
    // Starts with the two fixed column names and the parameter names, so a signal cannot take one
    // of those either.
    std::set<std::string> names{"time", "event"};
    names.insert(parameterNames.begin(), parameterNames.end());
    for (const settings::Setting& s : read.settings) {
        // Does not return: the code after a failed check runs only for values that passed.
        const auto fail = [&](const std::string& why) {
            throw HostError(ExitCode::kUsage, shown + " line " + std::to_string(s.line) + ": " + s.key + ": " + why);
        };
        if (!fmu::IsCleanText(s.value)) fail("control characters or bytes that are not UTF-8");
        if (s.key == "model") {
            out.texts.model = s.value;
            continue;
        }
        // Splits at the last dot, so a parameter name may hold dots itself: "parameter.a.b.unit"
        // gives the head "parameter.a.b" and the field "unit".
        const std::size_t dot = s.key.rfind('.');
        const std::string field = s.key.substr(dot + 1), head = s.key.substr(0, dot);
        fmu::SignalText* target = nullptr;
        if (head.rfind("parameter.", 0) == 0) {
            // "parameter." is 10 characters long, so the rest of the head is the parameter's name,
            // whose position in the list is also its slot.
            const auto it = std::find(parameterNames.begin(), parameterNames.end(), head.substr(10));
            target = &out.texts.parameters[static_cast<std::size_t>(it - parameterNames.begin())];
        } else {
            // For "x12" the letter x picks the states and stoul("12") the slot 12.
            target = &(*ListOf(out.texts, head[0]))[std::stoul(head.substr(1))];
        }
        if (field == "name") {
            if (!IsIdentifier(s.value)) fail("'" + PrintableText(s.value) + "' is no name (letters, digits and _, not starting with a digit, at most 64)");
            // The insert is both the check and the record: it fails when the name is already in
            // the set.
            if (!names.insert(s.value).second) fail("'" + s.value + "' names another signal or parameter already (names must be unique)");
            target->name = s.value;
        } else if (field == "unit") {
            if (!IsUnit(s.value)) fail("'" + PrintableText(s.value) + "' is no unit (SI symbols with '.', '/' and exponents, as N.s/m or m2)");
            target->unit = s.value;
        } else {
            target->description = s.value;
        }
    }
    return out;
}

}  // namespace kvo
