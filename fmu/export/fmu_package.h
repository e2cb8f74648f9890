// The files of an FMU, assembled from the library, the facts and the
// wrapper binaries, and packed into one zip archive.
#ifndef KVO_FMU_EXPORT_FMU_PACKAGE_H
#define KVO_FMU_EXPORT_FMU_PACKAGE_H

#include <map>
#include <string>
#include <vector>

#include "fmu_model.h"

namespace kvo::fmu {

struct ArchiveEntry {
    std::string name;   // path inside the archive: "binaries/x86_64-linux/kvo_controller.so"
    std::string bytes;
};

struct FmuParts {
    std::string libraryBytes;                  // the GSI library's file
    std::map<Platform, std::string> wrappers;  // the wrapper binary per platform
    std::map<std::string, std::string> bridge; // bridge parts by their name in resources/gsi/
    // What each packed binary needs at run time (its ELF NEEDED or PE
    // imports), by its path in the FMU, in packing order.
    std::vector<std::pair<std::string, std::vector<std::string>>> needs;
};

// "{xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx}" from a 128-bit FNV-1a hash of
// the parts: any change of one gives another token.
std::string TokenOf(const std::vector<std::string>& parts);

// resources/gsi/fmu.ini: the wrapper's settings (key = value lines).
std::string SettingsFile(const ModelFacts& facts, const ExportSettings& settings, const std::string& token);
// documentation/index.html: what was exported from what.
std::string DocumentationPage(const ModelFacts& facts, const ExportSettings& settings, const std::string& token);
// documentation/externalDependencies.txt: what each packed binary needs at
// run time (its imports, the compiler runtime of a .so among them), and Wine
// where the Linux binary reaches a 32-bit DLL through the bridge.
std::string ExternalDependencies(const ModelFacts& facts, const ExportSettings& settings, const FmuParts& parts);

// Every file of the FMU, the description and settings carrying a token
// derived from the library and from both texts.
std::vector<ArchiveEntry> AssembleFmu(const ModelFacts& facts, const ExportSettings& settings, const FmuParts& parts);

// The entries as a zip archive (deflated; the description first). Throws
// std::runtime_error naming libzip's error.
std::string ZipArchive(const std::vector<ArchiveEntry>& entries);

}  // namespace kvo::fmu

#endif  // KVO_FMU_EXPORT_FMU_PACKAGE_H
