/*
 * Joins OpenModule and ResolveGsiFunctions into one all-or-nothing load whose result tells a
 * failed open from missing exports.
 */
#include "module.h"

namespace kvo::loader {

GsiOpen OpenGsiModule(const std::string& path, Module& module, GsiFunctions& fns, std::string& error) {
    module = OpenModule(path, error);
    fns = GsiFunctions{};
    if (module == nullptr) return GsiOpen::kCannotLoad;
    std::string missing;
    if (!ResolveGsiFunctions([&](const char* name) { return FindSymbol(module, name); }, fns, missing)) {
        CloseModule(module);
        module = nullptr;
        // Slots already found point into the library just closed, so the whole table is emptied.
        fns = GsiFunctions{};
        error = missing;
        return GsiOpen::kMissingExports;
    }
    return GsiOpen::kOpened;
}

}  // namespace kvo::loader
