// What a library file is, from its first bytes: ELF or PE, 32- or 64-bit
// (ELF class, PE32 or PE32+), the machine and whether it is a shared library.
// The one reader of these headers for every tool that picks a route or a
// server by the file (the host, the bridge's clients and server, the checker
// and the loader on Windows). Header-only and free of exceptions and
// allocation; every offset is checked against the bytes given.
#ifndef KVO_LOADER_BINARY_IMAGE_H
#define KVO_LOADER_BINARY_IMAGE_H

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>

#if !defined(_WIN32)
#include <sys/stat.h>
#endif

namespace kvo::binary {

enum class Format : std::uint8_t {
    kUnknown,  // neither ELF nor MZ
    kElf,      // \x7fELF
    kMz,       // MZ without a PE header in the bytes read (a DOS program, or cut short)
    kPe,       // MZ with a PE header
};

// What a file of neither ELF nor MZ holds, from its first bytes, so that a
// tool can name the file a user gave by mistake (a study, an FMU, a table).
enum class Content : std::uint8_t {
    kBinary,  // bytes of no kind told here
    kEmpty,   // no bytes at all
    kZip,     // PK\3\4: a ZIP archive (an FMU is one)
    kJson,    // text whose first character is { or [
    kCsv,     // text whose first line holds a comma
    kText,    // other text: no NUL and no control byte but tab, CR and LF
};

// Machine codes: ELF e_machine and the PE (COFF) machine field.
inline constexpr std::uint16_t kElfX86 = 3;
inline constexpr std::uint16_t kElfX86_64 = 62;
inline constexpr std::uint16_t kPeI386 = 0x14C;
inline constexpr std::uint16_t kPeAmd64 = 0x8664;

// Bytes to read from the start of a file: enough for the PE header of any
// linker's output, whose offset a DOS stub may push back.
inline constexpr std::size_t kHeadBytes = 4096;

struct ImageHeader {
    Format format = Format::kUnknown;
    int bits = 0;               // 32 or 64 (ELF class; PE32 or PE32+); 0 if the header does not say
    std::uint16_t machine = 0;  // e_machine, or the PE machine field
    bool littleEndian = true;   // ELF: its data encoding; PE is always little-endian
    bool library = false;       // ELF: ET_DYN (a shared object, or a position-independent program); PE: the DLL flag
    std::uint32_t peOffset = 0; // PE: where "PE\0\0" lies
    Content content = Content::kBinary;  // kUnknown: what the bytes hold instead

