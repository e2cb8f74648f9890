// modelDescription.xml for FMI 2.0 and FMI 3.0, from the same facts.
#ifndef KVO_FMU_EXPORT_MODEL_DESCRIPTION_H
#define KVO_FMU_EXPORT_MODEL_DESCRIPTION_H

#include <string>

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

}  // namespace kvo::fmu

#endif  // KVO_FMU_EXPORT_MODEL_DESCRIPTION_H
