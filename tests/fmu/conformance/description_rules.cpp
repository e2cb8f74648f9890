/*
 * Parses a modelDescription.xml with libxml2 and returns one message for each broken rule.
 * DescriptionViolations opens the document and hands its root to a Checker, whose Run picks the
 * FMI version and first reads units, types and variables into tables. Later steps look names and
 * references up in those tables: Combination works out each variable's effective initial,
 * References checks the links between entries, and Structure compares the model structure with
 * what the variables imply. The order matters, because variables are referred to by pointers into
 * one vector that must not grow any more, and because the set of continuous states has to be
 * filled before dependencies are judged. Most broken rules do not stop the run, so one pass can
 * report many.
 */
#include "description_rules.h"

#include <libxml/parser.h>
#include <libxml/tree.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <optional>
// GCC 12 reports a false -Wmaybe-uninitialized inside libstdc++'s regex
// automaton when it is built with the sanitizers.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <regex>
#pragma GCC diagnostic pop
#include <set>
#include <sstream>

namespace kvo::conformance {
namespace {

// Keeps an absent attribute (nullopt) apart from an empty one (""), a difference that several
// rules rely on. xmlGetProp returns an allocated copy, which is freed here once the text has been
// copied.
std::optional<std::string> Attribute(xmlNode* node, const char* name) {
    xmlChar* value = xmlGetProp(node, reinterpret_cast<const xmlChar*>(name));
    if (value == nullptr) return std::nullopt;
    std::string text(reinterpret_cast<const char*>(value));
    xmlFree(value);
    return text;
}

// The type is tested first, so text nodes and comments between the elements never match.
bool Is(xmlNode* node, const char* name) {
    return node->type == XML_ELEMENT_NODE && std::strcmp(reinterpret_cast<const char*>(node->name), name) == 0;
}

std::string Name(xmlNode* node) { return reinterpret_cast<const char*>(node->name); }

// Returns direct child elements in document order, all of them when no name is given. A null node
// gives an empty list, so calls can be chained on an optional element without a test in between.
std::vector<xmlNode*> Children(xmlNode* node, const char* name = nullptr) {
    std::vector<xmlNode*> out;
    for (xmlNode* c = node == nullptr ? nullptr : node->children; c != nullptr; c = c->next) {
        if (c->type == XML_ELEMENT_NODE && (name == nullptr || Is(c, name))) out.push_back(c);
    }
    return out;
}

// Returns the first child of that name, or null if there is none or if the parent itself is null.
xmlNode* Child(xmlNode* node, const char* name) {
    const auto all = Children(node, name);
    return all.empty() ? nullptr : all.front();
}

std::optional<double> Number(const std::optional<std::string>& text) {
    if (!text) return std::nullopt;
    char* end = nullptr;
    const double v = std::strtod(text->c_str(), &end);
    // The whole text must be a number: "1.5" passes, while "" and "1.5x" give nullopt. strtod also
    // takes "inf" and "nan", so callers that need a finite value must test for it.
    if (end == text->c_str() || *end != '\0') return std::nullopt;
    return v;
}

// A whitespace-separated list of unsigned numbers; nullopt when one is not.
std::optional<std::vector<unsigned long>> Numbers(const std::string& text) {
    std::istringstream in(text);
    std::vector<unsigned long> out;
    for (std::string word; in >> word;) {
        // strtoul would accept a sign, so the digits are tested first: "1 2" gives {1, 2} and "1
        // -2" gives nullopt. Empty text gives an empty list, not nullopt.
        if (word.find_first_not_of("0123456789") != std::string::npos) return std::nullopt;
        out.push_back(std::strtoul(word.c_str(), nullptr, 10));
    }
    return out;
}

std::vector<std::string> Words(const std::string& text) {
    std::istringstream in(text);
    std::vector<std::string> out;
    for (std::string word; in >> word;) out.push_back(word);
    return out;
}

// One variable with the defaults for absent attributes already filled in. Variables creates it,
// and Combination later adds effectiveInitial.
struct Var {
    std::string name;
    unsigned long vr = 0;
    std::size_t index = 0;   // 1-based position in ModelVariables
    std::string type;        // Real, Integer, ... (FMI 2); Float64, Int32, ... (FMI 3)
    std::string causality, variability;
    std::optional<std::string> initial;  // as written
    std::string effectiveInitial;        // as written, else the default of the combination ("" where none applies)
    // Kept apart from start, which is only set when the text is a number: a String with
    // start="abc" has hasStart true and start empty.
    bool hasStart = false;
    std::optional<double> start, min, max;
    std::optional<unsigned long> derivative;  // FMI 2: an index; FMI 3: a value reference
    std::optional<std::string> declaredType, unit, displayUnit;
};

bool IsFloat(const Var& v) { return v.type == "Real" || v.type == "Float64" || v.type == "Float32"; }

// Holds the tables and messages of a single check. Nothing is cleared between steps, so an object
// is good for one Run.
class Checker {
public:
    explicit Checker(xmlNode* root) : root_(root) {}

