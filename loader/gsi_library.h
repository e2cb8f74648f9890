// Loads a GSI library at run time and resolves its 28 exports by name.
#ifndef KVO_LOADER_GSI_LIBRARY_H
#define KVO_LOADER_GSI_LIBRARY_H

#include <memory>
#include <stdexcept>
#include <string>

#include "gsi_functions.h"

namespace kvo {

// Raised when a library cannot be loaded or lacks an export.
class GsiLoadError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// One loaded library, its 28 exports under their names (the GsiFunctions
// it is). A GSI library keeps one static model per load, so a fresh run
// needs a fresh load: FreshCopy loads a private copy of the file, which never
// outlives the load (on POSIX it is deleted as soon as it is loaded, or the
// load failed; on Windows, where a loaded DLL's file cannot go, when it is
// unloaded or the load failed).
class GsiLibrary : public GsiFunctions {
public:
    // Loads the file and resolves every export; throws GsiLoadError naming
    // the file and, for a missing export, the export.
    explicit GsiLibrary(const std::string& file);
    ~GsiLibrary();
    GsiLibrary(const GsiLibrary&) = delete;
    GsiLibrary& operator=(const GsiLibrary&) = delete;
    GsiLibrary(GsiLibrary&&) = delete;
    GsiLibrary& operator=(GsiLibrary&&) = delete;

    // Copies file to a unique name in the temporary folder and loads the copy.
    static std::unique_ptr<GsiLibrary> FreshCopy(const std::string& file);

    // The file that was loaded (the copy, for FreshCopy, which may be gone).
    [[nodiscard]] const std::string& path() const { return path_; }

    // Looks up any symbol of the loaded library; null if it has none by that name.
    [[nodiscard]] void* FindSymbol(const char* name) const;

private:
    GsiLibrary(const std::string& file, bool ownsFile);

    void* handle_ = nullptr;
    std::string path_;
    bool ownsFile_ = false;
};

}  // namespace kvo

#endif  // KVO_LOADER_GSI_LIBRARY_H
