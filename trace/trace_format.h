// The trace file's format, shared by the recorder (the proxy) and the reader:
// constants, the variable-length integers and the repeat slots. Header-only,
// free of exceptions and allocation, so that it builds into the 32-bit
// Windows proxy as well. trace/README.md spells the format out byte by byte.
#ifndef KVO_TRACE_TRACE_FORMAT_H
#define KVO_TRACE_TRACE_FORMAT_H

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "gsi_calls.h"

namespace kvo::trace {

// "KVOTRACE", then the format version as a little-endian 16-bit number.
inline constexpr std::uint8_t kMagic[8] = {'K', 'V', 'O', 'T', 'R', 'A', 'C', 'E'};
inline constexpr std::uint16_t kFormatVersion = 2;
// Tag of a note record; tags 0 to 27 are call records of that export.
inline constexpr std::uint8_t kNoteTag = 0xFF;
// Texts are recorded up to this many bytes, their terminating zero not counted.
inline constexpr std::size_t kTextLimit = 4095;
// A note holds at most this many bytes.
inline constexpr std::size_t kNoteLimit = 65536;
// The most bytes a variable-length integer of 64 bits takes.
inline constexpr std::size_t kMaxVarintBytes = 10;

// A text buffer holds this byte first while the library has it (kMarkOther if
// the host's first byte is kMark): a library writes its text whole, so a
// first byte still marked after the call means the buffer was not written.
// The proxy puts the host's byte back then, and reads the text only when one
// was written, as it cannot know where the host's buffer ends. Neither byte
// begins a UTF-8 text.
inline constexpr std::uint8_t kMark = 0xFF;
inline constexpr std::uint8_t kMarkOther = 0xFE;
constexpr std::uint8_t MarkFor(std::uint8_t first) { return first == kMark ? kMarkOther : kMark; }

// Block modes: the values repeat the slot's last block, or follow raw.
inline constexpr std::uint8_t kBlockRepeat = 0;
inline constexpr std::uint8_t kBlockRaw = 1;

// Unsigned LEB128: seven bits a byte, low bits first, high bit set on every
// byte but the last.
inline std::uint8_t* PutVarint(std::uint8_t* p, std::uint64_t v) {
    while (v >= 0x80) {
        *p++ = static_cast<std::uint8_t>(v | 0x80);
        v >>= 7;
    }
    *p++ = static_cast<std::uint8_t>(v);
    return p;
}

// The argument table the records follow (protocol/gsi_calls.h): its
// fingerprint over what reading a record depends on (every export's name,
// and for each argument its kind and name). The header carries it, so that a
// reader built from another table (an export added, an argument changed)
// refuses the trace instead of misreading its records; a change of the
// extents or of the size columns alone leaves traces readable, as every
// record carries the element counts of its arrays.
inline constexpr std::uint64_t kTableFingerprint = gsi::TableFingerprint(gsi::TableFacts::Records);

// Signed 32-bit values as zigzag (0, -1, 1, -2, ... as 0, 1, 2, 3, ...).
constexpr std::uint32_t ZigZag(std::int32_t v) {
    const auto u = static_cast<std::uint32_t>(v);
    return (u << 1) ^ (0U - (u >> 31));
}
constexpr std::int32_t UnZigZag(std::uint32_t v) { return static_cast<std::int32_t>((v >> 1) ^ (0U - (v & 1U))); }

// Doubles as their 8 bytes, little-endian: as they lie in memory on every
// target this builds for.
static_assert(std::endian::native == std::endian::little, "the trace format is little-endian");
inline std::uint8_t* PutDouble(std::uint8_t* p, double v) {
    std::memcpy(p, &v, sizeof v);
    return p + sizeof v;
}

inline double GetDouble(const std::uint8_t* p) {
    double v = 0.0;
    std::memcpy(&v, p, sizeof v);
    return v;
}

// ---------------------------------------------------------------------------
// Repeat slots: every real argument (by value or array) belongs to the slot
// of its name, shared by all exports (t, u, x, y, xdot, ...). A block that
// holds the same values as the last block of its slot is written as one byte,
// which is what a host does most: GSI_GetDX with the time, inputs and states
// of the GSI_GetY before it, and output arrays that hold the last outputs.
constexpr bool HasSlot(gsi::ArgKind kind) {
    return kind == gsi::ArgKind::Real || kind == gsi::ArgKind::RealsIn || kind == gsi::ArgKind::RealsInOut ||
           kind == gsi::ArgKind::RealsOut;
}

namespace detail {
constexpr bool SameName(const char* a, const char* b) {
    while (*a != '\0' && *a == *b) {
        ++a;
        ++b;
    }
    return *a == *b;
}
}  // namespace detail

struct SlotTable {
    int slot[gsi::kExportCount][gsi::kMaxArgs];  // -1 for arguments without a slot
    const char* names[gsi::kExportCount * gsi::kMaxArgs];
    int count;
};

constexpr SlotTable MakeSlotTable() {
    SlotTable t{};
    t.count = 0;
    for (std::size_t e = 0; e < gsi::kExportCount; ++e) {
        const gsi::ExportInfo& entry = gsi::kExports[e];
        for (int a = 0; a < gsi::kMaxArgs; ++a) {
            t.slot[e][a] = -1;
            if (a >= entry.argCount || !HasSlot(entry.args[a].kind)) continue;
            int found = -1;
            for (int s = 0; s < t.count; ++s) {
                if (detail::SameName(t.names[s], entry.args[a].name)) found = s;
            }
            if (found < 0) {
                found = t.count;
                t.names[t.count++] = entry.args[a].name;
            }
            t.slot[e][a] = found;
        }
    }
    return t;
}

inline constexpr SlotTable kSlots = MakeSlotTable();

constexpr int SlotOf(gsi::ExportId id, int arg) { return kSlots.slot[static_cast<std::size_t>(id)][arg]; }

}  // namespace kvo::trace

#endif  // KVO_TRACE_TRACE_FORMAT_H
