// Moves one call between the host's memory and the region's arena, for any
// export, following the argument table of protocol/gsi_calls.h.
//
// Client side: every pointer argument spans the extent the table gives it
// (from the library's sizes, the held matrix of GSI_GetPartials, the count
// argument, strlen + 1 for a text input). The pointer arguments whose spans
// overlap form one cluster, copied into the arena as one block, so that they
// overlap on the server exactly as in the host. Every span is filled from the
// host's bytes; after the call every span the library may write goes back
// whole, so bytes it did not touch stay as they were. Text results get a room
// of their own on the server (never read from the host: its size is unknown)
// and go back up to and including their zero.
//
// Guard mode (opt-in, for checking a library): every cluster and every text
// room gets kGuardBytes of kGuardFill on both sides, and EncodeRequest says
// where in a GuardLayout; the client looks at those bytes after the call.
#ifndef KVO_BRIDGE_CODEC_H
#define KVO_BRIDGE_CODEC_H

#include <bit>
#include <cstdint>
#include <cstring>

#include "gsi_calls.h"
#include "wire.h"

namespace kvo::bridge {

// The byte a text result's room is filled with before the call.
inline constexpr unsigned char kTextFill = 0xa5;
// Guard mode: the bytes on each side of a block, and what they hold.
inline constexpr std::uint32_t kGuardBytes = 64;
inline constexpr unsigned char kGuardFill = 0x5a;

// The guarded blocks of one call: the arena bytes [begin, end) of a cluster
// or a text room, and the arguments at its two ends (the one starting it,
// the one ending it).
struct GuardLayout {
    struct Block {
        std::uint32_t begin;
        std::uint32_t end;
        int front;
        int back;
    };
    Block blocks[gsi::kMaxArgs] = {};
    int count = 0;
};

constexpr bool IsRealValue(gsi::ArgKind kind) { return kind == gsi::ArgKind::Real || kind == gsi::ArgKind::IgnoredReal; }

inline WireSizes ToWire(const gsi::Sizes& s) { return {s.numU, s.numY, s.numX, s.numDiscX, s.numParameters}; }
inline gsi::Sizes FromWire(const WireSizes& s) { return {s.numU, s.numY, s.numX, s.numDiscX, s.numParameters}; }

// Bytes pointer argument arg spans in the host (text results: 0). A count
// argument's span is the count the host gave, not clamped to the library's
// parameters: a library may take more values than it reports.
inline std::uint64_t SpanBytes(const gsi::ExportInfo& entry, int arg, const gsi::ArgValue* values,
                               const gsi::Sizes& sizes, const gsi::HeldMatrices& held) {
    const gsi::ArgKind kind = entry.args[arg].kind;
    if (kind == gsi::ArgKind::TextIn) return std::strlen(static_cast<const char*>(values[arg].pointer)) + 1;
    if (kind == gsi::ArgKind::TextOut) return 0;
    if (entry.args[arg].extent == gsi::Extent::CountArgument) {
        for (int i = 0; i < entry.argCount; ++i) {
            if (entry.args[i].kind == gsi::ArgKind::Int) {
                const int_T n = values[i].integer;
                return n > 0 ? static_cast<std::uint64_t>(n) * gsi::ElementSize(kind) : 0;
            }
        }
    }
    return static_cast<std::uint64_t>(gsi::ElementCount(entry, arg, values, sizes, held)) * gsi::ElementSize(kind);
}

// The most of a span beyond the sizes that goes to the server: a count of
// millions sends its first 2 Mi values (what the host's memory holds of
// them, zeros past it), and the library reads no further in the region.
inline constexpr std::uint64_t kBeyondSizesBytes = kArenaBytes / 2;

// Copies host bytes the library may not read at all: a copy that a missing
// page does not fault (its bytes come as zeros).
using TolerantCopy = void (*)(void* to, const void* from, std::size_t bytes);

// An input the host sized by a count beyond what the library holds (a
// GSI_SetParameters count above its number of parameters): a library may
// refuse such a count and read nothing, so the host's array may be shorter
// than the span the bridge sends, which must not fault in the host.
inline bool BeyondSizes(const gsi::ExportInfo& entry, int arg, const gsi::ArgValue* values, const gsi::Sizes& sizes) {
    if (entry.args[arg].extent != gsi::Extent::CountArgument) return false;
    for (int i = 0; i < entry.argCount; ++i) {
        if (entry.args[i].kind == gsi::ArgKind::Int) return values[i].integer > sizes.numParameters;
    }
    return false;
}

// Writes a call into the region. False when its arguments do not fit the arena.
// With guards, every block is put between guard bytes and recorded there.
inline bool EncodeRequest(Region& region, const gsi::ExportInfo& entry, const gsi::ArgValue* values,
                          const gsi::Sizes& sizes, const gsi::HeldMatrices& held, TolerantCopy tolerantCopy,
                          GuardLayout* guards = nullptr) {
    struct Span {
        std::uintptr_t begin;
        std::uintptr_t end;
        int arg;
        bool tolerant;
    };
    Span spans[gsi::kMaxArgs];
    int count = 0;
    for (int i = 0; i < entry.argCount; ++i) {
        WireArg& w = region.args[i];
        const gsi::ArgKind kind = entry.args[i].kind;
        w.value = IsRealValue(kind) ? std::bit_cast<std::uint64_t>(values[i].real)
                                    : static_cast<std::uint32_t>(values[i].integer);
        w.offset = kNull;
        w.bytes = 0;
        if (!gsi::IsPointer(kind) || values[i].pointer == nullptr || kind == gsi::ArgKind::TextOut) continue;
        const auto begin = reinterpret_cast<std::uintptr_t>(values[i].pointer);
        const bool beyond = BeyondSizes(entry, i, values, sizes);
        std::uint64_t bytes = SpanBytes(entry, i, values, sizes, held);
        if (beyond && bytes > kBeyondSizesBytes) bytes = kBeyondSizesBytes;
        // The host's span must lie in its address space (a count runs past its end otherwise).
        if (bytes > kArenaBytes || bytes > UINTPTR_MAX - begin) return false;
        Span s{begin, begin + static_cast<std::uintptr_t>(bytes), i, beyond};
        int j = count++;  // insertion by start address
        for (; j > 0 && spans[j - 1].begin > s.begin; --j) spans[j] = spans[j - 1];
        spans[j] = s;
    }
    unsigned char* const arena = Arena(&region);
    const std::uint32_t gap = guards != nullptr ? kGuardBytes : 0;
    if (guards != nullptr) guards->count = 0;
    // Guard mode: fills the guards round [base, base + bytes) and records the block.
    const auto guard = [&](std::uint64_t base, std::uint64_t bytes, int front, int back) {
        if (guards == nullptr) return;
        std::memset(arena + base - gap, kGuardFill, gap);
        std::memset(arena + base + bytes, kGuardFill, gap);
        guards->blocks[guards->count++] = {static_cast<std::uint32_t>(base), static_cast<std::uint32_t>(base + bytes), front, back};
    };
    std::uint64_t cursor = 0;
    for (int first = 0; first < count;) {
        // A cluster: spans that overlap (or start where it starts) join it.
        const std::uintptr_t begin = spans[first].begin;
        std::uintptr_t end = spans[first].end;
        int back = spans[first].arg;
        bool tolerant = spans[first].tolerant;
        int last = first + 1;
        for (; last < count && (spans[last].begin < end || spans[last].begin == begin); ++last) {
            if (spans[last].end >= end) back = spans[last].arg;
            if (spans[last].end > end) end = spans[last].end;
            tolerant = tolerant || spans[last].tolerant;
        }
        // The same address modulo 16 as in the host: alignment is kept too.
        const std::uint64_t base = ((cursor + gap + 15U) & ~std::uint64_t{15}) + (begin & 15U);
        if (base + (end - begin) + gap > kArenaBytes) return false;
        if (tolerant) tolerantCopy(arena + base, reinterpret_cast<const void*>(begin), end - begin);
        else std::memcpy(arena + base, reinterpret_cast<const void*>(begin), end - begin);
        guard(base, end - begin, spans[first].arg, back);
        for (int k = first; k < last; ++k) {
            WireArg& w = region.args[spans[k].arg];
            w.offset = static_cast<std::uint32_t>(base + (spans[k].begin - begin));
            w.bytes = static_cast<std::uint32_t>(spans[k].end - spans[k].begin);
        }
        cursor = base + (end - begin) + gap;
        first = last;
    }
    for (int i = 0; i < entry.argCount; ++i) {
        if (entry.args[i].kind != gsi::ArgKind::TextOut || values[i].pointer == nullptr) continue;
        const std::uint64_t base = (cursor + gap + 15U) & ~std::uint64_t{15};
        if (base + kTextBound + gap > kArenaBytes) return false;
        region.args[i].offset = static_cast<std::uint32_t>(base);
        region.args[i].bytes = kTextBound;
        guard(base, kTextBound, i, i);
        cursor = base + kTextBound + gap;
    }
    region.exportId = static_cast<std::uint32_t>(entry.id);
    return true;
}

// Copies the call's results back into the host's memory. False when a text
// result has no zero within its room (nothing of it is copied then).
inline bool DecodeReply(Region& region, const gsi::ExportInfo& entry, const gsi::ArgValue* values) {
    const unsigned char* const arena = Arena(&region);
    if (region.callFault != 0) return false;
    for (int i = 0; i < entry.argCount; ++i) {
        const WireArg& w = region.args[i];
        const gsi::ArgKind kind = entry.args[i].kind;
        if (w.offset == kNull || values[i].pointer == nullptr || !gsi::IsWritten(kind)) continue;
        if (w.bytes != 0) std::memcpy(values[i].pointer, arena + w.offset, w.bytes);
    }
    return true;
}

// Server side: the arguments as the library receives them, pointing into the
// arena. False when the request names bytes outside the arena.
inline bool DecodeRequest(Region& region, const gsi::ExportInfo& entry, gsi::ArgValue* values) {
    unsigned char* const arena = Arena(&region);
    for (int i = 0; i < entry.argCount; ++i) {
        const WireArg& w = region.args[i];
        const gsi::ArgKind kind = entry.args[i].kind;
        values[i].real = IsRealValue(kind) ? std::bit_cast<real_T>(w.value) : 0.0;
        values[i].integer = IsRealValue(kind) ? 0 : static_cast<int_T>(static_cast<std::uint32_t>(w.value));
        values[i].pointer = nullptr;
        if (!gsi::IsPointer(entry.args[i].kind) || w.offset == kNull) continue;
        if (w.offset > kArenaBytes || w.bytes > kArenaBytes - w.offset) return false;
        values[i].pointer = arena + w.offset;
        if (entry.args[i].kind == gsi::ArgKind::TextOut) std::memset(arena + w.offset, kTextFill, w.bytes);
    }
    return true;
}

// Server side, after the call: how much of each text result was written.
inline void EncodeReply(Region& region, const gsi::ExportInfo& entry) {
    const unsigned char* const arena = Arena(&region);
    // cppcheck-suppress duplicateConditionalAssign ; not written when unchanged, so the client keeps its line
    if (region.callFault != 0) region.callFault = 0;
    for (int i = 0; i < entry.argCount; ++i) {
        WireArg& w = region.args[i];
        if (entry.args[i].kind != gsi::ArgKind::TextOut || w.offset == kNull) continue;
        const unsigned char* text = arena + w.offset;
        const void* zero = std::memchr(text, 0, w.bytes);
        if (zero != nullptr) {
            w.bytes = static_cast<std::uint32_t>(static_cast<const unsigned char*>(zero) - text) + 1;
            continue;
        }
        for (std::uint32_t k = 0; k < w.bytes; ++k) {
            if (text[k] != kTextFill) {  // written, but not ended within the room
                region.callFault = 1;
                break;
            }
        }
        w.bytes = 0;
    }
}

}  // namespace kvo::bridge

#endif  // KVO_BRIDGE_CODEC_H
