// What a library can change in the process that loads it, beyond its own
// memory: threads, open descriptors (standard input, output and error among
// them), the files of the working and temporary folders, the environment,
// signal dispositions, the working folder, and the x87 register stack.
// Taken before and after the load and around calls, compared aspect by aspect.
#ifndef KVO_CHECK_HOST_STATE_H
#define KVO_CHECK_HOST_STATE_H

#include <cstdint>
#include <set>
#include <string>
#include <vector>

namespace kvo::check {

struct HostState {
    int threads = 0;
    std::set<std::string> descriptors;  // "3 dev:ino", so that a descriptor put over another shows
    std::string workingFolder;
    std::set<std::string> workingFiles;
    std::set<std::string> tempFiles;    // in TMPDIR
    std::set<std::string> environment;  // "NAME=value"
    std::vector<std::string> signals;   // one disposition per signal, 1 to 64
};

// The aspects, by the id of the check that judges each (host.<aspect>).
struct HostChange {
    std::string aspect;  // "threads", "descriptors", "files", "temp_files", "environment", "signals", "working_folder"
    std::string what;    // "2 threads, 1 before"
};

HostState ReadHostState();
// What differs from before to after, one entry per aspect.
std::vector<HostChange> CompareHostState(const HostState& before, const HostState& after);

// Whether a file of that path is still mapped into this process (a library
// unloaded but kept, its file deleted or not).
bool MappedInProcess(const std::string& path);

// The x87 register stack: the number of registers in use (0 for an empty
// stack, as the ABI leaves it between calls on x86-64 and i386 alike);
// EmptyX87Stack frees them, keeping the control word.
int X87StackDepth();
void EmptyX87Stack();

}  // namespace kvo::check

#endif  // KVO_CHECK_HOST_STATE_H
