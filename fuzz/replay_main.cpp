// The regression driver: replays fuzz inputs through a fuzz target's own
// LLVMFuzzerTestOneInput without libFuzzer, so that any compiler builds it
// (the i386 and the 32-bit Windows builds included) and CTest runs it.
//
//   kvo_fuzz_replay PATH...
//
// Each PATH is a file or a folder, whose regular files are replayed in name
// order. An input that breaks an invariant aborts with the player's message,
// after the line naming the input. Exit 0 when every input played, 2 for a
// path that cannot be read or no input at all.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <system_error>
#include <vector>

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv);
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

namespace {

namespace fs = std::filesystem;

void Complain(const std::string& message) { (void)std::fputs(("kvo_fuzz_replay: " + message + "\n").c_str(), stderr); }

// The files PATH stands for, or false with a message.
bool Inputs(const fs::path& path, std::vector<fs::path>& files) {
    std::error_code ec;
    if (fs::is_regular_file(path, ec)) {
        files.push_back(path);
        return true;
    }
    if (!fs::is_directory(path, ec)) {
        Complain(path.string() + " is neither a file nor a folder");
        return false;
    }
    std::vector<fs::path> found;
    for (fs::directory_iterator it(path, ec), end; !ec && it != end; it.increment(ec)) {
        if (it->is_regular_file(ec)) found.push_back(it->path());
    }
    if (ec) {
        Complain("cannot list " + path.string() + ": " + ec.message());
        return false;
    }
    std::sort(found.begin(), found.end());
    files.insert(files.end(), found.begin(), found.end());
    return true;
}

bool Read(const fs::path& file, std::vector<std::uint8_t>& bytes) {
    std::ifstream in(file, std::ios::binary);
    bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    return !in.bad();
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<fs::path> files;
    for (int i = 1; i < argc; ++i) {
        if (!Inputs(argv[i], files)) return 2;
    }
    if (files.empty()) {
        Complain("no inputs (usage: kvo_fuzz_replay PATH...)");
        return 2;
    }
    LLVMFuzzerInitialize(&argc, &argv);
    std::vector<std::uint8_t> bytes;
    for (const fs::path& file : files) {
        if (!Read(file, bytes)) {
            Complain("cannot read " + file.string());
            return 2;
        }
        const std::string line = "replaying " + file.string() + " (" + std::to_string(bytes.size()) + " bytes)\n";
        (void)std::fputs(line.c_str(), stdout);
        (void)std::fflush(stdout);
        LLVMFuzzerTestOneInput(bytes.data(), bytes.size());
    }
    (void)std::fputs((std::to_string(files.size()) + " inputs replayed\n").c_str(), stdout);
    return 0;
}
