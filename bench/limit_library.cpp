/*
 * Ties the loaded limit library and its resolved function to the lifetime of one object, with
 * GsiLoadError thrown if either step fails.
 */
#include "host_loop.h"

#include "module.h"

namespace kvo {

LimitLibrary::LimitLibrary(const std::string& file) {
    std::string error;
    handle_ = loader::OpenModule(file, error);
    if (handle_ == nullptr) throw GsiLoadError("cannot load " + file + ": " + error);
    // The platform hands out symbols as untyped addresses.
    KvoLimitPoint = reinterpret_cast<decltype(KvoLimitPoint)>(loader::FindSymbol(handle_, "KvoLimitPoint"));  // NOLINT(cppcoreguidelines-pro-type-reinterpret-cast)
    if (KvoLimitPoint == nullptr) {
        // The destructor does not run when a constructor throws, so the handle is closed here.
        loader::CloseModule(handle_);
        throw GsiLoadError(file + " lacks KvoLimitPoint");
    }
}

LimitLibrary::~LimitLibrary() { loader::CloseModule(handle_); }

}  // namespace kvo
