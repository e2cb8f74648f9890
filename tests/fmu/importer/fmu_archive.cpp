/*
 * Reads a zip archive with libzip and writes its entries below a folder in one pass, in archive
 * order. Each name is checked just before its entry is written, so a failure partway through
 * leaves the entries already extracted on disk. The unique_ptr handles release the libzip objects
 * when an exception leaves the function.
 */
#include "fmu_archive.h"

#include <zip.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <stdexcept>

namespace kvo::importer {
namespace {

[[noreturn]] void Fail(const std::string& fmu, const std::string& what) {
    std::string message = fmu;
    message += ": ";
    message += what;
    throw std::runtime_error(message);
}

}  // namespace

std::vector<std::string> Unpack(const std::string& fmu, const std::string& folder) {
    int error = 0;
    std::unique_ptr<zip_t, decltype(&zip_discard)> archive(zip_open(fmu.c_str(), ZIP_RDONLY, &error), &zip_discard);
    if (!archive) {
        zip_error_t e;
        zip_error_init_with_code(&e, error);
        const std::string message = "cannot open " + fmu + ": " + zip_error_strerror(&e);
        zip_error_fini(&e);
        throw std::runtime_error(message);
    }
    std::vector<std::string> names;
    const zip_int64_t count = zip_get_num_entries(archive.get(), 0);
    for (zip_int64_t i = 0; i < count; ++i) {
        const std::string name = zip_get_name(archive.get(), static_cast<zip_uint64_t>(i), 0);
        // The test looks at the text alone: "../x" and "/x" are refused, and so is a plain file
        // named "a..b".
        if (name.empty() || name.front() == '/' || name.find("..") != std::string::npos) {
            Fail(fmu, "entry '" + name + "' would land outside the folder");
        }
        names.push_back(name);
        const std::filesystem::path target = std::filesystem::path(folder) / name;
        if (name.back() == '/') {
            std::filesystem::create_directories(target);
            continue;
        }
        // An archive may hold "a/b.txt" without an entry for "a/", so the parent is made here.
        std::filesystem::create_directories(target.parent_path());
        std::unique_ptr<zip_file_t, decltype(&zip_fclose)> file(zip_fopen_index(archive.get(), static_cast<zip_uint64_t>(i), 0), &zip_fclose);
        if (!file) Fail(fmu, "cannot read " + name + ": " + zip_strerror(archive.get()));
        std::ofstream out(target, std::ios::binary);
        char buffer[1 << 15];
        zip_int64_t n = 0;
        while ((n = zip_fread(file.get(), buffer, sizeof buffer)) > 0) out.write(buffer, n);
        // The loop ends both at the end of the entry (0) and on a read error (-1); only the sign
        // tells them apart.
        if (n < 0 || !out) Fail(fmu, "cannot extract " + name);
    }
    return names;
}

}  // namespace kvo::importer
