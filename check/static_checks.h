// The checks that read the file alone: binary, exports (names, decorations,
// the calling convention on 32-bit x86), imports and arithmetic.
#ifndef KVO_CHECK_STATIC_CHECKS_H
#define KVO_CHECK_STATIC_CHECKS_H

#include <string>

#include "binary_file.h"
#include "report.h"

namespace kvo::check {

// How this checker can run the library's code.
enum class Loadability {
    kNative,      // a shared object this host process can load
    kBridge,      // a 32-bit x86 DLL: through the bridge
    kNone,        // neither: dynamic checks are skipped
};

// Adds the binary, exports, imports and arithmetic findings for file, and
// says how its code can be run. A file that is not a readable ELF or PE
// gives one binary failure and kNone.
Loadability RunStaticChecks(const BinaryFile& file, Report& report);

// How one of a binary's dependencies stands on a clean system: part of it,
// the compiler's runtime (installed nearly everywhere on Linux, yet not part
// of a minimal system), or missing there.
enum class ImportKind { kSystem, kCompilerRuntime, kForeign };
ImportKind ClassifyImport(const BinaryFile& file, const std::string& lib);
// What to do about a dependency a clean system lacks ("link the GCC runtime statically ...").
std::string ImportRemedy(const BinaryFile& file, const std::string& lib);

}  // namespace kvo::check

#endif  // KVO_CHECK_STATIC_CHECKS_H
