/*
 * Turns an output path into an open descriptor and decides when the bytes written to it become the
 * named file. A regular or new file is built up under a hidden sibling name, and Commit closes and
 * renames it, while Discard and the destructor unlink it. Temporaries and private folders are
 * registered as leftovers in the same step that makes them and forgotten once renamed or removed.
 * CheckDistinctFiles only looks paths up and opens nothing. The fields temporary_ and done_ tell
 * Commit, Discard, the destructor and the signal handler's path whether a rename or removal is
 * still pending.
 */
#include "output_files.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <system_error>

#include "host_error.h"
#include "output.h"
#include "run_guard.h"
#include "text_format.h"

namespace kvo {
namespace {

namespace fs = std::filesystem;

std::string Reason(int error) { return std::strerror(error); }

// Holds the stop signals while a leftover is made and registered: one that
// fell between the two would end the host with the file or folder left.
class HeldStopSignals {
public:
    HeldStopSignals() {
        sigset_t stops;
        sigemptyset(&stops);
        for (const int s : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&stops, s);
        sigprocmask(SIG_BLOCK, &stops, &before_);
    }
    // A stop signal that arrived meanwhile stayed pending and is delivered here, when the leftover
    // is already registered. Restoring the saved mask, not unblocking, keeps blocked whatever the
    // caller had blocked.
    ~HeldStopSignals() { sigprocmask(SIG_SETMASK, &before_, nullptr); }
    HeldStopSignals(const HeldStopSignals&) = delete;
    HeldStopSignals& operator=(const HeldStopSignals&) = delete;
    HeldStopSignals(HeldStopSignals&&) = delete;
    HeldStopSignals& operator=(HeldStopSignals&&) = delete;

private:
    sigset_t before_{};
};

// realpath(3) as a string, or empty.
std::string RealPath(const std::string& path) {
    char* resolved = realpath(path.c_str(), nullptr);
    if (resolved == nullptr) return {};
    std::string out = resolved;
    std::free(resolved);
    return out;
}

// "out.csv" gives ".", "/out.csv" gives "/", and "a/b.csv" gives "a".
std::string ParentOf(const std::string& path) {
    const auto slash = path.find_last_of('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

std::string NameOf(const std::string& path) {
    const auto slash = path.find_last_of('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// device and inode mean something only when exists is true; canonical is filled in either case.
struct Identity {
    bool exists = false;
    dev_t device = 0;
    ino_t inode = 0;
    std::string canonical;
};

Identity IdentityOf(const std::string& path) {
    Identity id;
    struct stat info {};
    if (stat(path.c_str(), &info) == 0) {
        id.exists = true;
        id.device = info.st_dev;
        id.inode = info.st_ino;
        id.canonical = RealPath(path);
        return id;
    }
    // A name still to be made has no real path of its own, so its folder is resolved and the name
    // appended: with x a plain folder in /data, "/data/x/../out.csv" becomes "/data/out.csv". A
    // parent of "/" is dropped to avoid "//out.csv".
    const std::string parent = RealPath(ParentOf(path));
    id.canonical = parent.empty() ? path : (parent == "/" ? "" : parent) + "/" + NameOf(path);
    return id;
}

bool Same(const Identity& a, const Identity& b) {
    // Hard links have different canonical paths but one inode, so existing files are compared by
    // inode.
    if (a.exists && b.exists) return a.device == b.device && a.inode == b.inode;
    return !a.exists && !b.exists && a.canonical == b.canonical;
}

// umask can only be read by setting it, hence the second call to put it back. A mask of 022 gives
// 0666 & ~022 = 0644.
mode_t NewFileMode() {
    const mode_t mask = umask(0);
    umask(mask);
    return static_cast<mode_t>(0666 & ~mask);
}

}  // namespace

PrivateDirectory::PrivateDirectory() {
    std::error_code ec;
    fs::path base = fs::temp_directory_path(ec);
    if (ec) base = "/tmp";
    std::string pattern = (base / "gsi-host-XXXXXX").string();
    int error = 0;
    {
        const HeldStopSignals held;
        // mkdtemp writes the final name over the XXXXXX in pattern, so pattern is the real path
        // only after it. errno is copied at once, before the signal mask is restored by another
        // system call.
        if (mkdtemp(pattern.data()) != nullptr) RegisterLeftover(pattern, true);
        else error = errno;
    }
    if (error != 0) {
        throw HostError(ExitCode::kOutput,
                        "cannot make a private folder in " + PrintableText(base.string()) + ": " + Reason(error));
    }
    path_ = pattern;
}

PrivateDirectory::~PrivateDirectory() {
    // One level of files: what the host puts there. RemoveFolder needs no
    // descriptor beyond its spare, where a library has used up the others.
    RemoveFolder(path_.c_str());
    // The error_code overloads keep a filesystem error from being thrown out of a destructor.
    std::error_code ec;
    if (fs::exists(path_, ec)) fs::remove_all(path_, ec);
    ForgetLeftover(path_);
}

void CheckDistinctFiles(const std::vector<NamedPath>& inputs, const std::vector<NamedPath>& outputs) {
    for (std::size_t i = 0; i < outputs.size(); ++i) {
        const NamedPath& out = outputs[i];
        if (out.path.empty() || out.path == "-") continue;
        const Identity id = IdentityOf(out.path);
        for (const NamedPath& in : inputs) {
            if (in.path.empty() || in.path == "-") continue;
            const Identity other = IdentityOf(in.path);
            // The canonical comparison also catches an input and an output that both do not exist
            // yet but share a name.
            if ((id.exists && other.exists && Same(id, other)) || (!id.canonical.empty() && id.canonical == other.canonical)) {
                throw UsageError(out.option + " " + PrintableText(out.path) + " is the same file as " + in.option + " " +
                                 PrintableText(in.path) + ": writing it would destroy it");
            }
        }
        // Starting at i + 1 compares each pair of outputs once.
        for (std::size_t j = i + 1; j < outputs.size(); ++j) {
            if (outputs[j].path.empty() || outputs[j].path == "-") continue;
            if (Same(id, IdentityOf(outputs[j].path))) {
                throw UsageError(out.option + " and " + outputs[j].option + " name the same file " +
                                 PrintableText(out.path));
            }
        }
    }
}

OutputTarget::OutputTarget(const std::string& path, const std::string& what) {
    // fd 1 points at standard error while the host runs (output.h): the names
    // of standard output mean the host's own.
    if (path == "-" || path == "/dev/stdout" || path == "/dev/fd/1" || path == "/proc/self/fd/1") {
        fd_ = StdoutFd();
        standardOutput_ = true;
        shown_ = "standard output";
        description_ = what + " to standard output";
        done_ = true;
        return;
    }
    shown_ = PrintableText(path);
    description_ = what + " to " + shown_;
    const auto fail = [&](const std::string& reason) {
        return HostError(ExitCode::kOutput, "cannot write " + description_ + ": " + reason);
    };
    struct stat info {};
    // stat follows links, so exists speaks of the file a link leads to; lstat below looks at the
    // link itself.
    const bool exists = stat(path.c_str(), &info) == 0;
    struct stat link {};
    // A link to nothing would have the results made wherever it points.
    if (!exists && lstat(path.c_str(), &link) == 0 && S_ISLNK(link.st_mode)) {
        throw fail("it is a symbolic link to a file that does not exist");
    }
    if (exists && S_ISDIR(info.st_mode)) throw fail("it is a directory");
    // A file the user made read-only stays as it is (root may write it all the same).
    if (exists && S_ISREG(info.st_mode) && access(path.c_str(), W_OK) != 0) throw fail(Reason(errno));
    if (exists && !S_ISREG(info.st_mode)) {
        // A FIFO or a device: written in place. A FIFO nobody reads fails
        // at once (ENXIO) instead of blocking.
        fd_ = open(path.c_str(), O_WRONLY | O_NOCTTY | O_CLOEXEC | O_NONBLOCK);
        if (fd_ < 0) {
            const int error = errno;
            throw fail(error == ENXIO && S_ISFIFO(info.st_mode) ? "no process reads from it" : Reason(error));
        }
        // O_NONBLOCK was wanted for the open alone: left on, a write to a full FIFO would fail
        // with EAGAIN instead of waiting.
        const int flags = fcntl(fd_, F_GETFL);
        if (flags >= 0) fcntl(fd_, F_SETFL, flags & ~O_NONBLOCK);
        target_ = path;
        done_ = true;
        return;
    }
    // A link to a file is followed: the file it names is replaced.
    target_ = exists ? RealPath(path) : path;
    if (target_.empty()) target_ = path;
    // The temporary sits in the target's own folder because rename cannot cross file systems. For
    // "out/r.csv" the pattern is "out/.r.csv.XXXXXX", with the folder part resolved if the file
    // exists.
    std::string pattern = ParentOf(target_) + "/." + NameOf(target_) + ".XXXXXX";
    int error = 0;
    {
        const HeldStopSignals held;
        fd_ = mkostemp(pattern.data(), O_CLOEXEC);
        if (fd_ >= 0) RegisterLeftover(pattern, false);
        else error = errno;
    }
    if (fd_ < 0) throw fail(Reason(error));
    temporary_ = pattern;
    // mkostemp creates the file with mode 0600, so the replaced file's permission bits are carried
    // over: a 0640 target stays 0640.
    const mode_t mode = exists ? static_cast<mode_t>(info.st_mode & 07777) : NewFileMode();
    fchmod(fd_, mode);
}

OutputTarget OutputTarget::Scratch(const std::string& path, const std::string& what) {
    OutputTarget t;
    t.scratch_ = true;
    t.shown_ = what;
    t.description_ = what;
    // O_EXCL makes the open fail if the name is already there, so an existing file is never
    // reused.
    t.fd_ = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (t.fd_ < 0) {
        const int error = errno;
        throw HostError(ExitCode::kOutput, "cannot write " + what + ": " + Reason(error));
    }
    t.temporary_ = path;
    t.scratchDirectory_ = ParentOf(path);
    return t;
}

OutputTarget::OutputTarget(OutputTarget&& other) noexcept
    : fd_(other.fd_),
      scratch_(other.scratch_),
      standardOutput_(other.standardOutput_),
      done_(other.done_),
      target_(std::move(other.target_)),
      temporary_(std::move(other.temporary_)),
      scratchDirectory_(std::move(other.scratchDirectory_)),
      shown_(std::move(other.shown_)),
      description_(std::move(other.description_)) {
    // The source gives up the descriptor and the temporary, so its destructor neither closes nor
    // unlinks what the new object now owns. temporary_ is cleared explicitly because a moved-from
    // string has unspecified contents.
    other.fd_ = -1;
    other.done_ = true;
    other.temporary_.clear();
}

OutputTarget::~OutputTarget() {
    // A scratch file outlives its OutputTarget: DrawScript lets scriptFile go before gnuplot reads
    // plot.gp, and PrivateDirectory removes it later.
    if (!done_ && !scratch_) Discard();
    if (fd_ > STDERR_FILENO && !standardOutput_) close(fd_);
}

void OutputTarget::Commit() {
    if (scratch_ || standardOutput_) return;
    if (fd_ >= 0) {
        // close can report a write error that was delayed until then, so it is checked before the
        // rename. fd_ is reset even on failure, or the destructor would close the number a second
        // time.
        const int result = close(fd_);
        fd_ = -1;
        if (result != 0) {
            const int error = errno;
            Discard();
            throw HostError(ExitCode::kOutput, "cannot write " + description_ + ": " + Reason(error));
        }
    }
    // Targets written in place stop here, as does a second Commit.
    if (temporary_.empty() || done_) return;
    if (std::rename(temporary_.c_str(), target_.c_str()) != 0) {
        const int error = errno;
        Discard();
        throw HostError(ExitCode::kOutput, "cannot write " + description_ + ": " + Reason(error));
    }
    ForgetLeftover(temporary_);
    temporary_.clear();
    done_ = true;
}

// Can be called repeatedly. For a target written in place temporary_ is empty, so nothing is
// unlinked.
void OutputTarget::Discard() noexcept {
    if (!temporary_.empty()) {
        unlink(temporary_.c_str());
        ForgetLeftover(temporary_);
    }
    temporary_.clear();
    done_ = true;
}

// Restricted to unlink, rmdir and rename, which POSIX allows in a signal handler, and changes no
// member. The descriptor stays open, which does not hinder the rename; rmdir succeeds only once
// the folder is empty.
void OutputTarget::CommitFromHandler() const noexcept {
    if (temporary_.empty()) return;
    if (scratch_) {
        unlink(temporary_.c_str());
        rmdir(scratchDirectory_.c_str());
    } else if (!done_) {
        rename(temporary_.c_str(), target_.c_str());
    }
}

}  // namespace kvo
