// The rules of modelDescription.xml (FMI 2.0 and 3.0) that its schema cannot
// express, checked the way a strict importer checks them: the allowed
// causality / variability / initial combinations and when a start value is
// required or forbidden, the model structure's lists (every output, every
// state derivative, exactly the initial unknowns), dependencies, value
// references, derivative links, declared types, the independent variable,
// the token, the model identifier and the default experiment.
#ifndef KVO_TESTS_FMU_CONFORMANCE_DESCRIPTION_RULES_H
#define KVO_TESTS_FMU_CONFORMANCE_DESCRIPTION_RULES_H

#include <string>
#include <vector>

namespace kvo::conformance {

// Every rule the description at path breaks, one readable line each; empty
// when it keeps them all. A file that is no model description is one line.
std::vector<std::string> DescriptionViolations(const std::string& path);

// Whether text is a C identifier (what a model identifier must be).
bool IsCIdentifier(const std::string& text);

}  // namespace kvo::conformance

#endif  // KVO_TESTS_FMU_CONFORMANCE_DESCRIPTION_RULES_H
