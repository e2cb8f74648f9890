// Writing that the host checks: every byte reaches its file or the run fails
// with exit 6 and a message. Standard output is written through here only.
#ifndef KVO_HOST_OUTPUT_H
#define KVO_HOST_OUTPUT_H

#include <string>
#include <string_view>

namespace kvo {

// Writes text whole to standard output (fd 1, unbuffered); throws
// HostError(kOutput) naming the cause when it cannot (a full device, a
// closed standard output, a broken pipe).
void WriteStdout(std::string_view text);

// Writes data whole to fd, retrying after interruptions and short writes;
// throws HostError(kOutput) "cannot write <what>: <reason>".
void WriteAll(int fd, std::string_view data, const std::string& what);

// The same without exceptions and without allocation, for signal handlers:
// true when every byte was written.
bool WriteAllRaw(int fd, const char* data, std::size_t size) noexcept;

// The file descriptor of the host's standard output.
int StdoutFd() noexcept;

// Makes sure fds 0, 1 and 2 are open, so that no file the host opens takes
// their place: a closed one gets /dev/null, opened so that writing to a
// closed standard output still fails as it would have. Then moves the
// host's standard output to a descriptor of its own and points fd 1 at
// standard error: what a library prints cannot mix with the results.
void GuardStandardStreams() noexcept;

}  // namespace kvo

#endif  // KVO_HOST_OUTPUT_H
