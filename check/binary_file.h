// The few facts of an ELF or PE file that the static checks need, read
// directly from the file with every offset and count bounds-checked: a
// truncated or malformed file gives a message, never a crash.
#ifndef KVO_CHECK_BINARY_FILE_H
#define KVO_CHECK_BINARY_FILE_H

#include <cstdint>
#include <string>
#include <vector>

namespace kvo::check {

enum class BinaryFormat { kUnknown, kElf, kPe };
enum class Machine { kOther, kX86, kX86_64 };

struct ExportedSymbol {
    std::string name;
    std::uint64_t address = 0;  // ELF: st_value; PE: RVA
    std::uint32_t ordinal = 0;  // PE only
};

struct CodeSection {
    std::string name;
    std::uint64_t address = 0;  // ELF: sh_addr; PE: RVA
    std::vector<std::uint8_t> bytes;
};

struct BinaryFile {
    std::string path;
    BinaryFormat format = BinaryFormat::kUnknown;
    int bits = 0;                  // 32 or 64
    Machine machine = Machine::kOther;
    std::uint32_t machineCode = 0; // e_machine or the COFF machine field
    bool sharedLibrary = false;    // ELF ET_DYN, PE with the DLL characteristic; not a program
    bool executable = false;       // ELF ET_DYN that is a position-independent program (DF_1_PIE, or an interpreter and no soname)
    std::vector<ExportedSymbol> exports;
    std::vector<std::string> needed;  // DT_NEEDED, or the PE import DLL names
    std::vector<CodeSection> code;    // executable sections
    std::string error;                // set when the file could not be read as ELF or PE
    std::vector<std::string> notes;   // parts that could not be read (e.g. no section headers)

    // One line: "ELF 64-bit x86-64 shared object", "PE32 DLL, Intel 80386".
    [[nodiscard]] std::string Describe() const;
    // The bytes of the code at address, to the end of its section (empty if none).
    [[nodiscard]] const CodeSection* SectionAt(std::uint64_t address) const;
};

// Reads path. Never throws: a file that is missing, a directory, empty,
// truncated or neither ELF nor PE comes back with error set.
BinaryFile ReadBinary(const std::string& path);

// Reads an image held in memory (for the tests).
BinaryFile ParseBinary(const std::vector<std::uint8_t>& data, const std::string& path);

}  // namespace kvo::check

#endif  // KVO_CHECK_BINARY_FILE_H
