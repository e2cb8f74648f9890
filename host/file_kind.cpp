/*
 * Sorts a file by its header and turns each kind the host cannot use into an error that says what
 * the file is. Content of no library format becomes a usage error naming the route that fits; an
 * MZ stub, an ELF of another machine or a Windows program becomes a kLibrary error. Returning
 * without a throw only means that nothing was ruled out here.
 */
#include "file_kind.h"

#include <cstring>

#include "binary_file.h"
#include "binary_image.h"
#include "host_error.h"
#include "text_format.h"

namespace kvo {
namespace {

constexpr const char* kTraceMagic = "KVOTRACE";

#if defined(__x86_64__)
constexpr std::uint16_t kHostElfMachine = binary::kElfX86_64;
#else
constexpr std::uint16_t kHostElfMachine = binary::kElfX86;
#endif

// What a file of no library format holds, and the route that takes it.
std::string NoLibrary(binary::Content content, bool trace) {
    // The trace flag goes before the content kind, so a trace is named as one whatever kind the
    // header reader gave it.
    if (trace) return "a trace of the gsi_trace proxy, not a library: gsi-host trace show|stats|lint FILE reads it, gsi-host replay FILE LIBRARY replays it";
    switch (content) {
        case binary::Content::kEmpty: return "an empty file, not a library";
        case binary::Content::kZip:
            return "a ZIP archive (an FMU?), not a GSI library: an FMU is run by an FMI importer, and gsi-host fmu LIBRARY makes one; "
                   "the library inside it lies in its binaries/ folder";
        case binary::Content::kJson: return "a JSON file (a study?), not a library: gsi-host sweep STUDY.json runs a study";
        case binary::Content::kCsv:
            return "a CSV table, not a library: gsi-host simulate LIBRARY --table FILE takes inputs from a table";
        case binary::Content::kText: return "a text file, not a library";
        case binary::Content::kBinary: break;
    }
    return "neither an ELF nor a PE file (no \\x7fELF or MZ at its start), not a library";
}

}  // namespace

void RejectOtherKindOfFile(const std::string& path, const std::string& verb, bool forChecker) {
    binary::ImageHeader h;
    const long read = binary::ReadImageHeaderOfFile(path.c_str(), h);
    if (read < 0) return;
    const std::string head = "cannot " + verb + " " + PrintableText(path) + ": it is ";
    if (h.format == binary::Format::kUnknown) {
        char start[8] = {};
        if (std::FILE* f = std::fopen(path.c_str(), "rb")) {
            const std::size_t n = std::fread(start, 1, sizeof start, f);
            (void)std::fclose(f);
            // A file of fewer than eight bytes, say five, has its first byte cleared, so the
            // comparison with the eight-byte magic cannot match.
            if (n != sizeof start) start[0] = 0;
        }
        throw UsageError(head + NoLibrary(h.content, std::memcmp(start, kTraceMagic, sizeof start) == 0));
    }
    if (forChecker) return;
    if (h.format == binary::Format::kMz) {
        throw HostError(ExitCode::kLibrary, head + "a DOS program or a cut-short Windows file (MZ without a PE header), not a library");
    }
    // Only an ELF file has its machine compared. A DLL of either width passes, since it runs
    // through the bridge and not in this process.
    const bool elfElsewhere = h.format == binary::Format::kElf && h.machine != kHostElfMachine;
    const bool peProgram = h.format == binary::Format::kPe && !h.library;
    if (elfElsewhere || peProgram) {
        // The fuller read serves the message alone; if it fails, a fixed phrase stands in for the
        // description.
        const check::BinaryFile file = check::ReadBinary(path);
        const std::string what = file.error.empty() ? file.Describe() : std::string(elfElsewhere ? "an ELF file of another machine" : "a Windows program");
        throw HostError(ExitCode::kLibrary,
                        head + what +
                            (elfElsewhere ? ", which this host cannot load: it loads x86-64 Linux libraries, and 32- and 64-bit "
                                            "Windows DLLs through the bridge under Wine"
                                          : ": a Windows library is a DLL"));
    }
}

}  // namespace kvo
