/*
 * Builds the text of modelDescription.xml by joining strings, without an XML library. Variables
 * turns the model facts into one ordered list, which the FMI 2 and the FMI 3 code print in their
 * own notation. ValueReferences supplies the numbers that tie this list to the structure section,
 * so both must follow the same order. Names, units and descriptions pass through XmlAttribute and
 * reals through ExactReal, which keeps the markup well formed and the numbers exact. No state is
 * kept between calls.
 */
#include "model_description.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <iterator>
#include <string>
#include <vector>

#include "experiment.h"
#include "fmu_layout.h"
#include "xml_text.h"

namespace kvo::fmu {
namespace {

const char* Bool(bool value) { return value ? "true" : "false"; }

// The knowns an unknown depends on, as FMI 2 variable indices or FMI 3
// value references (the same numbers in this layout: both count the inputs
// from 1 and the states after the outputs).
std::string DependencyList(const Dependency& d, const ValueReferences& vr) {
    // The blank depends on whether out is still empty, so the list does not begin with one when
    // d.inputs is empty. With vr.inputs 1 and vr.states 6, inputs {0, 2} and states {1} give "1 3
    // 7".
    std::string out;
    for (const int i : d.inputs) out += fmt::format("{}{}", out.empty() ? "" : " ", vr.inputs + static_cast<unsigned>(i));
    for (const int s : d.states) out += fmt::format("{}{}", out.empty() ? "" : " ", vr.states + static_cast<unsigned>(s));
    return out;
}

// The dependencies attribute of one unknown, or nothing (every known) when
// the library does not show them.
std::string DependenciesAttribute(const std::optional<std::vector<Dependency>>& all, int index, const ValueReferences& vr) {
    // A missing attribute and an empty one differ in FMI: without it the unknown depends on every
    // known, while dependencies="" says it depends on none. Two empty lists therefore still give
    // the attribute. index must be below the size of the vector.
    if (!all) return "";
    return fmt::format(" dependencies=\"{}\"", DependencyList((*all)[static_cast<std::size_t>(index)], vr));
}

// Writes the opening tag, which stays open until the last optional attribute is out. An fmiVersion
// other than 2 is written as 3.0. The token is inserted as it stands, so it must hold no markup
// characters.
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
    // FMI 3 has no such attribute and lists event indicators in the model structure. The zero
    // agrees with fmi2GetEventIndicators, which requires a count of 0.
    if (settings.fmiVersion == 2) out += "\n  numberOfEventIndicators=\"0\"";
    out += ">\n";
    return out;
}

// The flags are promises about the entry points: the FMU state functions stand behind two of them,
// and the derivative flag follows facts.partials. An interface the settings leave out gets no
// element, which tells the importer it is not offered.
std::string Interfaces2(const ModelFacts& facts, const ExportSettings& settings) {
    std::string out;
    // Each instance loads a private copy of the library, or starts a bridge
    // server of its own: instances are independent.
    const std::string common = fmt::format(
        "modelIdentifier=\"{}\" canBeInstantiatedOnlyOncePerProcess=\"false\" canNotUseMemoryManagementFunctions=\"true\" "
        "canGetAndSetFMUstate=\"true\" canSerializeFMUstate=\"true\" providesDirectionalDerivative=\"{}\"",
        XmlAttribute(settings.modelIdentifier), Bool(facts.partials));
    if (HasModelExchange(settings.interfaces)) {
        // This flag lets an importer skip fmi2CompletedIntegratorStep, so nothing in the wrapper
        // may depend on that call being made.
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
        // The sense is reversed from FMI 2: false here says the same as
        // completedIntegratorStepNotNeeded="true" there.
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

// The attributes both versions share, in the schemas' order.
std::string Common(const Variable& v) {
    std::string out = fmt::format("name=\"{}\" valueReference=\"{}\"", XmlAttribute(v.name), v.valueReference);
    if (!v.description.empty()) out += fmt::format(" description=\"{}\"", XmlAttribute(v.description));
    out += fmt::format(" causality=\"{}\" variability=\"{}\"", v.causality, v.variability);
    // v.initial must not be null, since its first character is read to see whether there is a
    // value. Inputs carry the empty string because FMI does not allow initial on them.
    if (*v.initial != '\0') out += fmt::format(" initial=\"{}\"", v.initial);
    return out;
}

// FMI 2 identifies a variable by its place in this list, and Structure2 writes value references
// where those places are expected. Leaving out, adding or reordering an entry here would make the
// structure point at other variables.
std::string Variables2(const ModelFacts& facts) {
    std::string out = "  <ModelVariables>\n";
    for (const Variable& v : Variables(facts)) {
        std::string real;
        if (!v.unit.empty()) real += fmt::format(" unit=\"{}\"", XmlAttribute(v.unit));
        if (!v.nominal.empty()) real += fmt::format(" nominal=\"{}\"", v.nominal);
        if (!v.start.empty()) real += fmt::format(" start=\"{}\"", v.start);
        // FMI 2 names the state by its 1-based index in this list, which is its value reference here.
        if (v.derivativeOf != 0) real += fmt::format(" derivative=\"{}\"", v.derivativeOf);
        out += fmt::format("    <ScalarVariable {}>\n      <Real{}/>\n    </ScalarVariable>\n", Common(v), real);
    }
    return out + "  </ModelVariables>\n";
}

// Every unit the variables carry, with its base units where they can be read.
std::string UnitDefinitions(const ModelFacts& facts) {
    // The units come from Variables and not from the signal texts, so those formed there are
    // defined too, such as m/s for the derivative of a state in m.
    std::vector<std::string> units;
    for (const Variable& v : Variables(facts)) {
        if (!v.unit.empty() && std::find(units.begin(), units.end(), v.unit) == units.end()) units.push_back(v.unit);
    }
    if (units.empty()) return "";
    std::sort(units.begin(), units.end());
    std::string out = "  <UnitDefinitions>\n";
    for (const std::string& unit : units) {
        std::vector<std::pair<std::string, int>> exponents;
        // A unit that cannot be read, such as mm with its prefix, still gets an entry, because the
        // variables refer to it by name. It merely lacks a base unit.
        if (!BaseUnitOf(unit, exponents)) {
            out += fmt::format("    <Unit name=\"{}\"/>\n", XmlAttribute(unit));
            continue;
        }
        std::string base;
        for (const auto& [symbol, power] : exponents) base += fmt::format(" {}=\"{}\"", symbol, power);
        out += fmt::format("    <Unit name=\"{}\">\n      <BaseUnit{}/>\n    </Unit>\n", XmlAttribute(unit), base);
    }
    return out + "  </UnitDefinitions>\n";
}

// The outputs, the states and the derivatives: contiguous, in this order.
std::vector<unsigned> InitialUnknowns(const ModelFacts& facts, const ValueReferences& vr) {
    // The states count twice, for their values and their derivatives: 2 outputs and 3 states make
    // 8 entries. Inputs and parameters are knowns and do not belong here.
    std::vector<unsigned> out;
    out.reserve(static_cast<std::size_t>(facts.outputs) + 2 * static_cast<std::size_t>(facts.states));
    for (int j = 0; j < facts.outputs; ++j) out.push_back(vr.outputs + static_cast<unsigned>(j));
    for (int s = 0; s < facts.states; ++s) out.push_back(vr.states + static_cast<unsigned>(s));
    for (int s = 0; s < facts.states; ++s) out.push_back(vr.derivatives + static_cast<unsigned>(s));
    return out;
}

std::string Structure2(const ModelFacts& facts, const ValueReferences& vr) {
    std::string out = "  <ModelStructure>\n";
    // The schema wants at least one Unknown inside such a group, so a group that would be empty is
    // left out altogether.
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

std::string Variables3(const ModelFacts& facts) {
    std::string out = "  <ModelVariables>\n";
    // FMI 3 wants the independent variable declared, and reference 0 is free for it because the
    // others start at 1. It is not part of Variables, where it would shift the FMI 2 indices.
    out += "    <Float64 name=\"time\" valueReference=\"0\" causality=\"independent\" variability=\"continuous\"/>\n";
    for (const Variable& v : Variables(facts)) {
        std::string rest;
        if (!v.unit.empty()) rest += fmt::format(" unit=\"{}\"", XmlAttribute(v.unit));
        if (!v.nominal.empty()) rest += fmt::format(" nominal=\"{}\"", v.nominal);
        if (!v.start.empty()) rest += fmt::format(" start=\"{}\"", v.start);
        // FMI 3 takes the value reference of the state here, not its place in the list, so the
        // extra time entry does not matter.
        if (v.derivativeOf != 0) rest += fmt::format(" derivative=\"{}\"", v.derivativeOf);
        out += fmt::format("    <Float64 {}{}/>\n", Common(v), rest);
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
// This is the plain form, from the index alone. Variables puts the state's name in the FMU between
// the brackets instead, so the two differ where the description file names the state.
std::string DerivativeName(int s) { return "der(x" + std::to_string(s) + ")"; }

std::string SignalName(const ModelFacts& facts, char kind, int index) {
    const std::vector<SignalText>& list = kind == 'u' ? facts.signals.inputs : kind == 'y' ? facts.signals.outputs : facts.signals.states;
    const auto i = static_cast<std::size_t>(index);
    // A short list or an empty name leads to the plain name: with two inputs described, index 2
    // gives u2. A kind other than 'u' and 'y' is taken as a state.
    if (i < list.size() && !list[i].name.empty()) return list[i].name;
    return kind == 'u' ? InputName(index) : kind == 'y' ? OutputName(index) : StateName(index);
}

// Lists the variables in the order of their value references: inputs, outputs, states,
// derivatives, parameters. The entries are filled by position, so a field inserted in the middle
// of Variable would shift the values after it. facts.startStates and the result of Nominals must
// hold a value for every state.
std::vector<Variable> Variables(const ModelFacts& facts) {
    const ValueReferences vr(facts);
    const SignalTexts& texts = facts.signals;
    const auto text = [](const std::vector<SignalText>& list, int i) {
        return static_cast<std::size_t>(i) < list.size() ? list[static_cast<std::size_t>(i)] : SignalText{};
    };
    std::vector<Variable> out;
    for (int i = 0; i < facts.inputs; ++i) {
        const SignalText t = text(texts.inputs, i);
        Variable v{SignalName(facts, 'u', i), vr.inputs + static_cast<unsigned>(i), "input", "continuous", "", "0", t.unit, t.description, "", 0};
        out.push_back(v);
    }
    for (int j = 0; j < facts.outputs; ++j) {
        const SignalText t = text(texts.outputs, j);
        out.push_back({SignalName(facts, 'y', j), vr.outputs + static_cast<unsigned>(j), "output", "continuous", "calculated", "", t.unit,
                       t.description, "", 0});
    }
    const std::vector<double> nominals = Nominals(facts);
    std::vector<std::string> stateNames;
    for (int s = 0; s < facts.states; ++s) {
        const SignalText t = text(texts.states, s);
        // The library computes its states at the start (GSI_GetX after
        // GSI_Initialize) and an importer cannot set them: they are
        // calculated, and the value the export saw is told, not declared.
        const std::string description = (t.description.empty() ? "continuous state" : t.description) + "; the library gives " +
                                        ExactReal(facts.startStates[static_cast<std::size_t>(s)]) + " at the start";
        stateNames.push_back(SignalName(facts, 'x', s));
        out.push_back({stateNames.back(), vr.states + static_cast<unsigned>(s), "local", "continuous", "calculated", "", t.unit,
                       description, ExactReal(nominals[static_cast<std::size_t>(s)]), 0});
    }
    for (int s = 0; s < facts.states; ++s) {
        const SignalText t = text(texts.states, s);
        // The state's unit per second, where it has one without a quotient.
        const bool perSecond = !t.unit.empty() && t.unit.find('/') == std::string::npos;
        // A state in m gives a derivative in m/s. A state already in m/s, or one without a unit,
        // gives a derivative without a unit.
        Variable v{"der(" + stateNames[static_cast<std::size_t>(s)] + ")", vr.derivatives + static_cast<unsigned>(s), "local", "continuous",
                   "calculated", "", perSecond ? t.unit + "/s" : "", "", "", 0};
        if (!t.name.empty()) v.description = "time derivative of " + t.name;
        v.derivativeOf = vr.states + static_cast<unsigned>(s);
        out.push_back(v);
    }
    for (std::size_t p = 0; p < facts.parameters.size(); ++p) {
        const SignalText t = text(texts.parameters, static_cast<int>(p));
        // A fixed parameter keeps its value after initialization, while a tunable one may still
        // change during the simulation. With initial "exact" FMI demands a start value.
        out.push_back({facts.parameters[p].name, vr.parameters + static_cast<unsigned>(p), "parameter", facts.tunable ? "tunable" : "fixed",
                       "exact", ExactReal(facts.parameters[p].value), t.unit, t.description, "", 0});
    }
    return out;
}

// Reads a symbol, an optional power and a separator in turn, and adds up the powers. For kg.m/s2,
// kg and m add 1 each, then s with sign -1 and power 2 adds -2, which equals N. An empty unit
// gives true and no exponents. On false, exponents is left as it was, because it is cleared after
// the last check.
bool BaseUnitOf(const std::string& unit, std::vector<std::pair<std::string, int>>& exponents) {
    // The columns of kUnits follow the order of this array, so a new base unit must be added to
    // both, and to the size 8 in the arrays and loops. The names also serve as attribute names of
    // BaseUnit.
    static const char* const kBase[] = {"kg", "m", "s", "A", "K", "mol", "cd", "rad"};
    // Derived units as exponents of kBase, in its order.
    using Powers = std::array<int, 8>;
    static const std::pair<const char*, Powers> kUnits[] = {
        {"kg", {1, 0, 0, 0, 0, 0, 0, 0}},   {"m", {0, 1, 0, 0, 0, 0, 0, 0}},   {"s", {0, 0, 1, 0, 0, 0, 0, 0}},
        {"A", {0, 0, 0, 1, 0, 0, 0, 0}},    {"K", {0, 0, 0, 0, 1, 0, 0, 0}},   {"mol", {0, 0, 0, 0, 0, 1, 0, 0}},
        {"cd", {0, 0, 0, 0, 0, 0, 1, 0}},   {"rad", {0, 0, 0, 0, 0, 0, 0, 1}}, {"N", {1, 1, -2, 0, 0, 0, 0, 0}},
        {"Pa", {1, -1, -2, 0, 0, 0, 0, 0}}, {"J", {1, 2, -2, 0, 0, 0, 0, 0}},  {"W", {1, 2, -3, 0, 0, 0, 0, 0}},
        {"V", {1, 2, -3, -1, 0, 0, 0, 0}},  {"Hz", {0, 0, -1, 0, 0, 0, 0, 0}}, {"1", {0, 0, 0, 0, 0, 0, 0, 0}},
    };
    int total[8] = {};
    std::size_t at = 0;
    int sign = 1;
    while (at < unit.size()) {
        std::size_t end = at;
        while (end < unit.size() && std::isalpha(static_cast<unsigned char>(unit[end])) != 0) ++end;
        if (end == at && unit[at] == '1') end = at + 1;
        const std::string symbol = unit.substr(at, end - at);
        // The whole run of letters must match, case included. No prefix is split off, so kPa is
        // refused.
        const auto it = std::find_if(std::begin(kUnits), std::end(kUnits), [&](const auto& d) { return symbol == d.first; });
        if (it == std::end(kUnits)) return false;
        int power = 1;
        if (end < unit.size() && (unit[end] == '-' || std::isdigit(static_cast<unsigned char>(unit[end])) != 0)) {
            std::size_t digits = end + (unit[end] == '-' ? 1 : 0);
            const std::size_t first = digits;
            while (digits < unit.size() && std::isdigit(static_cast<unsigned char>(unit[digits])) != 0) ++digits;
            // Refuses a minus sign without digits, as in m-, and a power of three digits or more,
            // which keeps std::stoi within the range of int.
            if (digits == first || digits - first > 2) return false;
            power = std::stoi(unit.substr(end, digits - end));
            end = digits;
        }
        for (std::size_t b = 0; b < 8; ++b) total[b] += sign * power * it->second[b];
        if (end == unit.size()) break;
        if (unit[end] != '.' && unit[end] != '/') return false;
        // The sign stays at -1 after a later '.', so J/kg.K means J/(kg.K): kg cancels out, and
        // m2, s-2 and K-1 remain.
        sign = unit[end] == '/' ? -1 : sign;  // everything after '/' divides
        at = end + 1;
        // A separator at the end, as in "m/", lacks its factor. Without this check the loop would
        // end and the unit would be accepted.
        if (at == unit.size()) return false;
    }
    exponents.clear();
    for (int b = 0; b < 8; ++b) {
        if (total[b] != 0) exponents.emplace_back(kBase[b], total[b]);
    }
    return true;
}

std::string ModelDescription(const ModelFacts& facts, const ExportSettings& settings, const std::string& token) {
    const ValueReferences vr(facts);
    std::string out = Header(facts, settings, token);
    if (settings.fmiVersion == 2) {
        // The schemas fix the order of these elements, so the calls cannot be swapped. Variables
        // runs once for the units and once for the list, with equal results, as it depends on
        // facts alone.
        out += Interfaces2(facts, settings) + UnitDefinitions(facts) + LogCategories() + DefaultExperiment(settings) + Variables2(facts) +
               Structure2(facts, vr);
    } else {
        out += Interfaces3(facts, settings) + UnitDefinitions(facts) + LogCategories() + DefaultExperiment(settings) + Variables3(facts) +
               Structure3(facts, vr);
    }
    return out + "</fmiModelDescription>\n";
}

}  // namespace kvo::fmu
