// The parts of modelDescription.xml an importer needs, read with libxml2.
#ifndef KVO_TESTS_FMU_IMPORTER_MODEL_DESCRIPTION_H
#define KVO_TESTS_FMU_IMPORTER_MODEL_DESCRIPTION_H

#include <optional>
#include <string>
#include <vector>

namespace kvo::importer {

struct Variable {
    std::string name;
    unsigned valueReference = 0;
    std::string causality;    // input, output, local, parameter, independent
    std::string variability;  // continuous, tunable, fixed
    std::optional<double> start;
    std::optional<unsigned> derivativeOf;  // FMI 2: index (1-based) of the state; FMI 3: its value reference
};

struct ModelDescription {
    int fmiVersion = 0;                // 2 or 3
    std::string modelName;
    std::string token;                 // guid or instantiationToken
    std::string modelExchangeId;       // empty without Model Exchange
    std::string coSimulationId;        // empty without Co-Simulation
    bool providesDirectionalDerivatives = false;
    double startTime = 0.0, stopTime = 1.0, tolerance = 1e-6, stepSize = 0.0;
    int eventIndicators = 0;
    std::vector<Variable> variables;   // in document order

    std::vector<const Variable*> WithCausality(const std::string& causality) const;
    // The continuous states, in the order of their derivatives.
    std::vector<const Variable*> States() const;
    std::vector<const Variable*> Derivatives() const;
    const Variable* Find(const std::string& name) const;
};

// Throws std::runtime_error for a file that is not a model description.
ModelDescription ReadModelDescription(const std::string& path);

}  // namespace kvo::importer

#endif  // KVO_TESTS_FMU_IMPORTER_MODEL_DESCRIPTION_H
