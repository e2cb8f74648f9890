#include "host_loop.h"

#include <dlfcn.h>

namespace kvo {

LimitLibrary::LimitLibrary(const std::string& file) {
    handle_ = dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle_ == nullptr) {
        const char* reason = dlerror();
        throw GsiLoadError("cannot load " + file + ": " + (reason != nullptr ? reason : "unknown error"));
    }
    KvoLimitPoint = reinterpret_cast<decltype(KvoLimitPoint)>(dlsym(handle_, "KvoLimitPoint"));
    if (KvoLimitPoint == nullptr) {
        dlclose(handle_);
        throw GsiLoadError(file + " lacks KvoLimitPoint");
    }
}

LimitLibrary::~LimitLibrary() { dlclose(handle_); }

}  // namespace kvo
