/*
 * Decides which file names and model identifiers an FMU may use, and derives an identifier from a
 * library's file name. The two checks return the reason for a refusal as a sentence part, or an
 * empty string when the name passes, and they stop at the first problem found. Both rest on
 * IsDeviceName, and so does the derivation, which mends a name instead of refusing it. No state is
 * kept between calls.
 */
#include "file_names.h"

#include <algorithm>
#include <array>

#include "fmu_layout.h"
#include "xml_text.h"

namespace kvo::fmu {
namespace {

// Folds ASCII letters only and ignores the locale, so the bytes of a multi-byte UTF-8 character
// pass unchanged.
char Lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool EqualIgnoringCase(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return Lower(x) == Lower(y); });
}

bool IsAsciiDigit(char c) { return c >= '0' && c <= '9'; }
bool IsIdentifierChar(char c) { return IsAsciiDigit(c) || c == '_' || (Lower(c) >= 'a' && Lower(c) <= 'z'); }

}  // namespace

bool IsDeviceName(std::string_view name) {
    // Windows looks at the name before the first dot, trailing spaces dropped.
    std::string_view stem = name.substr(0, name.find('.'));
    while (!stem.empty() && stem.back() == ' ') stem.remove_suffix(1);
    static constexpr std::array<std::string_view, 6> kDevices = {"con", "prn", "aux", "nul", "conin$", "conout$"};
    if (std::any_of(kDevices.begin(), kDevices.end(), [stem](std::string_view device) { return EqualIgnoringCase(stem, device); })) {
        return true;
    }
    // Four bytes are the least a port name has, so "com" alone is no device. "com10" leaves "10"
    // as its number, which matches nothing below.
    if (stem.size() < 4 || !(EqualIgnoringCase(stem.substr(0, 3), "com") || EqualIgnoringCase(stem.substr(0, 3), "lpt"))) return false;
    const std::string_view number = stem.substr(3);
    // A digit, or the superscript one, two or three in UTF-8.
    return (number.size() == 1 && IsAsciiDigit(number[0])) || number == "\xC2\xB9" || number == "\xC2\xB2" || number == "\xC2\xB3";
}

std::string LibraryFileNameProblem(std::string_view name) {
    // The empty name has to leave here, because front() and back() further down are undefined on
    // an empty view.
    if (name.empty() || name == "." || name == "..") return "it is no file name";
    if (!IsCleanText(name)) return "it has control characters, noncharacters or bytes that are not UTF-8";
    if (name.find_first_of("/\\:*?\"<>|") != std::string_view::npos) {
        return "it holds one of / \\ : * ? \" < > |, which a file name on Windows cannot";
    }
    if (name.find_first_of("#=") != std::string_view::npos || name.front() == ' ' || name.back() == ' ') {
        return "it holds '#', '=' or an outer space, which the FMU's settings file cannot carry";
    }
    if (name.back() == '.') return "it ends in a dot, which Windows drops from a file name";
    if (IsDeviceName(name)) return "Windows reserves it for a device";
    static constexpr std::array<std::string_view, 4> kPacked = {KVO_FMU_SETTINGS_FILE, KVO_FMU_BRIDGE_CLIENT_LINUX,
                                                                KVO_FMU_BRIDGE_CLIENT_WIN64, KVO_FMU_BRIDGE_SERVER};
    const auto packed = std::find_if(kPacked.begin(), kPacked.end(), [name](std::string_view part) { return EqualIgnoringCase(name, part); });
    if (packed != kPacked.end()) {
        return "it is the name of the FMU's own " + std::string(*packed) + " in any case, beside which the library is packed";
    }
    return {};
}

std::string ModelIdentifierProblem(std::string_view id) {
    if (id.empty() || IsAsciiDigit(id.front()) || !std::all_of(id.begin(), id.end(), IsIdentifierChar)) {
        return "it must be a C identifier (letters, digits and _, not starting with a digit)";
    }
    // Only ASCII got past the test above, so the byte count is also the number of characters the
    // message reports.
    if (id.size() > kMaxModelIdentifierBytes) {
        return "it has " + std::to_string(id.size()) + " characters; the most is " + std::to_string(kMaxModelIdentifierBytes) +
               ", so that the binaries' paths fit on Windows";
    }
    if (IsDeviceName(id)) return "Windows reserves it for a device, so the binary could not be unpacked there";
    return {};
}

// Cuts at the last dot only: "2-mass.v1.dll" gives "2-mass.v1", then "2_mass_v1", then
// "_2_mass_v1" for the leading digit. "con.dll" becomes "_con". Replacement goes byte by byte, so
// a two-byte UTF-8 letter turns into two underscores.
std::string IdentifierFromFileName(std::string_view fileName) {
    std::string id(fileName.substr(0, fileName.rfind('.')));
    std::replace_if(id.begin(), id.end(), [](char c) { return !IsIdentifierChar(c); }, '_');
    if (id.empty() || IsAsciiDigit(id.front()) || IsDeviceName(id)) id.insert(0, 1, '_');
    // Cutting comes last so that an inserted '_' counts towards the limit too.
    if (id.size() > kMaxModelIdentifierBytes) id.resize(kMaxModelIdentifierBytes);
    return id;
}

}  // namespace kvo::fmu
