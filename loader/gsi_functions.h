// The 28 exports of a GSI library as function pointers under their export
// names: the one table every tool that calls a library holds (the loader,
// the trace proxy, the bridge's server, the fuzzers), and what
// kvo::gsi::Invoke and kvo::gsi::QuerySizes take. Header-only, free of
// exceptions, so that it builds into the 32-bit Windows server and proxy.
#ifndef KVO_LOADER_GSI_FUNCTIONS_H
#define KVO_LOADER_GSI_FUNCTIONS_H

#include <cstddef>
#include <type_traits>

#include "gsi_export_list.h"
#include "gsi_exports.h"

namespace kvo {

struct GsiFunctions {
// NOLINTNEXTLINE(bugprone-macro-parentheses): name is declared, not evaluated
#define KVO_GSI_SLOT(name) decltype(&::name) name = nullptr;
    GSI_FOR_EACH_EXPORT(KVO_GSI_SLOT)
#undef KVO_GSI_SLOT
};

// Fills every slot with lookup(name), which returns the export's address or
// null, and appends the name of each export lookup could not find to missing
// (", " between names). True when all 28 were found.
template <class Lookup, class Text>
bool ResolveGsiFunctions(const Lookup& lookup, GsiFunctions& fns, Text& missing) {
    bool complete = true;
    const auto resolve = [&](auto& slot, const char* name) {
        // The platform hands out exports as untyped addresses.
        slot = reinterpret_cast<std::remove_reference_t<decltype(slot)>>(lookup(name));  // NOLINT(cppcoreguidelines-pro-type-reinterpret-cast)
        if (slot != nullptr) return;
        if (!complete) missing += ", ";
        missing += name;
        complete = false;
    };
// NOLINTNEXTLINE(bugprone-macro-parentheses): a member name
#define KVO_GSI_RESOLVE(name) resolve(fns.name, #name);
    GSI_FOR_EACH_EXPORT(KVO_GSI_RESOLVE)
#undef KVO_GSI_RESOLVE
    return complete;
}

// The exports as linked into this program (the white-box tests, the
// in-process fuzzer): only a program that links the library's objects may call it.
inline GsiFunctions LinkedGsiFunctions() {
    GsiFunctions fns;
#define KVO_GSI_LINK(name) fns.name = &::name;
    GSI_FOR_EACH_EXPORT(KVO_GSI_LINK)
#undef KVO_GSI_LINK
    return fns;
}

// One slot per export, nothing else: a table built from another export list
// does not compile against this one.
static_assert(sizeof(GsiFunctions) == GSI_EXPORT_COUNT * sizeof(void (*)()),
              "GsiFunctions holds exactly one pointer per export");

}  // namespace kvo

#endif  // KVO_LOADER_GSI_FUNCTIONS_H