    // Returns at once for an unknown version, since fmi_ decides which attribute and element names
    // all the later steps look for.
    std::vector<std::string> Run() {
        const std::string version = Attribute(root_, "fmiVersion").value_or("");
        if (version == "2.0") {
            fmi_ = 2;
        } else if (version.starts_with("3.")) {
            fmi_ = 3;
        } else {
            return {"fmiVersion \"" + version + "\" is neither 2.0 nor 3.x"};
        }
        Header();
        Interfaces();
        Units();
        Types();
        Experiment();
        Variables();
        // Has to come before Structure, which reads effectiveInitial both to judge dependencies
        // and to build the expected initial unknowns.
        for (Var& v : vars_) Combination(v);
        References();
        Structure();
        // A member is not moved implicitly on return, so std::move avoids copying the list and
        // leaves errors_ unusable for a second run.
        return std::move(errors_);
    }

private:
    void Fail(const std::string& text) { errors_.push_back(text); }
    std::string Of(const Var& v) const { return "variable \"" + v.name + "\""; }

    void Header() {
        const char* key = fmi_ == 2 ? "guid" : "instantiationToken";
        const std::string token = Attribute(root_, key).value_or("");
        // Ours is a GUID in braces in both versions, which every importer takes.
        static const std::regex guid("\\{[0-9a-fA-F]{8}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{12}\\}");
        if (!std::regex_match(token, guid)) Fail(std::string(key) + " \"" + token + "\" is not a GUID in braces");
        if (Attribute(root_, "modelName").value_or("").empty()) Fail("modelName is empty");
        if (fmi_ == 2) {
            const auto n = Attribute(root_, "numberOfEventIndicators");
            // The attribute may be absent; if it is there, it must consist of digits, so "-1" is
            // reported.
            if (n && !Numbers(*n)) Fail("numberOfEventIndicators \"" + *n + "\" is not a count");
        }
        std::set<std::string> categories;
        for (xmlNode* c : Children(Child(root_, "LogCategories"), "Category")) {
            if (!categories.insert(Attribute(c, "name").value_or("")).second) Fail("log category repeated: " + *Attribute(c, "name"));
        }
    }

    // Checks only the interfaces that are present, then requires at least one. An absent
    // modelIdentifier is read as "" and fails the identifier test like a malformed one.
    void Interfaces() {
        const std::vector<const char*> names = fmi_ == 2 ? std::vector<const char*>{"ModelExchange", "CoSimulation"}
                                                         : std::vector<const char*>{"ModelExchange", "CoSimulation", "ScheduledExecution"};
        for (const char* name : names) {
            xmlNode* node = Child(root_, name);
            if (node == nullptr) continue;
            const std::string id = Attribute(node, "modelIdentifier").value_or("");
            if (!IsCIdentifier(id)) Fail(std::string(name) + " modelIdentifier \"" + id + "\" is not a C identifier");
        }
        if (Child(root_, "ModelExchange") == nullptr && Child(root_, "CoSimulation") == nullptr && Child(root_, "ScheduledExecution") == nullptr) {
            Fail("no interface (ModelExchange, CoSimulation) is declared");
        }
    }

