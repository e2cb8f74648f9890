/*
 * Takes snapshots of process-wide state that a call can leave changed, and words the differences
 * between two of them. ReadHostState fills a snapshot from /proc, the folders, the environment and
 * the signal table. CompareHostState touches only the two snapshots it is given, so one must be
 * read before the calls of interest and one after. The remaining functions stand apart from the
 * snapshots: they look for a path in the process's memory map, and count or empty the x87
 * registers of the calling thread.
 */
#include "host_state.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>

#include <fmt/format.h>

extern char** environ;  // NOLINT(readability-redundant-declaration): POSIX declares it nowhere in C++

namespace kvo::check {
namespace {

// Entry names only, not recursive. A folder that cannot be opened gives the same empty set as an
// empty one.
std::set<std::string> Names(const std::string& folder) {
    std::set<std::string> out;
    DIR* dir = opendir(folder.c_str());
    if (dir == nullptr) return out;
    while (const dirent* e = readdir(dir)) {
        if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) out.insert(e->d_name);
    }
    closedir(dir);
    return out;
}

int Threads() {
    int n = 0;
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("Threads:", 0) == 0) n = std::atoi(line.c_str() + 8);  // NOLINT(cert-err34-c): a kernel's number
    }
    return n;
}

// Device and inode go in beside the number, so a descriptor closed and reused for another file
// shows as a change.
std::set<std::string> Descriptors() {
    std::set<std::string> out;
    DIR* dir = opendir("/proc/self/fd");
    if (dir == nullptr) return out;
    const int own = dirfd(dir);
    while (const dirent* e = readdir(dir)) {
        if (e->d_name[0] == '.') continue;
        const int fd = std::atoi(e->d_name);  // NOLINT(cert-err34-c): the kernel's names are numbers
        // The listing's own descriptor is open only during this loop and would otherwise count as
        // one of the process's.
        if (fd == own) continue;
        struct stat st {};
        if (fstat(fd, &st) != 0) continue;
        out.insert(fmt::format("{} {}:{}", fd, st.st_dev, st.st_ino));
    }
    closedir(dir);
    return out;
}

std::string Disposition(int sig) {
    struct sigaction now {};
    // A null new action makes sigaction only read. A signal it refuses still gets an entry, which
    // keeps position i in the list for signal i + 1.
    if (sigaction(sig, nullptr, &now) != 0) return "-";
    // NOLINTNEXTLINE(cppcoreguidelines-pro-type-union-access): the handler is one member of the system's union
    const auto handler = reinterpret_cast<std::uintptr_t>(now.sa_handler);  // NOLINT(cppcoreguidelines-pro-type-reinterpret-cast)
    return fmt::format("{:#x}/{:#x}", handler, static_cast<unsigned>(now.sa_flags));
}

// With {a, b} before and {b, c} after, this gives "noun added: c; noun gone: a".
std::string Difference(const std::set<std::string>& before, const std::set<std::string>& after, const char* noun) {
    std::string added;
    std::string removed;
    for (const std::string& s : after) {
        if (!before.contains(s)) added += (added.empty() ? "" : ", ") + s;
    }
    for (const std::string& s : before) {
        if (!after.contains(s)) removed += (removed.empty() ? "" : ", ") + s;
    }
    std::string out;
    if (!added.empty()) out = fmt::format("{} added: {}", noun, added);
    if (!removed.empty()) out += fmt::format("{}{} gone: {}", out.empty() ? "" : "; ", noun, removed);
    return out.size() > 300 ? out.substr(0, 300) + "..." : out;
}

}  // namespace

HostState ReadHostState() {
    HostState s;
    s.threads = Threads();
    s.descriptors = Descriptors();
    std::error_code ec;
    s.workingFolder = std::filesystem::current_path(ec).string();
    s.workingFiles = Names(s.workingFolder);
    const char* temp = std::getenv("TMPDIR");  // NOLINT(concurrency-mt-unsafe): read between calls, on the one thread
    // Without TMPDIR the set stays empty, and no other temporary folder is looked at.
    if (temp != nullptr) s.tempFiles = Names(temp);
    // Entries are whole NAME=value strings, so a changed value shows as one added and one gone.
    for (char** e = environ; e != nullptr && *e != nullptr; ++e) s.environment.insert(*e);
    for (int sig = 1; sig < 65; ++sig) s.signals.push_back(Disposition(sig));
    return s;
}

std::vector<HostChange> CompareHostState(const HostState& before, const HostState& after) {
    std::vector<HostChange> out;
    if (after.threads != before.threads) out.push_back({"threads", fmt::format("{} threads, {} before", after.threads, before.threads)});
    if (after.descriptors != before.descriptors) out.push_back({"descriptors", Difference(before.descriptors, after.descriptors, "open descriptors (fd dev:inode)")});
    // After a change of folder the two file lists describe different places, so they are compared
    // only when the folder is the same.
    if (after.workingFolder != before.workingFolder)
        out.push_back({"working_folder", "the working folder is " + after.workingFolder + ", was " + before.workingFolder});
    else if (after.workingFiles != before.workingFiles) out.push_back({"files", Difference(before.workingFiles, after.workingFiles, "files in the working folder")});
    if (after.tempFiles != before.tempFiles) out.push_back({"temp_files", Difference(before.tempFiles, after.tempFiles, "files in the temporary folder")});
    if (after.environment != before.environment) out.push_back({"environment", Difference(before.environment, after.environment, "environment entries")});
    std::string signals;
    for (std::size_t i = 0; i < after.signals.size() && i < before.signals.size(); ++i) {
        if (after.signals[i] == before.signals[i]) continue;
        const char* name = sigabbrev_np(static_cast<int>(i + 1));
        signals += fmt::format("{}SIG{} handler/flags {} (was {})", signals.empty() ? "" : ", ", name != nullptr ? name : std::to_string(i + 1).c_str(),
                               after.signals[i], before.signals[i]);
    }
    if (!signals.empty()) out.push_back({"signals", "signal dispositions changed: " + signals});
    return out;
}

bool MappedInProcess(const std::string& path) {
    std::ifstream maps("/proc/self/maps");
    std::string line;
    while (std::getline(maps, line)) {
        const std::size_t at = line.find(path);
        // The path must end the line, or be followed only by the kernel's mark for a file unlinked
        // while still mapped.
        if (at != std::string::npos && (at + path.size() == line.size() || line.compare(at + path.size(), 10, " (deleted)") == 0)) return true;
    }
    return false;
}

int X87StackDepth() {
#if defined(__x86_64__) || defined(__i386__)
    // The tag word of the saved environment: two bits a register, 11 for empty.
    std::uint16_t env[14] = {};
    // fnstenv also masks all x87 exceptions, so fldenv loads the saved environment straight back.
    __asm__ volatile("fnstenv %0\n\tfldenv %0" : "+m"(env));
    const unsigned tags = env[4];
    int used = 0;
    // Tags of 0xFFFF give 0; 0x3FFF, with only the top pair not 11, gives 1.
    for (int r = 0; r < 8; ++r) used += ((tags >> (2 * r)) & 3U) != 3U ? 1 : 0;
    return used;
#else
    return 0;
#endif
}

void EmptyX87Stack() {
#if defined(__x86_64__) || defined(__i386__)
    std::uint16_t cw = 0;
    // fninit marks every register empty but also resets the control word, so the caller's rounding
    // and precision are saved first and reloaded.
    __asm__ volatile("fnstcw %0\n\tfninit\n\tfldcw %0" : "+m"(cw));
#endif
}

}  // namespace kvo::check
