// What a file given as LIBRARY is when it is none of the libraries the host
// loads, in words that name the route that takes it: a study is run by
// sweep, an FMU by an FMI importer, a table is given with --table.
#ifndef KVO_HOST_FILE_KIND_H
#define KVO_HOST_FILE_KIND_H

#include <string>

namespace kvo {

// Throws a HostError when path's first bytes show it is no library this
// host can load: exit 2 (a wrong file on the command line) when it is no
// library at all, exit 3 when it is a library or program of another
// machine. verb says what was being done ("load", "check"). A file that
// cannot be read is left to the loader, which names the cause.
// forChecker: only the first case (the checker judges any ELF or PE).
void RejectOtherKindOfFile(const std::string& path, const std::string& verb, bool forChecker = false);

}  // namespace kvo

#endif  // KVO_HOST_FILE_KIND_H
