// Unpacking an FMU (a zip archive) into a folder.
#ifndef KVO_TESTS_FMU_IMPORTER_FMU_ARCHIVE_H
#define KVO_TESTS_FMU_IMPORTER_FMU_ARCHIVE_H

#include <string>
#include <vector>

namespace kvo::importer {

// Extracts every entry of the archive at fmu into folder (made if missing);
// refuses entries that would land outside it. Returns the entry names.
// Throws std::runtime_error naming the entry or libzip's error.
std::vector<std::string> Unpack(const std::string& fmu, const std::string& folder);

}  // namespace kvo::importer

#endif  // KVO_TESTS_FMU_IMPORTER_FMU_ARCHIVE_H
