// modelDescription.xml for FMI 2.0 and FMI 3.0, from the same facts.
#ifndef KVO_FMU_EXPORT_MODEL_DESCRIPTION_H
#define KVO_FMU_EXPORT_MODEL_DESCRIPTION_H

#include <string>
#include <utility>
#include <vector>

#include "fmu_model.h"

namespace kvo::fmu {

// The description with token as its GUID (FMI 2) or instantiation token
// (FMI 3). The text does not depend on anything but its arguments (no date),
// so the same library and settings give the same file.
std::string ModelDescription(const ModelFacts& facts, const ExportSettings& settings, const std::string& token);

// The variable names the importer sees, as gsi-host labels the signals.
std::string InputName(int i);
std::string OutputName(int j);
std::string StateName(int s);
std::string DerivativeName(int s);

// The FMU's name of input ('u'), output ('y') or state ('x') `index`: the
// description file's, else the plain one.
std::string SignalName(const ModelFacts& facts, char kind, int index);

// One variable of the FMU (time aside), as both versions and the
// documentation show it: the description file's name, unit and text where
// it gives them.
struct Variable {
    std::string name;
    unsigned valueReference = 0;
    const char* causality = "local";
    std::string variability = "continuous";
    const char* initial = "";  // "" none
    std::string start;         // "" none
    std::string unit, description;
    std::string nominal;        // states: from the probe run
    unsigned derivativeOf = 0;  // derivatives: the state's value reference
};
std::vector<Variable> Variables(const ModelFacts& facts);

// A unit's exponents of the SI base units (kg, m, s, A, K, mol, cd, rad), or
// false for a unit it cannot read: products with '.', a quotient with '/',
// integer exponents (m2, s-2), and N, Pa, J, W, V, Hz, 1.
bool BaseUnitOf(const std::string& unit, std::vector<std::pair<std::string, int>>& exponents);

}  // namespace kvo::fmu

#endif  // KVO_FMU_EXPORT_MODEL_DESCRIPTION_H
