/*
 * Writes bytes to a descriptor until all are out or an error stops it, and keeps the host's
 * results apart from other output on fd 1. WriteAllRaw runs the loop and leaves the reason in
 * errno, which WriteAll turns into an exception. GuardStandardStreams must run before the first
 * WriteStdout, because it changes the descriptor that WriteStdout and StdoutFd share.
 */
#include "output.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "host_error.h"

namespace kvo {

bool WriteAllRaw(int fd, const char* data, std::size_t size) noexcept {
    while (size > 0) {
        const ssize_t n = write(fd, data, size);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        if (n == 0) {
            // A return of 0 sets no errno, so the caller gets a reason here and the loop cannot
            // spin.
            errno = EIO;
            return false;
        }
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

void WriteAll(int fd, std::string_view data, const std::string& what) {
    if (!WriteAllRaw(fd, data.data(), data.size())) {
        // Saved first, as building the message may change errno.
        const int error = errno;
        throw HostError(ExitCode::kOutput, "cannot write " + what + ": " + std::strerror(error));
    }
}

namespace {
int stdoutFd = STDOUT_FILENO;
}  // namespace

int StdoutFd() noexcept { return stdoutFd; }

void WriteStdout(std::string_view text) { WriteAll(stdoutFd, text, "to standard output"); }

void GuardStandardStreams() noexcept {
    for (int fd = 0; fd <= 2; ++fd) {
        if (fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
        // Read-only for standard output: writes then fail with EBADF, as on
        // the closed stream, and the host reports them.
        const int flags = fd == STDERR_FILENO ? O_WRONLY : O_RDONLY;
        const int opened = open("/dev/null", flags | O_CLOEXEC);
        if (opened >= 0 && opened != fd) {
            dup2(opened, fd);
            close(opened);
        }
    }
    // The copy is numbered 3 or higher and closes on exec. stdoutFd switches only if both calls
    // succeed.
    const int moved = fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3);
    if (moved >= 0 && dup2(STDERR_FILENO, STDOUT_FILENO) >= 0) stdoutFd = moved;
}

}  // namespace kvo
