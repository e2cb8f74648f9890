/*
 * Finds a process's parent and children by reading /proc afresh on each call, so a result is a
 * snapshot that may be out of date once returned.
 */
#include "process_table.h"

#include <dirent.h>

#include <cstdlib>
#include <fstream>
#include <string>

namespace kvo::check {

pid_t ParentOf(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(stat, line)) return 0;
    // pid (comm) state ppid ...: comm may hold blanks and parentheses, so
    // the fields are read after its last ')'.
    const std::size_t close = line.rfind(')');
    // From the ')' a blank, the state letter and another blank precede the parent: in "7 (a b) S
    // 12" it starts at close + 4.
    if (close == std::string::npos || close + 4 >= line.size()) return 0;
    char* end = nullptr;
    const long parent = std::strtol(line.c_str() + close + 4, &end, 10);
    return end != line.c_str() + close + 4 && parent > 0 ? static_cast<pid_t>(parent) : 0;
}

std::vector<pid_t> ChildrenOf(pid_t parent) {
    std::vector<pid_t> out;
    DIR* proc = opendir("/proc");
    if (proc == nullptr) return out;
    while (const dirent* e = readdir(proc)) {
        // Names that are not numbers, such as "self", give 0 and are passed over.
        const long pid = std::strtol(e->d_name, nullptr, 10);
        if (pid > 0 && ParentOf(static_cast<pid_t>(pid)) == parent) out.push_back(static_cast<pid_t>(pid));
    }
    closedir(proc);
    return out;
}

}  // namespace kvo::check