    void Units() {
        for (xmlNode* u : Children(Child(root_, "UnitDefinitions"), "Unit")) {
            const std::string name = Attribute(u, "name").value_or("");
            // When a name is repeated, emplace leaves the first entry in place, and the display
            // units of both definitions end up in that one set.
            if (!units_.emplace(name, std::set<std::string>{}).second) Fail("unit defined twice: " + name);
            for (xmlNode* d : Children(u, "DisplayUnit")) units_[name].insert(Attribute(d, "name").value_or(""));
        }
    }

    // Maps each type name to its kind, spelled as in Var::type, so that References can compare the
    // two strings directly.
    void Types() {
        for (xmlNode* t : Children(Child(root_, "TypeDefinitions"))) {
            const std::string name = Attribute(t, "name").value_or("");
            // FMI 2: SimpleType holding one type element; FMI 3: Float64Type and the like.
            std::string kind = Name(t);
            if (fmi_ == 2) {
                const auto inner = Children(t);
                // A SimpleType without an inner element gets the kind "", which equals no
                // variable's type, so a variable that declares it is reported too.
                kind = inner.empty() ? "" : Name(inner.front());
            } else if (kind.ends_with("Type")) {
                // Cuts the four letters of "Type": Float64Type has 11 characters and becomes the 7
                // of Float64.
                kind.resize(kind.size() - 4);
            }
            if (!types_.emplace(name, kind).second) Fail("type defined twice: " + name);
        }
    }

    void Experiment() {
        xmlNode* e = Child(root_, "DefaultExperiment");
        if (e == nullptr) return;
        const auto start = Number(Attribute(e, "startTime")), stop = Number(Attribute(e, "stopTime"));
        const auto tolerance = Number(Attribute(e, "tolerance")), step = Number(Attribute(e, "stepSize"));
        // Number gives nullopt for absent and for unreadable text alike, so the attribute is
        // looked up again to report only the second case.
        for (const char* key : {"startTime", "stopTime", "tolerance", "stepSize"}) {
            if (Attribute(e, key) && !Number(Attribute(e, key))) Fail(std::string("DefaultExperiment ") + key + " is not a number");
        }
        // The comparisons here are written as negated conditions so that a NaN, which compares
        // false with everything, is reported and not let through.
        if (start && stop && !(*stop > *start)) Fail("DefaultExperiment stopTime is not after startTime");
        if (tolerance && !(*tolerance > 0.0 && *tolerance < 1.0)) Fail("DefaultExperiment tolerance is not in (0, 1)");
        if (step && !(*step > 0.0)) Fail("DefaultExperiment stepSize is not positive");
        // An absent startTime counts as 0. With stopTime 10 a step of 20 is reported, while a step
        // of 10, which spans the whole experiment, passes.
        if (step && stop && !(*step <= *stop - start.value_or(0.0))) Fail("DefaultExperiment stepSize exceeds the experiment");
    }

