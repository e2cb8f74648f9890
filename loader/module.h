// Opening a shared library (a .so or a DLL), looking up its symbols and
// closing it: the one place that knows how each platform loads a library.
// Free of exceptions, so that the trace proxy and the bridge's server, which
// must never throw into a host or a library, use it as the loader does.
// module_posix.cpp and module_win.cpp hold the two platforms.
#ifndef KVO_LOADER_MODULE_H
#define KVO_LOADER_MODULE_H

#include <string>

#include "gsi_functions.h"

namespace kvo::loader {

// An open library; null when none is open.
using Module = void*;

// Opens path; null with the reason in error when it cannot be loaded.
Module OpenModule(const std::string& path, std::string& error);
// Any symbol of module by name; null if it has none by that name.
void* FindSymbol(Module module, const char* name);
void CloseModule(Module module);

// This process's id, for the names of private copies.
long ProcessId();

// Whether a library's file may be deleted while the library is loaded: on
// POSIX the mapping stays and the name can go at once; Windows refuses to
// delete a loaded DLL's file until it is unloaded.
#if defined(_WIN32)
inline constexpr bool kFileRemovableWhileLoaded = false;
#else
inline constexpr bool kFileRemovableWhileLoaded = true;
#endif

enum class GsiOpen {
    kOpened,          // loaded, every export found
    kCannotLoad,      // error holds the platform's reason
    kMissingExports,  // loaded, but error names the exports it lacks; closed again
};

// Opens path and resolves the 28 exports into fns. Unless kOpened, nothing
// stays open and fns is left empty.
GsiOpen OpenGsiModule(const std::string& path, Module& module, GsiFunctions& fns, std::string& error);

}  // namespace kvo::loader

#endif  // KVO_LOADER_MODULE_H
