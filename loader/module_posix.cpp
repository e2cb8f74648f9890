// Libraries on Linux: dlopen with every symbol bound at load (a missing
// dependency fails the load, not a later call) and kept local, so that two
// loaded GSI libraries never resolve each other's exports.
#include <dlfcn.h>
#include <unistd.h>

#include "module.h"

namespace kvo::loader {

Module OpenModule(const std::string& path, std::string& error) {
    void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
        // glibc keeps the error text per thread.
        const char* text = dlerror();  // NOLINT(concurrency-mt-unsafe)
        error = text != nullptr ? text : "unknown error";
    }
    return handle;
}

void* FindSymbol(Module module, const char* name) { return dlsym(module, name); }

void CloseModule(Module module) {
    if (module != nullptr) dlclose(module);
}

long ProcessId() { return static_cast<long>(getpid()); }

}  // namespace kvo::loader