    // Fills vars_ completely before byVr_ is built from it. From then on vars_ must not change
    // size, because Refer hands out pointers to its elements.
    void Variables() {
        xmlNode* list = Child(root_, "ModelVariables");
        std::set<std::string> names;
        for (xmlNode* node : Children(list)) {
            Var v;
            v.index = vars_.size() + 1;
            xmlNode* typed = node;
            if (fmi_ == 2) {
                const auto inner = Children(node);
                if (inner.empty()) {
                    Fail("ScalarVariable without a type element");
                    continue;
                }
                // In FMI 2 name, causality and variability stand on the ScalarVariable, but start,
                // min, max and the units on the element inside it. In FMI 3 both variables point
                // to the same node.
                typed = inner.front();
            }
            v.type = Name(typed);
            v.name = Attribute(node, "name").value_or("");
            v.vr = std::strtoul(Attribute(node, "valueReference").value_or("0").c_str(), nullptr, 10);
            v.causality = Attribute(node, "causality").value_or("local");
            // The default depends on the type, so v.type has to be set before this line: a float
            // becomes continuous and anything else discrete.
            v.variability = Attribute(node, "variability").value_or(IsFloat(v) ? "continuous" : "discrete");
            v.initial = Attribute(node, "initial");
            const auto start = Attribute(typed, "start");
            v.hasStart = start.has_value();
            v.start = Number(start);
            // Only floats must have a numeric start. The finite test is needed since "inf" and
            // "nan" pass Number.
            if (v.hasStart && IsFloat(v) && (!v.start || !std::isfinite(*v.start))) Fail(Of(v) + ": start \"" + *start + "\" is not a finite number");
            v.min = Number(Attribute(typed, "min"));
            v.max = Number(Attribute(typed, "max"));
            if (const auto d = Attribute(typed, "derivative")) v.derivative = std::strtoul(d->c_str(), nullptr, 10);
            v.declaredType = Attribute(typed, "declaredType");
            v.unit = Attribute(typed, "unit");
            v.displayUnit = Attribute(typed, "displayUnit");
            if (!names.insert(v.name).second) Fail(Of(v) + " is declared twice");
            vars_.push_back(v);
        }
        for (std::size_t i = 0; i < vars_.size(); ++i) {
            // Keeps the first variable for each value reference. If the first and fourth variables
            // share reference 7, byVr_[7] stays 0, the fourth is not fresh, and it is compared
            // with vars_[0].
            const auto [it, fresh] = byVr_.emplace(vars_[i].vr, i);
            if (fresh) continue;
            // FMI 3 value references are unique; FMI 2 lets aliases share one, of the same type only.
            if (fmi_ == 3) Fail(Of(vars_[i]) + " repeats value reference " + std::to_string(vars_[i].vr));
            if (fmi_ == 2 && vars_[it->second].type != vars_[i].type) Fail(Of(vars_[i]) + " shares its value reference with another type");
        }
    }

