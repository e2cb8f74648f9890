/*
 * Turns the text of fmu.ini into an FmuSettings value or throws a SettingsError. ReadSettings
 * fetches the text and hands it to ParseSettings, which walks it line by line, strips comments and
 * blanks, matches the key against the names of fmu_layout.h and converts the value at once. Tests
 * that need the whole text, for a missing key or a nominal beyond the last state, run after the
 * last line, so the keys may come in any order.
 */
#include "fmu_settings.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <sstream>

#include "fmu_layout.h"
#include "settings_file.h"

namespace kvo::fmu {
namespace {

std::string Trim(const std::string& s) {
    const std::size_t b = s.find_first_not_of(" \t\r\n");
    if (b == std::string::npos) return {};
    const std::size_t e = s.find_last_not_of(" \t\r\n");
    return s.substr(b, e - b + 1);
}

bool StartsWith(const std::string& s, const char* prefix) { return s.rfind(prefix, 0) == 0; }

}  // namespace

// A repeated key is not an error. For single values, routes and nominals the last line wins; start
// values are appended, so both lines of a repeated parameter stay in the list in file order.
FmuSettings ParseSettings(const std::string& text, const std::string& origin) {
    FmuSettings s;
    std::istringstream in(text);
    std::string line;
    int number = 0;
    // One flag for each required key, in the order of kRequired below: seen[4] and kRequired[4]
    // both mean num_inputs. A new required key needs the same index in both and a larger bound in
    // the loop.
    bool seen[9] = {};
    const auto fail = [&](const std::string& why) {
        throw SettingsError(origin + " line " + std::to_string(number) + ": " + why);
    };
    const auto count = [&](const std::string& value, int max) {
        char* end = nullptr;
        errno = 0;
        const long v = std::strtol(value.c_str(), &end, 10);
        // strtol stops at the first character it cannot use, so 12x leaves end on the x and is
        // refused; a number too large for long shows only in errno. fail throws, so the return
        // below sees a value in range.
        if (value.empty() || *end != '\0' || errno != 0 || v < 0 || v > max) fail("'" + value + "' is not a count from 0 to " + std::to_string(max));
        return static_cast<int>(v);
    };
    while (std::getline(in, line)) {
        ++number;
        // The # cuts the line wherever it stands, inside a value too: library = a#b.dll reads as
        // a.
        if (const std::size_t hash = line.find('#'); hash != std::string::npos) line.resize(hash);
        line = Trim(line);
        if (line.empty()) continue;
        const std::size_t eq = line.find('=');
        if (eq == std::string::npos) fail("expected key = value, found '" + line + "'");
        const std::string key = Trim(line.substr(0, eq));
        const std::string value = Trim(line.substr(eq + 1));
        if (key == KVO_FMU_KEY_LIBRARY) {
            if (value.empty() || value.find_first_of("/\\") != std::string::npos) fail("library must be a file name in resources/gsi/");
            s.library = value, seen[0] = true;
        } else if (key == KVO_FMU_KEY_FMI_VERSION) {
            if (value != "2" && value != "3") fail("fmi_version must be 2 or 3, not '" + value + "'");
            s.fmiVersion = value[0] - '0', seen[1] = true;
        } else if (key == KVO_FMU_KEY_MODEL_IDENTIFIER) {
            s.modelIdentifier = value, seen[2] = true;
        } else if (key == KVO_FMU_KEY_TOKEN) {
            s.token = value, seen[3] = true;
        } else if (key == KVO_FMU_KEY_NUM_INPUTS) {
            s.numInputs = count(value, 100000), seen[4] = true;
        } else if (key == KVO_FMU_KEY_NUM_OUTPUTS) {
            s.numOutputs = count(value, 100000), seen[5] = true;
        } else if (key == KVO_FMU_KEY_NUM_STATES) {
            s.numStates = count(value, 4096), seen[6] = true;
        } else if (key == KVO_FMU_KEY_NUM_PARAMETERS) {
            s.numParameters = count(value, 100000), seen[7] = true;
        } else if (key == KVO_FMU_KEY_TUNABLE) {
            if (value != "0" && value != "1") fail("tunable_parameters must be 0 or 1");
            s.tunable = value == "1", seen[8] = true;
        } else if (StartsWith(key, KVO_FMU_KEY_ROUTE_PREFIX)) {
            if (value != KVO_FMU_ROUTE_DIRECT && value != KVO_FMU_ROUTE_BRIDGE) fail("a route is direct or bridge, not '" + value + "'");
            s.routes[key.substr(sizeof(KVO_FMU_KEY_ROUTE_PREFIX) - 1)] = value;
        } else if (StartsWith(key, KVO_FMU_KEY_START_PREFIX)) {
            char* end = nullptr;
            const double v = std::strtod(value.c_str(), &end);
            // strtod also takes inf and nan, and gives infinity for 1e999; isfinite refuses all
            // three.
            if (value.empty() || *end != '\0' || !std::isfinite(v)) fail("'" + value + "' is not a finite number");
            s.startValues.emplace_back(key.substr(sizeof(KVO_FMU_KEY_START_PREFIX) - 1), v);
        } else if (StartsWith(key, KVO_FMU_KEY_NOMINAL_PREFIX)) {
            const int index = count(key.substr(sizeof(KVO_FMU_KEY_NOMINAL_PREFIX) - 1), 4095);
            char* end = nullptr;
            const double v = std::strtod(value.c_str(), &end);
            if (value.empty() || *end != '\0' || !std::isfinite(v) || !(v > 0.0)) fail("a nominal must be a positive number, not '" + value + "'");
            s.nominals[index] = v;
        } else {
            fail("unknown key '" + key + "'");
        }
    }
    static const char* const kRequired[] = {KVO_FMU_KEY_LIBRARY, KVO_FMU_KEY_FMI_VERSION, KVO_FMU_KEY_MODEL_IDENTIFIER,
                                            KVO_FMU_KEY_TOKEN, KVO_FMU_KEY_NUM_INPUTS, KVO_FMU_KEY_NUM_OUTPUTS,
                                            KVO_FMU_KEY_NUM_STATES, KVO_FMU_KEY_NUM_PARAMETERS, KVO_FMU_KEY_TUNABLE};
    for (int i = 0; i < 9; ++i) {
        if (!seen[i]) throw SettingsError(origin + ": the key " + kRequired[i] + " is missing");
    }
    // Possible only now, as num_states may follow the nominal lines. The map is sorted, so its
    // last key is the largest index: nominal.2 with num_states = 2 is refused, since the states
    // are 0 and 1.
    if (!s.nominals.empty() && s.nominals.rbegin()->first >= s.numStates) {
        throw SettingsError(origin + ": a nominal for state " + std::to_string(s.nominals.rbegin()->first) + ", the model has " +
                            std::to_string(s.numStates));
    }
    return s;
}

FmuSettings ReadSettings(const std::string& file) {
    // As the settings files of the other parts are read: a FIFO or a device
    // in its place is refused, not waited on or read without end.
    std::string text;
    std::string why;
    if (!settings::ReadRegularFile(file, text, why)) throw SettingsError("cannot read " + file + ": " + why);
    return ParseSettings(text, file);
}

}  // namespace kvo::fmu
