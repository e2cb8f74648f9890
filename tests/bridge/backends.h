// The servers the bridge's tests run against: the native server always; the
// 32-bit server under Wine too when KVO_BRIDGE_WIN32_BUILD names the win32
// build folder, and the 64-bit one when KVO_BRIDGE_WIN64_BUILD names the
// win64 build folder (the bridge stage sets both).
#ifndef KVO_TESTS_BRIDGE_BACKENDS_H
#define KVO_TESTS_BRIDGE_BACKENDS_H

#include <cstdlib>
#include <fstream>
#include <ostream>
#include <string>
#include <vector>

namespace kvo {

struct Backend {
    std::string name;
    std::string fixture;        // the fixture library
    std::string withoutDiscX;   // the same, without GSI_GetDiscX
    std::string notALibrary;    // a file the server cannot load
    std::string controller;     // the controller library itself
    // cppcheck-suppress unusedStructMember ; read through GetParam(), which cppcheck does not follow
    std::string server;         // the server that serves it
};

inline void PrintTo(const Backend& b, std::ostream* out) { *out << b.name; }

inline std::vector<Backend> Backends() {
    std::vector<Backend> backends{
        {"native", KVO_BRIDGE_FIXTURE, KVO_BRIDGE_FIXTURE_NODISCX, KVO_BRIDGE_NATIVE_SERVER, KVO_BRIDGE_CONTROLLER,
         KVO_BRIDGE_NATIVE_SERVER}};
    const struct {
        const char* name;
        const char* variable;  // names the build folder
        const char* server;
    } windows[] = {{"wine", "KVO_BRIDGE_WIN32_BUILD", "gsi-bridge-server.exe"}, {"wine64", "KVO_BRIDGE_WIN64_BUILD", "gsi-bridge-server64.exe"}};
    for (const auto& w : windows) {
        const char* build = std::getenv(w.variable);  // NOLINT(concurrency-mt-unsafe)
        if (build == nullptr) continue;
        const std::string dir = std::string(build) + "/tests/bridge/fixtures/";
        // In the build folder, not the shared temporary one: nothing is left there.
        const std::string text = std::string(build) + "/tests/bridge/kvo-bridge-not-a-dll.dll";
        std::ofstream(text) << "not a library\n";
        backends.push_back({w.name, dir + "bridge_fixture.dll", dir + "bridge_fixture_nodiscx.dll", text,
                            std::string(build) + "/kvo_controller.dll", std::string(build) + "/bridge/" + w.server});
    }
    return backends;
}

}  // namespace kvo

#endif  // KVO_TESTS_BRIDGE_BACKENDS_H