    // The causality x variability table and its initial and start rules.
    void Combination(Var& v) {
        static const std::set<std::string> causalities2{"parameter", "calculatedParameter", "input", "output", "local", "independent"};
        static const std::set<std::string> variabilities{"constant", "fixed", "tunable", "discrete", "continuous"};
        // structuralParameter is accepted for FMI 3 only, so in an FMI 2 file it is reported as
        // unknown.
        const bool known = causalities2.contains(v.causality) || (fmi_ == 3 && v.causality == "structuralParameter");
        // Returning here, as at the other early exits, leaves effectiveInitial empty, so the
        // variable counts neither as exact nor as computed in later steps.
        if (!known) return Fail(Of(v) + ": causality \"" + v.causality + "\" is unknown");
        if (!variabilities.contains(v.variability)) return Fail(Of(v) + ": variability \"" + v.variability + "\" is unknown");
        if (v.variability == "continuous" && !IsFloat(v)) Fail(Of(v) + ": only a Real can be continuous");
        const std::string& c = v.causality;
        const std::string& var = v.variability;
        const bool parametric = var == "fixed" || var == "tunable";
        std::set<std::string> allowed;  // initial values allowed; empty: initial forbidden
        std::string byDefault;
        bool valid = true;
        if (c == "parameter" || c == "structuralParameter") {
            valid = parametric;
            allowed = {"exact"};
            byDefault = "exact";
        } else if (c == "calculatedParameter") {
            valid = parametric;
            allowed = {"calculated", "approx"};
            byDefault = "calculated";
        } else if (c == "input") {
            // The allowed set stays empty for inputs, so any initial attribute on one is reported
            // below, and the effective initial is "" when none is written.
            valid = var == "discrete" || var == "continuous";
        } else if (c == "independent") {
            valid = var == "continuous";
        } else if (var == "constant") {  // output or local
            allowed = {"exact"};
            byDefault = "exact";
        } else if (parametric) {
            // Only local and output get this far, so this rejects a fixed or tunable output.
            valid = c == "local";
            allowed = {"calculated", "approx"};
            byDefault = "calculated";
        } else {  // output or local, discrete or continuous
            allowed = {"exact", "approx", "calculated"};
            byDefault = "calculated";
        }
        if (!valid) return Fail(Of(v) + ": causality " + c + " cannot have variability " + var);
        if (v.initial && !allowed.contains(*v.initial)) {
            Fail(Of(v) + ": initial=\"" + *v.initial + "\" is not allowed for " + c + " / " + var);
        }
        // What is written wins even if it was just reported as not allowed, so the start rules
        // below follow the file's own claim.
        v.effectiveInitial = v.initial.value_or(byDefault);
        // A continuous output without initial is taken as calculated and must not have a start; a
        // local state with initial="exact" must have one. Inputs need a start although their
        // effective initial is empty.
        const bool required = c == "input" || c == "structuralParameter" || v.effectiveInitial == "exact" || v.effectiveInitial == "approx";
        const bool forbidden = c == "independent" || v.effectiveInitial == "calculated";
        if (required && !v.hasStart) Fail(Of(v) + ": a start value is required (" + c + ", initial " + v.effectiveInitial + ")");
        if (forbidden && v.hasStart) Fail(Of(v) + ": a start value is not allowed (" + c + (v.effectiveInitial.empty() ? "" : ", initial " + v.effectiveInitial) + ")");
        // The bounds are compared only where both sides were read as numbers, and a start equal to
        // a bound passes.
        if (v.start && v.min && *v.start < *v.min) Fail(Of(v) + ": start below min");
        if (v.start && v.max && *v.start > *v.max) Fail(Of(v) + ": start above max");
        if (v.min && v.max && *v.min > *v.max) Fail(Of(v) + ": min above max");
    }

    // The variable a derivative attribute or a structure entry names: FMI 2 by index, FMI 3 by value reference.
    const Var* Refer(unsigned long ref) const {
        // Indices are 1-based, so 3 means vars_[2], and 0 or a number past the end gives null. The
        // pointer stays valid only as long as vars_ keeps its size.
        if (fmi_ == 2) return ref >= 1 && ref <= vars_.size() ? &vars_[ref - 1] : nullptr;
        const auto it = byVr_.find(ref);
        return it == byVr_.end() ? nullptr : &vars_[it->second];
    }

    // Needs units_, types_ and all the variables in place, because a derivative may name a
    // variable that comes later in the list.
    void References() {
        std::size_t independents = 0;
        for (const Var& v : vars_) {
            if (v.causality == "independent") {
                ++independents;
                if (!IsFloat(v)) Fail(Of(v) + ": the independent variable must be a Real / Float");
                if (v.initial) Fail(Of(v) + ": the independent variable has no initial");
            }
            if (v.declaredType) {
                const auto it = types_.find(*v.declaredType);
                if (it == types_.end()) {
                    Fail(Of(v) + ": declaredType \"" + *v.declaredType + "\" is not defined");
                } else if (it->second != v.type) {
                    Fail(Of(v) + ": declaredType \"" + *v.declaredType + "\" is a " + it->second + " type, the variable a " + v.type);
                }
            }
            if (v.unit && !units_.contains(*v.unit)) Fail(Of(v) + ": unit \"" + *v.unit + "\" is not defined");
            // The order of the tests matters: at() throws for an unknown unit, and it is reached
            // only once contains has found that unit.
            if (v.displayUnit && (!v.unit || !units_.contains(*v.unit) || !units_.at(*v.unit).contains(*v.displayUnit))) {
                Fail(Of(v) + ": displayUnit \"" + *v.displayUnit + "\" is not a display unit of its unit");
            }
            if (!v.derivative) continue;
            const Var* of = Refer(*v.derivative);
            if (of == nullptr) {
                Fail(Of(v) + ": derivative=\"" + std::to_string(*v.derivative) + "\" names no variable");
            } else if (of == &v || !IsFloat(*of) || of->variability != "continuous" || of->causality == "independent") {
                // Reached for a reference to itself, for a target that is not a continuous float,
                // and for the independent variable.
                Fail(Of(v) + ": derivative names \"" + of->name + "\", which is not a continuous Real other than the independent variable");
            }
            if (!IsFloat(v) || v.variability != "continuous") Fail(Of(v) + ": a derivative must be a continuous Real");
        }
        if (independents > 1) Fail("more than one independent variable");
        // FMI 2 may do without an independent variable. Together with the test above, FMI 3 needs
        // exactly one.
        if (fmi_ == 3 && independents == 0) Fail("no independent variable (FMI 3 requires one, usually time)");
    }

