/*
 * Reduces an ELF or PE image to its machine, exports, needed libraries and code bytes. ReadBinary
 * loads a file and hands its bytes to ParseBinary, which picks ReadElf or ReadPe by the leading
 * header. Both fill one BinaryFile in steps: header, section table, then the tables inside the
 * sections, with later steps relying on bounds that earlier ones checked. Damage to the headers or
 * section bounds ends the reading with error set, while a smaller part that cannot be read adds a
 * note or is left out.
 */
#include "binary_file.h"

#include "binary_image.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <algorithm>
#include <cstring>
#include <limits>

namespace kvo::check {
namespace {

// Reads little-endian fields at offsets that are checked against the size.
class Bytes {
public:
    explicit Bytes(const std::vector<std::uint8_t>& data) : d_(data) {}
    // Written as a subtraction because offset + count could wrap for values taken from a file.
    // With 100 bytes, Has(96, 4) holds since 4 <= 100 - 96, and Has(96, 5) does not.
    [[nodiscard]] bool Has(std::uint64_t offset, std::uint64_t count) const {
        return offset <= d_.size() && count <= d_.size() - offset;
    }
    // Does no bounds check: the caller must have covered the range with Has, directly or for the
    // whole table. It takes the highest byte first, so the bytes 34 12 become 0x12 and then
    // 0x1234, whatever the host's byte order.
    [[nodiscard]] std::uint64_t Get(std::uint64_t offset, int width) const {
        std::uint64_t v = 0;
        for (int i = width - 1; i >= 0; --i) v = (v << 8U) | d_[offset + static_cast<std::uint64_t>(i)];
        return v;
    }
    [[nodiscard]] std::uint16_t U16(std::uint64_t o) const { return static_cast<std::uint16_t>(Get(o, 2)); }
    [[nodiscard]] std::uint32_t U32(std::uint64_t o) const { return static_cast<std::uint32_t>(Get(o, 4)); }
    [[nodiscard]] std::uint64_t U64(std::uint64_t o) const { return Get(o, 8); }
    // A zero-terminated text at offset, at most limit bytes; false if it runs off the file.
    bool Text(std::uint64_t offset, std::string& out, std::size_t limit = 4096) const {
        // A false result still leaves the characters read so far in out, which ReadPeSections
        // needs for names that fill their field. An offset past the end gives an empty text and
        // false.
        out.clear();
        for (std::uint64_t i = offset; i < d_.size() && out.size() < limit; ++i) {
            if (d_[i] == 0) return true;
            out.push_back(static_cast<char>(d_[i]));
        }
        return false;
    }
    [[nodiscard]] std::size_t size() const { return d_.size(); }
    [[nodiscard]] const std::vector<std::uint8_t>& data() const { return d_; }

private:
    const std::vector<std::uint8_t>& d_;
};

// Bounds loops whose count comes from the file at 1,048,576 rounds; entries past that are dropped
// without a note.
constexpr std::uint32_t kMaxEntries = 1U << 20U;

// A section header in one shape for both ELF classes, the 32-bit fields widened. For the symbol
// and dynamic tables, link is the index of their string table.
struct ElfSection {
    std::uint32_t name = 0;
    std::uint32_t type = 0;
    std::uint64_t flags = 0;
    std::uint64_t addr = 0;
    std::uint64_t offset = 0;
    std::uint64_t size = 0;
    std::uint32_t link = 0;
};

ElfSection ElfSectionAt(const Bytes& b, std::uint64_t o, bool wide) {
    ElfSection s;
    s.name = b.U32(o);
    s.type = b.U32(o + 4);
    if (wide) {
        s.flags = b.U64(o + 8); s.addr = b.U64(o + 16); s.offset = b.U64(o + 24); s.size = b.U64(o + 32); s.link = b.U32(o + 40);
    } else {
        s.flags = b.U32(o + 8); s.addr = b.U32(o + 12); s.offset = b.U32(o + 16); s.size = b.U32(o + 20); s.link = b.U32(o + 24);
    }
    return s;
}

// The defined, visible global and weak symbols of a dynamic symbol table.
void ReadElfSymbols(const Bytes& b, const ElfSection& symtab, const ElfSection& strtab, bool wide, BinaryFile& out) {
    const std::uint64_t entsize = wide ? 24 : 16;
    const std::uint64_t count = symtab.size / entsize;
    // Entry 0 is the reserved null symbol. The reads need no check here because ReadElf has
    // compared the section's offset and size with the file.
    for (std::uint64_t i = 1; i < count && i < kMaxEntries; ++i) {
        const std::uint64_t o = symtab.offset + i * entsize;
        const std::uint32_t nameOffset = b.U32(o);
        // The 64-bit record puts info, other and the section index before the value, the 32-bit
        // one after the value and size.
        const std::uint8_t info = b.data()[o + (wide ? 4 : 12)];
        const std::uint8_t other = b.data()[o + (wide ? 5 : 13)];
        const std::uint16_t shndx = b.U16(o + (wide ? 6 : 14));
        const unsigned bind = info >> 4U;
        const unsigned visibility = other & 0x3U;
        // Section index 0 marks a symbol that the file only refers to. Bindings 1 and 2 are global
        // and weak, so an info byte of 0x12 passes with binding 1. Visibilities 0 and 3 are
        // default and protected; internal and hidden symbols are dropped.
        const bool exported = shndx != 0 && (bind == 1 || bind == 2) && (visibility == 0 || visibility == 3);
        ExportedSymbol sym;
        if (!exported || nameOffset >= strtab.size || !b.Text(strtab.offset + nameOffset, sym.name) || sym.name.empty()) continue;
        sym.address = wide ? b.U64(o + 8) : b.U32(o + 4);
        out.exports.push_back(std::move(sym));
    }
}

// The DT_NEEDED entries of a dynamic section.
void ReadElfNeeded(const Bytes& b, const ElfSection& dynamic, const ElfSection& strtab, bool wide, BinaryFile& out) {
    const std::uint64_t entsize = wide ? 16 : 8;
    for (std::uint64_t i = 0; i < dynamic.size / entsize && i < kMaxEntries; ++i) {
        const std::uint64_t o = dynamic.offset + i * entsize;
        const std::uint64_t tag = wide ? b.U64(o) : b.U32(o);
        const std::uint64_t val = wide ? b.U64(o + 8) : b.U32(o + 4);
        // Tag 0 ends the list, and the section may have unused entries behind it.
        if (tag == 0) break;
        std::string name;
        if (tag == 1 /*DT_NEEDED*/ && val < strtab.size && b.Text(strtab.offset + val, name)) out.needed.push_back(name);
        if (tag == 0x6ffffffb /*DT_FLAGS_1*/ && (val & 0x08000000U) != 0 /*DF_1_PIE*/) out.executable = true;
    }
}

// Whether a dynamic section names the object (DT_SONAME), as a shared library does.
bool HasSoname(const Bytes& b, const std::vector<ElfSection>& sections, bool wide) {
    const std::uint64_t entsize = wide ? 16 : 8;
    for (const ElfSection& s : sections) {
        if (s.type != 6 /*DYNAMIC*/) continue;
        for (std::uint64_t i = 0; i < s.size / entsize && i < kMaxEntries; ++i) {
            const std::uint64_t tag = wide ? b.U64(s.offset + i * entsize) : b.U32(s.offset + i * entsize);
            if (tag == 0) break;
            if (tag == 14) return true;
        }
    }
    return false;
}

// Whether the program headers ask for an interpreter (PT_INTERP), as a program does.
bool HasInterpreter(const Bytes& b, bool wide) {
    // These fixed offsets lie in the header whose length ReadElfHeader checked. The type is the
    // first 4 bytes of an entry in both classes, so a stride of at least 4 is all the loop needs.
    const std::uint64_t phoff = wide ? b.U64(32) : b.U32(28);
    const std::uint16_t phentsize = b.U16(wide ? 54 : 42);
    const std::uint16_t phnum = b.U16(wide ? 56 : 44);
    if (phoff == 0 || phentsize < 4 || !b.Has(phoff, std::uint64_t{phentsize} * phnum)) return false;
    for (std::uint16_t i = 0; i < phnum; ++i) {
        if (b.U32(phoff + std::uint64_t{i} * phentsize) == 3 /*PT_INTERP*/) return true;
    }
    return false;
}

// The header; false (with out.error) when it is unreadable.
bool ReadElfHeader(const Bytes& b, const binary::ImageHeader& h, BinaryFile& out) {
    // The class and byte order in bytes 4 and 5 are needed before the header's length is known: 64
    // bytes for the 64-bit class, 52 for the 32-bit one. Once that length is checked, ReadElf and
    // HasInterpreter read header fields without a further test.
    if (!b.Has(0, 16)) { out.error = "truncated ELF identification"; return false; }
    if (h.bits == 0) { out.error = "ELF class " + std::to_string(b.data()[4]) + " is neither 32- nor 64-bit"; return false; }
    out.bits = h.bits;
    if (b.data()[5] != 1) { out.error = "big-endian ELF: not read (no GSI host runs on it)"; return false; }
    if (!b.Has(0, out.bits == 64 ? 64 : 52)) { out.error = "truncated ELF header (" + std::to_string(b.size()) + " bytes)"; return false; }
    out.machineCode = h.machine;
    out.machine = h.machine == binary::kElfX86 ? Machine::kX86 : h.machine == binary::kElfX86_64 ? Machine::kX86_64 : Machine::kOther;
    out.sharedLibrary = h.library;
    return true;
}

// The code sections, the dynamic symbols and the dependencies.
template <class Name>
void ReadElfTables(const Bytes& b, const std::vector<ElfSection>& sections, const Name& sectionName, bool wide, BinaryFile& out) {
    bool haveDynsym = false;
    for (const ElfSection& s : sections) {
        // The bytes are copied, so the result does not depend on the file data afterwards. The
        // range holds only because ReadElf checked the sections before calling here.
        if (s.type == 1 /*PROGBITS*/ && (s.flags & 0x4U) != 0 /*EXECINSTR*/) {
            const auto first = b.data().begin() + static_cast<std::ptrdiff_t>(s.offset);
            out.code.push_back(CodeSection{sectionName(s), s.addr, {first, first + static_cast<std::ptrdiff_t>(s.size)}});
        }
        if (s.link >= sections.size()) continue;
        if (s.type == 11 /*DYNSYM*/) {
            haveDynsym = true;
            ReadElfSymbols(b, s, sections[s.link], wide, out);
        }
        if (s.type == 6 /*DYNAMIC*/) ReadElfNeeded(b, s, sections[s.link], wide, out);
    }
    if (!haveDynsym) out.notes.emplace_back("no dynamic symbol table");
}

void ReadElf(const Bytes& b, const binary::ImageHeader& h, BinaryFile& out) {
    out.format = BinaryFormat::kElf;
    if (!ReadElfHeader(b, h, out)) return;
    const bool wide = out.bits == 64;
    const std::uint64_t shoff = wide ? b.U64(40) : b.U32(32);
    const std::uint16_t shentsize = b.U16(wide ? 58 : 46);
    const std::uint16_t shnum = b.U16(wide ? 60 : 48);
    // An ELF file can be loaded without section headers, so their absence is a note and not an
    // error. The header facts stand, while code, exports and needed stay empty.
    if (shoff == 0 || shnum == 0) { out.notes.emplace_back("no section headers: symbols and dependencies not read"); return; }
    if (shentsize < (wide ? 64U : 40U) || !b.Has(shoff, std::uint64_t{shentsize} * shnum)) {
        out.error = "truncated ELF file: the section headers end beyond its " + std::to_string(b.size()) + " bytes";
        return;
    }
    std::vector<ElfSection> sections;
    for (std::uint16_t i = 0; i < shnum; ++i) sections.push_back(ElfSectionAt(b, shoff + std::uint64_t{i} * shentsize, wide));
    const std::uint16_t shstrndx = b.U16(wide ? 62 : 50);
    // Gives an empty name when the name table's index is out of range or that section has no bytes
    // in the file. Text stops at the file's end, so the error message below can use this before
    // the section bounds are known to hold.
    const auto sectionName = [&](const ElfSection& s) {
        std::string name;
        if (shstrndx < shnum && sections[shstrndx].type != 8) b.Text(sections[shstrndx].offset + s.name, name, 64);
        return name;
    };
    // One section beyond the file rejects the whole file, which lets the readers that follow skip
    // this check. NOBITS sections such as .bss take up memory only, so their size says nothing
    // about the file.
    const auto cut = std::find_if(sections.begin(), sections.end(),
                                  [&b](const ElfSection& s) { return s.type != 8 /*NOBITS*/ && !b.Has(s.offset, s.size); });
    if (cut != sections.end()) {
        out.error = "truncated ELF file: section " + sectionName(*cut) + " ends beyond its " + std::to_string(b.size()) + " bytes";
        return;
    }
    ReadElfTables(b, sections, sectionName, wide, out);
    // A position-independent program is ET_DYN too, but no host can load it as a library.
    if (out.sharedLibrary && HasInterpreter(b, wide) && !HasSoname(b, sections, wide)) out.executable = true;
    // ReadElfNeeded may also have set executable, from DF_1_PIE, so the flags are settled here for
    // both ways of finding a program. An object with an interpreter and a soname but without
    // DF_1_PIE stays a library.
    if (out.executable) out.sharedLibrary = false;
}

struct PeSection {
    std::string name;
    std::uint32_t vsize = 0;
    std::uint32_t rva = 0;
    std::uint32_t rawSize = 0;
    std::uint32_t rawOffset = 0;
    std::uint32_t flags = 0;
};

// A PE image's sections and the file offsets of its RVAs.
class PeImage {
public:
    explicit PeImage(const Bytes& b) : b_(b) {}
    std::vector<PeSection> sections;
    // File offset of an RVA, or max if no section holds it.
    [[nodiscard]] std::uint64_t OffsetOf(std::uint64_t rva) const {
        // Compares with rawSize, since anything beyond it exists in memory only. With rva 0x1000,
        // rawSize 0x600 and rawOffset 0x400, address 0x1010 gives 0x410, and 0x1600 is outside.
        // The sum is 64-bit so that it cannot wrap.
        for (const PeSection& s : sections) {
            if (rva >= s.rva && rva < std::uint64_t{s.rva} + s.rawSize) return s.rawOffset + (rva - s.rva);
        }
        // Has and Text both refuse this value, so callers pass it on without testing for it.
        return std::numeric_limits<std::uint64_t>::max();
    }
    [[nodiscard]] const Bytes& bytes() const { return b_; }

private:
    const Bytes& b_;
};

// Walks the name and ordinal tables in parallel: an ordinal entry is an index into the function
// table, and the published ordinal is base plus that index. With base 1 and index 4, the ordinal
// is 5 and the address is read 16 bytes into the function table. Functions exported by ordinal
// alone have no name entry and do not appear.
void ReadPeExports(const PeImage& image, std::uint32_t rva, BinaryFile& out) {
    const Bytes& b = image.bytes();
    const std::uint64_t e = image.OffsetOf(rva);
    if (!b.Has(e, 40)) { out.notes.emplace_back("the export directory lies outside the file"); return; }
    const std::uint32_t base = b.U32(e + 16);
    const std::uint32_t functionCount = b.U32(e + 20);
    const std::uint32_t nameCount = b.U32(e + 24);
    const std::uint64_t functions = image.OffsetOf(b.U32(e + 28));
    const std::uint64_t names = image.OffsetOf(b.U32(e + 32));
    const std::uint64_t ordinals = image.OffsetOf(b.U32(e + 36));
    for (std::uint32_t i = 0; i < nameCount && i < kMaxEntries; ++i) {
        if (!b.Has(names, 4ULL * (i + 1)) || !b.Has(ordinals, 2ULL * (i + 1))) {
            out.notes.emplace_back("the export name table runs off the file");
            return;
        }
        ExportedSymbol sym;
        const std::uint16_t index = b.U16(ordinals + 2ULL * i);
        if (!b.Text(image.OffsetOf(b.U32(names + 4ULL * i)), sym.name)) continue;
        sym.ordinal = base + index;
        if (index < functionCount && b.Has(functions, 4ULL * (index + 1U))) sym.address = b.U32(functions + 4ULL * index);
        out.exports.push_back(std::move(sym));
    }
}

void ReadPeImports(const PeImage& image, std::uint32_t rva, BinaryFile& out) {
    const Bytes& b = image.bytes();
    const std::uint64_t d = image.OffsetOf(rva);
    // The directory stores no count: it ends at a 20-byte record whose name and address table
    // fields are both zero. The cap ends the walk if that record is missing.
    for (std::uint32_t i = 0; i < 4096; ++i) {
        const std::uint64_t o = d + 20ULL * i;
        if (!b.Has(o, 20)) { out.notes.emplace_back("the import directory runs off the file"); return; }
        const std::uint32_t nameRva = b.U32(o + 12);
        if (nameRva == 0 && b.U32(o + 16) == 0) return;
        std::string name;
        if (b.Text(image.OffsetOf(nameRva), name, 256)) out.needed.push_back(name);
    }
}

// The section table at offset; false (with out.error) when it runs off the file.
bool ReadPeSections(const Bytes& b, std::uint64_t table, std::uint16_t count, PeImage& image, BinaryFile& out) {
    if (!b.Has(table, 40ULL * count)) {
        out.error = "truncated PE file: the section table ends beyond its " + std::to_string(b.size()) + " bytes";
        return false;
    }
    for (std::uint16_t i = 0; i < count; ++i) {
        const std::uint64_t o = table + 40ULL * i;
        PeSection s;
        // An eight-character name fills its field without a zero; Text then returns false, but
        // s.name holds all eight.
        b.Text(o, s.name, 8);
        s.vsize = b.U32(o + 8); s.rva = b.U32(o + 12); s.rawSize = b.U32(o + 16); s.rawOffset = b.U32(o + 20); s.flags = b.U32(o + 36);
        if (s.rawSize != 0 && !b.Has(s.rawOffset, s.rawSize)) {
            out.error = "truncated PE file: section " + s.name + " ends beyond its " + std::to_string(b.size()) + " bytes";
            return false;
        }
        if ((s.flags & 0x20000020U) != 0) {  // code or executable
            // The size in the file is usually padded, so a smaller memory size marks the real end:
            // vsize 0x1234 with rawSize 0x1400 keeps 0x1234 bytes. A vsize of 0 falls back to
            // rawSize.
            const std::uint32_t n = s.vsize != 0 && s.vsize < s.rawSize ? s.vsize : s.rawSize;
            const auto first = b.data().begin() + s.rawOffset;
            out.code.push_back(CodeSection{s.name, s.rva, {first, first + n}});
        }
        image.sections.push_back(s);
    }
    return true;
}

void ReadPe(const Bytes& b, const binary::ImageHeader& h, BinaryFile& out) {
    out.format = BinaryFormat::kPe;
    if (!b.Has(0x3C, 4)) { out.error = "truncated DOS header (" + std::to_string(b.size()) + " bytes)"; return; }
    const std::uint32_t pe = h.peOffset;
    if (h.format != binary::Format::kPe) {
        out.format = BinaryFormat::kUnknown;
        // Offset 0x3C holds the position of the PE header. A position inside the file suggests a
        // plain DOS program, one beyond it a file that was cut short.
        out.error = b.Has(b.U32(0x3C), 4) ? "an MZ file without a PE header (DOS program?)" : "truncated PE file: no PE header";
        return;
    }
    out.machineCode = h.machine;
    out.machine = h.machine == binary::kPeI386 ? Machine::kX86 : h.machine == binary::kPeAmd64 ? Machine::kX86_64 : Machine::kOther;
    const std::uint16_t optionalSize = b.U16(pe + 20);
    out.sharedLibrary = h.library;
    const std::uint64_t opt = pe + 24;
    if (optionalSize < 2 || !b.Has(opt, optionalSize)) { out.error = "truncated PE optional header"; return; }
    const std::uint16_t magic = b.U16(opt);
    if (magic != 0x10B && magic != 0x20B) { out.error = "unknown PE optional header magic"; return; }
    out.bits = magic == 0x10B ? 32 : 64;
    PeImage image(b);
    // The sections must be in place before the directories are read, because those hold RVAs that
    // OffsetOf turns into file positions.
    if (!ReadPeSections(b, opt + optionalSize, b.U16(pe + 6), image, out)) return;
    // Data directories 0 (exports) and 1 (imports), where the header holds them.
    const std::uint64_t countAt = opt + (out.bits == 32 ? 92 : 108);
    const std::uint64_t headerEnd = opt + optionalSize;
    const std::uint32_t dirCount = countAt + 4 <= headerEnd ? b.U32(countAt) : 0;
    // A directory is 8 bytes, RVA then size, and the first follows the count. The import RVA is
    // thus at opt + 92 + 4 + 8 = opt + 104 in PE32 and at opt + 120 in PE32+. An index beyond the
    // count or the header's end gives 0, taken below as absent.
    const auto directory = [&](std::uint32_t index) -> std::uint32_t {
        const std::uint64_t at = countAt + 4 + 8ULL * index;
        return index < dirCount && at + 8 <= headerEnd ? b.U32(at) : 0;
    };
    if (const std::uint32_t rva = directory(0); rva != 0) ReadPeExports(image, rva, out);
    if (const std::uint32_t rva = directory(1); rva != 0) ReadPeImports(image, rva, out);
}

const char* MachineName(const BinaryFile& f) {
    switch (f.machine) {
        case Machine::kX86: return f.format == BinaryFormat::kPe ? "Intel 80386" : "Intel 80386 (i386)";
        case Machine::kX86_64: return "x86-64";
        case Machine::kOther: break;
    }
    return nullptr;
}

}  // namespace

std::string BinaryFile::Describe() const {
    std::string s;
    const char* m = MachineName(*this);
    const std::string machineText = m != nullptr ? m : "machine " + std::to_string(machineCode);
    if (format == BinaryFormat::kElf) {
        s = "ELF " + std::to_string(bits) + "-bit " + machineText +
            (sharedLibrary ? " shared object" : executable ? " position-independent executable, not a shared object" : " file, not a shared object");
    } else if (format == BinaryFormat::kPe) {
        s = std::string(bits == 32 ? "PE32" : "PE32+") + (sharedLibrary ? " DLL, " : " executable (not a DLL), ") + machineText;
    } else {
        s = "unknown format";
    }
    return s;
}

// A section covers a half-open range: 0x200 bytes at 0x1000 include 0x11FF but not 0x1200. The
// result is null if no section matches, and otherwise points into code, so it lasts only while
// that vector is unchanged.
const CodeSection* BinaryFile::SectionAt(std::uint64_t address) const {
    const auto it = std::find_if(code.begin(), code.end(), [address](const CodeSection& c) {
        return address >= c.address && address < c.address + c.bytes.size();
    });
    return it != code.end() ? &*it : nullptr;
}

BinaryFile ParseBinary(const std::vector<std::uint8_t>& data, const std::string& path) {
    BinaryFile out;
    out.path = path;
    const Bytes b(data);
    if (data.empty()) {
        out.error = "the file is empty (0 bytes)";
    } else if (const binary::ImageHeader h = binary::ReadImageHeader(data.data(), data.size());
               h.format == binary::Format::kElf) {
        ReadElf(b, h, out);
    } else if (h.IsWindowsImage()) {
        ReadPe(b, h, out);
    } else {
        out.error = "neither an ELF nor a PE file (first bytes are not \\x7fELF or MZ)";
    }
    return out;
}

BinaryFile ReadBinary(const std::string& path) {
    BinaryFile out;
    out.path = path;
    struct stat st {};
    // The type is tested before opening, since opening a pipe could block.
    if (stat(path.c_str(), &st) != 0) {
        out.error = std::string("cannot open: ") + std::strerror(errno);
        return out;
    }
    if (S_ISDIR(st.st_mode)) { out.error = "a directory, not a library file"; return out; }
    if (!S_ISREG(st.st_mode)) { out.error = "not a regular file"; return out; }
    constexpr off_t kLimit = off_t{1} << 30;
    if (st.st_size > kLimit) { out.error = "larger than 1 GiB: not read"; return out; }
    std::FILE* f = std::fopen(path.c_str(), "rb");
    if (f == nullptr) { out.error = std::string("cannot open: ") + std::strerror(errno); return out; }
    std::vector<std::uint8_t> data(static_cast<std::size_t>(st.st_size));
    const std::size_t got = data.empty() ? 0 : std::fread(data.data(), 1, data.size(), f);
    (void)std::fclose(f);  // read only: nothing to lose
    // A file that shrank between stat and the read ends up here too.
    if (got != data.size()) { out.error = "read error"; return out; }
    return ParseBinary(data, path);
}

}  // namespace kvo::check