    [[nodiscard]] constexpr bool IsPe32X86() const { return format == Format::kPe && machine == kPeI386; }
    [[nodiscard]] constexpr bool IsPe32PlusX64() const { return format == Format::kPe && machine == kPeAmd64; }
    // A Windows program or DLL of any kind (it starts with MZ).
    [[nodiscard]] constexpr bool IsWindowsImage() const { return format == Format::kMz || format == Format::kPe; }
};

namespace detail {
constexpr std::uint32_t Little(const unsigned char* p, int width) {
    std::uint32_t v = 0;
    for (int i = width - 1; i >= 0; --i) v = (v << 8U) | p[i];
    return v;
}
constexpr std::uint16_t Little16(const unsigned char* p) { return static_cast<std::uint16_t>(Little(p, 2)); }

constexpr std::uint16_t Big16(const unsigned char* p) { return static_cast<std::uint16_t>(p[0] << 8U | p[1]); }

// An ELF file's identification and header (bytes starts with \x7fELF).
constexpr ImageHeader ReadElf(const unsigned char* bytes, std::size_t size) {
    ImageHeader h;
    h.format = Format::kElf;
    if (size > 4) h.bits = bytes[4] == 1 ? 32 : bytes[4] == 2 ? 64 : 0;
    if (size > 5) h.littleEndian = bytes[5] != 2;
    if (size < 20) return h;
    const auto field = [&](std::size_t at) { return h.littleEndian ? Little16(bytes + at) : Big16(bytes + at); };
    h.library = field(16) == 3;  // ET_DYN
    h.machine = field(18);
    return h;
}

// A file that starts with MZ: its PE header, if the bytes hold one.
constexpr ImageHeader ReadMz(const unsigned char* bytes, std::size_t size) {
    ImageHeader h;
    h.format = Format::kMz;
    if (size < 64) return h;
    const std::uint32_t pe = Little(bytes + 0x3C, 4);
    if (pe > size - 24 || bytes[pe] != 'P' || bytes[pe + 1] != 'E' || bytes[pe + 2] != 0 || bytes[pe + 3] != 0) return h;
    h.format = Format::kPe;
    h.peOffset = pe;
    h.machine = Little16(bytes + pe + 4);
    h.library = (Little16(bytes + pe + 22) & 0x2000U) != 0;  // IMAGE_FILE_DLL
    if (pe <= size - 26) {
        const std::uint16_t magic = Little16(bytes + pe + 24);
        h.bits = magic == 0x10B ? 32 : magic == 0x20B ? 64 : 0;
    }
    return h;
}

constexpr bool IsTextByte(unsigned char c) { return c >= 0x20 || c == '\t' || c == '\n' || c == '\r'; }

// The content of a file that is neither ELF nor MZ. UTF-8 passes as text
// (its bytes are all at or above 0x80); a byte-order mark is skipped.
constexpr Content ReadContent(const unsigned char* bytes, std::size_t size) {
    if (size == 0) return Content::kEmpty;
    if (size >= 4 && bytes[0] == 'P' && bytes[1] == 'K' && bytes[2] == 3 && bytes[3] == 4) return Content::kZip;
    std::size_t at = size >= 3 && bytes[0] == 0xEF && bytes[1] == 0xBB && bytes[2] == 0xBF ? 3 : 0;
    for (std::size_t i = at; i < size; ++i) {
        if (bytes[i] == 0x7F || !IsTextByte(bytes[i])) return Content::kBinary;
    }
    while (at < size && (bytes[at] == ' ' || bytes[at] == '\t' || bytes[at] == '\n' || bytes[at] == '\r')) ++at;
    if (at < size && (bytes[at] == '{' || bytes[at] == '[')) return Content::kJson;
    for (std::size_t i = at; i < size && bytes[i] != '\n'; ++i) {
        if (bytes[i] == ',') return Content::kCsv;
    }
    return Content::kText;
}
}  // namespace detail

// Reads the header from the first size bytes of a file.
constexpr ImageHeader ReadImageHeader(const unsigned char* bytes, std::size_t size) {
    if (size >= 4 && bytes[0] == 0x7F && bytes[1] == 'E' && bytes[2] == 'L' && bytes[3] == 'F') {
        return detail::ReadElf(bytes, size);
    }
    if (size >= 2 && bytes[0] == 'M' && bytes[1] == 'Z') return detail::ReadMz(bytes, size);
    ImageHeader h;
    h.content = detail::ReadContent(bytes, size);
    return h;
}

// Reads the header of a file: the bytes read (0 for an empty file), or -1
// if it cannot be opened (errno says why). Only a regular file is opened
// (links followed): a FIFO would hold the open until a writer comes, and a
// device would never end; those are -1 with errno EINVAL.
inline long ReadImageHeaderOfFile(const char* path, ImageHeader& out) {
#if !defined(_WIN32)
    struct stat st {};
    if (::stat(path, &st) != 0) return -1;
    if (!S_ISREG(st.st_mode)) {
        errno = EINVAL;
        return -1;
    }
#endif
    std::FILE* f = std::fopen(path, "rb");
    if (f == nullptr) return -1;
    unsigned char head[kHeadBytes] = {};
    const std::size_t n = std::fread(head, 1, sizeof head, f);
    (void)std::fclose(f);
    out = ReadImageHeader(head, n);
    return static_cast<long>(n);
}

}  // namespace kvo::binary

#endif  // KVO_LOADER_BINARY_IMAGE_H