    // One resolved entry of a structure list; var points into vars_ and is never null in what
    // ReadList returns.
    struct Unknown {
        const Var* var = nullptr;
        // An empty list differs from an absent one: it says that the unknown depends on nothing.
        std::optional<std::vector<unsigned long>> dependencies;  // absent: on every known
    };

    // One list of the model structure: its entries resolved, their dependencies checked.
    std::vector<Unknown> ReadList(const std::vector<xmlNode*>& nodes, const std::string& list, bool initialization) {
        std::vector<Unknown> out;
        std::set<const Var*> seen;
        const char* key = fmi_ == 2 ? "index" : "valueReference";
        for (xmlNode* n : nodes) {
            Unknown u;
            const unsigned long ref = std::strtoul(Attribute(n, key).value_or("0").c_str(), nullptr, 10);
            u.var = Refer(ref);
            if (u.var == nullptr) {
                Fail(list + ": " + key + " " + std::to_string(ref) + " names no variable");
                continue;
            }
            // A repeated entry is reported but still kept, so it also makes the later comparison
            // with the expected list fail.
            if (!seen.insert(u.var).second) Fail(list + ": " + u.var->name + " is listed twice");
            const auto deps = Attribute(n, "dependencies");
            const auto kinds = Attribute(n, "dependenciesKind");
            if (deps) {
                // If the text is malformed, dependencies falls back to nullopt, which skips the
                // length test and the loop over the dependencies below, so one mistake gives one
                // message.
                u.dependencies = Numbers(*deps);
                if (!u.dependencies) Fail(list + " " + u.var->name + ": dependencies \"" + *deps + "\" is not a list of numbers");
            }
            if (kinds && !deps) Fail(list + " " + u.var->name + ": dependenciesKind without dependencies");
            if (kinds && u.dependencies && Words(*kinds).size() != u.dependencies->size()) {
                Fail(list + " " + u.var->name + ": dependencies and dependenciesKind differ in length");
            }
            if (kinds) {
                static const std::set<std::string> kinds2{"dependent", "constant", "fixed", "tunable", "discrete"};
                for (const std::string& k : Words(*kinds)) {
                    if (!kinds2.contains(k)) Fail(list + " " + u.var->name + ": dependenciesKind \"" + k + "\" is unknown");
                }
            }
            // Entries are resolved with the same Refer as the unknowns: positions in FMI 2, value
            // references in FMI 3. IsKnown needs states_ filled for this when the list is not
            // about initialisation.
            for (const unsigned long d : u.dependencies.value_or(std::vector<unsigned long>{})) {
                const Var* known = Refer(d);
                if (known == nullptr) {
                    Fail(list + " " + u.var->name + ": dependency " + std::to_string(d) + " names no variable");
                } else if (!IsKnown(*known, initialization)) {
                    Fail(list + " " + u.var->name + ": depends on \"" + known->name + "\", which is no known " +
                         (initialization ? "at initialisation" : "of continuous time or an event"));
                }
            }
            out.push_back(u);
        }
        return out;
    }

