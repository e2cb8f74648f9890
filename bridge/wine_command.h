// How a Linux program runs the bridge's Windows servers: the 32-bit one with
// the wine setting ("wine" unless set), the 64-bit one with the wine64
// setting, else wine64 on the PATH, else the Debian package's loader, else
// the 32-bit command (which runs a 64-bit program through a start.exe of its
// own, one process more). The client and the tools that keep warm servers
// (warm_servers.h) choose alike.
#ifndef KVO_BRIDGE_WINE_COMMAND_H
#define KVO_BRIDGE_WINE_COMMAND_H

#include <unistd.h>

#include <algorithm>
#include <string>

namespace kvo::bridge {

inline std::string Wine64Command(const std::string& wine64, const std::string& wine, const std::string& path) {
    if (!wine64.empty()) return wine64;
    for (std::size_t at = 0; at <= path.size();) {
        const std::size_t end = std::min(path.find(':', at), path.size());
        std::string candidate = path.substr(at, end - at) + "/wine64";
        if (end > at && access(candidate.c_str(), X_OK) == 0) return candidate;
        at = end + 1;
    }
    if (access("/usr/lib/wine/wine64", X_OK) == 0) return "/usr/lib/wine/wine64";
    return wine;
}

}  // namespace kvo::bridge

#endif  // KVO_BRIDGE_WINE_COMMAND_H
