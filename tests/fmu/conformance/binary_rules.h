// The binaries of an unpacked FMU checked the way a strict importer and a
// clean machine see them: one binary per platform folder named after each
// interface's model identifier, platform folders named as the FMI version
// names them, every function of the version exported under its plain name,
// and no import beyond the system's libraries (for resources/gsi/ too: the
// bridge's client and server run on the importer's machine as well).
#ifndef KVO_TESTS_FMU_CONFORMANCE_BINARY_RULES_H
#define KVO_TESTS_FMU_CONFORMANCE_BINARY_RULES_H

#include <string>
#include <vector>

namespace kvo::conformance {

// Every rule the FMU unpacked in folder breaks, one readable line each.
// Windows binaries are read with the mingw-w64 objdump, where it is
// installed (the fmu stage installs it); without it they are not read.
std::vector<std::string> BinaryViolations(const std::string& folder, int fmiVersion, const std::vector<std::string>& modelIdentifiers);

}  // namespace kvo::conformance

#endif  // KVO_TESTS_FMU_CONFORMANCE_BINARY_RULES_H