    // Continuous time and events: inputs, continuous states, the independent
    // variable. Initialisation: inputs, the independent variable and what
    // has an exact start (parameters, constants, states set by start).
    bool IsKnown(const Var& v, bool initialization) const {
        if (v.causality == "input" || v.causality == "independent") return true;
        // A state with initial="calculated" is known during integration but not at initialisation.
        // The set is searched by address, which works because Refer always returns elements of
        // vars_.
        return initialization ? v.effectiveInitial == "exact" : states_.contains(&v);
    }

    // Reads the lists, then works out from the variables alone what the lists should hold, and
    // compares the two.
    void Structure() {
        xmlNode* s = Child(root_, "ModelStructure");
        // FMI 2 groups Unknown elements under a named list, while FMI 3 puts the entries directly
        // under ModelStructure. If that element is missing, every list is empty and the
        // comparisons below report what is absent.
        const auto nodes = [&](const char* fmi2List, const char* fmi3Element) {
            return fmi_ == 2 ? Children(Child(s, fmi2List), "Unknown") : Children(s, fmi3Element);
        };
        // Must run before any ReadList call, because it fills states_; otherwise a dependency on a
        // continuous state would be reported as not known.
        const auto derivatives = ReadListFirst(nodes("Derivatives", "ContinuousStateDerivative"));
        const auto outputs = ReadList(nodes("Outputs", "Output"), "Outputs", false);
        // Called only for its checks on references, duplicates and dependencies; the entries
        // themselves are already in derivatives.
        ReadList(nodes("Derivatives", "ContinuousStateDerivative"), "Derivatives", false);
        const auto initial = ReadList(nodes("InitialUnknowns", "InitialUnknown"), "InitialUnknowns", true);

        // Every output, in the order of ModelVariables.
        std::vector<const Var*> expectedOutputs, gotOutputs;
        for (const Var& v : vars_) {
            if (v.causality == "output") expectedOutputs.push_back(&v);
        }
        for (const Unknown& u : outputs) gotOutputs.push_back(u.var);
        // Compares pointers one by one, so it catches a missing output, an extra entry, a repeated
        // one and a wrong order alike.
        if (gotOutputs != expectedOutputs) Fail("ModelStructure's outputs are not exactly the output variables in their order");

        // Every state derivative: each variable whose derivative attribute names
        // a continuous state (not an input's or output's derivative offered to Co-Simulation).
        for (const Var& v : vars_) {
            if (!v.derivative) continue;
            const Var* of = Refer(*v.derivative);
            // An input's derivative is skipped here, so it need not be listed. A reference that
            // names no variable was already reported by References.
            const bool stateDerivative = of != nullptr && (of->causality == "local" || of->causality == "output");
            if (stateDerivative && std::find(derivatives.begin(), derivatives.end(), &v) == derivatives.end()) {
                Fail("ModelStructure's derivatives miss \"" + v.name + "\"");
            }
        }

        // Exactly the initial unknowns: outputs with initial approx or
        // calculated, calculated parameters, states and derivatives with
        // initial approx or calculated; FMI 2 in the order of ModelVariables.
        std::vector<const Var*> expected, got;
        for (const Var& v : vars_) {
            const bool computed = v.effectiveInitial == "approx" || v.effectiveInitial == "calculated";
            const bool stateOrDerivative = states_.contains(&v) || std::find(derivatives.begin(), derivatives.end(), &v) != derivatives.end();
            // Take a calculated output y, a state x with an exact start and its calculated
            // derivative: y and the derivative are expected, while x is not, since its start fixes
            // it.
            if ((v.causality == "output" && computed) || v.causality == "calculatedParameter" || (stateOrDerivative && computed)) {
                expected.push_back(&v);
            }
        }
        for (const Unknown& u : initial) got.push_back(u.var);
        // FMI 3 entries may come in any order, so they are sorted by position to line up with
        // expected, which follows vars_. For FMI 2 the order of the file is compared as it stands.
        if (fmi_ == 3) std::sort(got.begin(), got.end(), [](const Var* a, const Var* b) { return a->index < b->index; });
        if (got != expected) {
            std::string want, have;
            // Each name brings its own leading space, so the two lists fit straight into the
            // message.
            for (const Var* v : expected) want += " " + v->name;
            for (const Var* v : got) have += " " + v->name;
            Fail("ModelStructure's initial unknowns are" + have + ", not exactly" + want);
        }

        // Event indicators: FMI 2 counts them, FMI 3 lists continuous Reals.
        if (fmi_ == 3) {
            for (xmlNode* e : Children(s, "EventIndicator")) {
                const Var* v = Refer(std::strtoul(Attribute(e, "valueReference").value_or("0").c_str(), nullptr, 10));
                if (v == nullptr || !IsFloat(*v) || v->variability != "continuous") Fail("an EventIndicator names no continuous Float variable");
            }
        }
    }

