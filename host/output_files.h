// The files the host writes, made safe against whatever path it is given.
//
// A regular file (or a name that does not exist yet) is written to a new
// temporary file beside it, created exclusively (mkstemp), and renamed over
// the target only by Commit: a run that cannot write its results (a full
// disk, an I/O error) leaves an existing file as it was. A FIFO or a device
// is written in place; a directory is refused. Scratch files go to a private
// folder (mode 0700) that is removed with everything in it.
#ifndef KVO_HOST_OUTPUT_FILES_H
#define KVO_HOST_OUTPUT_FILES_H

#include <string>
#include <vector>

namespace kvo {

class PrivateDirectory {
public:
    // A new folder in the temporary folder ($TMPDIR or /tmp); throws
    // HostError(kOutput) when it cannot be made.
    PrivateDirectory();
    ~PrivateDirectory();
    PrivateDirectory(const PrivateDirectory&) = delete;
    PrivateDirectory& operator=(const PrivateDirectory&) = delete;
    PrivateDirectory(PrivateDirectory&&) = delete;
    PrivateDirectory& operator=(PrivateDirectory&&) = delete;

    const std::string& path() const { return path_; }
    std::string File(const std::string& name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

// A path given for one option, for the checks and their messages.
struct NamedPath {
    std::string option;  // "--output"
    std::string path;
};
// Throws a usage error when an output names the same file as an input or as
// another output: the same device and inode for files that exist (links
// included), the same canonical path for names still to be made.
void CheckDistinctFiles(const std::vector<NamedPath>& inputs, const std::vector<NamedPath>& outputs);

class OutputTarget {
public:
    // "-" is standard output. what names the content for messages ("results").
    // Throws HostError(kOutput) when the target cannot be written.
    OutputTarget(const std::string& path, const std::string& what);
    // A new file in a private folder (scratch; never committed anywhere).
    static OutputTarget Scratch(const std::string& path, const std::string& what);
    ~OutputTarget();
    OutputTarget(OutputTarget&& other) noexcept;
    OutputTarget& operator=(OutputTarget&&) = delete;
    OutputTarget(const OutputTarget&) = delete;
    OutputTarget& operator=(const OutputTarget&) = delete;

    int fd() const { return fd_; }
    // "results to out.csv" and the like, for messages.
    const std::string& description() const { return description_; }
    // The path as given ("standard output" for "-").
    const std::string& shown() const { return shown_; }
    // The path the written data can be read back from until Commit.
    const std::string& readablePath() const { return temporary_.empty() ? target_ : temporary_; }

    // Closes the file (checking the close) and renames the temporary over
    // the target; throws HostError(kOutput).
    void Commit();
    // Removes the temporary; the target stays as it was.
    void Discard() noexcept;
    // Commit for a signal handler: rename, or remove a scratch file.
    void CommitFromHandler() const noexcept;

private:
    OutputTarget() = default;

    int fd_ = -1;
    bool scratch_ = false;
    bool standardOutput_ = false;
    bool done_ = false;
    std::string target_;     // the file finally written (links resolved)
    std::string temporary_;  // the file being written, if not the target itself
    std::string scratchDirectory_;
    std::string shown_;
    std::string description_;
};

}  // namespace kvo

#endif  // KVO_HOST_OUTPUT_FILES_H
