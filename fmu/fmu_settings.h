// fmu.ini, the settings the exporter writes into resources/gsi/ (its keys:
// fmu_layout.h), read by the wrapper at instantiation.
#ifndef KVO_FMU_FMU_SETTINGS_H
#define KVO_FMU_FMU_SETTINGS_H

#include <map>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace kvo::fmu {

class SettingsError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

struct FmuSettings {
    std::string library;  // file name inside resources/gsi/
    int fmiVersion = 0;
    std::string modelIdentifier;
    std::string token;
    int numInputs = 0, numOutputs = 0, numStates = 0, numParameters = 0;
    bool tunable = false;
    std::map<std::string, std::string> routes;                // FMI 3 platform name -> direct | bridge
    std::vector<std::pair<std::string, double>> startValues;  // parameter name, value, in file order
    std::map<int, double> nominals;                           // state index -> nominal (1 where absent)
};

// Parses the text of fmu.ini; throws SettingsError naming the line (and
// `origin`) for a malformed line, an unknown key, a bad number or a missing key.
FmuSettings ParseSettings(const std::string& text, const std::string& origin);
// Reads and parses the file; throws SettingsError.
FmuSettings ReadSettings(const std::string& file);

}  // namespace kvo::fmu

#endif  // KVO_FMU_FMU_SETTINGS_H
