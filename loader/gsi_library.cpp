#include "gsi_library.h"

#include <atomic>
#include <chrono>
#include <filesystem>
#include <new>
#include <random>
#include <system_error>

#include "module.h"

namespace kvo {
namespace fs = std::filesystem;

namespace {

// A name no other load in this or another process uses at the same time,
// and that nobody can guess in advance to plant a file or link under it.
fs::path UniqueCopyName(const fs::path& original) {
    static std::atomic<unsigned> counter{0};
    static const unsigned long long salt = [] {
        std::random_device device;
        return (static_cast<unsigned long long>(device()) << 32) ^ device();
    }();
    const auto ticks = std::chrono::steady_clock::now().time_since_epoch().count();
    const unsigned long long mixed = (salt ^ static_cast<unsigned long long>(ticks)) * 0x9E3779B97F4A7C15ULL;
    std::string tag(16, '0');
    for (std::size_t i = 0; i < tag.size(); ++i) tag[i] = "0123456789abcdef"[(mixed >> (4 * i)) & 0xFU];
    const std::string stem = "gsi-" + std::to_string(loader::ProcessId()) + "-" + std::to_string(counter++) + "-" + tag;
    return fs::temp_directory_path() / (stem + original.extension().string());
}

}  // namespace

GsiLibrary::GsiLibrary(const std::string& file) : GsiLibrary(file, false) {}

GsiLibrary::GsiLibrary(const std::string& file, bool ownsFile) : ownsFile_(ownsFile) {
    std::error_code ec;
    const fs::path absolute = fs::absolute(file, ec);
    path_ = ec ? file : absolute.string();
    const auto dropCopy = [&] {
        if (ownsFile_) fs::remove(path_, ec);
        ownsFile_ = false;
    };
    if (!fs::exists(path_, ec)) {
        dropCopy();
        throw GsiLoadError("cannot load " + file + ": no such file");
    }
    std::string error;
    const loader::GsiOpen opened = loader::OpenGsiModule(path_, handle_, *this, error);
    // Loaded or not, a private copy has done its work where a loaded file may go.
    if (opened != loader::GsiOpen::kOpened || loader::kFileRemovableWhileLoaded) dropCopy();
    if (opened == loader::GsiOpen::kCannotLoad) throw GsiLoadError("cannot load " + file + ": " + error);
    if (opened == loader::GsiOpen::kMissingExports) {
        throw GsiLoadError(file + " is not a GSI library: missing export " + error);
    }
}

GsiLibrary::~GsiLibrary() {
    loader::CloseModule(handle_);
    if (ownsFile_) {
        std::error_code ec;
        fs::remove(path_, ec);
    }
}

std::unique_ptr<GsiLibrary> GsiLibrary::FreshCopy(const std::string& file) {
    // The copy is created afresh, never over an existing file or link: a name
    // that is taken (by a planted file, say) is skipped for another.
    std::error_code ec;
    for (int attempt = 0; attempt < 16; ++attempt) {
        const fs::path copy = UniqueCopyName(file);
        if (fs::copy_file(file, copy, fs::copy_options::none, ec)) {
            try {
                return std::unique_ptr<GsiLibrary>(new GsiLibrary(copy.string(), true));
            } catch (const std::bad_alloc&) {
                fs::remove(copy, ec);  // thrown before the constructor took the copy over, or inside it
                throw;
            }
        }
        if (ec != std::errc::file_exists) {
            std::string message = "cannot copy " + file;
            message += " to " + copy.string() + ": " + ec.message();
            fs::remove(copy, ec);  // a copy cut short
            throw GsiLoadError(message);
        }
    }
    throw GsiLoadError("cannot copy " + file + " to the temporary folder: every name tried was taken");
}

void* GsiLibrary::FindSymbol(const char* name) const { return loader::FindSymbol(handle_, name); }

}  // namespace kvo
