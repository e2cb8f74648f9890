// The loader's header reader on small images of each kind, and the private
// copies of GsiLibrary::FreshCopy, which never outlive a load.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "binary_image.h"
#include "gsi_library.h"
#include "module.h"

namespace kvo {
namespace {

namespace fs = std::filesystem;
using binary::Format;

// Stores v low byte first, as the images' little-endian headers need: 0x8664 becomes 64 86. The
// index is unchecked, so b must already reach past at + 1.
void Put16(std::vector<unsigned char>& b, std::size_t at, unsigned v) {
    b[at] = static_cast<unsigned char>(v & 0xFFU);
    b[at + 1] = static_cast<unsigned char>(v >> 8U);
}

// Builds one zeroed 64-byte header for both classes, since type at 16 and machine at 18 sit at the
// same offsets in 32-bit and 64-bit ELF.
std::vector<unsigned char> Elf(unsigned char cls, unsigned type, unsigned machine) {
    std::vector<unsigned char> b(64, 0);
    b[0] = 0x7F; b[1] = 'E'; b[2] = 'L'; b[3] = 'F';
    b[4] = cls;
    b[5] = 1;  // little-endian
    Put16(b, 16, type);
    Put16(b, 18, machine);
    return b;
}

// MZ, the PE header at peAt (if it fits), its machine, characteristics and optional-header magic.
std::vector<unsigned char> Pe(std::size_t size, unsigned peAt, unsigned machine, unsigned characteristics, unsigned magic) {
    std::vector<unsigned char> b(size, 0);
    b[0] = 'M'; b[1] = 'Z';
    // Only the low two bytes of the four-byte offset field are written, the rest stay zero, so
    // peAt must stay below 0x10000. 0x400 is stored as 00 04.
    b[0x3C] = static_cast<unsigned char>(peAt & 0xFFU);
    b[0x3D] = static_cast<unsigned char>(peAt >> 8U);
    // 26 is where the magic ends: 4 signature bytes, 20 of file header, 2 of magic. With 512
    // bytes, 0x80 + 26 = 154 fits, while 0x400 + 26 = 1050 does not, so that image keeps only MZ
    // and an offset pointing past its end.
    if (peAt + 26 <= size) {
        b[peAt] = 'P'; b[peAt + 1] = 'E';
        Put16(b, peAt + 4, machine);
        Put16(b, peAt + 22, characteristics);
        Put16(b, peAt + 24, magic);
    }
    return b;
}

TEST(BinaryImage, TellsEveryKindOfFileByItsHeader) {
    struct Case {
        const char* label;
        std::vector<unsigned char> bytes;
        Format format;
        int bits;
        std::uint16_t machine;
        bool library;
    };
    // Rows differ in one property where possible: 0x2102 and 0x0102 differ in the DLL bit 0x2000,
    // which alone turns library from true to false. An unknown ELF class costs only the bit width;
    // machine and library are still read.
    const Case cases[] = {
        {"ELF 64-bit x86-64 shared object", Elf(2, 3, 62), Format::kElf, 64, binary::kElfX86_64, true},
        {"ELF 32-bit i386 executable", Elf(1, 2, 3), Format::kElf, 32, binary::kElfX86, false},
        {"ELF of an unknown class", Elf(7, 3, 62), Format::kElf, 0, binary::kElfX86_64, true},
        {"PE32 DLL for i386", Pe(512, 0x80, 0x14C, 0x2102, 0x10B), Format::kPe, 32, binary::kPeI386, true},
        {"PE32+ DLL for x86-64", Pe(512, 0x80, 0x8664, 0x2022, 0x20B), Format::kPe, 64, binary::kPeAmd64, true},
        {"PE32 program", Pe(512, 0x80, 0x14C, 0x0102, 0x10B), Format::kPe, 32, binary::kPeI386, false},
        {"MZ whose PE header lies beyond the bytes", Pe(512, 0x400, 0x14C, 0x2102, 0x10B), Format::kMz, 0, 0, false},
        {"MZ cut short", {'M', 'Z', 0x90, 0}, Format::kMz, 0, 0, false},
        {"a text", {'#', '!', '/', 'b', 'i', 'n'}, Format::kUnknown, 0, 0, false},
        {"nothing", {}, Format::kUnknown, 0, 0, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        // The empty row passes size 0 with a pointer that may be null, so the reader must check
        // the size before it looks at a byte.
        const binary::ImageHeader h = binary::ReadImageHeader(c.bytes.data(), c.bytes.size());
        EXPECT_EQ(h.format, c.format);
        EXPECT_EQ(h.bits, c.bits);
        EXPECT_EQ(h.machine, c.machine);
        EXPECT_EQ(h.library, c.library);
    }
}

// A file of no library format is told by what it holds, so that a tool can
// name the file given by mistake.
TEST(BinaryImage, TellsTheContentOfAFileThatIsNoLibrary) {
    using binary::Content;
    // Rows holding a zero byte give their length, or the string would end there. The text row with
    // a comma shows that a comma alone does not make a CSV, and a blank start or byte-order mark
    // must not hide JSON.
    const std::pair<std::string, Content> cases[] = {
        {"", Content::kEmpty},
        {std::string("PK\x03\x04\x14\0", 6), Content::kZip},
        {"\n  {\"stop_time\": 1}", Content::kJson},
        {"\xEF\xBB\xBF[1, 2]", Content::kJson},
        {"time,u1\n0,1\n", Content::kCsv},
        {"# heading\nwords, later\n", Content::kText},
        {"gr\xC3\xBC\xC3\x9F" "e\r\n", Content::kText},
        {std::string("text\0with a NUL", 15), Content::kBinary},
        {"\x1B[31m", Content::kBinary},
    };
    for (const auto& [bytes, content] : cases) {
        SCOPED_TRACE(bytes);
        const binary::ImageHeader h = binary::ReadImageHeader(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
        EXPECT_EQ(h.format, Format::kUnknown);
        EXPECT_EQ(h.content, content);
    }
}

// The private copies this process has in the temporary folder.
int PrivateCopies() {
    // The closing dash keeps process 12 from counting the files of process 123.
    const std::string mine = "gsi-" + std::to_string(loader::ProcessId()) + "-";
    int n = 0;
    // If the folder can't be opened, ec takes the error, the loop has no entries and the count is
    // 0.
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(fs::temp_directory_path(), ec)) {
        if (entry.path().filename().string().rfind(mine, 0) == 0) ++n;
    }
    return n;
}

TEST(FreshCopy, LeavesNoCopyBehindLoadedOrNot) {
    // The later counts are absolute, so a leftover under the same process id has to stop the test
    // here.
    ASSERT_EQ(PrivateCopies(), 0);
    {
        const auto lib = GsiLibrary::FreshCopy(KVO_GSI_LIBRARY);
        ASSERT_NE(lib->GSI_Initialize, nullptr);
        // Where a loaded file may go, the copy is gone as soon as it is loaded.
        EXPECT_EQ(PrivateCopies(), loader::kFileRemovableWhileLoaded ? 0 : 1);
    }
    EXPECT_EQ(PrivateCopies(), 0);

    // This name does not start with "gsi-", so PrivateCopies counts only what FreshCopy makes from
    // it.
    const fs::path text = fs::temp_directory_path() / ("kvo-loader-test-" + std::to_string(loader::ProcessId()) + ".so");
    // The unnamed stream closes at the end of this statement, so the text is on disk before
    // FreshCopy reads it.
    std::ofstream(text) << "not a library\n";
    EXPECT_THROW(GsiLibrary::FreshCopy(text.string()), GsiLoadError);
    fs::remove(text);
    EXPECT_EQ(PrivateCopies(), 0);
}

}  // namespace
}  // namespace kvo
