#include "model_description.h"

#include <fmt/format.h>

#include <vector>

#include "fmu_layout.h"
#include "xml_text.h"

namespace kvo::fmu {
namespace {

const char* Bool(bool value) { return value ? "true" : "false"; }

// The knowns an unknown depends on, as FMI 2 variable indices or FMI 3
// value references (the same numbers in this layout: both count the inputs
// from 1 and the states after the outputs).
std::string DependencyList(const Dependency& d, const ValueReferences& vr) {
    std::string out;
    for (const int i : d.inputs) out += fmt::format("{}{}", out.empty() ? "" : " ", vr.inputs + static_cast<unsigned>(i));
    for (const int s : d.states) out += fmt::format("{}{}", out.empty() ? "" : " ", vr.states + static_cast<unsigned>(s));
    return out;
}

// The dependencies attribute of one unknown, or nothing (every known) when
// the library does not show them.
std::string DependenciesAttribute(const std::optional<std::vector<Dependency>>& all, int index, const ValueReferences& vr) {
    if (!all) return "";
    return fmt::format(" dependencies=\"{}\"", DependencyList((*all)[static_cast<std::size_t>(index)], vr));
}

// The library computes its states at the start (GSI_GetX after
// GSI_Initialize) and an importer cannot set them: they are calculated, and
// the value the export saw is told, not declared as a start value.
std::string StateDescription(const ModelFacts& facts, int s) {
    return fmt::format("continuous state; the library gives {} at the start",
                       ExactReal(facts.startStates[static_cast<std::size_t>(s)]));
}

std::string Header(const ModelFacts& facts, const ExportSettings& settings, const std::string& token) {
    std::string out = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<fmiModelDescription\n";
    out += settings.fmiVersion == 2 ? "  fmiVersion=\"2.0\"\n" : "  fmiVersion=\"3.0\"\n";
    out += fmt::format("  modelName=\"{}\"\n", XmlAttribute(facts.modelName));
    out += fmt::format("  {}=\"{}\"\n", settings.fmiVersion == 2 ? "guid" : "instantiationToken", token);
    out += fmt::format("  description=\"{}, exported from the GSI library {}\"\n", XmlAttribute(facts.modelName),
                       XmlAttribute(facts.libraryFile));
    if (!facts.creator.empty()) out += fmt::format("  author=\"{}\"\n", XmlAttribute(facts.creator));
    if (!facts.version.empty()) out += fmt::format("  version=\"{}\"\n", XmlAttribute(facts.version));
    out += fmt::format("  generationTool=\"{}\"\n", XmlAttribute(settings.generationTool));
    out += "  variableNamingConvention=\"flat\"";
    if (settings.fmiVersion == 2) out += "\n  numberOfEventIndicators=\"0\"";
    out += ">\n";
    return out;
}

std::string Interfaces2(const ModelFacts& facts, const ExportSettings& settings) {
    std::string out;
    // Each instance loads a private copy of the library, or starts a bridge
    // server of its own: instances are independent.
    const std::string common = fmt::format(
        "modelIdentifier=\"{}\" canBeInstantiatedOnlyOncePerProcess=\"false\" canNotUseMemoryManagementFunctions=\"true\" "
        "canGetAndSetFMUstate=\"true\" canSerializeFMUstate=\"true\" providesDirectionalDerivative=\"{}\"",
        XmlAttribute(settings.modelIdentifier), Bool(facts.partials));
    if (HasModelExchange(settings.interfaces)) {
        out += fmt::format("  <ModelExchange {} completedIntegratorStepNotNeeded=\"true\"/>\n", common);
    }
    if (HasCoSimulation(settings.interfaces)) {
        // Inputs follow the slopes fmi2SetRealInputDerivatives gives.
        out += fmt::format("  <CoSimulation {} canHandleVariableCommunicationStepSize=\"true\" canInterpolateInputs=\"true\"/>\n",
                           common);
    }
    return out;
}

std::string Interfaces3(const ModelFacts& facts, const ExportSettings& settings) {
    std::string out;
    const std::string common = fmt::format(
        "modelIdentifier=\"{}\" canBeInstantiatedOnlyOncePerProcess=\"false\" canGetAndSetFMUState=\"true\" "
        "canSerializeFMUState=\"true\" providesDirectionalDerivatives=\"{}\" providesAdjointDerivatives=\"{}\"",
        XmlAttribute(settings.modelIdentifier), Bool(facts.partials), Bool(facts.partials));
    if (HasModelExchange(settings.interfaces)) {
        out += fmt::format("  <ModelExchange {} needsCompletedIntegratorStep=\"false\"/>\n", common);
    }
    if (HasCoSimulation(settings.interfaces)) {
        out += fmt::format("  <CoSimulation {} canHandleVariableCommunicationStepSize=\"true\"/>\n", common);
    }
    return out;
}

// The categories the wrapper logs under (calls, events, errors), the same in both versions.
std::string LogCategories() {
    return "  <LogCategories>\n"
           "    <Category name=\"" KVO_FMU_LOG_CALLS "\" description=\"every FMI call and the GSI calls it makes\"/>\n"
           "    <Category name=\"" KVO_FMU_LOG_EVENTS "\" description=\"time events, restarts and stop requests of the library\"/>\n"
           "    <Category name=\"" KVO_FMU_LOG_ERRORS "\" description=\"failed calls, wrong-order calls and faults of the library\"/>\n"
           "  </LogCategories>\n";
}

std::string DefaultExperiment(const ExportSettings& settings) {
    return fmt::format("  <DefaultExperiment startTime=\"0\" stopTime=\"{}\" tolerance=\"{}\" stepSize=\"{}\"/>\n",
                       ExactReal(settings.stopTime), ExactReal(settings.tolerance), ExactReal(settings.stepSize));
}

std::string Variables2(const ModelFacts& facts, const ValueReferences& vr) {
    std::string out = "  <ModelVariables>\n";
    const auto variable = [&out](const std::string& name, unsigned ref, const std::string& attributes, const std::string& real) {
        out += fmt::format("    <ScalarVariable name=\"{}\" valueReference=\"{}\" {}>\n      <Real{}/>\n    </ScalarVariable>\n",
                           XmlAttribute(name), ref, attributes, real);
    };
    for (int i = 0; i < facts.inputs; ++i) {
        variable(InputName(i), vr.inputs + static_cast<unsigned>(i), "causality=\"input\" variability=\"continuous\"", " start=\"0\"");
    }
    for (int j = 0; j < facts.outputs; ++j) {
        variable(OutputName(j), vr.outputs + static_cast<unsigned>(j),
                 "causality=\"output\" variability=\"continuous\" initial=\"calculated\"", "");
    }
    for (int s = 0; s < facts.states; ++s) {
        variable(StateName(s), vr.states + static_cast<unsigned>(s),
                 fmt::format("description=\"{}\" causality=\"local\" variability=\"continuous\" initial=\"calculated\"",
                             StateDescription(facts, s)),
                 "");
    }
    for (int s = 0; s < facts.states; ++s) {
        // FMI 2 names the state by its 1-based index in this list, which is its value reference here.
        variable(DerivativeName(s), vr.derivatives + static_cast<unsigned>(s),
                 "causality=\"local\" variability=\"continuous\" initial=\"calculated\"",
                 fmt::format(" derivative=\"{}\"", vr.states + static_cast<unsigned>(s)));
    }
    for (std::size_t p = 0; p < facts.parameters.size(); ++p) {
        variable(facts.parameters[p].name, vr.parameters + static_cast<unsigned>(p),
                 fmt::format("causality=\"parameter\" variability=\"{}\" initial=\"exact\"", facts.tunable ? "tunable" : "fixed"),
                 fmt::format(" start=\"{}\"", ExactReal(facts.parameters[p].value)));
    }
    return out + "  </ModelVariables>\n";
}

// The outputs, the states and the derivatives: contiguous, in this order.
std::vector<unsigned> InitialUnknowns(const ModelFacts& facts, const ValueReferences& vr) {
    std::vector<unsigned> out;
    out.reserve(static_cast<std::size_t>(facts.outputs) + 2 * static_cast<std::size_t>(facts.states));
    for (int j = 0; j < facts.outputs; ++j) out.push_back(vr.outputs + static_cast<unsigned>(j));
    for (int s = 0; s < facts.states; ++s) out.push_back(vr.states + static_cast<unsigned>(s));
    for (int s = 0; s < facts.states; ++s) out.push_back(vr.derivatives + static_cast<unsigned>(s));
    return out;
}

std::string Structure2(const ModelFacts& facts, const ValueReferences& vr) {
    std::string out = "  <ModelStructure>\n";
    if (facts.outputs > 0) {
        out += "    <Outputs>\n";
        for (int j = 0; j < facts.outputs; ++j) {
            out += fmt::format("      <Unknown index=\"{}\"{}/>\n", vr.outputs + static_cast<unsigned>(j),
                               DependenciesAttribute(facts.outputDependencies, j, vr));
        }
        out += "    </Outputs>\n";
    }
    if (facts.states > 0) {
        out += "    <Derivatives>\n";
        for (int s = 0; s < facts.states; ++s) {
            out += fmt::format("      <Unknown index=\"{}\"{}/>\n", vr.derivatives + static_cast<unsigned>(s),
                               DependenciesAttribute(facts.derivativeDependencies, s, vr));
        }
        out += "    </Derivatives>\n";
    }
    // The outputs, states and derivatives are calculated at initialisation,
    // from every known (the parameters among them), in index order.
    if (facts.outputs + facts.states > 0) {
        out += "    <InitialUnknowns>\n";
        for (const unsigned ref : InitialUnknowns(facts, vr)) out += fmt::format("      <Unknown index=\"{}\"/>\n", ref);
        out += "    </InitialUnknowns>\n";
    }
    return out + "  </ModelStructure>\n";
}

std::string Variables3(const ModelFacts& facts, const ValueReferences& vr) {
    std::string out = "  <ModelVariables>\n";
    out += "    <Float64 name=\"time\" valueReference=\"0\" causality=\"independent\" variability=\"continuous\"/>\n";
    const auto variable = [&out](const std::string& name, unsigned ref, const std::string& attributes) {
        out += fmt::format("    <Float64 name=\"{}\" valueReference=\"{}\"{}/>\n", XmlAttribute(name), ref, attributes);
    };
    for (int i = 0; i < facts.inputs; ++i) {
        variable(InputName(i), vr.inputs + static_cast<unsigned>(i), " causality=\"input\" variability=\"continuous\" start=\"0\"");
    }
    for (int j = 0; j < facts.outputs; ++j) {
        variable(OutputName(j), vr.outputs + static_cast<unsigned>(j), " causality=\"output\" variability=\"continuous\" initial=\"calculated\"");
    }
    for (int s = 0; s < facts.states; ++s) {
        variable(StateName(s), vr.states + static_cast<unsigned>(s),
                 fmt::format(" description=\"{}\" causality=\"local\" variability=\"continuous\" initial=\"calculated\"",
                             StateDescription(facts, s)));
    }
    for (int s = 0; s < facts.states; ++s) {
        variable(DerivativeName(s), vr.derivatives + static_cast<unsigned>(s),
                 fmt::format(" causality=\"local\" variability=\"continuous\" initial=\"calculated\" derivative=\"{}\"",
                             vr.states + static_cast<unsigned>(s)));
    }
    for (std::size_t p = 0; p < facts.parameters.size(); ++p) {
        variable(facts.parameters[p].name, vr.parameters + static_cast<unsigned>(p),
                 fmt::format(" causality=\"parameter\" variability=\"{}\" initial=\"exact\" start=\"{}\"",
                             facts.tunable ? "tunable" : "fixed", ExactReal(facts.parameters[p].value)));
    }
    return out + "  </ModelVariables>\n";
}

std::string Structure3(const ModelFacts& facts, const ValueReferences& vr) {
    std::string out = "  <ModelStructure>\n";
    for (int j = 0; j < facts.outputs; ++j) {
        out += fmt::format("    <Output valueReference=\"{}\"{}/>\n", vr.outputs + static_cast<unsigned>(j),
                           DependenciesAttribute(facts.outputDependencies, j, vr));
    }
    for (int s = 0; s < facts.states; ++s) {
        out += fmt::format("    <ContinuousStateDerivative valueReference=\"{}\"{}/>\n", vr.derivatives + static_cast<unsigned>(s),
                           DependenciesAttribute(facts.derivativeDependencies, s, vr));
    }
    for (const unsigned ref : InitialUnknowns(facts, vr)) out += fmt::format("    <InitialUnknown valueReference=\"{}\"/>\n", ref);
    return out + "  </ModelStructure>\n";
}

}  // namespace

std::string InputName(int i) { return "u" + std::to_string(i); }
std::string OutputName(int j) { return "y" + std::to_string(j); }
std::string StateName(int s) { return "x" + std::to_string(s); }
std::string DerivativeName(int s) { return "der(x" + std::to_string(s) + ")"; }

std::string ModelDescription(const ModelFacts& facts, const ExportSettings& settings, const std::string& token) {
    const ValueReferences vr(facts);
    std::string out = Header(facts, settings, token);
    if (settings.fmiVersion == 2) {
        out += Interfaces2(facts, settings) + LogCategories() + DefaultExperiment(settings) + Variables2(facts, vr) + Structure2(facts, vr);
    } else {
        out += Interfaces3(facts, settings) + LogCategories() + DefaultExperiment(settings) + Variables3(facts, vr) + Structure3(facts, vr);
    }
    return out + "</fmiModelDescription>\n";
}

}  // namespace kvo::fmu