    // The derivatives and their states, which the other lists' rules need.
    std::vector<const Var*> ReadListFirst(const std::vector<xmlNode*>& nodes) {
        // Keeps the derivatives in list order for Structure and records their states in states_,
        // which IsKnown and the initial unknowns rule consult.
        std::vector<const Var*> out;
        const char* key = fmi_ == 2 ? "index" : "valueReference";
        for (xmlNode* n : nodes) {
            const Var* d = Refer(std::strtoul(Attribute(n, key).value_or("0").c_str(), nullptr, 10));
            // Skipped without a message, because ReadList goes over the same nodes later and
            // reports the reference there.
            if (d == nullptr) continue;
            out.push_back(d);
            if (!d->derivative) {
                Fail("Derivatives: \"" + d->name + "\" has no derivative attribute");
            } else if (const Var* state = Refer(*d->derivative); state != nullptr) {
                // A failed insert means that another listed derivative already named this state,
                // or that the same entry appears twice.
                if (!states_.insert(state).second) Fail("Derivatives: two derivatives of \"" + state->name + "\"");
                if (state->causality != "local" && state->causality != "output") {
                    Fail("Derivatives: \"" + d->name + "\" is the derivative of \"" + state->name + "\", which cannot be a continuous state");
                }
            }
        }
        return out;
    }

    // Borrowed: the document belongs to DescriptionViolations and must outlive the Checker.
    xmlNode* root_;
    int fmi_ = 0;
    std::vector<Var> vars_;
    // Value reference to position in vars_, counted from 0; of several variables that share a
    // reference, the first is kept.
    std::map<unsigned long, std::size_t> byVr_;
    std::map<std::string, std::string> types_;
    std::map<std::string, std::set<std::string>> units_;
    // Points into vars_ and is filled by ReadListFirst; it is empty until Structure starts.
    std::set<const Var*> states_;
    std::vector<std::string> errors_;
};

}  // namespace

bool IsCIdentifier(const std::string& text) {
    // regex_match tests the whole text, so "", "2tank" and "my-model" all fail, while "_tank2"
    // passes.
    static const std::regex identifier("[A-Za-z_][A-Za-z0-9_]*");
    return std::regex_match(text, identifier);
}

std::vector<std::string> DescriptionViolations(const std::string& path) {
    // XML_PARSE_NONET keeps the parser from fetching anything over the network. The unique_ptr
    // frees the tree when this function returns, after Run has finished with its nodes.
    const std::unique_ptr<xmlDoc, decltype(&xmlFreeDoc)> doc(xmlReadFile(path.c_str(), nullptr, XML_PARSE_NONET), xmlFreeDoc);
    if (!doc) return {path + " is not XML"};
    xmlNode* root = xmlDocGetRootElement(doc.get());
    // Tested before the Checker is built, because its steps read attributes from root without a
    // null test.
    if (root == nullptr || !Is(root, "fmiModelDescription")) return {path + " holds no fmiModelDescription"};
    return Checker(root).Run();
}

}  // namespace kvo::conformance
