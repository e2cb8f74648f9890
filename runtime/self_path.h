// Where the calling module lies, and where its partners are.
//
// Every tool and library of the project finds the files it works with (the
// bridge's client and servers, the trace proxy, the FMU wrappers) relative to
// its own file, so that an installed tree can be moved and a build tree needs
// no path written into it. In order:
//   1. the installed layout: a module in bin/ or in the private folder
//      (kvo_layout.h) finds the others in the private folder of the same prefix;
//   2. the build tree: a module inside build/<preset>/... (the folder holding
//      CMakeCache.txt) finds a partner in its own build or in a sibling
//      build of another preset (build/win32/..., build/win64/...);
//   3. the variable KVO_LIBDIR, naming a private folder laid out as installed.
// Free of exceptions of its own and of std::filesystem: the bridge's clients
// and the trace proxy link it.
#ifndef KVO_RUNTIME_SELF_PATH_H
#define KVO_RUNTIME_SELF_PATH_H

#include <string>

namespace kvo::self {

// The file of the module (program, shared object or DLL) this code is linked
// into, with symbolic links resolved; empty when the system cannot say. On
// Windows the name is in the ANSI code page the project's Windows code passes
// to the system, and empty when the name cannot be written in it.
std::string ModuleFile();
// The folder of ModuleFile(), without a trailing separator; empty when unknown.
std::string ModuleFolder();

// A file the project installs or builds, named by its two places.
struct Partner {
    // Under the installed private folder, '/'-separated: "gsi_bridge.so",
    // "windows/gsi-bridge-server.exe", "fmu/x86_64-linux/gsi_fmi3.so".
    std::string installed;
    // The preset whose build makes it ("win32", "win64"), or empty for the
    // caller's own build (native, sanitize, ...).
    std::string preset;
    // Its place inside that build folder: "bridge/gsi-bridge-server.exe".
    std::string built;
};

// The partners every part knows by name.
namespace partners {
extern const Partner kBridgeClient;        // gsi_bridge.so, the Linux bridge client
extern const Partner kNativeServer;        // gsi-bridge-server, the native bridge server
extern const Partner kWin32Server;         // gsi-bridge-server.exe, the 32-bit Windows server
extern const Partner kWin64Server;         // gsi-bridge-server64.exe, the 64-bit Windows server
extern const Partner kBridge64Client;      // gsi_bridge64.dll, the 64-bit Windows client
extern const Partner kBridge32Client;      // gsi_bridge32.dll, the 32-bit Windows client
extern const Partner kTraceProxy;          // gsi_trace.so
extern const Partner kTraceProxyDll;       // gsi_trace.dll (32-bit)
extern const Partner kController;          // kvo_controller.so
extern const Partner kControllerDll;       // kvo_controller.dll (32-bit)
}  // namespace partners

// The FMU wrapper of FMI version fmi (2 or 3) for platform, the FMI 3 name
// ("x86_64-linux", "x86-windows", "x86_64-windows"); installed under
// fmu/<platform>/, built as fmu/gsi_fmi<fmi>.so|.dll by native, win32, win64.
Partner FmuWrapper(int fmi, const std::string& platform);

// The first existing place of partner, in the order above, as seen from the
// calling module; empty when none exists. tried, if given, receives the
// places looked at, separated by ", ", for an error message.
std::string FindPartner(const Partner& partner, std::string* tried = nullptr);
// The same, seen from a module at moduleFolder (for tests and for callers
// that run from a copy of themselves).
std::string FindPartnerFrom(const std::string& moduleFolder, const Partner& partner, std::string* tried = nullptr);

}  // namespace kvo::self

#endif  // KVO_RUNTIME_SELF_PATH_H
