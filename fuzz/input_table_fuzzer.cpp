// Fuzzes the host's input-table reader (--table FILE.csv): every input is the
// content of a table file. Each either reads into inputs that keep their
// promises (times strictly increasing, every value finite, the inputs finite
// between the rows and beyond them) or is rejected with a usage error naming
// the line; never a crash, a hang or undefined behaviour.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <system_error>

#include <unistd.h>

#include "arguments.h"
#include "input_set_checks.h"

namespace {

constexpr int kInputs = 4;

// The reader takes a file: every input is written to one of this process's own.
std::string& TableFile() {
    static std::string file;
    return file;
}

// Data rows of the table: lines that are neither blank nor comments, after
// the header; a byte-order mark before the first line is no part of it, as
// for the reader.
std::size_t DataRows(std::string_view text) {
    if (text.substr(0, 3) == "\xEF\xBB\xBF") text.remove_prefix(3);
    std::size_t lines = 0;
    while (!text.empty()) {
        const std::size_t end = text.find('\n');
        const std::string_view line = kvo::Trim(text.substr(0, end));
        if (!line.empty() && line.front() != '#') ++lines;
        text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    }
    return lines > 0 ? lines - 1 : 0;
}

void RemoveTableFile() {
    std::error_code ec;
    std::filesystem::remove(TableFile(), ec);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* /*argc*/, char*** /*argv*/) {
    // A name of the same length in every process: the reader's messages, which
    // hold it, then take the same paths whatever the process's number.
    std::string pattern = (std::filesystem::temp_directory_path() / "kvo-table-fuzz-XXXXXX.csv").string();
    const int fd = mkstemps(pattern.data(), 4);
    if (fd < 0) kvo::fuzz::InputFail("cannot make a file in the temporary folder");
    close(fd);
    TableFile() = pattern;
    (void)std::atexit(RemoveTableFile);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);  // NOLINT(cppcoreguidelines-pro-type-reinterpret-cast)
    {
        std::ofstream out(TableFile(), std::ios::binary | std::ios::trunc);
        out.write(text.data(), static_cast<std::streamsize>(text.size()));
        if (!out) kvo::fuzz::InputFail("cannot write " + TableFile());
    }
    (void)kvo::fuzz::AcceptsOrRejects([&] {
        kvo::InputSet inputs(kInputs);
        inputs.AddTable(TableFile());
        kvo::fuzz::CheckInputSet(inputs);
        // Every data row is a breakpoint of its own: the times strictly increase.
        if (inputs.Breakpoints().size() != DataRows(text)) kvo::fuzz::InputFail("rows with times that do not increase");
    });
    return 0;
}
