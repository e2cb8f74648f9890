/*
 * Parses a model description in one pass over the root's child elements, then answers lookups by
 * scanning the resulting variable list. The FMI version is settled first, because attribute names,
 * the place of a variable's start value and the meaning of derivativeOf all depend on it. The
 * lookups return pointers into the variables vector, so these hold only while that vector exists
 * and is not changed.
 */
#include "model_description.h"

#include <libxml/parser.h>
#include <libxml/tree.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <stdexcept>

namespace kvo::importer {
namespace {

// xmlGetProp hands over an allocated copy, so the text is taken into a string before xmlFree. A
// missing attribute gives nullopt, which keeps it distinct from an empty one.
std::optional<std::string> Attribute(xmlNode* node, const char* name) {
    xmlChar* value = xmlGetProp(node, reinterpret_cast<const xmlChar*>(name));
    if (value == nullptr) return std::nullopt;
    std::string text(reinterpret_cast<const char*>(value));
    xmlFree(value);
    return text;
}

std::optional<double> Real(xmlNode* node, const char* name) {
    const auto text = Attribute(node, name);
    if (!text) return std::nullopt;
    return std::strtod(text->c_str(), nullptr);
}

// The type test comes first so that the text and comment nodes between elements are passed over.
bool Is(xmlNode* node, const char* name) {
    return node->type == XML_ELEMENT_NODE && std::strcmp(reinterpret_cast<const char*>(node->name), name) == 0;
}

// The flag is ORed into derivatives, so it ends up true if either interface element sets it,
// whichever comes first in the document.
void ReadInterface(xmlNode* node, std::string& id, bool& derivatives, const char* flag) {
    id = Attribute(node, "modelIdentifier").value_or("");
    derivatives = derivatives || Attribute(node, flag).value_or("false") == "true";
}

Variable ReadVariable(xmlNode* node, int fmiVersion) {
    Variable v;
    v.name = Attribute(node, "name").value_or("");
    v.valueReference = static_cast<unsigned>(std::strtoul(Attribute(node, "valueReference").value_or("0").c_str(), nullptr, 10));
    v.causality = Attribute(node, "causality").value_or("local");
    v.variability = Attribute(node, "variability").value_or("continuous");
    xmlNode* typed = node;
    // FMI 2 puts start and derivative on a Real child element, FMI 3 on the variable element
    // itself. An FMI 2 variable of another type keeps typed at the outer node.
    if (fmiVersion == 2) {
        for (xmlNode* c = node->children; c != nullptr; c = c->next) {
            if (Is(c, "Real")) typed = c;
        }
    }
    v.start = Real(typed, "start");
    if (const auto d = Attribute(typed, "derivative")) v.derivativeOf = static_cast<unsigned>(std::strtoul(d->c_str(), nullptr, 10));
    return v;
}

}  // namespace

std::vector<const Variable*> ModelDescription::WithCausality(const std::string& causality) const {
    std::vector<const Variable*> out;
    for (const Variable& v : variables) {
        if (v.causality == causality) out.push_back(&v);
    }
    return out;
}

std::vector<const Variable*> ModelDescription::Derivatives() const {
    std::vector<const Variable*> out;
    for (const Variable& v : variables) {
        if (v.derivativeOf) out.push_back(&v);
    }
    return out;
}

std::vector<const Variable*> ModelDescription::States() const {
    std::vector<const Variable*> out;
    for (const Variable* d : Derivatives()) {
        if (fmiVersion == 2) {
            // The index counts from 1: derivative="3" names variables[2]. An index of 0 wraps to a
            // huge unsigned value, so at() throws for it just as for one past the end.
            out.push_back(&variables.at(*d->derivativeOf - 1));
        } else {
            // The outer loop runs over the derivatives, so entry i here is the state belonging to
            // entry i of Derivatives(), as long as each value reference matches one variable.
            for (const Variable& v : variables) {
                if (v.valueReference == *d->derivativeOf) out.push_back(&v);
            }
        }
    }
    return out;
}

const Variable* ModelDescription::Find(const std::string& name) const {
    for (const Variable& v : variables) {
        if (v.name == name) return &v;
    }
    return nullptr;
}

ModelDescription ReadModelDescription(const std::string& path) {
    // The deleter frees the tree on the throwing paths too. XML_PARSE_NONET keeps the parser from
    // fetching anything over the network.
    std::unique_ptr<xmlDoc, decltype(&xmlFreeDoc)> doc(xmlReadFile(path.c_str(), nullptr, XML_PARSE_NONET | XML_PARSE_NOERROR), &xmlFreeDoc);
    if (!doc) throw std::runtime_error(path + ": not well-formed XML");
    xmlNode* root = xmlDocGetRootElement(doc.get());
    if (root == nullptr || !Is(root, "fmiModelDescription")) throw std::runtime_error(path + ": no fmiModelDescription");
    ModelDescription md;
    const std::string version = Attribute(root, "fmiVersion").value_or("");
    // "2.0" must match exactly, while any text starting with "3." counts as 3; "1.0" or a missing
    // attribute gives 0 and is refused below.
    md.fmiVersion = version == "2.0" ? 2 : version.rfind("3.", 0) == 0 ? 3 : 0;
    if (md.fmiVersion == 0) throw std::runtime_error(path + ": fmiVersion '" + version + "'");
    md.modelName = Attribute(root, "modelName").value_or("");
    md.token = Attribute(root, md.fmiVersion == 2 ? "guid" : "instantiationToken").value_or("");
    md.eventIndicators = static_cast<int>(std::strtol(Attribute(root, "numberOfEventIndicators").value_or("0").c_str(), nullptr, 10));
    const char* flag = md.fmiVersion == 2 ? "providesDirectionalDerivative" : "providesDirectionalDerivatives";
    for (xmlNode* node = root->children; node != nullptr; node = node->next) {
        if (Is(node, "ModelExchange")) ReadInterface(node, md.modelExchangeId, md.providesDirectionalDerivatives, flag);
        if (Is(node, "CoSimulation")) ReadInterface(node, md.coSimulationId, md.providesDirectionalDerivatives, flag);
        if (Is(node, "DefaultExperiment")) {
            // Each fallback is the field's current value, so a missing attribute leaves the
            // default: without stopTime it stays 1.0.
            md.startTime = Real(node, "startTime").value_or(md.startTime);
            md.stopTime = Real(node, "stopTime").value_or(md.stopTime);
            md.tolerance = Real(node, "tolerance").value_or(md.tolerance);
            md.stepSize = Real(node, "stepSize").value_or(md.stepSize);
        }
        if (Is(node, "ModelVariables")) {
            for (xmlNode* v = node->children; v != nullptr; v = v->next) {
                // Variables of every type are kept, not just the real ones, because the FMI 2
                // derivative index is a position in this whole list.
                if (v->type == XML_ELEMENT_NODE) md.variables.push_back(ReadVariable(v, md.fmiVersion));
            }
        }
    }
    return md;
}

}  // namespace kvo::importer
